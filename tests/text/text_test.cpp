// text_test.cpp - the pure text rules: folding, trimming, terminating, joining, and the path rules
// of both OSes, each checked on every OS.
#include "text/text.h"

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
  const TextCase cases[] = {
      {"without separator", u"data", u"data" + sep},
      {"with separator", u"data" + sep, u"data" + sep},
      {"empty", u"", sep},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::terminateFolder(c.input), c.expected);
  }
  // Windows reads a forward slash as a separator; Linux reads a backslash as a character.
  using text::PathStyle;
  EXPECT_EQ(text::terminateFolder(u"D:/Data/", PathStyle::Windows), u"D:/Data/");
  EXPECT_EQ(text::terminateFolder(u"/data\\", PathStyle::Posix), u"/data\\/");
}

// On Windows the path rules keep a path's root whole: "C:\" without its separator is the drive's
// current folder, and "\\server\share" has no folder above it. A row: a path, its root's length,
// the path without its trailing separators, the folder and the last name splitPath gives, and the
// folder as the prefix for a name.
TEST(PathRules, WindowsRootsStayWhole) {
  const struct {
    Text path;
    std::size_t root;
    Text unterminated;
    Text folder;
    Text name;
    Text prefix;
  } cases[] = {
      // Drive roots and what lies in them; a drive without a separator is its current folder.
      {u"C:\\", 3, u"C:\\", u"C:\\", u"", u"C:\\"},
      {u"C:\\a.txt", 3, u"C:\\a.txt", u"C:\\", u"a.txt", u"C:\\"},
      {u"C:\\App\\", 3, u"C:\\App", u"C:\\", u"App", u"C:\\"},
      {u"c:\\App\\x.dll", 3, u"c:\\App\\x.dll", u"c:\\App", u"x.dll", u"c:\\App\\"},
      {u"C:", 2, u"C:", u"C:", u"", u"C:"},
      {u"C:a.txt", 2, u"C:a.txt", u"C:", u"a.txt", u"C:"},
      // Shares.
      {u"\\\\srv\\share\\", 12, u"\\\\srv\\share\\", u"\\\\srv\\share\\", u"", u"\\\\srv\\share\\"},
      {u"\\\\srv\\share", 11, u"\\\\srv\\share", u"\\\\srv\\share", u"", u"\\\\srv\\share"},
      {u"\\\\srv\\share\\a.txt", 12, u"\\\\srv\\share\\a.txt", u"\\\\srv\\share\\", u"a.txt",
       u"\\\\srv\\share\\"},
      {u"\\\\srv\\share\\App\\\\", 12, u"\\\\srv\\share\\App", u"\\\\srv\\share\\", u"App",
       u"\\\\srv\\share\\"},
      // The "\\?\" forms of both, a volume without a drive letter, the "\\.\" form.
      {u"\\\\?\\C:\\", 7, u"\\\\?\\C:\\", u"\\\\?\\C:\\", u"", u"\\\\?\\C:\\"},
      {u"\\\\?\\C:\\a.txt", 7, u"\\\\?\\C:\\a.txt", u"\\\\?\\C:\\", u"a.txt", u"\\\\?\\C:\\"},
      {u"\\\\?\\UNC\\srv\\share\\", 18, u"\\\\?\\UNC\\srv\\share\\", u"\\\\?\\UNC\\srv\\share\\",
       u"", u"\\\\?\\UNC\\srv\\share\\"},
      {u"\\\\?\\unc\\srv\\share\\a\\b", 18, u"\\\\?\\unc\\srv\\share\\a\\b",
       u"\\\\?\\unc\\srv\\share\\a", u"b", u"\\\\?\\unc\\srv\\share\\a\\"},
      {u"\\\\?\\Volume{1}\\a", 14, u"\\\\?\\Volume{1}\\a", u"\\\\?\\Volume{1}\\", u"a",
       u"\\\\?\\Volume{1}\\"},
      {u"\\\\.\\C:\\a", 7, u"\\\\.\\C:\\a", u"\\\\.\\C:\\", u"a", u"\\\\.\\C:\\"},
      // The current drive's root, forward slashes, names without a root.
      {u"\\a.txt", 1, u"\\a.txt", u"\\", u"a.txt", u"\\"},
      {u"D:/Data/", 3, u"D:/Data", u"D:/", u"Data", u"D:/"},
      {u"//srv/share/a", 12, u"//srv/share/a", u"//srv/share/", u"a", u"//srv/share/"},
      {u"C:\\a/b.txt", 3, u"C:\\a/b.txt", u"C:\\a", u"b.txt", u"C:\\a/"},
      {u"a.txt", 0, u"a.txt", u".", u"a.txt", u""},
      {u"Spell\\en\\", 0, u"Spell\\en", u"Spell", u"en", u"Spell\\"},
      {u"", 0, u"", u".", u"", u""},
  };
  using text::PathStyle;
  for (const auto& c : cases) {
    std::string trace;
    for (const char16_t unit : c.path) trace.push_back(static_cast<char>(unit));
    SCOPED_TRACE(trace);
    EXPECT_EQ(text::rootLength(c.path, PathStyle::Windows), c.root);
    EXPECT_EQ(text::withoutTrailingSeparators(c.path, PathStyle::Windows), c.unterminated);
    const text::PathParts parts = text::splitPath(c.path, PathStyle::Windows);
    EXPECT_EQ(parts.folder, c.folder);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(text::folderPrefixOf(c.path, PathStyle::Windows), c.prefix);
  }
}

