// lock_wait_test.cpp - the run lock's wait: its bound, shortened only by a plain number of seconds
// within it, and the lines both builds write about it.
#include "platform/lock_wait.h"

#include <gtest/gtest.h>

#include "platform/temporary_names.h"

namespace {

using std::chrono::seconds;
using text::Text;

TEST(LockWait, TheBoundIsTenMinutesUnlessAPlainNumberWithinItShortensIt) {
  const struct {
    const char* name;
    const char* value;
    seconds bound;
  } cases[] = {
      {"unset", nullptr, seconds(600)},
      {"empty", "", seconds(600)},
      {"a number of seconds", "2", seconds(2)},
      {"no wait at all", "0", seconds(0)},
      {"leading zeros", "007", seconds(7)},
      {"the bound itself", "600", seconds(600)},
      {"beyond the bound: a test hook never lengthens the wait", "601", seconds(600)},
      {"far beyond, without overflowing", "99999999999999999999999", seconds(600)},
      {"negative", "-1", seconds(600)},
      {"a sign", "+5", seconds(600)},
      {"a unit", "5s", seconds(600)},
      {"a space", " 5", seconds(600)},
      {"a fraction", "1.5", seconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::lockWaitBound(c.value), c.bound);
  }
}

TEST(LockWait, TheLinesNameTheLockWhyItWaitsAndTheBound) {
  const Text lock = u"/opt/Qorvel Suite/.apply-update.lock";
  const struct {
    const char* name;
    Text line;
    Text expected;
  } cases[] = {
      {"held, the holder known",
       platform::lockWaitLine(lock, platform::heldBy(4242), seconds(600)),
       u"lock(/opt/Qorvel Suite/.apply-update.lock): held by process 4242; waiting up to 10 minutes"},
      {"held, the holder not told",
       platform::lockWaitLine(lock, platform::heldBy(0), seconds(60)),
       u"lock(/opt/Qorvel Suite/.apply-update.lock): held by another run; waiting up to 1 minute"},
      {"an entry that is no lock file", platform::lockWaitLine(lock, u"Is a directory", seconds(90)),
       u"lock(/opt/Qorvel Suite/.apply-update.lock): Is a directory; waiting up to 90 seconds"},
      {"the bound reached", platform::lockGaveUpLine(lock, seconds(1)),
       u"lock(/opt/Qorvel Suite/.apply-update.lock): not free after 1 second; nothing was read or "
       u"changed"},
      {"no wait", platform::lockGaveUpLine(lock, seconds(0)),
       u"lock(/opt/Qorvel Suite/.apply-update.lock): not free after 0 seconds; nothing was read or "
       u"changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(LockWait, TheLockFileIsNoneOfTheProgramsTemporaryNames) {
  // A sweep of leftovers takes temporary names only: the lock file of a live run is never one.
  for (const std::u16string_view prefix : {u".apply-update-", u"~apply-update-"}) {
    EXPECT_FALSE(platform::temporary_names::isTemporaryName(prefix, platform::kRunLockFileName));
  }
}

}  // namespace
