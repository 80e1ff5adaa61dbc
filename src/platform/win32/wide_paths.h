// wide_paths.h - what the Win32 calls take and give: program text as wchar_t strings, paths in the
// form the file calls accept at any length, and GetLastError codes as failures.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/failure.h"
#include "text/text.h"

namespace platform::win32 {

// `text` as a wchar_t string for the Windows calls (both are UTF-16 on Windows).
std::wstring toWide(std::u16string_view text);

// `path` as the Windows file calls should be given it: unchanged when it is short; a long one
// (248 characters or more) made full and given the "\\?\" form, which no length limit applies to.
std::wstring osPath(std::u16string_view path);

// The first `length` code units at `wide` as program text; a null pointer gives an empty text.
text::Text fromWide(const wchar_t* wide, std::size_t length);

// The zero-terminated `wide` as program text.
text::Text fromWide(const wchar_t* wide);

// The failure of `operation` on `path` for `error` (a GetLastError code): the common reasons by
// their kind, worded as on every OS; any other by the system's own text, in English where the
// system has it.
Failure failureOf(std::u16string_view operation, const text::Text& path, DWORD error);

}  // namespace platform::win32
