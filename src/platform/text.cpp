// text.cpp - the pure text rules shared by every part of the program.
#include "platform/text.h"

#include <algorithm>

namespace text {

namespace {

bool isWhiteSpace(char16_t c) {
  return (c >= u'\t' && c <= u'\r') || c == u' ' || c == u'\u0085' || c == u'\u00A0' ||
         c == u'\u1680' || (c >= u'\u2000' && c <= u'\u200A') || c == u'\u2028' ||
         c == u'\u2029' || c == u'\u202F' || c == u'\u205F' || c == u'\u3000';
}

}  // namespace

Text foldToLower(Text value) {
  for (char16_t& c : value) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return value;
}

Text trimWhiteSpace(Text value) {
  const auto first = std::find_if_not(value.begin(), value.end(), isWhiteSpace);
  const auto last = std::find_if_not(value.rbegin(), value.rend(), isWhiteSpace).base();
  if (first >= last) return Text();
  return Text(first, last);
}

Text terminateFolder(Text folder) {
  if (folder.empty() || folder.back() != kSeparator) folder.push_back(kSeparator);
  return folder;
}

bool endsWith(const Text& value, std::u16string_view suffix) {
  return std::u16string_view(value).ends_with(suffix);
}

Text joinFolders(std::initializer_list<std::u16string_view> names) {
  Text joined;
  for (const std::u16string_view name : names) {
    if (!joined.empty()) joined.push_back(kSeparator);
    joined.append(name);
  }
  return joined;
}

}  // namespace text
