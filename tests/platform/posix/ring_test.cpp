// ring_test.cpp - the batch's operations through the kernel's submission ring and as plain calls:
// the same results and the same disk either way, and plain calls wherever the kernel refuses the
// ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/io.h"
#include "platform/posix/ring.h"
#include "platform/posix/transfer_state.h"
#include "support/file_tree.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::Ring;
using test_support::snapshotTree;
using test_support::TempFolder;
using test_support::writeFile;
using Tree = std::map<std::string, std::string>;

constexpr unsigned kLookMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE |
                               STATX_MTIME | STATX_CTIME;

// A result as the test compares it: a descriptor is any number from 0 up.
std::string shown(int result) {
  return result >= 0 ? "ok" : "-" + std::to_string(-result);
}

// The same operations on a fresh folder, in three submissions (looks and opens; closes and
// renames; flushes), one with more operations than the ring takes at once: the results, what the
// looks saw, and the folder after.
struct Outcome {
  std::vector<std::string> results;
  std::vector<std::string> looked;
  Tree disk;
  bool kernelRing = false;
};

Outcome runOperations(Ring& ring) {
  TempFolder temp;
  const fs::path root = temp.path();
  writeFile(root / "a", "first");
  writeFile(root / "b", "second");
  writeFile(root / "c", "third");
  fs::create_directory(root / "folder");
  fs::create_symlink("a", root / "link");
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(folder, 0);
  Outcome outcome;
  const auto record = [&](const std::vector<int>& results) {
    for (const int result : results) outcome.results.push_back(shown(result));
  };

  std::vector<struct statx> looks(3);
  ring.statx(folder, "a", AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kLookMask, &looks[0]);
  ring.statx(folder, "missing", AT_SYMLINK_NOFOLLOW, kLookMask, &looks[1]);
  ring.statx(folder, "link", AT_SYMLINK_NOFOLLOW, kLookMask, &looks[2]);
  const int openFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  ring.openat(folder, "b", openFlags);
  ring.openat(folder, "missing", openFlags);
  ring.openat(folder, "link", openFlags);
  const std::vector<int> first = ring.submit();
  record(first);
  // What a look saw is what lstat sees.
  for (const auto& [at, name] : {std::pair{0, "a"}, std::pair{2, "link"}}) {
    struct stat expected{};
    EXPECT_EQ(::lstat((root / name).c_str(), &expected), 0);
    const struct stat seen = platform::posix::statusOf(looks[static_cast<std::size_t>(at)]);
    const bool same = seen.st_dev == expected.st_dev && seen.st_ino == expected.st_ino &&
                      seen.st_size == expected.st_size && seen.st_mode == expected.st_mode &&
                      seen.st_nlink == expected.st_nlink &&
                      seen.st_mtim.tv_sec == expected.st_mtim.tv_sec &&
                      seen.st_mtim.tv_nsec == expected.st_mtim.tv_nsec &&
                      seen.st_ctim.tv_sec == expected.st_ctim.tv_sec &&
                      seen.st_ctim.tv_nsec == expected.st_ctim.tv_nsec;
    outcome.looked.push_back(std::string(name) + (same ? " as lstat" : " differs"));
  }

  const int opened = first[3];
  if (opened >= 0) ring.close(opened);
  ring.renameat(folder, "a", folder, "renamed");
  ring.renameat(folder, "missing", folder, "nowhere");
  ring.renameat(folder, "c", folder, "folder");  // a file onto a folder
  ring.renameat(folder, "b", folder, "folder/b");
  record(ring.submit());
  if (opened >= 0) {
    ring.close(opened);  // closed already
    record(ring.submit());
  }

  // More operations than one trip carries: each result still in its place.
  std::vector<struct statx> many(Ring::kDepth * 2 + 5);
  for (std::size_t i = 0; i < many.size(); ++i) {
    ring.statx(folder, i % 2 == 0 ? "renamed" : "gone", AT_SYMLINK_NOFOLLOW, kLookMask, &many[i]);
  }
  ring.fsync(folder);
  const std::vector<int>& all = ring.submit();
  EXPECT_EQ(all.size(), many.size() + 1);
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(all[i], i % 2 == 0 ? 0 : -ENOENT) << i;
  }
  EXPECT_EQ(all.back(), 0);
  EXPECT_EQ(ring.queued(), 0u);
  EXPECT_TRUE(ring.submit().empty());

  outcome.kernelRing = ring.usesKernelRing();
  ::close(folder);
  outcome.disk = snapshotTree(root);
  return outcome;
}

