// text_fuzz.cpp - the pure text and path rules (folding, trimming, terminating, the settings
// location, the template-path cut, the program folder and the plan of nine moves) on any text.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "install_settings/install_settings.h"
#include "update_run/update_run.h"

namespace {

using text::Text;

bool hasAsciiCapital(const Text& value) {
  return std::any_of(value.begin(), value.end(), [](char16_t c) { return c >= u'A' && c <= u'Z'; });
}

bool isPrefix(std::u16string_view prefix, std::u16string_view value) {
  return value.starts_with(prefix);
}

void checkFolding(const Text& value) {
  const Text folded = text::foldToLower(value);
  FUZZ_CHECK(folded.size() == value.size(), "folding keeps the length");
  FUZZ_CHECK(!hasAsciiCapital(folded), "folding leaves no ASCII capital");
  FUZZ_CHECK(text::foldToLower(folded) == folded, "folding twice changes nothing more");
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool capital = value[i] >= u'A' && value[i] <= u'Z';
    FUZZ_CHECK(capital || folded[i] == value[i], "folding touches only A-Z");
  }
}

void checkTrimming(const Text& value) {
  const Text trimmed = text::trimWhiteSpace(value);
  FUZZ_CHECK(text::trimWhiteSpace(trimmed) == trimmed, "trimming twice changes nothing more");
  FUZZ_CHECK(trimmed.size() <= value.size(), "trimming never adds");
  FUZZ_CHECK(trimmed.empty() || value.find(trimmed) != Text::npos, "trimming keeps the inside whole");
  // Surrounding the text with white space changes nothing once it is trimmed.
  FUZZ_CHECK(text::trimWhiteSpace(u" \t\r\n\u3000" + value + u"\v\f\u00A0 ") == trimmed,
        "white space around the text is all removed");
}

void checkTerminating(const Text& value) {
  const Text terminated = text::terminateFolder(value);
  FUZZ_CHECK(!terminated.empty() && terminated.back() == text::kSeparator,
        "a terminated folder ends with the separator");
  FUZZ_CHECK(text::terminateFolder(terminated) == terminated, "terminating twice adds nothing");
  FUZZ_CHECK(isPrefix(value, terminated) && terminated.size() - value.size() <= 1,
        "terminating adds at most one separator at the end");
}

void checkSettingsLocation(const Text& location) {
  const Text folder = install_settings::settingsFolderFromLocation(location);
  if (text::trimWhiteSpace(location).empty()) {
    FUZZ_CHECK(folder.empty(), "a location of white space names no folder");
    return;
  }
  FUZZ_CHECK(!folder.empty() && folder.back() == text::kSeparator, "the settings folder is terminated");
  FUZZ_CHECK(!hasAsciiCapital(folder), "the settings folder is folded");
  FUZZ_CHECK(folder == install_settings::settingsFolderFromLocation(folder) ||
            text::endsWith(folder, u"qorvel.ini/"),
        "the settings folder is its own location");
  // Naming the file gives the same folder as naming its folder.
  const Text withFile = text::terminateFolder(text::trimWhiteSpace(location)) + u"QORVEL.INI";
  const Text viaFile = install_settings::settingsFolderFromLocation(withFile);
  FUZZ_CHECK(viaFile == text::terminateFolder(text::foldToLower(text::trimWhiteSpace(location))),
        "naming the settings file gives its folder");
}

void checkTemplateCut(const Text& path) {
  const Text folder = install_settings::wordTemplateFolderFromPath(path);
  const Text folded = text::foldToLower(path);
  FUZZ_CHECK(isPrefix(folder, folded), "the template folder is a prefix of the folded path");
  const std::size_t at = folded.find(u"qorvel11.dot");
  FUZZ_CHECK(folder.size() == (at == Text::npos || at == 0 ? folded.size() : at),
        "the template path is cut exactly before its first template name");
}

void checkPlan(const Text& programPath, const Text& settingsValue) {
  const Text programFolder = update_run::programFolderFromPath(programPath);
  const std::size_t last = programPath.rfind(text::kSeparator);
  if (last == Text::npos) {
    FUZZ_CHECK(programFolder == programPath, "a path without separator is kept whole");
  } else {
    FUZZ_CHECK(programFolder.size() == last + 1 && isPrefix(programFolder, programPath),
          "the program folder ends just after the last separator");
  }

  install_settings::InstallSettings settings;
  settings.settingsFolder = install_settings::settingsFolderFromLocation(settingsValue);
  settings.is64BitWord = !settingsValue.empty() && settingsValue.size() % 2 == 0;
  settings.macroSourceFolder = install_settings::wordVersionTable()[settingsValue.size() % 5].source32;
  settings.wordTemplateFolder = install_settings::wordTemplateFolderFromPath(settingsValue);
  settings.formatTemplatesFolder = settingsValue;
  const std::vector<update_run::MoveJob> plan = update_run::updatePlan(programFolder, settings);
  FUZZ_CHECK(plan.size() == 9, "the plan has nine moves");
  for (const update_run::MoveJob& job : plan) {
    // Every file the program removes lies in the update folder beside it.
    FUZZ_CHECK(isPrefix(programFolder + u"UpdateDL" + text::kSeparator, job.source),
          "every source lies under the update folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Text units = fuzz_support::unitsOf(fuzz_support::bytesOf(data, size));
  // The first NUL code unit, if any, splits the input into two texts.
  const std::size_t cut = units.find(u'\0');
  const Text first = units.substr(0, cut);
  const Text second = cut == Text::npos ? Text() : units.substr(cut + 1);

  checkFolding(units);
  checkTrimming(units);
  checkTerminating(units);
  FUZZ_CHECK(text::endsWith(first + second, second), "a text ends with its own end");
  checkSettingsLocation(first);
  checkTemplateCut(units);
  checkPlan(first, second);
  const Text joined = text::joinFolders({first, second});
  FUZZ_CHECK(joined == first + text::kSeparator + second || (first.empty() && joined == second),
        "joining puts one separator between non-empty names");
  return 0;
}
