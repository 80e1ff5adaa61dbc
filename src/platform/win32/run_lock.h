// run_lock.h - the parts of the Windows run lock that its tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace platform::win32