TEST(Ring, TheKernelRingAndPlainCallsGiveTheSameResultsAndDisk) {
  Ring plain(Ring::Use::Plain);
  const Outcome byCalls = runOperations(plain);
  EXPECT_FALSE(byCalls.kernelRing);
  EXPECT_EQ(byCalls.results,
            (std::vector<std::string>{"ok", "-" + std::to_string(ENOENT), "ok", "ok",
                                      "-" + std::to_string(ENOENT), "-" + std::to_string(ELOOP),
                                      "ok", "ok", "-" + std::to_string(ENOENT),
                                      "-" + std::to_string(EISDIR), "ok",
                                      "-" + std::to_string(EBADF)}));
  EXPECT_EQ(byCalls.looked, (std::vector<std::string>{"a as lstat", "link as lstat"}));
  EXPECT_EQ(byCalls.disk,
            (Tree{{"c", "third"}, {"folder", "<folder>"}, {"folder/b", "second"},
                  {"link", "<link to a>"}, {"renamed", "first"}}));

  for (const Ring::Use use : {Ring::Use::InThread, Ring::Use::Everything}) {
    SCOPED_TRACE(use == Ring::Use::InThread ? "opens and closes through the ring"
                                            : "everything through the ring");
    Ring kernel(use);
    const Outcome byRing = runOperations(kernel);
    if (!byRing.kernelRing) GTEST_SKIP() << "the kernel gives this process no submission ring";
    EXPECT_EQ(byRing.results, byCalls.results);
    EXPECT_EQ(byRing.looked, byCalls.looked);
    EXPECT_EQ(byRing.disk, byCalls.disk);
  }
}

// Installs a seccomp filter in this process that makes the system call `call` fail with `error`,
// as a container's filter or kernel.io_uring_disabled does (0 for `error`: the call kills the
// process instead). Returns 76 when it cannot be made, 77 where this architecture has no filter
// here, else 0.
int refuseCall(long call, int error) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return 77;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, error == 0 ? SECCOMP_RET_KILL_PROCESS
                                           : SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) &
                                                                  SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return 76;
  }
  return 0;
}

// Runs `work` in a child process; returns its exit code (`work`'s result).
template <typename Work>
int inChild(Work work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `work` in a child process whose seccomp filter makes the system call `call` fail with
// `error` (refuseCall); returns its exit code.
template <typename Work>
int withRefused(long call, int error, Work work) {
  return inChild([&] {
    const int refused = refuseCall(call, error);
    return refused != 0 ? refused : work();
  });
}

// Where the kernel refuses the ring (no io_uring_setup: an old kernel, ENOSYS; a filter or
// kernel.io_uring_disabled, EPERM) or its probe of the operations, the same operations run as
// plain calls: the files are moved all the same.
TEST(Ring, RefusedByTheKernelTheOperationsRunAsPlainCalls) {
  struct Case {
    const char* what;
    long call;
    int error;
  };
  for (const Case& c : {Case{"no ring at all", SYS_io_uring_setup, ENOSYS},
                        Case{"the ring forbidden", SYS_io_uring_setup, EPERM},
                        Case{"the probe of its operations refused", SYS_io_uring_register,
                             EPERM}}) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const fs::path root = temp.path();
    for (const char* name : {"one", "two", "three"}) writeFile(root / "update" / name, name);
    fs::create_directory(root / "install");
    const int code = withRefused(c.call, c.error, [&] {
      Ring ring(Ring::Use::Everything);
      struct statx look{};
      const fs::path from = root / "update" / "one";
      const fs::path to = root / "install" / "one";
      ring.statx(AT_FDCWD, from.c_str(), AT_SYMLINK_NOFOLLOW, kLookMask, &look);
      ring.renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
      const std::vector<int> results = ring.submit();
      if (ring.usesKernelRing()) return 10;
      if (results != std::vector<int>{0, 0} || look.stx_size != 3) return 11;
      // The whole batch, through the platform layer, as the program runs it.
      for (const char* name : {"two", "three"}) {
        const std::vector<text::Text> lines = test_support::transferAndFinish(
            text::fromUtf8((root / "update" / name).native()),
            text::fromUtf8((root / "install" / name).native()), platform::AfterCopy::RemoveSource);
        if (!lines.empty()) return 12;
      }
      return 0;
    });
    if (code == 77) GTEST_SKIP() << "no seccomp filter for this architecture here";
    ASSERT_NE(code, 76) << "the seccomp filter was refused";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(snapshotTree(root),
              (Tree{{"install", "<folder>"}, {"install/one", "one"}, {"install/three", "three"},
                    {"install/two", "two"}, {"update", "<folder>"}}));
  }
}

