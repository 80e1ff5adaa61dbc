// names_test.cpp - the one rule for matching names without regard to case, on the characters
// where Unicode's case mappings and Windows part ways. The same table holds on every OS; the
// answers are the ones the Windows file system gives (seen under Wine with tests/platform/case_probe).
#include "text/names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "text/tricky_names.h"

namespace {

using test_support::kTrickyNames;
using test_support::NamePair;

TEST(NameCase, MatchesAsTheWindowsFileSystemDoes) {
  for (const NamePair& pair : kTrickyNames) {
    SCOPED_TRACE(pair.name);
    EXPECT_EQ(text::equalIgnoringCase(pair.a, pair.b), pair.same);
    EXPECT_EQ(text::equalIgnoringCase(pair.b, pair.a), pair.same);
    EXPECT_EQ(text::upperCase(pair.a) == text::upperCase(pair.b), pair.same);
  }
}

TEST(NameCase, UpperCaseFormsStayInTheirOwnScript) {
  const struct {
    const char* name;
    char16_t unit;
    char16_t upper;
  } cases[] = {
      {"a", u'a', u'A'},           {"z", u'z', u'Z'},
      {"capital stays", u'Q', u'Q'}, {"digit", u'7', u'7'},
      {"e acute", u'\u00E9', u'\u00C9'}, {"division sign", u'\u00F7', u'\u00F7'},
      {"y diaeresis", u'\u00FF', u'\u0178'}, {"dotless i", u'\u0131', u'\u0131'},
      {"long s", u'\u017F', u'\u017F'}, {"final sigma", u'\u03C2', u'\u03C2'},
      {"high surrogate", u'\xD83D', u'\xD83D'}, {"fullwidth a", u'\uFF41', u'\uFF21'},
      {"last code unit", u'\uFFFF', u'\uFFFF'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::upcase(c.unit), c.upper);
  }
}

// The listing order: capitals first, ties (names that differ only in case) by the exact names.
// The named cases put the first difference after a long shared start, where the comparison skips
// ahead a word at a time, and where the order of the capitals and of the exact units part ways.
TEST(NameOrder, CapitalsDecideAndExactNamesBreakTies) {
  const struct {
    const char* name;
    std::u16string_view first;
    std::u16string_view second;
  } cases[] = {
      {"underscore after the letters once upper-cased", u"Setup_Files_a.dat", u"Setup_Files__.dat"},
      {"lower case letter before a later capital", u"Setup_Files_a.dat", u"Setup_Files_B.dat"},
      {"same capitals: capitals first by the exact units", u"Setup_Files_A.dat", u"Setup_Files_a.dat"},
      {"shorter name first", u"Setup_Files", u"Setup_Files_"},
      {"shorter name first at a word's end", u"Setup_Fi", u"setup_fi.dat"},
      {"e acute against a later capital", u"Setup_Files_\u00E9", u"Setup_Files_\u00CA"},
      {"y diaeresis upper-cases beyond a later unit", u"Setup_Files_\u0100", u"Setup_Files_\u00FF"},
      {"a surrogate pair before the fullwidth forms", u"Setup_Files_\U0001F600", u"Setup_Files_\uFF41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(text::comesBefore(c.first, c.second));
    EXPECT_FALSE(text::comesBefore(c.second, c.first));
    EXPECT_FALSE(text::comesBefore(c.first, c.first));
  }
}

// The order is that of the upper-cased names made whole, ties broken by the exact names: a name
// against itself changed at each place in turn, so that the first difference falls at every
// place of the 64-bit words the comparison steps over, and at the end.
TEST(NameOrder, ComparingAsYouGoAgreesWithTheCapitalsMadeOnce) {
  const std::u16string base = u"Install_Readme_v2.txt";
  const std::u16string_view replacements = u"aAzZ_0.\u00E9\u00C9\u0131";
  for (std::size_t at = 0; at <= base.size(); ++at) {
    std::vector<std::u16string> others = {base.substr(0, at)};
    for (const char16_t unit : replacements) {
      std::u16string other = base;
      if (at < base.size()) {
        other[at] = unit;
      } else {
        other.push_back(unit);
      }
      others.push_back(other);
    }
    for (const std::u16string& other : others) {
      SCOPED_TRACE(testing::Message() << "difference at " << at << ", unit "
                                      << (at < other.size() ? int{other[at]} : -1));
      const auto byCapitals = [](const std::u16string& a, const std::u16string& b) {
        const std::u16string upperA = text::upperCase(a);
        const std::u16string upperB = text::upperCase(b);
        return upperA != upperB ? upperA < upperB : a < b;
      };
      EXPECT_EQ(text::comesBefore(base, other), byCapitals(base, other));
      EXPECT_EQ(text::comesBefore(other, base), byCapitals(other, base));
    }
  }
}

// A listing is sorted by keys made of the names' first units, whole names compared only where
// those are equal: the result must be the order of comesBefore itself, each item with its own
// name. The names differ within, at and beyond the keys' eight units, in case only, in length
// only, and beyond ASCII.
TEST(NameOrder, AListingSortedByKeysIsInTheOrderOfTheNames) {
  const std::vector<std::u16string> names = {
      u"setup_files_b.dat", u"Setup_Files__.dat", u"Setup_Files_a.dat", u"Setup_Fi",
      u"SETUP_FI",          u"setup_f",           u"a.txt",             u"A.TXT",
      u"A.txt",             u"b",                 u"B",                 u"_",
      u"\u0100",            u"\u00FF",            u"\U0001F600",        u"\uFF41",
      u"Z\u00E9zzzzzz1",     u"z\u00C9ZZZZZZ0",     u"abcdefg",           u"abcdefgh",
      u"ABCDEFGHI",
      // Eight ASCII units and more, with the units on either side of the letters: '@' and '['
      // around the capitals, '`' and '{' around the small letters.
      u"@abcdefgh", u"Aabcdefgh", u"Zabcdefgh", u"[abcdefgh", u"_abcdefgh", u"`abcdefgh",
      u"aabcdefgh", u"zabcdefgh", u"{abcdefgh", u"abcdefg@", u"abcdefg`", u"abcdefgZ",
      u"abcdefgz", u"abcdefg{", u"abcdefg[", u"\u00E9abcdefgh", u"\u00CAabcdefgh",
  };
  struct Item {
    std::u16string name;
    std::size_t place;  // in `names`
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < names.size(); ++i) items.push_back({names[i], i});
  text::sortByName(items, [](const Item& item) -> const std::u16string& { return item.name; });

  std::vector<std::u16string> expected = names;
  std::sort(expected.begin(), expected.end(),
            [](const std::u16string& a, const std::u16string& b) { return text::comesBefore(a, b); });
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "place " << i);
    EXPECT_EQ(items[i].name, expected[i]);
    EXPECT_EQ(names[items[i].place], items[i].name);
  }
}

TEST(NameLines, OnlyCarriageReturnsAndLineFeedsBreakALineAndEachControlCharacterIsShownAsAQuestionMark) {
  const struct {
    const char* name;
    std::u16string_view given;
    bool breaks;
    std::u16string_view shown;
  } cases[] = {
      {"plain", u"plain.dic", false, u"plain.dic"},
      {"empty", u"", false, u""},
      {"a line feed", u"two\nlines.txt", true, u"two?lines.txt"},
      {"a carriage return at the end", u"name\r", true, u"name?"},
      {"CR LF, each shown", u"a\r\nb", true, u"a??b"},
      {"other control characters, shown too", u"tab\tbell\a\x1b[2J", false, u"tab?bell??[2J"},
      {"the first and the last control character", u"\x01\x1f", false, u"??"},
      {"DEL and the space are no control characters here", u"\x7f \x20", false, u"\x7f  "},
      {"the Unicode line separator stays", u"a\u2028b", false, u"a\u2028b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::breaksLine(c.given), c.breaks);
    EXPECT_EQ(text::onOneLine(c.given), c.shown);
  }
}

}  // namespace
