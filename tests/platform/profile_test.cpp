// profile_test.cpp - reading settings (INI) files through the platform's profile service: the same
// file bytes must give the same answers on every OS, except for the encodings each reads (see
// docs/windows.md, "Encodings of the settings file"), which are checked here only where both
// builds agree.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/platform.h"
#include "support/temp_folder.h"

namespace {

using text::Text;

struct ProfileCase {
  const char* name;
  std::string content;  // the file's bytes
  Text section;
  Text key;
  Text expected;
};

class ProfileTest : public ::testing::Test {
 protected:
  // Writes `content` as a settings file and reads `key` of `section` with the default "dflt".
  // Each case gets a file of its own: the Windows service caches the files it has read.
  Text read(const std::string& content, const Text& section, const Text& key) {
    const std::filesystem::path file = temp.path() / ("case" + std::to_string(++files) + ".ini");
    test_support::writeFile(file, content);
    return platform::readProfileString(Text(file.u16string()), section, key, u"dflt");
  }

  void checkCases(std::span<const ProfileCase> cases) {
    for (const ProfileCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(read(c.content, c.section, c.key), c.expected);
    }
  }

  test_support::TempFolder temp;
  int files = 0;
};

TEST_F(ProfileTest, LinesAreTrimmedAndSplitAtTheFirstEquals) {
  const ProfileCase cases[] = {
      {"plain", "[SETTINGS]\r\nEditHFPath=C:\\HF\r\n", u"SETTINGS", u"EditHFPath", u"C:\\HF"},
      {"line feeds only, no final line end", "[SETTINGS]\nA=1\nEditHFPath=x", u"SETTINGS",
       u"EditHFPath", u"x"},
      {"spaces and tabs around names and value", "  [SETTINGS]  \r\n\t EditHFPath \t=  a b \t\r\n",
       u"SETTINGS", u"EditHFPath", u"a b"},
      {"vertical tab, form feed and ^Z are trimmed too", "[SETTINGS]\r\n\v\fKey=v\x1A\r\n\x1A",
       u"SETTINGS", u"Key", u"v"},
      {"the value keeps later equals signs", "[S]\r\nKey = a=b =c\r\n", u"S", u"Key", u"a=b =c"},
      {"blank lines between", "\r\n\r\n[S]\r\n\r\n\r\nKey=v\r\n", u"S", u"Key", u"v"},
      {"an empty value is a value", "[S]\r\nKey=\r\n", u"S", u"Key", u""},
      {"a value of spaces is empty", "[S]\r\nKey=   \r\n", u"S", u"Key", u""},
      {"a line without '=' has no value", "[S]\r\nKey\r\n", u"S", u"Key", u"dflt"},
      {"a 300-character value comes back whole", "[S]\r\nKey=" + std::string(300, 'v') + "\r\n",
       u"S", u"Key", Text(300, u'v')},
  };
  checkCases(cases);
}

TEST_F(ProfileTest, SectionsAndKeysAreFoundAsWindowsFindsThem) {
  const ProfileCase cases[] = {
      {"names match without regard to case", "[word processor]\r\nword12=1\r\n", u"WORD PROCESSOR",
       u"Word12", u"1"},
      {"the first key of a name wins", "[S]\r\nKey=first\r\nKEY=second\r\n", u"S", u"Key",
       u"first"},
      {"a first line without '=' hides a later value", "[S]\r\nKey\r\nKey=later\r\n", u"S", u"Key",
       u"dflt"},
      {"only the first section of a name is searched", "[S]\r\nA=1\r\n[T]\r\n[s]\r\nKey=v\r\n",
       u"S", u"Key", u"dflt"},
      {"the key of another section is not taken", "[T]\r\nKey=t\r\n[S]\r\nOther=1\r\n", u"S",
       u"Key", u"dflt"},
      {"keys before any section belong to none of a name", "Key=v\r\n[S]\r\n", u"S", u"Key",
       u"dflt"},
      {"keys before any section form the section without a name", "Key=v\r\n[S]\r\n", u"",
       u"Key", u"v"},
      {"a later \"[]\" is not searched", "[S]\r\n[]\r\nKey=v\r\n", u"", u"Key", u"dflt"},
      {"non-ASCII letters in names are compared exactly", "\xEF\xBB\xBF[\u00C4]\r\nKey=v\r\n",
       u"\u00E4", u"Key", u"dflt"},
      {"a section name runs to the last ']'", "[S]x]\r\nKey=v\r\n", u"S]x", u"Key", u"v"},
      {"text after the last ']' is ignored", "[S] ; note\r\nKey=v\r\n", u"S", u"Key", u"v"},
      {"a '[' line without ']' is an ordinary line", "[S]\r\n[T\r\nKey=v\r\n", u"S", u"Key", u"v"},
      {"a comment line is not a key", "[S]\r\n; Key=v\r\n", u"S", u"Key", u"dflt"},
      {"missing section", "[S]\r\nKey=v\r\n", u"T", u"Key", u"dflt"},
      {"missing key", "[S]\r\nKey=v\r\n", u"S", u"Other", u"dflt"},
      {"empty file", "", u"S", u"Key", u"dflt"},
  };
  checkCases(cases);
}

TEST_F(ProfileTest, MatchingQuotesAroundAValueAreRemoved) {
  const ProfileCase cases[] = {
      {"double quotes", "[S]\r\nKey=\"C:\\Program Files\\\"\r\n", u"S", u"Key",
       u"C:\\Program Files\\"},
      {"single quotes", "[S]\r\nKey='1'\r\n", u"S", u"Key", u"1"},
      {"spaces inside the quotes stay", "[S]\r\nKey=\" 1 \"\r\n", u"S", u"Key", u" 1 "},
      {"two quotes give an empty value", "[S]\r\nKey=\"\"\r\n", u"S", u"Key", u""},
      {"a lone quote stays", "[S]\r\nKey=\"\r\n", u"S", u"Key", u"\""},
      {"quotes that differ stay", "[S]\r\nKey=\"1'\r\n", u"S", u"Key", u"\"1'"},
      {"a quote at one end only stays", "[S]\r\nKey=\"1\r\n", u"S", u"Key", u"\"1"},
      {"inner quotes stay", "[S]\r\nKey=a\"b\"c\r\n", u"S", u"Key", u"a\"b\"c"},
  };
  checkCases(cases);
}

// The bytes of `text` as UTF-16 with its byte-order mark.
std::string utf16WithMark(const std::u16string& text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

const std::u16string kUnicodeSettings = u"[S\u00C4]\r\nKey=\u00E4\u20AC\U0001F600\r\n";
const Text kUnicodeValue = u"\u00E4\u20AC\U0001F600";

TEST_F(ProfileTest, UnicodeFilesAreUtf16LittleEndianWithItsMark) {
  const ProfileCase cases[] = {
      {"UTF-16 little-endian", utf16WithMark(kUnicodeSettings, false), u"S\u00C4", u"Key",
       kUnicodeValue},
  };
  checkCases(cases);
}

// A UTF-8 mark and UTF-16 big-endian: the Linux reader takes both, and so does Wine's profile
// service, but Windows 10 and 11 reportedly read both as text in the ANSI code page. Under Wine
// the Windows build would pass here and prove nothing about Windows, so it does not run them.
TEST_F(ProfileTest, OtherMarksAreReadOnLinux) {
  if (text::kSeparator == u'\\') {
    GTEST_SKIP() << "the Windows profile service reportedly ignores these marks, where Wine's "
                    "takes them: Win32Profile has what holds for both";
  }
  const ProfileCase cases[] = {
      {"UTF-8 with its mark",
       "\xEF\xBB\xBF[S\xC3\x84]\r\nKey=\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\r\n", u"S\u00C4", u"Key",
       kUnicodeValue},
      {"UTF-16 big-endian", utf16WithMark(kUnicodeSettings, true), u"S\u00C4", u"Key",
       kUnicodeValue},
  };
  checkCases(cases);
}

TEST_F(ProfileTest, AMissingOrUnreadableFileGivesTheDefault) {
  const Text section = u"S";
  const Text key = u"Key";
  EXPECT_EQ(platform::readProfileString(Text((temp.path() / "missing.ini").u16string()), section,
                                        key, u"dflt"),
            u"dflt");
  EXPECT_EQ(platform::readProfileString(Text((temp.path() / "no" / "such.ini").u16string()),
                                        section, key, u""),
            u"");
  // A folder where the file should be.
  std::filesystem::create_directories(temp.path() / "folder.ini");
  EXPECT_EQ(platform::readProfileString(Text((temp.path() / "folder.ini").u16string()), section,
                                        key, u"0"),
            u"0");
}

// The caller says why every value takes its default, so the check tells each reason apart and names
// the place that is wrong: the file, or the folder that is missing with it.
TEST_F(ProfileTest, ASettingsFileThatCannotBeReadIsToldApart) {
  using platform::Failure;
  using platform::FailureKind;
  const Text root = Text(temp.path().u16string()) + text::kSeparator;
  test_support::writeFile(temp.path() / "plain.ini", "[SETTINGS]\r\nIs64BitWord=1\r\n");
  test_support::writeFile(temp.path() / "marked.ini", std::string("\xFF\xFE[\0S\0]\0", 8));
  test_support::writeFile(temp.path() / "unmarked.ini", std::string("[\0S\0]\0\r\0\n\0", 10));
  std::filesystem::create_directories(temp.path() / "folder.ini");
  const struct {
    const char* name;
    Text file;
    std::optional<Failure> expected;
  } cases[] = {
      {"a readable file", root + u"plain.ini", std::nullopt},
      {"UTF-16 with its mark", root + u"marked.ini", std::nullopt},
      {"UTF-16 without a mark", root + u"unmarked.ini",
       Failure{u"read", root + u"unmarked.ini", FailureKind::UnreadableEncoding, {}}},
      {"a missing file", root + u"missing.ini",
       Failure{u"read", root + u"missing.ini", FailureKind::NotFound, {}}},
      {"a missing folder", root + u"nothere.ini" + text::kSeparator + u"qorvel.ini",
       Failure{u"read", root + u"nothere.ini" + text::kSeparator, FailureKind::NotFound, {}}},
      {"a folder in the file's place", root + u"folder.ini",
       Failure{u"read", root + u"folder.ini", FailureKind::NotRegular, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Failure> found = platform::checkSettingsFile(c.file);
    EXPECT_EQ(found.has_value(), c.expected.has_value());
    if (found && c.expected) {
      EXPECT_EQ(platform::render(*found), platform::render(*c.expected));
    }
  }
}

}  // namespace