// APPLY_UPDATE_PLAIN_IO=1 keeps the kernel's ring out of the whole work: in a process that the
// ring's set-up would kill, files are moved all the same. Without it the same work sets the ring
// up (and is killed), so the test sees a ring that is used.
TEST(Ring, PlainCallsAskedForNeverSetUpTheRing) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain calls asked for" : "nothing asked");
    TempFolder temp;
    const fs::path root = temp.path();
    for (const char* name : {"one", "two"}) writeFile(root / "update" / name, name);
    fs::create_directory(root / "install");
    const int code = inChild([&] {
      if (plain) {
        ::setenv("APPLY_UPDATE_PLAIN_IO", "1", 1);
      } else {
        ::unsetenv("APPLY_UPDATE_PLAIN_IO");
      }
      if (const int refused = refuseCall(SYS_io_uring_setup, 0); refused != 0) return refused;
      for (const char* name : {"one", "two"}) {
        const std::vector<text::Text> lines = test_support::transferAndFinish(
            text::fromUtf8((root / "update" / name).native()),
            text::fromUtf8((root / "install" / name).native()), platform::AfterCopy::RemoveSource);
        if (!lines.empty()) return 12;
      }
      return 0;
    });
    if (code == 77) GTEST_SKIP() << "no seccomp filter for this architecture here";
    ASSERT_NE(code, 76) << "the seccomp filter was refused";
    if (plain) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(snapshotTree(root), (Tree{{"install", "<folder>"}, {"install/one", "one"},
                                          {"install/two", "two"}, {"update", "<folder>"}}));
    } else {
      EXPECT_EQ(code, 128 + SIGSYS) << "the ring was never set up";
    }
  }
}

