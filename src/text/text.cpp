// text.cpp - the pure text and path rules shared by every part of the program.
#include "text/text.h"

#include <algorithm>
#include <utility>

#include "text/names.h"

namespace text {

namespace {

bool isWhiteSpace(char16_t c) {
  return (c >= u'\t' && c <= u'\r') || c == u' ' || c == u'\u0085' || c == u'\u00A0' ||
         c == u'\u1680' || (c >= u'\u2000' && c <= u'\u200A') || c == u'\u2028' ||
         c == u'\u2029' || c == u'\u202F' || c == u'\u205F' || c == u'\u3000';
}

// Where the name that starts at `at` in `path` ends: at the next separator or the end.
std::size_t nameEnd(std::u16string_view path, std::size_t at, PathStyle style) {
  while (at < path.size() && !isSeparator(path[at], style)) ++at;
  return at;
}

// `at`, moved past one separator where one stands there.
std::size_t pastSeparator(std::u16string_view path, std::size_t at, PathStyle style) {
  return at < path.size() && isSeparator(path[at], style) ? at + 1 : at;
}

bool isDrive(std::u16string_view path, std::size_t at) {
  return path.size() >= at + 2 && path[at + 1] == u':' &&
         ((path[at] >= u'A' && path[at] <= u'Z') || (path[at] >= u'a' && path[at] <= u'z'));
}

// The root of a Windows path: "\\?\" and "\\.\" (the device forms) lead to a drive, to
// "UNC\server\share" or to one name such as a volume's GUID; two separators lead to
// "server\share"; "C:" is a drive; one separator is the current drive's root.
std::size_t windowsRootLength(std::u16string_view path) {
  constexpr PathStyle style = PathStyle::Windows;
  const auto separatorAt = [&](std::size_t at) {
    return at < path.size() && isSeparator(path[at], style);
  };
  if (isDrive(path, 0)) return pastSeparator(path, 2, style);
  if (!separatorAt(0)) return 0;
  if (!separatorAt(1)) return 1;
  std::size_t at = 2;
  std::size_t names = 2;  // server and share
  if ((path.substr(2, 1) == u"?" || path.substr(2, 1) == u".") && separatorAt(3)) {
    at = 4;
    if (isDrive(path, at)) return pastSeparator(path, at + 2, style);
    if (equalIgnoringCase(path.substr(at, 3), u"UNC") && separatorAt(at + 3)) {
      at += 4;
    } else {
      names = 1;  // a volume or a device
    }
  }
  for (; names > 0; --names) at = pastSeparator(path, nameEnd(path, at, style), style);
  return at;
}

// Where the last name of `path` starts: after its last separator, or after its root. The
// separators at the end of `path` are to be gone already, but for its root's.
std::size_t lastNameAt(std::u16string_view path, PathStyle style) {
  const std::size_t root = rootLength(path, style);
  std::size_t at = path.size();
  while (at > root && !isSeparator(path[at - 1], style)) --at;
  return at;
}

}  // namespace

std::size_t rootLength(std::u16string_view path, PathStyle style) {
  if (style == PathStyle::Windows) return windowsRootLength(path);
  return !path.empty() && path[0] == u'/' ? 1 : 0;
}

namespace {

char16_t foldedToLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

Text foldToLower(Text value) {
  for (char16_t& c : value) c = foldedToLower(c);
  return value;
}

void appendFoldedToLower(Text& out, std::u16string_view value) {
  const std::size_t start = out.size();
  out.resize(start + value.size());
  char16_t* const folded = out.data() + start;
  for (std::size_t i = 0; i < value.size(); ++i) folded[i] = foldedToLower(value[i]);
}

Text trimWhiteSpace(Text value) {
  const auto first = std::find_if_not(value.begin(), value.end(), isWhiteSpace);
  const auto last = std::find_if_not(value.rbegin(), value.rend(), isWhiteSpace).base();
  if (first >= last) return Text();
  return Text(first, last);
}

Text terminateFolder(Text folder, PathStyle style) {
  if (folder.empty() || !isSeparator(folder.back(), style)) folder.push_back(separatorOf(style));
  return folder;
}

Text withoutTrailingSeparators(Text path, PathStyle style) {
  const std::size_t keep = std::max<std::size_t>(rootLength(path, style), 1);
  while (path.size() > keep && isSeparator(path.back(), style)) path.pop_back();
  return path;
}

bool endsWith(const Text& value, std::u16string_view suffix) {
  return std::u16string_view(value).ends_with(suffix);
}

Text joinFolders(std::initializer_list<std::u16string_view> names, PathStyle style) {
  Text joined;
  for (const std::u16string_view name : names) {
    if (!joined.empty()) joined.push_back(separatorOf(style));
    joined.append(name);
  }
  return joined;
}

Text joinPath(std::u16string_view folder, std::u16string_view name, PathStyle style) {
  Text joined(folder);
  if (!joined.empty()) joined = terminateFolder(std::move(joined), style);
  return joined.append(name);
}

PathParts splitPath(const Text& path, PathStyle style) {
  const Text whole = withoutTrailingSeparators(path, style);
  const std::size_t at = lastNameAt(whole, style);
  if (at == 0) return {Text(1, u'.'), whole};
  return {withoutTrailingSeparators(whole.substr(0, at), style), whole.substr(at)};
}

Text parentOf(const Text& path, PathStyle style) { return splitPath(path, style).folder; }

Text folderPrefixOf(const Text& path, PathStyle style) {
  const Text whole = withoutTrailingSeparators(path, style);
  return whole.substr(0, lastNameAt(whole, style));
}

bool isAtOrBelow(const Text& path, const Text& folder, PathStyle style) {
  const Text inner = withoutTrailingSeparators(path, style);
  const Text outer = withoutTrailingSeparators(folder, style);
  if (inner == outer) return true;
  return inner.starts_with(terminateFolder(outer, style));
}

std::optional<std::vector<Text>> splitKeyPath(std::u16string_view keyPath) {
  std::vector<Text> names;
  std::size_t at = 0;
  while (at <= keyPath.size()) {
    std::size_t end = keyPath.find(u'\\', at);
    if (end == std::u16string_view::npos) end = keyPath.size();
    names.emplace_back(keyPath.substr(at, end - at));
    at = end + 1;
  }
  while (!names.empty() && names.back().empty()) names.pop_back();
  for (const Text& name : names) {
    if (name.empty() || name == u"." || name == u"..") return std::nullopt;
  }
  return names;
}

}  // namespace text
