// text.h - the program's text type and the pure text and path rules shared by every part of the
// program. No OS header is included; the path rules take the OS's path style as an argument, so
// the Windows rules run in the Linux tests too.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// All paths, registry data and settings values are UTF-16 code units, whatever the OS.
using Text = std::u16string;

// The path rules of an OS. The POSIX style separates folders with '/' only. The Windows style
// writes '\' and reads '/' as a separator too, as every Win32 file call does outside the "\\?\"
// form: a folder given as "D:/Data/" is the folder "D:\Data" to the system.
enum class PathStyle { Posix, Windows };

#if defined(_WIN32)
inline constexpr PathStyle kNativeStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::Posix;
#endif

constexpr char16_t separatorOf(PathStyle style) {
  return style == PathStyle::Windows ? u'\\' : u'/';
}

// The folder separator of the OS the program runs on.
inline constexpr char16_t kSeparator = separatorOf(kNativeStyle);

// True when `c` separates folders in `style` (see PathStyle).
constexpr bool isSeparator(char16_t c, PathStyle style = kNativeStyle) {
  return c == separatorOf(style) || (style == PathStyle::Windows && c == u'/');
}

// How many code units at the start of `path` make its root, which the path rules below keep
// whole: "/" in the POSIX style; in the Windows style a drive ("C:\" or "C:"), a share
// ("\\server\share\"), their "\\?\" forms ("\\?\C:\", "\\?\UNC\server\share\"), a volume
// ("\\?\Volume{...}\", likewise after "\\.\"), or the current drive's root ("\"), each with its
// separator where the path has one there. 0 for a relative path.
std::size_t rootLength(std::u16string_view path, PathStyle style = kNativeStyle);

// Returns `value` with the 26 ASCII capitals A-Z turned into a-z; every other code unit is kept.
Text foldToLower(Text value);

// The same, `value` folded and appended to `out`, for a caller that keeps one buffer.
void appendFoldedToLower(Text& out, std::u16string_view value);

// Returns `value` without its leading and trailing white space (the Unicode White_Space
// characters of the Basic Multilingual Plane: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Inner white space stays.
Text trimWhiteSpace(Text value);

// Returns `folder` with one separator appended when it does not already end with one.
// An empty text gets a separator too; callers that must not touch empty paths check first.
Text terminateFolder(Text folder, PathStyle style = kNativeStyle);

// `path` without the separators at its end, its root kept whole: "C:\" stays "C:\" (without its
// separator it would name the drive's current folder), "/" stays "/".
Text withoutTrailingSeparators(Text path, PathStyle style = kNativeStyle);

// True when `value` ends with `suffix`, compared code unit by code unit.
bool endsWith(const Text& value, std::u16string_view suffix);

// Joins relative folder names with the separator: {"UpdateDL", "Spell"} gives "UpdateDL/Spell"
// in the POSIX style and "UpdateDL\Spell" in the Windows style. No separator at either end.
Text joinFolders(std::initializer_list<std::u16string_view> names, PathStyle style = kNativeStyle);

// `folder` and `name` with one `separator` between them ("a" + "b" and "a/" + "b" give "a/b").
// An empty folder gives `name` alone. For program text and for an OS's own byte paths alike.
template <typename Char>
std::basic_string<Char> joinWith(std::basic_string_view<Char> folder,
                                 std::basic_string_view<Char> name, Char separator) {
  std::basic_string<Char> joined(folder);
  if (!joined.empty() && joined.back() != separator) joined.push_back(separator);
  joined.append(name);
  return joined;
}

// A path split at its last `separator`, after the separators at its end: the folder and the last
// name. "/a/b" gives "/a" and "b"; "/b" gives "/" and "b"; "b" gives "." and "b".
template <typename Char>
struct BasicPathParts {
  std::basic_string<Char> folder;
  std::basic_string<Char> name;
};
template <typename Char>
BasicPathParts<Char> splitWith(std::basic_string<Char> path, Char separator) {
  while (path.size() > 1 && path.back() == separator) path.pop_back();
  const std::size_t last = path.rfind(separator);
  if (last == std::basic_string<Char>::npos) return {std::basic_string<Char>(1, Char('.')), path};
  return {path.substr(0, last == 0 ? 1 : last), path.substr(last + 1)};
}

// The same for program text, in an OS's path style. splitPath keeps a root whole (see
// rootLength): "C:\a.txt" gives "C:\" and "a.txt", "\\server\share\a" gives "\\server\share\"
// and "a", and a root alone gives itself and no name.
Text joinPath(std::u16string_view folder, std::u16string_view name, PathStyle style = kNativeStyle);
using PathParts = BasicPathParts<char16_t>;
PathParts splitPath(const Text& path, PathStyle style = kNativeStyle);

// The folder holding `path` (see splitPath).
Text parentOf(const Text& path, PathStyle style = kNativeStyle);

// The folder holding `path` as the prefix to put a name after: with its separator ("C:\a\" for
// "C:\a\b.txt", "C:\" for "C:\a.txt"); empty for a name without a folder.
Text folderPrefixOf(const Text& path, PathStyle style = kNativeStyle);

// True when `path` is `folder` itself or lies below it (both compared code unit by code unit,
// trailing separators ignored).
bool isAtOrBelow(const Text& path, const Text& folder, PathStyle style = kNativeStyle);

// The names of a registry key path, as Windows reads one: split at backslashes, a trailing
// backslash ignored. Returns nothing for a path holding an empty name elsewhere, or "." or ".."
// (ordinary key names on Windows that a folder layout cannot hold).
std::optional<std::vector<Text>> splitKeyPath(std::u16string_view keyPath);

}  // namespace text
