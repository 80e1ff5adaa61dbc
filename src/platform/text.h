// text.h - the program's text type and the pure text rules shared by every part of the program.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace text {

// All paths, registry data and settings values are UTF-16 code units, whatever the OS.
using Text = std::u16string;

// The folder separator of the OS the program runs on. Only this character separates folders:
// on Windows a forward slash is an ordinary character as far as the program's rules go.
#if defined(_WIN32)
inline constexpr char16_t kSeparator = u'\\';
#else
inline constexpr char16_t kSeparator = u'/';
#endif

// Returns `value` with the 26 ASCII capitals A-Z turned into a-z; every other code unit is kept.
Text foldToLower(Text value);

// Returns `value` without its leading and trailing white space (the Unicode White_Space
// characters of the Basic Multilingual Plane: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Inner white space stays.
Text trimWhiteSpace(Text value);

// Returns `folder` with one separator appended when it does not already end with one.
// An empty text gets a separator too; callers that must not touch empty paths check first.
Text terminateFolder(Text folder);

// True when `value` ends with `suffix`, compared code unit by code unit.
bool endsWith(const Text& value, std::u16string_view suffix);

// Joins relative folder names with the OS separator: {"UpdateDL", "Spell"} gives "UpdateDL/Spell"
// on POSIX and "UpdateDL\Spell" on Windows. No separator is added at either end.
Text joinFolders(std::initializer_list<std::u16string_view> names);

}  // namespace text
