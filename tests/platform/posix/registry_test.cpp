// registry_test.cpp - the POSIX registry stand-in: hive folders from the XDG variables, key folders
// and value files matched without regard to case, and the values that give nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/temp_folder.h"

namespace {

using platform::readRegistryValue;
using platform::RegistryRoot;
using text::Text;

// Sets an environment variable for the life of one test and puts the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class RegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path userHive() const {
    return temp.path() / "home" / ".config" / "registry" / "HKEY_CURRENT_USER";
  }
  std::filesystem::path machineHive() const {
    return temp.path() / "xdg" / "registry" / "HKEY_LOCAL_MACHINE";
  }

  test_support::TempFolder temp;
  ScopedVariable home{"HOME", (temp.path() / "home").string()};
  ScopedVariable configHome{"XDG_CONFIG_HOME", std::nullopt};
  ScopedVariable configDirs{"XDG_CONFIG_DIRS", "relative/ignored::" + (temp.path() / "xdg").string() +
                                                   ":" + (temp.path() / "second").string()};
};

TEST_F(RegistryTest, ValueDataIsReadWholeFromEachHive) {
  // The user's hive lies in $HOME/.config when XDG_CONFIG_HOME is unset; the machine's hive in the
  // first absolute entry of XDG_CONFIG_DIRS.
  test_support::writeFile(userHive() / "Software" / "Vendor" / "Location",
                          std::string("C:\\Data\\ \xE2\x82\xAC\0tail\n", 17));
  test_support::writeFile(machineHive() / "Software" / "Vendor" / "Location", "D:\\Data\\");
  test_support::writeFile(temp.path() / "second" / "registry" / "HKEY_LOCAL_MACHINE" / "Software" /
                              "Vendor" / "Other",
                          "only in the second entry");

  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Software\\Vendor\\", u"Location"),
            Text(u"C:\\Data\\ \u20AC\0tail\n", 15));
  EXPECT_EQ(readRegistryValue(RegistryRoot::LocalMachine, u"Software\\Vendor", u"Location"),
            Text(u"D:\\Data\\"));
  EXPECT_EQ(readRegistryValue(RegistryRoot::LocalMachine, u"Software\\Vendor", u"Other"),
            std::nullopt);
}

TEST_F(RegistryTest, ConfigHomeTakesTheUserHiveWhenAbsolute) {
  test_support::writeFile(temp.path() / "config" / "registry" / "HKEY_CURRENT_USER" / "Key" / "V", "set");
  test_support::writeFile(userHive() / "Key" / "V", "home");
  {
    const ScopedVariable set{"XDG_CONFIG_HOME", (temp.path() / "config").string()};
    EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"V"), Text(u"set"));
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  const ScopedVariable relative{"XDG_CONFIG_HOME", "config"};
  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"V"), Text(u"home"));
}

TEST_F(RegistryTest, KeyAndValueNamesMatchWithoutRegardToCase) {
  test_support::writeFile(userHive() / "Software" / "TESSIK" / "6.0" / "IniLocation", "plain");
  test_support::writeFile(userHive() / "Twice" / "value", "lower");
  test_support::writeFile(userHive() / "Twice" / "VALUE", "upper");
  test_support::writeFile(userHive() / "\xC3\x84rger" / "\xC3\x96l", "umlauts");

  const struct {
    const char* name;
    Text keyPath;
    Text valueName;
    Text expected;
  } cases[] = {
      {"every name in another case", u"software\\tessik\\6.0\\", u"INILOCATION", u"plain"},
      {"the exact name wins over a case variant", u"Twice", u"value", u"lower"},
      {"the exact name wins, the other way round", u"Twice", u"VALUE", u"upper"},
      {"among case variants the choice is fixed", u"twice", u"Value", u"upper"},
      {"letters beyond ASCII", u"\u00E4RGER", u"\u00F6L", u"umlauts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, c.keyPath, c.valueName), c.expected);
  }
}

TEST_F(RegistryTest, MissingOrUnusableValuesGiveNothing) {
  test_support::writeFile(userHive() / "Key" / "Value", "data");
  test_support::writeFile(userHive() / "File", "a file where a key should be");
  std::filesystem::create_directories(userHive() / "Key" / "Folder");
  ASSERT_EQ(::mkfifo((userHive() / "Key" / "Pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(userHive() / "Key" / "gone", userHive() / "Key" / "Dangling");
  std::filesystem::create_symlink(userHive() / "Key" / "Value", userHive() / "Key" / "Linked");

  const struct {
    const char* name;
    Text keyPath;
    Text valueName;
  } cases[] = {
      {"missing key", u"Other", u"Value"},
      {"missing value", u"Key", u"Missing"},
      {"value that is a folder", u"Key", u"Folder"},
      {"value that is a pipe (must not block)", u"Key", u"Pipe"},
      {"value that is a dangling link", u"Key", u"Dangling"},
      {"key that is a file", u"File", u"Value"},
      {"empty component inside the key path", u"\\Key", u"Value"},
      {"parent key component", u"Key\\..\\Key", u"Value"},
      {"the unnamed default value", u"Key", u""},
      {"value name that names a path", u"", u"Key/Value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, c.keyPath, c.valueName), std::nullopt);
  }
  // A link to a value file is read like the file.
  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"Linked"), Text(u"data"));
  // Without HOME and XDG_CONFIG_HOME there is no user hive at all.
  const ScopedVariable noHome{"HOME", std::nullopt};
  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"Value"), std::nullopt);
}

TEST_F(RegistryTest, DataThatCannotFitTheLimitIsRefusedUnread) {
  // 32,767 three-byte characters are 98,301 bytes of UTF-8 and exactly 65,534 bytes of UTF-16:
  // still within the registry's limit, so it must come back whole. One byte more cannot fit.
  std::string euros;
  for (int i = 0; i < 32767; ++i) euros += "\xE2\x82\xAC";
  test_support::writeFile(userHive() / "Key" / "Fits", euros);
  test_support::writeFile(userHive() / "Key" / "TooLong", euros + "x");
  test_support::writeFile(userHive() / "Key" / "Huge", std::string(4 << 20, 'x'));

  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"Fits"), Text(32767, u'\u20AC'));
  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"TooLong"), std::nullopt);
  EXPECT_EQ(readRegistryValue(RegistryRoot::CurrentUser, u"Key", u"Huge"), std::nullopt);
}

}  // namespace
