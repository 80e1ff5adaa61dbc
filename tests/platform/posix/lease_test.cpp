// lease_test.cpp - the read lease that tells whether another process is writing a file: a writer
// that arrives while the run holds it must neither kill the run nor be refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/io.h"
#include "support/file_tree.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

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
    EXPECT_EQ(platform::posix::writerCheck(reader.fd, closing), 0);
    if (closing) reader = platform::posix::FileDescriptor();
    const platform::posix::FileDescriptor writer(
        ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(writer.fd, 0) << "a writer would wait: " << std::strerror(errno);
  }
}

// Runs `work` as a user who is not root: this process if it is none, else a child that has
// become user and group 65534. Whatever `work` expects is checked in that process.
void runAsUser(const std::function<void()>& work) {
  if (::geteuid() != 0) {
    work();
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    if (dropped) work();
    ::_exit(dropped && !testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run as user 65534 failed";
}

// A run that is not root gets no lease on a file of another user (EACCES): whether someone is
// writing it cannot be told. That is no pass: the file, perhaps a download another user's process
// is still writing, stays in the update with a line saying why, and nothing reaches the target.
TEST(ReadLease, AFileWhoseWritersCannotBeToldStaysWithALineOfItsOwn) {
  ASSERT_TRUE(platform::startUp());
  namespace fs = std::filesystem;
  test_support::TempFolder folder;
  const fs::path update = folder.path() / "update";
  const fs::path target = folder.path() / "installed";
  fs::create_directories(update);
  fs::create_directories(target);
  // Another user's file: root's in a folder given to user 65534 when root runs the test; else a
  // file of root that anyone may read, copied where it is.
  fs::path source;
  platform::AfterCopy after = platform::AfterCopy::RemoveSource;
  if (::geteuid() == 0) {
    source = update / "setup.bin";
    test_support::writeFile(source, "written by root");
    ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
    for (const fs::path& path : {folder.path(), update, target}) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
  } else {
    struct stat passwd{};
    if (::stat("/etc/passwd", &passwd) != 0 || passwd.st_uid == ::geteuid()) {
      GTEST_SKIP() << "no readable file of another user";
    }
    source = "/etc/passwd";
    after = platform::AfterCopy::KeepSource;
  }
  const std::string before = test_support::readFile(source);
  runAsUser([&] {
    platform::Transfers work = test_support::testTransfers();
    platform::listFolder(work, text::fromUtf8(source.parent_path().string()));
    std::vector<std::string> lines;
    if (const auto failure = platform::transferFile(work, text::fromUtf8(source.string()),
                                                    text::fromUtf8((target / "setup.bin").string()),
                                                    after)) {
      lines.push_back(text::toUtf8(platform::render(*failure)));
    }
    for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(text::toUtf8(line));
    }
    EXPECT_EQ(lines, std::vector<std::string>{
                         "copy(" + source.string() +
                         "): whether another process is writing the file cannot be told; it is "
                         "kept for the next run"});
  });
  EXPECT_EQ(test_support::readFile(source), before);
  EXPECT_TRUE(fs::is_empty(target));
}

// A process that holds a write lease on a file (a file server writing it for a client) is
// writing it as surely as one that holds it open: the run's open, made without blocking, is
// refused, and the file stays in the update as in use, whether it would be renamed or copied.
TEST(ReadLease, AFileUnderAnotherWriteLeaseStaysAsInUse) {
  ASSERT_TRUE(platform::startUp());
  namespace fs = std::filesystem;
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "a file to copy (a second name)" : "a file to rename");
    test_support::TempFolder folder;
    const fs::path source = folder.path() / "update" / "setup.bin";
    const fs::path target = folder.path() / "installed" / "setup.bin";
    test_support::writeFile(source, "being written");
    fs::create_directories(target.parent_path());
    if (copied) fs::create_hard_link(source, folder.path() / "update" / "second");
    const platform::posix::FileDescriptor writer(::open(source.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(writer.fd, 0);
    if (::fcntl(writer.fd, F_SETLEASE, F_WRLCK) != 0) {
      GTEST_SKIP() << "no write lease here: " << std::strerror(errno);
    }
    platform::Transfers work = test_support::testTransfers();
    platform::listFolder(work, text::fromUtf8(source.parent_path().string()));
    std::vector<std::string> lines;
    if (const auto failure = platform::transferFile(work, text::fromUtf8(source.string()),
                                                    text::fromUtf8(target.string()),
                                                    platform::AfterCopy::RemoveSource)) {
      lines.push_back(text::toUtf8(platform::render(*failure)));
    }
    for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(text::toUtf8(line));
    }
    // Given up, the lease lets this test's own open through at once.
    ASSERT_EQ(::fcntl(writer.fd, F_SETLEASE, F_UNLCK), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"copy(" + source.string() + "): the file is in use"});
    EXPECT_EQ(test_support::readFile(source), "being written");
    EXPECT_FALSE(fs::exists(target));
  }
}

}  // namespace
