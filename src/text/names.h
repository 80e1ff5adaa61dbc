// names.h - file and key names compared as Windows compares them: without regard to case, and in
// the order NTFS keeps a folder. One rule for every part of the program and both OSes.
#pragma once

#include <string_view>

#include "text/text.h"

namespace text {

// The upper-case form of one UTF-16 code unit as Windows compares file names (the system's
// upper-case table, as RtlUpcaseUnicodeChar and CompareStringOrdinal with bIgnoreCase apply it): a
// one-to-one mapping within the Basic Multilingual Plane, carried here as constant data so that
// both builds use the very same one. Units without an upper-case form of their own are returned
// unchanged: surrogates (so characters beyond the BMP never match another), and also the dotless
// i, the long s, the final sigma, the micro sign and the title-case digraphs, which Windows does
// not map onto I, S, SIGMA, MU or a capital digraph. Everything below is built on it.
char16_t upcase(char16_t unit);

// `name` upper-cased one UTF-16 code unit at a time by upcase().
Text upperCase(std::u16string_view name);

// The same, appended to `out`, for a caller that keeps one buffer for many names.
void appendUpperCase(Text& out, std::u16string_view name);

// True when `a` and `b` are equal after upcase() of every code unit.
bool equalIgnoringCase(std::u16string_view a, std::u16string_view b);

// True when `a` comes before `b` in the order NTFS keeps a folder: upper-cased names compared
// code unit by code unit, ties (names that differ only in case) broken by the exact names.
// Every listing is sorted by this function (the names fuzzer checks it is a strict weak order).
// The upper-cased forms are made as the names are compared, unit by unit: no name is copied.
bool comesBefore(std::u16string_view a, std::u16string_view b);

}  // namespace text
