// update_run.h - the program's entry procedure: what the arguments ask for, and the update itself
// (settings, the template line and the nine moves).
#pragma once

#include <vector>

#include "install_settings/install_settings.h"
#include "platform/platform.h"

namespace update_run {

using text::Text;

// The program's exit codes; callers of the program rely on them.
enum ExitCode : int {
  kComplete = 0,            // the plan ran to its end; single files may have failed
  kStartUpFailed = 1,       // the one-time start-up failed
  kNoSettingsLocation = 2,  // the registry names no settings location
  kOutputFailed = 3,        // the usage or the version could not be written to standard output
  kUsageError = 64,         // an argument that looks like an option is none of ours (sysexits'
                            // EX_USAGE); nothing was read or changed
  kLockTimedOut = 75,       // another run held the install's lock for the whole wait (EX_TEMPFAIL)
};

// The message written to standard output when the start-up fails.
inline constexpr std::u16string_view kStartUpFailedMessage =
    u"Fatal Error: MFC initialization failed\n";

struct MoveJob {
  Text source;
  Text destination;
};

// The folder of the program's file `programPath`: cut just after its last separator, which stays.
// A path without any separator is returned unchanged.
Text programFolderFromPath(Text programPath);

// The nine moves, in the order they run. Sources lie under `programFolder` (which ends with the
// separator); destinations come from `settings` or from `programFolder`. A job whose source or
// destination is empty moves nothing.
std::vector<MoveJob> updatePlan(Text programFolder, install_settings::InstallSettings settings);

// Runs the whole update and returns its exit code. Reads neither the command line nor the
// environment (beyond what the OS's registry stand-in needs). With `mode` Foresee it is a dry
// run: the same lock, settings, plan, lines and exit code, and nothing changed on disk.
// `installFolder` (ending with the separator) is the folder the run works on as if the program
// lay there; empty, the program's own folder.
int runUpdate(platform::TransferMode mode = platform::TransferMode::Apply,
              const Text& installFolder = {});

// What the arguments after the program's own name ask the program to do.
enum class RequestKind {
  Update,      // run the update: no arguments, or only arguments that do not look like options
  Help,        // print the usage and end
  Version,     // print the version and end
  DryRun,      // run the update with the moves left out (runUpdate with TransferMode::Foresee)
  UsageError,  // print `complaint` and the usage to standard error and end with kUsageError
};

struct Request {
  RequestKind kind = RequestKind::Update;
  Text installFolder;  // DryRun: the install folder given to check; empty for the program's own
  Text complaint;      // UsageError: the line that says what is wrong with the arguments
  bool operator==(const Request&) const = default;
};

// True when `argument` looks like an option: it begins with "-", or in the Windows style with
// "/" too (as Windows's own tools take options).
bool looksLikeOption(const Text& argument, text::PathStyle style = text::kNativeStyle);

// The request `arguments` make. The options are `--help` (and `/?` in the Windows style),
// `--version` and `--dry-run`, spelt exactly; `--dry-run` takes the argument after it as the
// install folder to check unless that looks like an option. Any other argument that looks like
// an option makes a UsageError, whatever else is given, so a typo never runs the update; so do
// `--version` and `--dry-run` given more than once between them. `--help` wins over the other
// two. Arguments that do not look like options are ignored: the host may pass words of its own.
Request requestOf(const std::vector<Text>& arguments, text::PathStyle style = text::kNativeStyle);

// The usage printed for RequestKind::Help: the call, what the program does, where it looks for its
// settings on this OS (as the platform layer describes it, so the text reads the same on every
// machine), its exit codes and the form of a failure line. Lines end with "\n" alone.
Text usageText();

// The text printed for RequestKind::Version: "apply-update <version>" on the first line (where
// help2man reads it), then the copyright and the licence. Lines end with "\n" alone.
Text versionText();

// Does what `arguments` ask for and returns the exit code. For a request for help or for the
// version it prints that text and returns kComplete (kOutputFailed when standard output did not
// take it all); for a usage error it writes the complaint and the usage to standard error and
// returns kUsageError. In these three cases it reads no registry and no settings, takes no lock
// and changes nothing on disk. Otherwise it runs the update (runUpdate); a dry run given a folder
// works on that folder, made absolute from the current folder.
int runProgram(const std::vector<Text>& arguments);

}  // namespace update_run
