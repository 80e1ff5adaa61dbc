// utf8_test.cpp - UTF-8 <-> UTF-16 conversion: valid text, and byte strings that are not UTF-8.
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace {

using text::fromUtf8;
using text::toUtf8;

TEST(Unicode, ValidUtf8DecodesToItsCharacters) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ascii", "Normal.dot", u"Normal.dot"},
      {"two and three bytes", "\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
      {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  }
}

TEST(Unicode, InvalidBytesSurviveTheRoundTrip) {
  const struct {
    const char* name;
    std::string bytes;
    std::u16string escaped;
  } cases[] = {
      {"latin-1 byte", "caf\xE9", u"caf\xDCE9"},
      {"lone continuation byte", "\x80", u"\xDC80"},
      {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"truncated sequence at the end", "a\xE2\x82", u"a\xDCE2\xDC82"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromUtf8(c.bytes), c.escaped);
    EXPECT_EQ(toUtf8(fromUtf8(c.bytes)), c.bytes);
  }
}

TEST(Unicode, EveryTwoByteStringRoundTrips) {
  std::string bytes(2, '\0');
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      bytes[0] = static_cast<char>(first);
      bytes[1] = static_cast<char>(second);
      ASSERT_EQ(toUtf8(fromUtf8(bytes)), bytes) << first << ' ' << second;
    }
  }
}

// ASCII is converted a block of units at a time, everything else one character at a time: a
// character that is not ASCII (or a byte that is not UTF-8) at every place of a longer text,
// so that it falls at each place of a block, at a block's end and at the text's end, must come
// out as it does alone, with the ASCII around it unchanged. Appending keeps what was there.
TEST(Unicode, EveryCharacterConvertsAsAloneWhereverItStands) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"two bytes", "\xC3\xA4", u"\u00E4"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"byte that is not UTF-8", "\xE9", u"\xDCE9"},
      {"DEL, the last ASCII unit", "\x7F", u"\x7F"},
  };
  const std::string ascii = "Moving: /opt/app/Templates/normal.dot";
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 36; ++at) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << at);
      const std::string before = ascii.substr(0, at);
      const std::string after = ascii.substr(at, 36 - at);
      const std::u16string units = std::u16string(before.begin(), before.end()) + c.utf16 +
                                   std::u16string(after.begin(), after.end());
      const std::string bytes = before + c.utf8 + after;
      EXPECT_EQ(fromUtf8(bytes), units);
      EXPECT_EQ(toUtf8(units), bytes);
      std::string appended = "kept";
      text::appendUtf8(appended, units);
      EXPECT_EQ(appended, "kept" + bytes);
      std::u16string appendedUnits = u"kept";
      text::appendFromUtf8(appendedUnits, bytes);
      EXPECT_EQ(appendedUnits, u"kept" + units);
    }
  }
}

TEST(Unicode, OnlyUtf16WithoutAMarkIsTakenForIt) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    std::string_view bytes;
    bool utf16WithoutMark;
  } cases[] = {
      {"UTF-16LE without a mark", "[\0S\0]\0"sv, true},
      {"UTF-16BE without a mark", "\0[\0S\0]"sv, true},
      {"UTF-16LE with its mark", "\xFF\xFE[\0S\0]\0"sv, false},
      {"UTF-16BE with its mark", "\xFE\xFF\0[\0S\0]"sv, false},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[S]\r\nA=\xC3\xA9"sv, false},
      {"ANSI or UTF-8 without a mark", "[S]\r\nA=\xE9"sv, false},
      {"an empty file", ""sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::isUtf16WithoutMark(c.bytes), c.utf16WithoutMark);
  }
}

}  // namespace
