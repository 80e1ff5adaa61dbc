// bad_settings_test.cpp - settings files that are damaged, huge or not files at all: the reader
// never crashes or blocks, gives the defaults where nothing valid is found, and still finds
// valid values around the damage.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "install_settings/install_settings.h"
#include "support/registry_sandbox.h"
#include "support/temp_folder.h"

namespace {

using install_settings::InstallSettings;
using text::Text;

// A string of every byte of the literal `bytes`, NULs included.
template <std::size_t N>
std::string withNuls(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

// Bytes from a fixed seed, without '[' and line ends, so noise never forms a section by chance.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    do {
      c = static_cast<char>(random() & 0xFF);
    } while (c == '[' || c == '\r' || c == '\n');
  }
  return bytes;
}

// Each case's settings file lies in a folder of its own (the Windows profile service caches
// the files it has read), named by the current user's registry value.
class BadSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path nextFile() {
    const std::filesystem::path folder = temp.path() / ("case" + std::to_string(++filesMade));
    std::filesystem::create_directories(folder);
    registry.setValue(platform::RegistryRoot::CurrentUser, Text(install_settings::kRegistryKeyPath),
                      Text(install_settings::kRegistryValueName), folder.u16string());
    return folder / "qorvel.ini";
  }
  std::optional<InstallSettings> readWith(const std::string& ini) {
    test_support::writeFile(nextFile(), ini);
    return install_settings::readInstallSettings();
  }

  test_support::TempFolder temp;
  test_support::RegistrySandbox registry{temp.path() / "registry"};
  int filesMade = 0;
};

void expectDefaults(const std::optional<InstallSettings>& settings) {
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->is64BitWord);
  EXPECT_EQ(settings->macroSourceFolder, u"");
  EXPECT_EQ(settings->wordTemplateFolder, u"");
  EXPECT_EQ(settings->headerFooterFolder, u"");
  EXPECT_EQ(settings->exchangeFolder, u"");
  EXPECT_EQ(settings->formatTemplatesFolder, u"");
}

TEST_F(BadSettingsTest, NothingValidGivesTheDefaults) {
  std::string sections;
  for (int i = 0; i < 5000; ++i) {
    sections += "[SECTION " + std::to_string(i) + "]\r\nEditHFPath=/wrong\r\nWord12=1\r\n";
  }
  const struct {
    const char* name;
    std::string ini;
  } cases[] = {
      {"empty", ""},
      {"binary noise", noise(256 << 10, 1)},
      {"noise with line ends", noise(64 << 10, 2) + "\r\n" + noise(64 << 10, 3) + "\n\r\r"},
      {"NUL bytes only", std::string(64 << 10, '\0')},
      {"keys cut short by a NUL", withNuls("[SETTINGS]\r\nEditHF\0Path=/hf\r\n\0Is64BitWord=1\r\n")},
      {"section name cut short by a NUL", withNuls("[SETT\0INGS]\r\nEditHFPath=/hf\r\n")},
      {"a 1 MiB line and no line end", std::string(1 << 20, 'x')},
      {"a 1 MiB section name", "[" + std::string(1 << 20, 'S') + "]\r\nEditHFPath=/hf\r\n"},
      {"5,000 other sections", sections},
      {"keys before any section", "EditHFPath=/hf\r\nIs64BitWord=1\r\n[OTHER]\r\n"},
      {"only a UTF-16 byte-order mark", "\xFF\xFE"},
      {"UTF-16 with an odd last byte", withNuls("\xFF\xFE[\0S\0\x01")},
      {"unclosed section", "[SETTINGS\r\nEditHFPath=/hf\r\n"},
      {"comment lines", "[SETTINGS]\r\n;EditHFPath=/hf\r\n; Is64BitWord=1\r\n"},
      {"keys without values", "[SETTINGS]\r\nEditHFPath\r\n[WORD PROCESSOR]\r\nWord12\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectDefaults(readWith(c.ini));
  }
}

TEST_F(BadSettingsTest, ValidValuesAroundTheDamageAreFound) {
  const std::string settings = "[SETTINGS]\r\nEditHFPath=/hf\r\nIs64BitWord=1\r\n";
  std::string sections;
  for (int i = 0; i < 5000; ++i) sections += "[S" + std::to_string(i) + "]\nEditHFPath=/wrong\n";
  const struct {
    const char* name;
    std::string ini;
    Text headerFooter;
  } cases[] = {
      {"after binary noise", noise(256 << 10, 4) + "\r\n" + settings, u"/hf"},
      {"before binary noise", settings + noise(256 << 10, 5), u"/hf"},
      {"no line end at the end", "[SETTINGS]\r\nIs64BitWord=1\r\nEditHFPath=/hf", u"/hf"},
      {"after a 1 MiB line", std::string(1 << 20, '=') + "\n" + settings, u"/hf"},
      {"after 5,000 other sections", sections + settings, u"/hf"},
      {"the first of two sections of the name", settings + "[settings]\r\nEditHFPath=/second\r\n",
       u"/hf"},
      {"with a value of 1 MiB", "[SETTINGS]\rIs64BitWord=1\rEditHFPath=" + std::string(1 << 20, 'v'),
       Text(1 << 20, u'v')},
      {"lines ending in CR alone, ^Z at the end", "[SETTINGS]\rEditHFPath=/hf\rIs64BitWord=1\r\x1A",
       u"/hf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<InstallSettings> read = readWith(c.ini);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->headerFooterFolder, c.headerFooter);
    EXPECT_TRUE(read->is64BitWord);
  }
}

// A settings "file" that is a folder, or a link to a device that never stops giving bytes:
// nothing is read, nothing blocks, the defaults hold.
TEST_F(BadSettingsTest, ASettingsFileThatIsNoFileGivesTheDefaults) {
  std::filesystem::create_directories(nextFile());
  expectDefaults(install_settings::readInstallSettings());

  std::error_code error;
  std::filesystem::create_symlink("/dev/zero", nextFile(), error);
  if (!error) expectDefaults(install_settings::readInstallSettings());
}

}  // namespace
