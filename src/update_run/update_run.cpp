// update_run.cpp - the entry procedure: what the arguments ask for, the usage, the update plan.
#include "update_run/update_run.h"

#include "folder_transfer/folder_transfer.h"
#include "update_run/version.h"

namespace update_run {

namespace {

// The folder beside the program that holds the update.
constexpr std::u16string_view kUpdateFolderName = u"UpdateDL";

// The message of kStartUpFailed as the usage quotes it, without its line end.
Text startUpFailedLine() {
  Text line(kStartUpFailedMessage);
  while (!line.empty() && line.back() == u'\n') line.pop_back();
  return line;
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
      {fromUpdate({kUpdateFolderName, u"AppData", u"Config"}), settings.settingsFolder},
      {fromUpdate({kUpdateFolderName, u"AppData", u"FormatTemplates"}),
       settings.formatTemplatesFolder},
      {fromUpdate({kUpdateFolderName, u"AppData", u"HF_Files"}), settings.headerFooterFolder},
      {fromUpdate({kUpdateFolderName, u"AppData", u"TextMerge"}), settings.exchangeFolder},
      {fromUpdate({kUpdateFolderName, u"Orvanta"}), programFolder + u"Orvanta"},
      {fromUpdate({kUpdateFolderName, u"Spell"}), programFolder + u"Spell"},
      {fromUpdate({kUpdateFolderName, u"Templates"}), programFolder + u"Templates"},
      {programFolder + settings.macroSourceFolder, settings.wordTemplateFolder},
      {fromUpdate({kUpdateFolderName, u"Exec", execFolder}), programFolder},
  };
}

int runUpdate(platform::TransferMode mode) {
  if (!platform::startUp()) {
    platform::writeOutput(Text(kStartUpFailedMessage));
    return kStartUpFailed;
  }
  const Text programFolder = programFolderFromPath(platform::programPath());
  // A second run started meanwhile (the host launched twice, or another machine on a share)
  // waits here for this one to end, then finds nothing left to move: the runs never work on the
  // same files at once. A wait that reaches its bound ends the run before it reads anything.
  platform::RunLock lock = platform::lockRun(programFolder, mode);
  if (lock.timedOut) return kLockTimedOut;

  const std::optional<install_settings::InstallSettings> settings =
      install_settings::readInstallSettings();
  if (!settings) {
    platform::unlockRun(lock);
    return kNoSettingsLocation;
  }

  platform::writeOutput(u"macro: " + settings->wordTemplateFolder + u"\r\n");

  const Text updateFolder = programFolder + Text(kUpdateFolderName);
  // A job's last flushes may wait for the next job's first: one journal commit for both.
  platform::MoveSequence jobs = platform::startMoveSequence();
  for (const MoveJob& job : updatePlan(programFolder, *settings)) {
    if (job.destination.empty()) continue;
    // Every folder of the update is opened from UpdateDL down and never through a link, so no
    // job moves files from outside the update's own tree; each job's files are in place when it
    // returns, durable and their sources gone once the next job settles or the sequence ends.
    folder_transfer::moveFolderTree(job.source, job.destination, true, updateFolder, mode, &jobs);
  }
  platform::finishMoveSequence(jobs);
  platform::unlockRun(lock);
  return kComplete;
}

Request requestOf(const std::vector<Text>& arguments, text::PathStyle style) {
  if (arguments.size() != 1) return Request::Update;
  const Text& only = arguments.front();
  if (only == u"--help" || (style == text::PathStyle::Windows && only == u"/?")) {
    return Request::Help;
  }
  if (only == u"--version") return Request::Version;
  if (only == u"--dry-run") return Request::DryRun;
  return Request::Update;
}

Text usageText() {
  const Text windowsHelp =
      text::kNativeStyle == text::PathStyle::Windows ? u"  /?         the same as --help\n" : u"";
  // The platform layer's description may take several lines; each is indented under its heading.
  const auto location = [](platform::RegistryRoot root) {
    Text lines = u"    " + platform::registryValueLocation(
                                root, Text(install_settings::kRegistryKeyPath),
                                Text(install_settings::kRegistryValueName));
    for (std::size_t at = lines.find(u'\n'); at != Text::npos; at = lines.find(u'\n', at + 1)) {
      lines.insert(at + 1, u"    ");
    }
    return lines + u"\n";
  };
  return u"Usage: apply-update [--help | --version | --dry-run]\n"
         u"\n"
         u"Puts a downloaded update of the host application into place. The host starts it\n"
         u"from its install folder without arguments; it prints \"macro: \" and the Word\n"
         u"template folder, then moves the files of the update folder " +
         Text(kUpdateFolderName) +
         u" beside it into\n"
         u"their destination folders, one \"Moving: \" line per file. Arguments other than a\n"
         u"lone --help, --version or --dry-run are ignored.\n"
         u"\n"
         u"Options:\n"
         u"  --help     print this usage and exit\n"
         u"  --version  print the version and exit\n"
         u"  --dry-run  print what a run would print, the failures it can foresee included,\n"
         u"             and change nothing; waits for a run in progress; exits as a run\n" +
         windowsHelp +
         u"\n"
         u"Settings:\n"
         u"  The registry value " + Text(install_settings::kRegistryValueName) +
         u" names the settings file " + Text(install_settings::kSettingsFileName) +
         u", or its folder.\n"
         u"  It is read from\n" +
         location(platform::RegistryRoot::CurrentUser) +
         u"  and, when that is missing or holds nothing but white space, from\n" +
         location(platform::RegistryRoot::LocalMachine) +
         u"\n"
         u"Exit status:\n"
         u"  0  all nine jobs ran; single files may have failed (see standard error)\n"
         u"  1  the start-up failed; the program printed\n"
         u"     \"" + startUpFailedLine() + u"\"\n"
         u"  2  the registry names no settings file; nothing was printed or changed\n"
         u"  3  --help or --version could not write their text to standard output\n"
         u"  75 another run held the install's lock for 10 minutes (see standard error);\n"
         u"     nothing was read or changed\n"
         u"\n"
         u"Failures:\n"
         u"  A file or folder that fails does not stop the run or change the exit status.\n"
         u"  It gets one line on standard error,\n"
         u"    operation(path): reason\n"
         u"  where the operation is create, open, list, copy, flush, remove, read or enter.\n";
}

Text versionText() {
  return u"apply-update " + Text(kVersion) +
         u"\n"
         u"Copyright (C) 2026 The apply-update authors\n"
         u"MIT License: the LICENSE file that comes with the program.\n";
}

int runProgram(const std::vector<Text>& arguments) {
  switch (requestOf(arguments)) {
    // Whoever asked reads the text (a person, or help2man making the manual page): text that
    // could not be written must not look like success.
    case Request::Help:
      return platform::writeOutput(usageText()) ? kComplete : kOutputFailed;
    case Request::Version:
      return platform::writeOutput(versionText()) ? kComplete : kOutputFailed;
    case Request::DryRun:
      return runUpdate(platform::TransferMode::Foresee);
    case Request::Update:
      break;
  }
  return runUpdate();
}

}  // namespace update_run
