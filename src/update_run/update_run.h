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
int runUpdate(platform::TransferMode mode = platform::TransferMode::Apply);

// What the arguments after the program's own name ask the program to do.
enum class Request {
  Update,   // run the update: no arguments at all, or any others, which are ignored
  Help,     // print the usage and end
  Version,  // print the version and end
  DryRun,   // run the update with the moves left out (runUpdate with TransferMode::Foresee)
};

// The request `arguments` make. Only a single argument asks for something else, spelt exactly
// `--help`, `--version` or `--dry-run`, or `/?` (Windows's own way to ask for help) where `style` is Windows. Anything
// else, in any number and any case, asks for the update, as the program did before it read its
// arguments, so a host that passes something unexpected still gets its update run.
Request requestOf(const std::vector<Text>& arguments, text::PathStyle style = text::kNativeStyle);

// The usage printed for Request::Help: the call, what the program does, where it looks for its
// settings on this OS (as the platform layer describes it, so the text reads the same on every
// machine), its exit codes and the form of a failure line. Lines end with "\n" alone.
Text usageText();

// The text printed for Request::Version: "apply-update <version>" on the first line (where
// help2man reads it), then the copyright and the licence. Lines end with "\n" alone.
Text versionText();

// Does what `arguments` ask for and returns the exit code. For a request for help or for the
// version it prints that text and returns kComplete (kOutputFailed when standard output did not
// take it all), reading no registry and no settings, taking no lock and changing nothing on disk;
// otherwise it runs the update (runUpdate).
int runProgram(const std::vector<Text>& arguments);

}  // namespace update_run
