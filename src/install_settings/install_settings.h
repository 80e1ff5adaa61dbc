// install_settings.h - finds the host application's settings file through the registry and reads
// the values the update plan needs from it. Reads only; never writes to either.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "install_settings/settings_file_name.h"
#include "platform/platform.h"

namespace install_settings {

using text::Text;

// Where the registry names the settings file.
inline constexpr std::u16string_view kRegistryKeyPath = u"Software\\TESSIK\\VELDARIN\\6.0\\";
inline constexpr std::u16string_view kRegistryValueName = u"IniLocation";

// Registry data longer than this many bytes (counted as UTF-16) is refused, as the registry does.
inline constexpr std::size_t kRegistryDataLimitBytes = 0xFFFE;

struct InstallSettings {
  Text settingsFolder;         // folded to lower case, ends with the separator; empty when no
                               // such folder exists (job 1 then creates none)
  Text settingsFile;           // the folder as read + "qorvel.ini"
  bool is64BitWord = false;    // "Is64BitWord" in "SETTINGS" is exactly "1"
  Text wordTemplateFolder;     // of the last enabled Word version; folded, cut before "qorvel11.dot"
  Text macroSourceFolder;      // relative to the program's folder; empty when no version is enabled
  Text formatTemplatesFolder;  // "FormatWizardPath", as read
  Text headerFooterFolder;     // "EditHFPath", as read
  Text exchangeFolder;         // "ExchangePath", as read
};

struct WordVersionRow {
  std::u16string_view enableKey;
  std::u16string_view templateKey;
  Text source32;  // update folder when Word is 32-bit, relative to the program's folder
  Text source64;  // update folder when Word is 64-bit
};

// The five Word versions in the order they are read; a later enabled row wins over an earlier one.
std::array<WordVersionRow, 5> wordVersionTable();

// The data of a registry value as text, up to its first NUL; empty when the key or value cannot be
// read or the data is longer than kRegistryDataLimitBytes.
Text readRegistryText(platform::RegistryRoot root, Text keyPath, Text valueName);

// Turns the registry's settings location (a folder or the settings file's full path) into the
// settings folder: trimmed, folded to lower case, a trailing "qorvel.ini" removed, terminated.
// Returns an empty text when nothing but white space is given.
Text settingsFolderFromLocation(Text location);

// The settings folder named by the current user's registry value, else by the local machine's;
// empty when neither names one.
Text locateSettingsFolder();

// Where locateSettingsFolder looked, for a run that found no settings location: one failure line
// per registry root, in the order they are read, "read(<place>): <why>" (the value is missing, or
// names no settings file: nothing but white space, or too long to read).
std::vector<Text> settingsSearchLines();

// The Word template folder from a template path: folded to lower case and cut before the first
// "qorvel11.dot", unless that name stands at the very start or is absent.
Text wordTemplateFolderFromPath(Text templatePath);

// Reads every value the update plan needs. Returns nothing when the registry names no settings
// location. A missing section or key is not an error: it gives the default. A settings file that
// is missing or cannot be read (platform::checkSettingsFile) gives every default and one line on
// standard error; where its folder is missing too, settingsFolder is left empty.
std::optional<InstallSettings> readInstallSettings();

}  // namespace install_settings
