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

// The path-end rules of the Windows layer. Windows accepts both slashes as separators.

// The folder part of `path`, with its separator ("C:\a\" for "C:\a\b.txt"); empty without one.
text::Text folderOf(const text::Text& path);

// The last name of `path` ("b.txt" for "C:\a\b.txt").
text::Text nameOf(const text::Text& path);

// `folder` with a separator at its end; one written with a forward slash there already has one.
text::Text terminated(const text::Text& folder);

// `path` without its last separator, unless that would turn a drive's root ("C:\") into the
// drive's current folder ("C:"). A file is not found under its name with a separator after it.
text::Text unterminated(const text::Text& path);

// The failure of `operation` on `path` for `error` (a GetLastError code): the common reasons by
// their kind, worded as on every OS; any other by the system's own text, in English where the
// system has it.
Failure failureOf(std::u16string_view operation, const text::Text& path, DWORD error);

}  // namespace platform::win32
