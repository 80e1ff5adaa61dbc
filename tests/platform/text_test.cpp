// text_test.cpp - the pure text rules: folding, trimming, terminating, joining.
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

using text::kSeparator;
using text::Text;

struct TextCase {
  const char* name;
  Text input;
  Text expected;
};

const Text sep(1, kSeparator);

TEST(TextRules, FoldToLowerChangesOnlyAsciiCapitals) {
  const TextCase cases[] = {
      {"ascii capitals", u"C:\\Data\\QORVEL.INI", u"c:\\data\\qorvel.ini"},
      {"letters next to the range", u"@AZ[`az{", u"@az[`az{"},
      {"latin-1 and greek capitals stay", u"\u00C4\u00D6\u0391", u"\u00C4\u00D6\u0391"},
      {"lone surrogates stay", u"\xDC80X\xD800", u"\xDC80x\xD800"},
      {"empty", u"", u""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::foldToLower(c.input), c.expected);
  }
}

TEST(TextRules, TrimWhiteSpaceRemovesOnlyTheEnds) {
  const TextCase cases[] = {
      {"spaces", u"  D:\\Data\\  ", u"D:\\Data\\"},
      {"tab, line feed, vertical tab, form feed, carriage return", u"\t\n\v\f\rX\r\n", u"X"},
      {"inner white space stays", u" a \t b ", u"a \t b"},
      {"only white space", u" \t\r\n ", u""},
      {"no-break and ideographic spaces", u"\u00A0\u3000X\u2003", u"X"},
      {"NUL is not white space", Text(u"\0X", 2), Text(u"\0X", 2)},
      {"empty", u"", u""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trimWhiteSpace(c.input), c.expected);
  }
}

TEST(TextRules, TerminateFolderAppendsOneSeparator) {
  const Text other = kSeparator == u'/' ? u"\\" : u"/";
  const TextCase cases[] = {
      {"without separator", u"data", u"data" + sep},
      {"with separator", u"data" + sep, u"data" + sep},
      {"the other slash is no separator", u"data" + other, u"data" + other + sep},
      {"empty", u"", sep},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::terminateFolder(c.input), c.expected);
  }
}

TEST(TextRules, JoinFoldersUsesTheOsSeparatorBetweenNamesOnly) {
  EXPECT_EQ(text::joinFolders({u"UpdateDL", u"Macro", u"Word12"}),
            u"UpdateDL" + sep + u"Macro" + sep + u"Word12");
  EXPECT_EQ(text::joinFolders({u"Spell"}), u"Spell");
}

}  // namespace
