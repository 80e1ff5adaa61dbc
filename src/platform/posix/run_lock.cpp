// run_lock.cpp - the run lock on POSIX: a write lock on the lock file in the program folder,
// which only those who may write the folder can open for writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/lock_wait.h"
#include "platform/platform.h"
#include "platform/posix/io.h"
#include "text/utf8.h"

namespace platform {

namespace {

// How often a waiting run looks at the lock again.
constexpr auto kPoll = std::chrono::milliseconds(200);

// One try at the lock file `path`: the descriptor that holds its lock, or why there is none.
struct Attempt {
  int fd = -1;
  bool unwritableFolder = false;  // none to be had here: the run goes on without it
  bool again = false;             // the file changed under the try: try again at once
  Text why;                       // why the lock is not this run's, for the line
};

Attempt tryAgain() {
  Attempt attempt;
  attempt.again = true;
  attempt.why = u"replaced while it was being taken";
  return attempt;
}

Attempt refused(Text why) {
  Attempt attempt;
  attempt.why = std::move(why);
  return attempt;
}

// A made lock file belongs to the folder's owner and group (where this user may give it away)
// and may be written by whom the folder may be written, and read by no one: a write lock needs a
// descriptor open for writing, a read lock one open for reading, so a user who may only read the
// install can neither open the file nor take any lock on it.
void fitToFolder(int fd, const struct stat& folder) {
  if (::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
  }
  ::fchmod(fd, folder.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
}

Attempt noLock() {
  Attempt none;
  none.unwritableFolder = true;
  return none;
}

Attempt tryLock(const std::string& path, const Text& shownPath, const struct stat& folder,
                TransferMode mode) {
  // O_NOFOLLOW: a link planted in the lock file's place is never followed (ELOOP), and
  // O_NONBLOCK keeps a FIFO there from holding the open.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool made = mode == TransferMode::Apply;
  int fd = made ? ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, S_IWUSR) : -1;
  if (!made || (fd < 0 && errno == EEXIST)) {
    made = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      // A dry run finds no run holding the lock; a run saw the file removed between its opens.
      return mode == TransferMode::Foresee ? noLock() : tryAgain();
    }
    if (error == EROFS) return noLock();
    return refused(reasonOf(posix::failureOf(u"lock", shownPath, error)));
  }
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    ::close(fd);
    return refused(reasonOf(Failure{u"lock", shownPath, FailureKind::NotRegular, {}}));
  }
  if (made) fitToFolder(fd, folder);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &whole) != 0) {
    // The system names the holder when it runs on this machine, in this PID namespace.
    struct flock holder = whole;
    const bool told = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    ::close(fd);
    return refused(heldBy(told ? holder.l_pid : 0));
  }
  // The run that held the lock removes its file before it lets the lock go: a lock taken on a
  // file that no longer has this name is no lock, and is tried again on the file that has it.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    ::close(fd);
    return tryAgain();
  }
  Attempt taken;
  taken.fd = fd;
  return taken;
}

}  // namespace

RunLock lockRun(const Text& programFolder, TransferMode mode) {
  const std::chrono::seconds bound = lockWaitBound(std::getenv("APPLY_UPDATE_LOCK_TIMEOUT_SECONDS"));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const Text shownPath = programFolder + Text(kRunLockFileName);
  const std::string path = text::toUtf8(shownPath);
  const std::string folderPath = programFolder.empty() ? "." : text::toUtf8(programFolder);
  struct stat folder {};
  // Only a user who may write the folder takes the lock: for anyone else its file may not open,
  // and their run can change neither the program nor the update beside it.
  if (::stat(folderPath.c_str(), &folder) != 0 ||
      ::faccessat(AT_FDCWD, folderPath.c_str(), W_OK, AT_EACCESS) != 0) {
    return {};
  }
  bool told = false;
  for (;;) {
    const Attempt attempt = tryLock(path, shownPath, folder, mode);
    if (attempt.fd >= 0) {
      return {.handle = attempt.fd,
              .isMutex = false,
              .file = mode == TransferMode::Apply ? shownPath : Text()};
    }
    if (attempt.unwritableFolder) return {};
    // Tried again at once, but within the bound too: a name that keeps changing under the run
    // must not keep it.
    if (attempt.again && std::chrono::steady_clock::now() < deadline) continue;
    if (!told) {
      writeError(lockWaitLine(shownPath, attempt.why, bound));
      told = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      writeError(lockGaveUpLine(shownPath, bound));
      RunLock none;
      none.timedOut = true;
      return none;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void unlockRun(RunLock& lock) {
  if (lock.handle < 0) return;
  // The path is the file this run locked: no other run can have replaced it while the lock was
  // held, as every run removes the file only while it holds the lock.
  if (!lock.file.empty()) ::unlink(text::toUtf8(lock.file).c_str());
  ::close(static_cast<int>(lock.handle));
  lock.handle = -1;
}

}  // namespace platform
