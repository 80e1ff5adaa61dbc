// update_run.h - the program's entry procedure: settings, the template line and the nine moves.
#pragma once

#include <vector>

#include "install_settings/install_settings.h"

namespace update_run {

using text::Text;

// The program's exit codes; callers of the program rely on them.
enum ExitCode : int {
  kComplete = 0,            // the plan ran to its end; single files may have failed
  kStartUpFailed = 1,       // the one-time start-up failed
  kNoSettingsLocation = 2,  // the registry names no settings location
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
// environment (beyond what the OS's registry stand-in needs).
int runUpdate();

}  // namespace update_run
