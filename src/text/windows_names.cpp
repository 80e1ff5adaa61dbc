// windows_names.cpp - the names Win32 path handling rewrites.
#include "text/windows_names.h"

#include <array>

namespace text {

namespace {

// `unit` in upper case when it is an ASCII letter: the device names are matched so.
char16_t asciiUpper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool isDeviceStem(std::u16string_view stem) {
  // No device name is longer than CONOUT$: a longer stem is none, and a shorter one is
  // upper-cased in place.
  constexpr std::size_t kLongest = 7;
  if (stem.size() > kLongest) return false;
  char16_t units[kLongest] = {};
  for (std::size_t i = 0; i < stem.size(); ++i) units[i] = asciiUpper(stem[i]);
  const std::u16string_view upper(units, stem.size());
  constexpr std::array<std::u16string_view, 6> kPlain = {u"CON", u"PRN", u"AUX", u"NUL",
                                                         u"CONIN$", u"CONOUT$"};
  for (const std::u16string_view device : kPlain) {
    if (upper == device) return true;
  }
  // COM and LPT with a digit from 1 to 9, or a superscript 1, 2 or 3.
  if (upper.size() != 4 || !(upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) return false;
  const char16_t digit = upper[3];
  return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

}  // namespace

std::u16string_view openedPart(std::u16string_view name, PathStyle style) {
  if (style == PathStyle::Windows) {
    while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) name.remove_suffix(1);
  }
  return name;
}

Text nameAsOpened(std::u16string_view name, PathStyle style) {
  return Text(openedPart(name, style));
}

bool holdsControlCharacter(std::u16string_view path) {
  for (const char16_t unit : path) {
    if (unit >= u'\x01' && unit <= u'\x1f') return true;
  }
  return false;
}

RewrittenName rewrittenName(std::u16string_view name, PathStyle style) {
  if (style != PathStyle::Windows) return RewrittenName::Kept;
  const std::u16string_view opened = openedPart(name, style);
  // The device's name is what comes before the first dot, without the spaces at its end.
  std::u16string_view stem = opened.substr(0, opened.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  if (isDeviceStem(stem)) return RewrittenName::DeviceName;
  return opened.size() == name.size() ? RewrittenName::Kept : RewrittenName::TrailingSpaceOrDot;
}

}  // namespace text
