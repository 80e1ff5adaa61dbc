// run_lock.h - the parts of the Windows run lock that its tests reach directly.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/win32/rules.h"
#include "text/text.h"

namespace platform::win32 {

// The name of the run mutex of the program folder `programFolder`, whose identity is `folder`
// (nothing when the system did not give it); the mutex stands in for the lock file where the
// folder cannot be written. In the global namespace, so that the runs of every
// session meet, and named by the folder's volume serial number and 128-bit ID, so that every
// spelling of the folder meets. A folder without a known ID is named by a hash of its upper-cased
// path.
std::wstring mutexNameFor(const std::optional<FileId>& folder, const text::Text& programFolder);

// The name of the run mutex of the program folder `programFolder`, as lockRun opens it.
std::wstring runMutexName(const text::Text& programFolder);

// The run mutex of `programFolder`, as lockRun takes it where the folder cannot be written:
// waited for until `deadline`, with the lines of a wait of `bound` (lock_wait.h). A mutex of that
// name that this user may not open gives a lock that holds nothing, not timed out: the run goes
// on without it, as it can change neither the program folder nor the update in it. A mutex whose
// holder ended without giving it up (killed) is taken over.
RunLock lockRunMutex(const text::Text& programFolder,
                     std::chrono::steady_clock::time_point deadline, std::chrono::seconds bound);

}  // namespace platform::win32
