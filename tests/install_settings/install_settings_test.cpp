// install_settings_test.cpp - finding the settings file through the registry and reading the
// update's destinations from it, with real registry values and real settings files.
#include "install_settings/install_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/registry_sandbox.h"
#include "support/temp_folder.h"

namespace {

using install_settings::InstallSettings;
using platform::RegistryRoot;
using text::kSeparator;
using text::Text;

// A one-character Text holding the platform separator, used to build registry values and expected
// folders.
const Text sep(1, kSeparator);

// The table's Windows paths with the separator of the OS the tests run on.
Text withSeparator(Text path) {
  for (char16_t& c : path) {
    if (c == u'\\') c = kSeparator;
  }
  return path;
}

// Writes the settings location under the library's own key path and value name, in the given hive
// of the sandbox.
void setLocation(test_support::RegistrySandbox& registry, RegistryRoot root, const Text& data) {
  registry.setValue(root, Text(install_settings::kRegistryKeyPath),
                    Text(install_settings::kRegistryValueName), data);
}

// The rows show the rules for the current user's value. It decides unless it is blank after
// trimming or starts with NUL. Data ends at the first NUL. A value over the limit is ignored. A
// trailing settings file name is cut only when it ends the value. The result is folded and ends
// with a separator. For example, " C:\\Data\\qorvel.ini\r\n" is trimmed, cut to "C:\\Data\\" and
// folded to "c:\\data\\".
TEST(SettingsLocation, TheCurrentUserFirstThenTheLocalMachine) {
  const test_support::TempFolder temp;
  const struct {
    const char* name;
    std::optional<Text> currentUser;
    std::optional<Text> localMachine;
    Text expected;
  } cases[] = {
      {"only spaces for the user", u"   ", u"D:\\Data\\", u"d:\\data\\"},
      {"the file's full path", u"C:\\Data\\QORVEL.INI", u"E:\\Other\\", u"c:\\data\\"},
      {"a folder without separator", u"C:\\Data", u"E:\\Other\\", u"c:\\data\\"},
      {"the name must end the value", u"C:\\qorvel.ini.d", std::nullopt, u"c:\\qorvel.ini.d\\"},
      {"absent in both hives", std::nullopt, std::nullopt, u""},
      {"only the local machine's", std::nullopt, u"D:\\Data", u"d:\\data\\"},
      {"white space of every kind counts as empty", u"\t\r\n ", u"D:\\Data\\", u"d:\\data\\"},
      {"white space in both", u" ", u"\t", u""},
      {"trimmed before the name is cut", u" C:\\Data\\qorvel.ini\r\n", std::nullopt, u"c:\\data\\"},
      {"data ends at its first NUL", Text(u"C:\\Data\0C:\\Junk", 15), std::nullopt, u"c:\\data\\"},
      {"a NUL first makes the user's value empty", Text(u"\0C:\\Junk", 8), u"D:\\Data",
       u"d:\\data\\"},
      {"a value over the registry's limit is ignored", Text(32768, u'x'), u"D:\\Data",
       u"d:\\data\\"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a sandbox folder of its own, numbered 1, 2 and so on, so no value from an
    // earlier row is still set.
    test_support::RegistrySandbox registry(temp.path() / std::to_string(++row));
    if (c.currentUser) setLocation(registry, RegistryRoot::CurrentUser, withSeparator(*c.currentUser));
    if (c.localMachine) setLocation(registry, RegistryRoot::LocalMachine, withSeparator(*c.localMachine));
    EXPECT_EQ(install_settings::locateSettingsFolder(), withSeparator(c.expected));
    // When neither hive yields a folder, reading the settings gives no value at all, rather than
    // defaults.
    if (c.expected.empty()) {
      EXPECT_FALSE(install_settings::readInstallSettings().has_value());
    }
  }
}

TEST(SettingsLocation, RegistryDataIsReadUpToTheLimit) {
  // The registry refuses data of more than 65,534 bytes, counted as UTF-16 code units.
  const test_support::TempFolder temp;
  // 32,767 code units of data fit; on Windows the stored NUL is one of them.
  const std::size_t most = 32767 - test_support::kStoredTerminatorUnits;
  const Text emoji = u"\U0001F600";  // two code units
  Text pairs;
  // 16,383 pairs take 32,766 code units. The remainder up to most is padded with 'a', so adding
  // one more "a" goes exactly one unit over.
  for (int i = 0; i < 16383; ++i) pairs += emoji;
  const Text pairsToTheLimit = pairs + Text(most - pairs.size(), u'a');
  const struct {
    const char* name;
    Text data;
    Text expected;
  } cases[] = {
      {"ASCII characters up to the limit fit", Text(most, u'x'), Text(most, u'x')},
      {"one more does not", Text(most + 1, u'x'), u""},
      {"euro signs up to the limit fit", Text(most, u'\u20AC'), Text(most, u'\u20AC')},
      {"one more euro sign does not", Text(most + 1, u'\u20AC'), u""},
      {"surrogate pairs count as two", pairsToTheLimit + u"a", u""},
      {"surrogate pairs up to the limit", pairsToTheLimit, pairsToTheLimit},
      {"a 300-character value is read whole", Text(300, u'p'), Text(300, u'p')},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::RegistrySandbox registry(temp.path() / std::to_string(++row));
    // The value is read directly through readRegistryText, so the limit is checked without the
    // trimming or folding of the location lookup.
    setLocation(registry, RegistryRoot::LocalMachine, c.data);
    EXPECT_EQ(install_settings::readRegistryText(RegistryRoot::LocalMachine,
                                                 Text(install_settings::kRegistryKeyPath),
                                                 Text(install_settings::kRegistryValueName)),
              c.expected);
  }
}

// The paths stay in backslashes on every system. The rows show that ASCII capitals are folded, and
// that the cut falls at the first occurrence of the template name anywhere but the very start. A
// path without the name keeps its end, with no separator added. For example,
// "A\\qorvel11.dot\\QORVEL11.DOT" becomes "a\\".
TEST(WordTemplateFolder, FoldedAndCutBeforeTheTemplateName) {
  const struct {
    const char* name;
    Text path;
    Text expected;
  } cases[] = {
      {"cut before the name", u"C:\\Templates\\QORVEL11.DOT", u"c:\\templates\\"},
      {"folded, not cut", u"C:\\Templates\\Startup", u"c:\\templates\\startup"},
      {"the name at the start stays whole", u"qorvel11.dot", u"qorvel11.dot"},
      {"cut at the first of two", u"A\\qorvel11.dot\\QORVEL11.DOT", u"a\\"},
      {"cut inside a longer name", u"C:\\T\\Qorvel11.dotx", u"c:\\t\\"},
      {"only ASCII capitals fold", u"C:\\\u00C4\\QORVEL11.DOT", u"c:\\\u00C4\\"},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install_settings::wordTemplateFolderFromPath(c.path), c.expected);
  }
}

// Settings files in folders of the test's own, named by the current user's registry value with
// capitals in it, so the folded settings folder must still find the file. Each read gets a
// folder of its own: the Windows profile service caches the files it has read.
class InstallSettingsTest : public ::testing::Test {
 protected:
  // Each call writes the settings into a new folder named "Data" plus the next count. The user's
  // value then points at that file, spelled in capitals.
  std::optional<InstallSettings> readWith(const std::string& ini) {
    const std::string folder = "Data" + std::to_string(++reads);
    test_support::writeFile(temp.path() / "Install" / folder / "qorvel.ini", ini);
    setLocation(registry, RegistryRoot::CurrentUser,
                Text(temp.path().u16string()) + sep + u"Install" + sep +
                    Text(folder.begin(), folder.end()) + sep + u"QORVEL.INI");
    return install_settings::readInstallSettings();
  }
  // The settings folder that readWith() names last.
  Text lastFolder() const {
    // Uses the current count without raising it, so it names the folder of the latest readWith.
    // The whole path is expected folded, the temporary part included, and ending in a separator.
    const std::string folder = "data" + std::to_string(reads);
    return text::foldToLower(Text(temp.path().u16string())) + sep + u"install" + sep +
           Text(folder.begin(), folder.end()) + sep;
  }

