// profile_against_wine_test.cpp - the Linux settings reader against the Windows profile service
// as Wine implements it: a probe program asks GetPrivateProfileStringW, under Wine, the same
// questions about the same tricky files, and every answer must agree. Wine is not Windows: an
// agreement proves the reader answers as Wine does, and as Windows does only where Wine is known
// to match it. Files where Wine is known to differ from Windows say so in their row.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/posix/wine_probe.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

namespace {

using test_support::fromHex;
using test_support::readable;
using test_support::toHex;
using test_support::windowsPath;
using text::Text;

const Text kDefault = u"(default)";

// Each file of the corpus is asked every section of its row with every key of its row.
struct CorpusFile {
  const char* file;
  std::vector<Text> sections;
  std::vector<Text> keys;
  // Where Wine's answers are known to differ from Windows', why; the agreement with Wine is still
  // checked, as the Linux reader's own choice, but it claims nothing about Windows.
  const char* notAsWindows = nullptr;
};

constexpr const char* kUnicodeMarksOnWine =
    "Wine reads a UTF-8 mark and UTF-16 big-endian as Unicode; Windows 10 and 11 reportedly read "
    "both as text in the ANSI code page (docs/windows.md, Encodings of the settings file)";

const std::vector<CorpusFile>& corpus() {
  static const std::vector<CorpusFile> files = {
      {"quotes.ini",
       {u"Quotes"},
       {u"double", u"single", u"mixed", u"lone", u"lonesingle", u"emptydouble", u"emptysingle",
        u"inner", u"spaced", u"inside", u"open", u"close", u"three", u"nested", u"middle"}},
      {"whitespace.ini",
       {u"Spaced Section", u" Spaced Section ", u"spaced section", u"Tabs", u"Z", u"\x1AZ"},
       {u"key one", u"key", u" key ", u"tail", u"front", u"inner", u"empty", u"blank", u"k"}},
      {"comments.ini",
       {u"Comments", u"", u"; a comment before any section"},
       {u"key", u"; key", u"indented", u";indented", u"value", u"#hash", u"semicolon", u"late",
        u"orphan"}},
      {"duplicates.ini",
       {u"Dup", u"dup", u"Else"},
       {u"key", u"other", u"only", u"third"}},
      {"case.ini",
       {u"Settings", u"SETTINGS", u"settings", u"sEtTiNgS"},
       {u"Is64BitWord", u"is64bitword", u"mixed", u"MIXED", u"extra"}},
      {"bom-utf8.ini",
       {u"BOM", u"bom", u"\u00C4rger", u"\u00E4rger", u"\u00C4RGER"},
       {u"value", u"emoji", u"\u00E4", u"\u00C4"},
       kUnicodeMarksOnWine},
      {"utf16le.ini",
       {u"Wide", u"\u00C4rger", u"\u00E4rger"},
       {u"value", u"path", u"emoji", u"\u00E4", u"\u00C4"}},
      {"utf16be.ini", {u"Wide"}, {u"value", u"path", u"emoji"}, kUnicodeMarksOnWine},
      {"utf16le-no-bom.ini", {u"Wide"}, {u"value"}},
      {"missing-equals.ini",
       {u"Missing", u"Unclosed", u"Closed"},
       {u"novalue", u"second", u"spaced key", u"", u"inunclosed", u"afterclosed", u"[Unclosed",
        u"Closed]"}},
      {"long-values.ini",
       {u"Long"},
       {u"v259", u"v260", u"v300", u"v5000", u"v70000", u"quoted", u"after"}},
      {"cr-only.ini", {u"CR"}, {u"first", u"second", u"third", u"fourth", u"fifth"}},
      {"lf-only.ini", {u"LF", u"Other"}, {u"first", u"second"}},
      {"binary-noise.ini", {u"Noise"}, {u"before", u"nul", u"ctrl", u"key", u"after"}},
      {"sections.ini",
       {u"", u"A]B", u"A", u"[Double]", u"Double", u"inner  space", u"Key=Value", u"Trail",
        u";Semi"},
       {u"k"}},
      {"keys.ini",
       {u"Keys"},
       {u"a", u"c", u"word 12", u"bracket]", u"[notsection", u"k;semi", u"k", u"dup"}},
      {"empty.ini", {u"Any", u""}, {u"key", u""}},
      {"only-bom.ini", {u"Any"}, {u"key"}},
      {"no-final-newline.ini", {u"End"}, {u"last"}},
      {"ctrl-z-end.ini", {u"End"}, {u"last"}},
      {"non-ascii-no-bom.ini", {u"Plain"}, {u"ascii"}},
      {"no-such-file.ini", {u"Any"}, {u"key"}},
  };
  return files;
}

// Where the two must differ, and why. Each row is asked too; the Linux answer must be the one given
// here, and the Windows answer must be another.
struct IntendedDifference {
  const char* file;
  Text section;
  Text key;
  Text onLinux;
  const char* why;
};

const std::vector<IntendedDifference>& intendedDifferences() {
  static const std::vector<IntendedDifference> rows = {
      {"non-ascii-no-bom.ini", u"Plain", u"latin", u"caf\u00E9",
       "without a byte-order mark Windows (and Wine) read the ANSI code page, Linux UTF-8"},
      {"non-ascii-no-bom.ini", u"Plain", u"euro", u"\u20AC",
       "without a byte-order mark Windows (and Wine) read the ANSI code page, Linux UTF-8"},
  };
  return rows;
}

struct Question {
  std::string file;
  Text section;
  Text key;
  const char* notAsWindows = nullptr;
};

TEST(ProfileAgainstWine, TheLinuxReaderAnswersAsWinesProfileServiceDoes) {
  if (std::string(APPLY_UPDATE_PROFILE_PROBE).empty()) {
    GTEST_SKIP() << "mingw-w64 or Wine is not installed: the settings reader is not compared "
                    "with Wine's profile service";
  }
  const std::filesystem::path corpusFolder = APPLY_UPDATE_PROFILE_CORPUS;
  const test_support::TempFolder temp;

  std::vector<Question> questions;
  for (const CorpusFile& file : corpus()) {
    for (const Text& section : file.sections) {
      for (const Text& key : file.keys) {
        questions.push_back({file.file, section, key, file.notAsWindows});
      }
    }
  }
  const std::size_t differencesFrom = questions.size();
  for (const IntendedDifference& row : intendedDifferences()) {
    questions.push_back({row.file, row.section, row.key});
  }

  std::string questionLines;
  for (const Question& q : questions) {
    questionLines += toHex(windowsPath(corpusFolder / q.file)) + " " + toHex(q.section) + " " +
                     toHex(q.key) + "\n";
  }
  test_support::writeFile(temp.path() / "questions.txt", questionLines);

  const test_support::ProbeRun probe = test_support::runProbe(
      APPLY_UPDATE_WINE, APPLY_UPDATE_WINESERVER, APPLY_UPDATE_PROFILE_PROBE,
      {text::toUtf8(windowsPath(temp.path() / "questions.txt"))}, temp.path());
  ASSERT_TRUE(probe.succeeded) << "the probe failed under Wine: " << probe.log;

  std::vector<Text> wineAnswers;
  for (const std::string& line : probe.lines) wineAnswers.push_back(fromHex(line));
  ASSERT_EQ(wineAnswers.size(), questions.size()) << probe.log;

  for (std::size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    const Text file = text::fromUtf8((corpusFolder / q.file).string());
    const Text linuxAnswer = platform::readProfileString(file, q.section, q.key, kDefault);
    SCOPED_TRACE(q.file + " [" + readable(q.section) + "] \"" + readable(q.key) + "\"");
    if (i < differencesFrom) {
      SCOPED_TRACE(q.notAsWindows == nullptr ? std::string("as on Windows, as far as is known")
                                             : std::string("not as Windows: ") + q.notAsWindows);
      EXPECT_EQ(linuxAnswer, wineAnswers[i]);
    } else {
      const IntendedDifference& row = intendedDifferences()[i - differencesFrom];
      SCOPED_TRACE(row.why);
      EXPECT_EQ(linuxAnswer, row.onLinux);
      EXPECT_NE(wineAnswers[i], row.onLinux);
    }
  }
}

}  // namespace
