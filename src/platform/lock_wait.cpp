// lock_wait.cpp - the run lock's bound and wording, shared by both builds.
#include "platform/lock_wait.h"

#include <string>

namespace platform {

namespace {

// Widens each byte into one UTF-16 unit, which keeps the meaning only for ASCII input, such as the
// digits of std::to_string and the fixed words here.
Text asText(const std::string& ascii) { return Text(ascii.begin(), ascii.end()); }

// "10 minutes", "1 minute", "90 seconds", "1 second": whole minutes where the bound is made of them.
Text spoken(std::chrono::seconds bound) {
  const long long seconds = bound.count();
  // Zero fails this test and reads "0 seconds". For example, 600 gives "10 minutes" and 90 gives
  // "90 seconds".
  if (seconds != 0 && seconds % 60 == 0) {
    const long long minutes = seconds / 60;
    return asText(std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes"));
  }
  return asText(std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
}

}  // namespace

std::chrono::seconds lockWaitBound(const char* shorter) {
  if (shorter == nullptr || *shorter == '\0') return kLockWaitBound;
  long long seconds = 0;
  for (const char* at = shorter; *at != '\0'; ++at) {
    // Any character that is not a digit, a sign or a space included, gives the full bound rather
    // than the digits read so far.
    if (*at < '0' || *at > '9') return kLockWaitBound;
    seconds = seconds * 10 + (*at - '0');
    // Checked after each digit, so a long run of digits stops before it can overflow. For example,
    // "700" returns 600 at its third digit.
    if (seconds > kLockWaitBound.count()) return kLockWaitBound;
  }
  return std::chrono::seconds(seconds);
}

Text lockWaitLine(const Text& lock, const Text& why, std::chrono::seconds bound) {
  return u"lock(" + lock + u"): " + why + u"; waiting up to " + spoken(bound);
}

Text lockGaveUpLine(const Text& lock, std::chrono::seconds bound) {
  return u"lock(" + lock + u"): not free after " + spoken(bound) +
         u"; nothing was read or changed";
}

Text heldBy(long long process) {
  // A negative value falls back to this wording too, not only 0.
  if (process <= 0) return u"held by another run";
  return u"held by process " + asText(std::to_string(process));
}

}  // namespace platform
