// lock_wait.h - how long a run waits for the install's run lock, and the lines it writes about
// that wait. OS-free: both builds bound the wait alike and word it alike.
#pragma once

#include <chrono>
#include <string_view>

#include "text/text.h"

namespace platform {

using text::Text;

// The lock file in the program folder that every run of an install takes, named as the OS's
// build names its other files of its own (a leading dot hides it on POSIX; Windows also gives it
// the hidden attribute). Not one of the program's temporary names, so no sweep ever takes it for
// a leftover.
inline constexpr std::u16string_view kRunLockFileName =
    text::kNativeStyle == text::PathStyle::Windows ? u"~apply-update.lock" : u".apply-update.lock";

// The longest a run waits for the lock.
inline constexpr std::chrono::seconds kLockWaitBound{600};

// The bound of the wait: kLockWaitBound, or the whole seconds `shorter` gives (the environment
// variable APPLY_UPDATE_LOCK_TIMEOUT_SECONDS, a hook for tests) when it is nothing but decimal
// digits naming no more than kLockWaitBound. Nothing, an empty value or anything else gives
// kLockWaitBound.
std::chrono::seconds lockWaitBound(const char* shorter);

// The one line a run writes when it starts to wait for the lock `lock` (a path, or the name of
// the lock where it is no file): "lock(<lock>): <why>; waiting up to <bound>".
Text lockWaitLine(const Text& lock, const Text& why, std::chrono::seconds bound);

// The line a run writes when the bound passed and the lock is still not its own; it then ends,
// having read and changed nothing: "lock(<lock>): not free after <bound>; nothing was read or
// changed".
Text lockGaveUpLine(const Text& lock, std::chrono::seconds bound);

// Why a run waits for a lock that another run holds: "held by process <process>", or "held by
// another run" when `process` is 0 (the system did not say which, or it runs elsewhere).
Text heldBy(long long process);

}  // namespace platform