  test_support::TempFolder temp;
  // Members are initialised in declaration order, so temp exists before registry uses its path.
  test_support::RegistrySandbox registry{temp.path() / "registry"};
  int reads = 0;
};

TEST_F(InstallSettingsTest, TheLastEnabledWordVersionDecides) {
  // The macro folder is built relative to "UpdateDL". The expected template folders keep the
  // backslashes they were read with.
  const Text macro = withSeparator(u"UpdateDL\\Macro\\");
  const struct {
    const char* name;
    std::string ini;
    Text macroSource;
    Text templateFolder;
  } cases[] = {
      {"no version enabled", "[WORD PROCESSOR]\r\nWord12=0\r\nWord12TemplatePath=C:\\T\\\r\n", u"",
       u""},
      {"the first row's folder is Word9", "[WORD PROCESSOR]\r\nWord90=1\r\nWord90TemplatePath=C:\\W9\r\n",
       macro + u"Word9", u"c:\\w9"},
      {"Word11 and Word12: the later row wins",
       "[WORD PROCESSOR]\r\nWord11=1\r\nWord12=1\r\nWord11TemplatePath=C:\\Eleven\\QORVEL11.DOT\r\n"
       "Word12TemplatePath=C:\\Templates\\QORVEL11.DOT\r\n",
       macro + u"Word12", u"c:\\templates\\"},
      {"a later row without template path empties the folder",
       "[WORD PROCESSOR]\r\nWord11=1\r\nWord12=1\r\nWord11TemplatePath=C:\\Eleven\\\r\n",
       macro + u"Word12", u""},
      {"Word14 32-bit", "[WORD PROCESSOR]\r\nWord14=1\r\nWord14TemplatePath=C:\\W14\\\r\n",
       macro + u"Word14", u"c:\\w14\\"},
      {"Word14 64-bit", "[SETTINGS]\r\nIs64BitWord=1\r\n[WORD PROCESSOR]\r\nWord14=1\r\n",
       macro + u"Word14x64", u""},
      {"64-bit Word leaves the older rows alone",
       "[SETTINGS]\r\nIs64BitWord=1\r\n[WORD PROCESSOR]\r\nWord12=1\r\nWord14=0\r\n",
       macro + u"Word12", u""},
      {"enabled only by exactly 1", "[WORD PROCESSOR]\r\nWord11=1\r\nWord12=yes\r\nWord14=\" 1\"\r\n",
       macro + u"Word11", u""},
      {"keys of another section do not count", "[SETTINGS]\r\nWord12=1\r\n", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<InstallSettings> settings = readWith(c.ini);
    // ASSERT ends the whole test at the first row that yields no settings, since the checks below
    // dereference them.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->macroSourceFolder, c.macroSource);
    EXPECT_EQ(settings->wordTemplateFolder, c.templateFolder);
  }
}

TEST_F(InstallSettingsTest, SixtyFourBitWordOnlyForExactlyOne) {
  const struct {
    const char* name;
    std::string ini;
    bool expected;
  } cases[] = {
      {"1", "[SETTINGS]\r\nIs64BitWord=1\r\n", true},
      {"1 in quotes", "[SETTINGS]\r\nIs64BitWord=\"1\"\r\n", true},
      {"01", "[SETTINGS]\r\nIs64BitWord=01\r\n", false},
      {"yes", "[SETTINGS]\r\nIs64BitWord=yes\r\n", false},
      {"1 with a space before it", "[SETTINGS]\r\nIs64BitWord=\" 1\"\r\n", false},
      {"empty", "[SETTINGS]\r\nIs64BitWord=\r\n", false},
      {"absent", "[SETTINGS]\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<InstallSettings> settings = readWith(c.ini);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->is64BitWord, c.expected);
  }
}

TEST_F(InstallSettingsTest, FoldersAreUsedWholeAndAsRead) {
  // "D:\\" plus 297 characters makes a 300-character value, which must come back whole.
  const std::string longPath = "D:\\" + std::string(297, 'L');
  const std::optional<InstallSettings> settings =
      readWith("[SETTINGS]\r\nEditHFPath=" + longPath + "\r\nExchangePath=  \\\\Server\\Share  \r\n");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->settingsFolder, lastFolder());
  EXPECT_EQ(settings->settingsFile, lastFolder() + u"qorvel.ini");
  EXPECT_EQ(settings->headerFooterFolder, Text(longPath.begin(), longPath.end()));
  EXPECT_EQ(settings->headerFooterFolder.size(), 300u);
  // The value has its surrounding spaces trimmed but is neither folded nor given a trailing
  // separator.
  EXPECT_EQ(settings->exchangeFolder, u"\\\\Server\\Share");  // not folded, not terminated
  EXPECT_EQ(settings->formatTemplatesFolder, u"");
  EXPECT_FALSE(settings->is64BitWord);
}

TEST_F(InstallSettingsTest, AMissingSettingsFileGivesTheDefaults) {
  // The value names a folder "None" that holds no settings file. Reading still yields settings,
  // with every field at its default.
  setLocation(registry, RegistryRoot::CurrentUser, Text(temp.path().u16string()) + sep + u"None");
  const std::optional<InstallSettings> settings = install_settings::readInstallSettings();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->is64BitWord);
  EXPECT_EQ(settings->macroSourceFolder, u"");
  EXPECT_EQ(settings->wordTemplateFolder, u"");
  EXPECT_EQ(settings->headerFooterFolder, u"");
  EXPECT_EQ(settings->exchangeFolder, u"");
  EXPECT_EQ(settings->formatTemplatesFolder, u"");
}

}  // namespace