// The kernel may stop taking submissions after the ring was set up and used (a filter installed
// later, a ring torn down under the process): every operation queued then still runs, as a plain
// call, with its own result; none reads as done without having run.
TEST(Ring, RefusedAfterItsFirstUseTheRestRunAsPlainCalls) {
  TempFolder temp;
  const fs::path root = temp.path();
  const std::vector<std::string> names = {"one", "two", "three"};
  for (const std::string& name : names) writeFile(root / "update" / name, name);
  fs::create_directory(root / "install");
  const int code = inChild([&] {
    Ring ring(Ring::Use::Everything);
    const platform::posix::FileDescriptor update(
        ::open((root / "update").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statx look{};
    ring.statx(update.fd, "one", AT_SYMLINK_NOFOLLOW, kLookMask, &look);
    if (ring.submit() != std::vector<int>{0}) return 10;
    if (!ring.usesKernelRing()) return 77;
    if (const int refused = refuseCall(SYS_io_uring_enter, EPERM); refused != 0) return refused;
    std::vector<fs::path> from, to;
    for (const std::string& name : names) {
      from.push_back(root / "update" / name);
      to.push_back(root / "install" / name);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      ring.renameat(AT_FDCWD, from[i].c_str(), AT_FDCWD, to[i].c_str());
    }
    ring.statx(update.fd, "missing", AT_SYMLINK_NOFOLLOW, kLookMask, &look);
    const std::vector<int> results = ring.submit();
    if (results != std::vector<int>{0, 0, 0, -ENOENT}) return 11;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no kernel ring, or no seccomp filter for this architecture";
  ASSERT_NE(code, 76) << "the seccomp filter was refused";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(snapshotTree(root),
            (Tree{{"install", "<folder>"}, {"install/one", "one"}, {"install/three", "three"},
                  {"install/two", "two"}, {"update", "<folder>"}}));
}

}  // namespace

namespace {

using platform::posix::PendingCopy;

// Where the batch's chunks end: a chunk holds no two transfers of which the later looks at or
// renames onto an entry that the earlier renames away or onto, since the looks of a chunk come
// before its renames and its renames run in no order.
TEST(PlaceChunks, TransfersThatTouchOneEntryNeverShareAChunk) {
  using platform::posix::FolderHandle;
  using platform::posix::kPlaceChunk;
  FolderHandle a, b, aAgain, other;
  a.device = aAgain.device = b.device = 1;
  other.device = 2;
  a.inode = aAgain.inode = 10;  // one folder held twice, as through a link to it
  b.inode = 11;
  other.inode = 10;  // the same inode on another device: another folder
  struct Transfer {
    FolderHandle* from;
    const char* source;
    FolderHandle* to;
    const char* target;
    bool move;
  };
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    std::vector<std::size_t> ends;
  };
  const std::vector<Case> cases = {
      {"two transfers to one name", {{&a, "x", &b, "t", true}, {&a, "y", &b, "t", false}}, {1, 2}},
      {"two copies to one name", {{&a, "x", &b, "t", false}, {&a, "y", &b, "t", false}}, {1, 2}},
      {"a file moved on after it arrived",
       {{&a, "x", &b, "t", true}, {&a, "z", &b, "u", true}, {&b, "t", &a, "w", true}},
       {2, 3}},
      {"a copy's arrival moved on", {{&a, "x", &b, "t", false}, {&b, "t", &a, "w", true}}, {1, 2}},
      {"a transfer onto the name a move left",
       {{&a, "x", &b, "t", true}, {&b, "s", &a, "x", false}},
       {1, 2}},
      {"the same folder through another handle",
       {{&a, "x", &b, "t", true}, {&b, "s", &aAgain, "x", true}},
       {1, 2}},
      {"a copy's source copied again or moved: its name is not renamed",
       {{&a, "x", &b, "t", false}, {&a, "x", &b, "u", false}, {&a, "x", &b, "v", true}},
       {3}},
      {"a name alike in another folder, or on another device",
       {{&a, "x", &b, "t", true}, {&a, "t", &b, "x", true}, {&other, "x", &other, "t", true}},
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PendingCopy> copies;
    for (const Transfer& t : c.transfers) {
      PendingCopy copy;
      copy.sourceFolder = t.from;
      copy.sourceName = t.source;
      copy.targetFolder = t.to;
      copy.targetName = t.target;
      if (!t.move) {
        // A copy's name only: no file of that name is the test's to remove.
        copy.temp = platform::posix::TemporaryCopy(*t.to, "temporary");
        copy.temp.release();
      }
      copies.push_back(std::move(copy));
    }
    platform::posix::EntryRefs touched;
    std::vector<std::size_t> ends;
    for (std::size_t begin = 0; begin < copies.size(); begin = ends.back()) {
      ends.push_back(platform::posix::chunkEnd(copies, begin, touched));
    }
    EXPECT_EQ(ends, c.ends);
  }
  SCOPED_TRACE("transfers that touch no entry twice: full chunks");
  std::vector<PendingCopy> copies(2 * kPlaceChunk + 5);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    copies[i].sourceFolder = &a;
    copies[i].targetFolder = &b;
    copies[i].sourceName = copies[i].targetName = "f" + std::to_string(i);
  }
  platform::posix::EntryRefs touched;
  EXPECT_EQ(platform::posix::chunkEnd(copies, 0, touched), kPlaceChunk);
  EXPECT_EQ(platform::posix::chunkEnd(copies, kPlaceChunk, touched), 2 * kPlaceChunk);
  EXPECT_EQ(platform::posix::chunkEnd(copies, 2 * kPlaceChunk, touched), copies.size());
}

}  // namespace

namespace {

// A chunk opens its moved files at once for the check that nobody writes them. Under a low limit
// of open files some of those opens fail: the check must still be made, not passed over. A child
// process runs the work under the limit, with one of the files held open for writing.
TEST(PlaceChunks, AFileHeldForWritingStaysWhenDescriptorsRunShort) {
  ASSERT_TRUE(platform::startUp());
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain calls" : "the kernel's ring where it has one");
    TempFolder temp;
    const fs::path& root = temp.path();
    Tree expected{{"install", "<folder>"}, {"update", "<folder>"}};
    for (int i = 0; i < 100; ++i) {
      const std::string name = "f" + std::to_string(i);
      writeFile(root / "update" / name, name);
      expected[(i == 50 ? "update/" : "install/") + name] = name;
    }
    fs::create_directory(root / "install");
    const int writer = ::open((root / "update" / "f50").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    {
      const platform::posix::FileDescriptor reader(
          ::open((root / "update" / "f0").c_str(), O_RDONLY | O_CLOEXEC));
      if (::fcntl(reader.fd, F_SETLEASE, F_RDLCK) != 0) {
        ::close(writer);
        GTEST_SKIP() << "no lease on this file system";
      }
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("APPLY_UPDATE_PLAIN_IO", plain ? "1" : "0", 1);
      // Room for the work's own few descriptors, not for a whole chunk's opens at once.
      rlim_t open = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
      const rlimit limit{open + 24, open + 24};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(76);
      platform::Transfers work = test_support::testTransfers();
      std::vector<text::Text> lines;
      for (int i = 0; i < 100; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (const auto failure = platform::transferFile(
                work, text::fromUtf8((root / "update" / name).native()),
                text::fromUtf8((root / "install" / name).native()),
                platform::AfterCopy::RemoveSource)) {
          lines.push_back(platform::render(*failure));
        }
      }
      for (text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
        lines.push_back(std::move(line));
      }
      ::_exit(lines.size() == 1 && text::toUtf8(lines[0]).find("f50") != std::string::npos
                  ? 0
                  : 10 + static_cast<int>(std::min<std::size_t>(lines.size(), 100)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(writer);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 76) << "the limit was refused";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(snapshotTree(root), expected);
  }
}

}  // namespace
