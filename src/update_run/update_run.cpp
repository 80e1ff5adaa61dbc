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

// Where the settings location was looked for. A person checking an install needs to know; the
// host, which starts a real run, needs nothing but the exit code.
void reportSettingsSearch() {
  for (const Text& line : install_settings::settingsSearchLines()) platform::writeError(line);
}

// One line for an update folder that every move would find unusable, rather than one per job.
// Returns true when it is a link: every move from it would be skipped whole, destination folder
// included, so none is started.
bool reportUnusableUpdateFolder(const Text& updateFolder) {
  const std::optional<platform::Failure> failure = platform::checkUpdateFolder(updateFolder);
  if (!failure) return false;
  platform::writeError(platform::renderAsFound(*failure));
  return failure->kind == platform::FailureKind::LinkedFolder;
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

int runUpdate(platform::TransferMode mode, const Text& installFolder) {
  if (!platform::startUp()) {
    platform::writeOutput(Text(kStartUpFailedMessage));
    return kStartUpFailed;
  }
  const Text programFolder =
      installFolder.empty() ? programFolderFromPath(platform::programPath()) : installFolder;
  // A second run started meanwhile (the host launched twice, or another machine on a share)
  // waits here for this one to end, then finds nothing left to move: the runs never work on the
  // same files at once. A wait that reaches its bound ends the run before it reads anything.
  platform::RunLock lock = platform::lockRun(programFolder, mode);
  if (lock.timedOut) return kLockTimedOut;

  const std::optional<install_settings::InstallSettings> settings =
      install_settings::readInstallSettings();
  if (!settings) {
    if (mode == platform::TransferMode::Foresee) reportSettingsSearch();
    platform::unlockRun(lock);
    return kNoSettingsLocation;
  }

  platform::writeOutput(u"macro: " + settings->wordTemplateFolder + u"\r\n");

  const Text updateFolder = programFolder + Text(kUpdateFolderName);
  const bool updateFolderLinked = reportUnusableUpdateFolder(updateFolder);
  // A job's last flushes may wait for the next job's first: one journal commit for both.
  platform::MoveSequence jobs = platform::startMoveSequence();
  for (const MoveJob& job : updatePlan(programFolder, *settings)) {
    if (job.destination.empty() || updateFolderLinked) continue;
    // Every folder of the update is opened from UpdateDL down and never through a link, so no
    // job moves files from outside the update's own tree; each job's files are in place when it
    // returns, durable and their sources gone once the next job settles or the sequence ends.
    folder_transfer::moveFolderTree(job.source, job.destination, true, updateFolder, mode, &jobs);
  }
  platform::finishMoveSequence(jobs);
  platform::unlockRun(lock);
  return kComplete;
}

bool looksLikeOption(const Text& argument, text::PathStyle style) {
  if (argument.empty()) return false;
  return argument.front() == u'-' || (style == text::PathStyle::Windows && argument.front() == u'/');
}

Request requestOf(const std::vector<Text>& arguments, text::PathStyle style) {
  bool help = false;
  int requests = 0;
  Request request;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Text& argument = arguments[i];
    if (argument == u"--help" || (style == text::PathStyle::Windows && argument == u"/?")) {
      help = true;
    } else if (argument == u"--version") {
      ++requests;
      request.kind = RequestKind::Version;
    } else if (argument == u"--dry-run") {
      ++requests;
      request.kind = RequestKind::DryRun;
      if (i + 1 < arguments.size() && !looksLikeOption(arguments[i + 1], style)) {
        request.installFolder = arguments[++i];
      }
    } else if (looksLikeOption(argument, style)) {
      return {RequestKind::UsageError, {}, u"apply-update: unknown option " + argument};
    }
  }
  if (help) return {RequestKind::Help, {}, {}};
  if (requests > 1) {
    return {RequestKind::UsageError, {}, u"apply-update: give --version or --dry-run, once"};
  }
  return request;
}

Text usageText() {
  const bool windows = text::kNativeStyle == text::PathStyle::Windows;
  const Text windowsHelp = windows ? u"  /?                 the same as --help\n" : u"";
  const Text optionStart = windows ? u"\"-\" or \"/\"" : u"\"-\"";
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
  return u"Usage: apply-update [--help | --version | --dry-run [FOLDER]]\n"
         u"\n"
         u"Puts a downloaded update of the host application into place. It belongs in the\n"
         u"host's install folder, and works on the folder it lies in. The host starts it\n"
         u"without arguments; it prints \"macro: \" and the Word template folder, then moves\n"
         u"the files of the update folder " +
         Text(kUpdateFolderName) +
         u" beside it into their destination\n"
         u"folders, one \"Moving: \" line per file.\n"
         u"\n"
         u"Options:\n"
         u"  --help             print this usage and exit\n"
         u"  --version          print the version and exit\n"
         u"  --dry-run [FOLDER]\n"
         u"                     print what a run would print, the failures it can foresee\n"
         u"                     included, and change nothing; waits for a run in progress;\n"
         u"                     exits as a run. With FOLDER, checks the install there, as\n"
         u"                     if the program lay in FOLDER.\n" +
         windowsHelp +
         u"  Any other argument beginning with " + optionStart +
         u" is refused (exit status 64);\n"
         u"  the other arguments are ignored.\n"
         u"\n"
         u"Settings:\n"
         u"  The registry value " + Text(install_settings::kRegistryValueName) +
         u" names the settings file " + Text(install_settings::kSettingsFileName) +
         u",\n"
         u"  or its folder. It is read from\n" +
         location(platform::RegistryRoot::CurrentUser) +
         u"  and, when that is missing or holds nothing but white space, from\n" +
         location(platform::RegistryRoot::LocalMachine) +
         u"\n"
         u"Exit status:\n"
         u"  0   all nine jobs ran; single files may have failed (see standard error)\n"
         u"  1   the start-up failed; the program printed\n"
         u"      \"" + startUpFailedLine() + u"\"\n"
         u"  2   the registry names no settings file; nothing was changed (a dry run says\n"
         u"      on standard error where it looked)\n"
         u"  3   --help or --version could not write their text to standard output\n"
         u"  64  an unknown option, or --version and --dry-run together: this usage went to\n"
         u"      standard error, and nothing was read or changed\n"
         u"  75  another run held the install's lock for 10 minutes (see standard error);\n"
         u"      nothing was read or changed\n"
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
  const Request request = requestOf(arguments);
  switch (request.kind) {
    // Whoever asked reads the text (a person, or help2man making the manual page): text that
    // could not be written must not look like success.
    case RequestKind::Help:
      return platform::writeOutput(usageText()) ? kComplete : kOutputFailed;
    case RequestKind::Version:
      return platform::writeOutput(versionText()) ? kComplete : kOutputFailed;
    case RequestKind::UsageError: {
      platform::writeError(request.complaint);
      const Text usage = usageText();
      for (std::size_t at = 0; at < usage.size();) {
        const std::size_t end = usage.find(u'\n', at);
        platform::writeError(usage.substr(at, end - at));
        at = end == Text::npos ? usage.size() : end + 1;
      }
      return kUsageError;
    }
    case RequestKind::DryRun:
      return runUpdate(platform::TransferMode::Foresee,
                       request.installFolder.empty()
                           ? Text()
                           : text::terminateFolder(platform::absolutePath(request.installFolder)));
    case RequestKind::Update:
      break;
  }
  return runUpdate();
}

}  // namespace update_run
