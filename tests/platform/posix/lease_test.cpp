// lease_test.cpp - the read lease that tells whether another process is writing a file: a writer
// that arrives while the run holds it must neither kill the run nor be refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/io.h"
#include "support/temp_folder.h"

namespace {

// The kernel tells a lease holder that someone wants the file by a signal, SIGIO unless told
// otherwise, whose default action ends the process. The run holds a lease only for a moment, but
// a download may open its file for writing in exactly that moment.
TEST(ReadLease, AWriterArrivingWhileTheLeaseIsHeldDoesNotEndTheRun) {
  ASSERT_TRUE(platform::startUp());
  test_support::TempFolder folder;
  const auto file = folder.path() / "download.part";
  test_support::writeFile(file, "first half");

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const int error = errno;
    ::close(fd);
    GTEST_SKIP() << "no lease on this file system: " << std::strerror(error);
  }

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Waits until the lease is given up, then writes on. The inherited descriptor would keep the
    // lease's open file alive.
    ::close(fd);
    const int out = ::open(file.c_str(), O_WRONLY | O_APPEND);
    const bool wrote = out >= 0 && ::write(out, " second half", 12) == 12;
    ::_exit(wrote ? 0 : 1);
  }
  // A lease being broken reads as the type it is broken to: by then the signal has been sent.
  for (int i = 0; i < 100000 && ::fcntl(fd, F_GETLEASE) == F_RDLCK; ++i) ::usleep(100);
  EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_UNLCK) << "the writer's open never broke the lease";
  // Still here: the signal did not end the process. Giving the lease up lets the writer go on.
  EXPECT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test_support::readFile(file), "first half second half");
}

// The check must not keep the lease: a writer that comes after it would wait for the lease to be
// broken (up to fs.lease-break-time, 45 s by default) while the run copies the file. Let go by a
// call of its own while the descriptor stays open (a copy reads through it), or by the close that
// follows at once: either way a writer's open that must not wait succeeds right after.
TEST(ReadLease, TheCheckLeavesNoLeaseBehind) {
  ASSERT_TRUE(platform::startUp());
  test_support::TempFolder folder;
  const auto file = folder.path() / "update.bin";
  test_support::writeFile(file, "content");
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closed after the check" : "kept open after the check");
    platform::posix::FileDescriptor reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0);
    if (::fcntl(reader.fd, F_SETLEASE, F_RDLCK) != 0) {
      GTEST_SKIP() << "no lease on this file system: " << std::strerror(errno);
    }
    ASSERT_EQ(::fcntl(reader.fd, F_SETLEASE, F_UNLCK), 0);
    EXPECT_FALSE(platform::posix::isHeldForWriting(reader.fd, closing));
    if (closing) reader = platform::posix::FileDescriptor();
    const platform::posix::FileDescriptor writer(
        ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(writer.fd, 0) << "a writer would wait: " << std::strerror(errno);
  }
}

}  // namespace
