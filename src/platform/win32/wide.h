// wide.h - the Win32 layer's shared helpers: conversion to and from wchar_t, and failure lines.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/text.h"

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

// The line "operation(path): reason", the reason being the system's own text for `error`
// (a GetLastError code), without its trailing line end.
text::Text failureLine(std::u16string_view operation, const text::Text& path, DWORD error);

// `text` as UTF-8. A lone surrogate (a Windows file name may hold one) is written in its
// three-byte generalised form rather than replaced, so the name stays recognisable.
std::string toUtf8(std::u16string_view text);

}  // namespace platform::win32
