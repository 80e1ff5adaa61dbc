// install_settings.cpp - registry lookup, settings-file location and reading.
#include "install_settings/install_settings.h"

namespace install_settings {

namespace {

constexpr std::u16string_view kSettingsSection = u"SETTINGS";
constexpr std::u16string_view kWordSection = u"WORD PROCESSOR";
constexpr std::u16string_view kTemplateFileName = u"qorvel11.dot";

Text readSetting(const Text& settingsFile, std::u16string_view section, std::u16string_view key,
                 std::u16string_view fallback) {
  return platform::readProfileString(settingsFile, Text(section), Text(key), Text(fallback));
}

Text locationFromRegistry(platform::RegistryRoot root) {
  return text::trimWhiteSpace(
      readRegistryText(root, Text(kRegistryKeyPath), Text(kRegistryValueName)));
}

}  // namespace

std::array<WordVersionRow, 5> wordVersionTable() {
  const auto macroFolder = [](std::u16string_view version) {
    return text::joinFolders({u"UpdateDL", u"Macro", version});
  };
  return {{
      {u"Word90", u"Word90TemplatePath", macroFolder(u"Word9"), macroFolder(u"Word9")},
      {u"Word10", u"Word10TemplatePath", macroFolder(u"Word10"), macroFolder(u"Word10")},
      {u"Word11", u"Word11TemplatePath", macroFolder(u"Word11"), macroFolder(u"Word11")},
      {u"Word12", u"Word12TemplatePath", macroFolder(u"Word12"), macroFolder(u"Word12")},
      {u"Word14", u"Word14TemplatePath", macroFolder(u"Word14"), macroFolder(u"Word14x64")},
  }};
}

Text readRegistryText(platform::RegistryRoot root, Text keyPath, Text valueName) {
  const std::optional<Text> data = platform::readRegistryValue(root, keyPath, valueName);
  if (!data || data->size() * sizeof(char16_t) > kRegistryDataLimitBytes) return Text();
  return data->substr(0, data->find(u'\0'));
}

Text settingsFolderFromLocation(Text location) {
  location = text::foldToLower(text::trimWhiteSpace(std::move(location)));
  if (location.empty()) return location;
  if (text::endsWith(location, kSettingsFileName)) {
    location.resize(location.size() - kSettingsFileName.size());
  }
  return text::terminateFolder(std::move(location));
}

Text locateSettingsFolder() {
  // A current-user value of nothing but white space counts as absent.
  Text location = locationFromRegistry(platform::RegistryRoot::CurrentUser);
  if (location.empty()) location = locationFromRegistry(platform::RegistryRoot::LocalMachine);
  return settingsFolderFromLocation(std::move(location));
}

std::vector<Text> settingsSearchLines() {
  std::vector<Text> lines;
  for (const platform::RegistryRoot root :
       {platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine}) {
    const Text key(kRegistryKeyPath);
    const Text value(kRegistryValueName);
    const bool present = platform::readRegistryValue(root, key, value).has_value();
    lines.push_back(u"read(" + platform::registryValuePlace(root, key, value) + u"): " +
                    (present ? u"the value names no settings file" : u"the value is missing"));
  }
  return lines;
}

Text wordTemplateFolderFromPath(Text templatePath) {
  templatePath = text::foldToLower(std::move(templatePath));
  const std::size_t at = templatePath.find(kTemplateFileName);
  if (at != Text::npos && at > 0) templatePath.resize(at);
  return templatePath;
}

std::optional<InstallSettings> readInstallSettings() {
  InstallSettings settings;
  settings.settingsFolder = locateSettingsFolder();
  if (settings.settingsFolder.empty()) return std::nullopt;
  settings.settingsFile = settings.settingsFolder + Text(kSettingsFileName);
  const Text& file = settings.settingsFile;
  if (const std::optional<platform::Failure> failure = platform::checkSettingsFile(file)) {
    platform::writeError(platform::render(*failure));
    // A folder that is not there is most likely a slip in the registry value (".../nothere.ini"
    // read as a folder): job 1 would make it and move the configuration into it. It is left out,
    // and its files stay in the update until the value is right.
    if (failure->kind == platform::FailureKind::NotFound &&
        text::endsWith(failure->path, std::u16string_view(&text::kSeparator, 1))) {
      settings.settingsFolder.clear();
    }
  }

  settings.is64BitWord = readSetting(file, kSettingsSection, u"Is64BitWord", u"0") == u"1";

  Text templatePath;
  for (const WordVersionRow& row : wordVersionTable()) {
    if (readSetting(file, kWordSection, row.enableKey, u"0") != u"1") continue;
    templatePath = readSetting(file, kWordSection, row.templateKey, u"");
    settings.macroSourceFolder = settings.is64BitWord ? row.source64 : row.source32;
  }
  settings.wordTemplateFolder = wordTemplateFolderFromPath(std::move(templatePath));

  settings.headerFooterFolder = readSetting(file, kSettingsSection, u"EditHFPath", u"");
  settings.exchangeFolder = readSetting(file, kSettingsSection, u"ExchangePath", u"");
  settings.formatTemplatesFolder = readSetting(file, kSettingsSection, u"FormatWizardPath", u"");
  return settings;
}

}  // namespace install_settings
