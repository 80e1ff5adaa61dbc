// update_run.cpp - the entry procedure and the update plan.
#include "update_run/update_run.h"

#include "folder_transfer/folder_transfer.h"

namespace update_run {

namespace {

// The walk refuses a job's source folder that is a link and every link it meets inside, but a
// link further up (such as UpdateDL/AppData pointing elsewhere) would still carry it out of the
// update tree, and its moves would remove files there. So each folder between the update folder
// and a job's source is looked at first; returns the first that is a link.
std::optional<Text> linkedFolderOnTheWay(const Text& programFolder, const Text& source) {
  const Text updateFolder = programFolder + u"UpdateDL" + text::kSeparator;
  if (!source.starts_with(updateFolder)) return std::nullopt;
  for (std::size_t at = source.find(text::kSeparator, updateFolder.size()); at != Text::npos;
       at = source.find(text::kSeparator, at + 1)) {
    Text folder = source.substr(0, at);
    if (platform::listFolder(folder).status == platform::ListingStatus::Linked) return folder;
  }
  return std::nullopt;
}

}  // namespace

Text programFolderFromPath(Text programPath) {
  const std::size_t last = programPath.rfind(text::kSeparator);
  if (last != Text::npos) programPath.resize(last + 1);
  return programPath;
}

std::vector<MoveJob> updatePlan(Text programFolder, install_settings::InstallSettings settings) {
  const auto fromUpdate = [&](std::initializer_list<std::u16string_view> names) {
    return programFolder + text::joinFolders(names);
  };
  const Text execFolder = settings.is64BitWord ? u"x64" : u"x86";
  return {
      {fromUpdate({u"UpdateDL", u"AppData", u"Config"}), settings.settingsFolder},
      {fromUpdate({u"UpdateDL", u"AppData", u"FormatTemplates"}), settings.formatTemplatesFolder},
      {fromUpdate({u"UpdateDL", u"AppData", u"HF_Files"}), settings.headerFooterFolder},
      {fromUpdate({u"UpdateDL", u"AppData", u"TextMerge"}), settings.exchangeFolder},
      {fromUpdate({u"UpdateDL", u"Orvanta"}), programFolder + u"Orvanta"},
      {fromUpdate({u"UpdateDL", u"Spell"}), programFolder + u"Spell"},
      {fromUpdate({u"UpdateDL", u"Templates"}), programFolder + u"Templates"},
      {programFolder + settings.macroSourceFolder, settings.wordTemplateFolder},
      {fromUpdate({u"UpdateDL", u"Exec", execFolder}), programFolder},
  };
}

int runUpdate() {
  if (!platform::startUp()) {
    platform::writeOutput(Text(kStartUpFailedMessage));
    return kStartUpFailed;
  }
  const Text programFolder = programFolderFromPath(platform::programPath());

  const std::optional<install_settings::InstallSettings> settings =
      install_settings::readInstallSettings();
  if (!settings) return kNoSettingsLocation;

  platform::writeOutput(u"macro: " + settings->wordTemplateFolder + u"\r\n");

  for (const MoveJob& job : updatePlan(programFolder, *settings)) {
    if (job.destination.empty()) continue;
    if (const std::optional<Text> link = linkedFolderOnTheWay(programFolder, job.source)) {
      folder_transfer::reportLinkedFolder(*link);
      continue;
    }
    folder_transfer::moveFolderTree(job.source, job.destination, true);
    // Each job's files are settled before the next job looks at the disk.
    for (const Text& failure : platform::finishTransfers()) platform::writeError(failure);
  }
  return kComplete;
}

}  // namespace update_run