TEST(TextRules, JoinFoldersUsesTheOsSeparatorBetweenNamesOnly) {
  EXPECT_EQ(text::joinFolders({u"UpdateDL", u"Macro", u"Word12"}),
            u"UpdateDL" + sep + u"Macro" + sep + u"Word12");
  EXPECT_EQ(text::joinFolders({u"Spell"}), u"Spell");
}

TEST(PathRules, EachStyleSplitsAtItsOwnSeparatorsAndJoinsWithItsOwn) {
  using text::PathStyle;
  const struct {
    const char* name;
    PathStyle style;
    Text path;
    Text folder;
    Text name2;
  } cases[] = {
      {"posix", PathStyle::Posix, u"/opt/app/file.txt", u"/opt/app", u"file.txt"},
      {"posix folder with separator", PathStyle::Posix, u"/opt/app/", u"/opt", u"app"},
      {"posix in the root", PathStyle::Posix, u"/file", u"/", u"file"},
      {"posix without folder", PathStyle::Posix, u"file", u".", u"file"},
      {"posix: a backslash is a character", PathStyle::Posix, u"/a\\b", u"/", u"a\\b"},
      {"windows", PathStyle::Windows, u"C:\\App\\file.txt", u"C:\\App", u"file.txt"},
      {"windows folder with separator", PathStyle::Windows, u"C:\\App\\Sub\\", u"C:\\App", u"Sub"},
      {"windows: a slash is a separator too", PathStyle::Windows, u"C:\\a/b", u"C:\\a", u"b"},
      {"windows in a drive's root", PathStyle::Windows, u"C:\\b", u"C:\\", u"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const text::PathParts parts = text::splitPath(c.path, c.style);
    EXPECT_EQ(parts.folder, c.folder);
    EXPECT_EQ(parts.name, c.name2);
    EXPECT_EQ(text::parentOf(c.path, c.style), c.folder);
  }
  EXPECT_EQ(text::joinPath(u"C:\\App", u"x", PathStyle::Windows), u"C:\\App\\x");
  EXPECT_EQ(text::joinPath(u"C:\\App\\", u"x", PathStyle::Windows), u"C:\\App\\x");
  EXPECT_EQ(text::joinPath(u"/opt", u"x", PathStyle::Posix), u"/opt/x");
  EXPECT_EQ(text::joinPath(u"", u"x", PathStyle::Posix), u"x");
  EXPECT_EQ(text::joinPath(u"D:/Data/", u"x", PathStyle::Windows), u"D:/Data/x");
  EXPECT_EQ(text::folderPrefixOf(u"/opt/app/file", PathStyle::Posix), u"/opt/app/");
  EXPECT_EQ(text::folderPrefixOf(u"/file", PathStyle::Posix), u"/");
  EXPECT_EQ(text::folderPrefixOf(u"a\\b", PathStyle::Posix), u"");
  EXPECT_EQ(text::terminateFolder(u"C:\\App", PathStyle::Windows), u"C:\\App\\");
  EXPECT_EQ(text::terminateFolder(u"C:/App", PathStyle::Windows), u"C:/App\\");
  EXPECT_EQ(text::withoutTrailingSeparators(u"/opt//", PathStyle::Posix), u"/opt");
  EXPECT_EQ(text::withoutTrailingSeparators(u"/", PathStyle::Posix), u"/");
}

TEST(PathRules, AtOrBelowComparesWholeNames) {
  using text::PathStyle;
  EXPECT_TRUE(text::isAtOrBelow(u"/p/UpdateDL", u"/p/UpdateDL/", PathStyle::Posix));
  EXPECT_TRUE(text::isAtOrBelow(u"/p/UpdateDL/Spell/", u"/p/UpdateDL", PathStyle::Posix));
  EXPECT_FALSE(text::isAtOrBelow(u"/p/UpdateDLX/Spell", u"/p/UpdateDL", PathStyle::Posix));
  EXPECT_FALSE(text::isAtOrBelow(u"/p", u"/p/UpdateDL", PathStyle::Posix));
  EXPECT_TRUE(text::isAtOrBelow(u"C:\\p\\UpdateDL\\Spell", u"C:\\p\\UpdateDL", PathStyle::Windows));
  EXPECT_FALSE(
      text::isAtOrBelow(u"C:\\p\\UpdateDL/Spell", u"C:\\p\\UpdateDL/S", PathStyle::Windows));
}

TEST(KeyPaths, SplitAsWindowsReadsAKeyPath) {
  using Names = std::optional<std::vector<Text>>;
  EXPECT_EQ(text::splitKeyPath(u"Software\\TESSIK\\6.0\\"),
            (Names{{u"Software", u"TESSIK", u"6.0"}}));
  EXPECT_EQ(text::splitKeyPath(u"Key"), (Names{{u"Key"}}));
  EXPECT_EQ(text::splitKeyPath(u""), (Names{std::vector<Text>{}}));
  EXPECT_EQ(text::splitKeyPath(u"a\\\\b"), std::nullopt);
  EXPECT_EQ(text::splitKeyPath(u"a\\..\\b"), std::nullopt);
  EXPECT_EQ(text::splitKeyPath(u"a/b"), (Names{{u"a/b"}}));
}

}  // namespace
