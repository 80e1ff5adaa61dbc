// copy.cpp - a file's content copied into a new temporary file beside its target, inside the
// kernel where it can, else through the program's own buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/transfer_state.h"

namespace platform::posix {

namespace {

// The buffer for copies the kernel refuses to make itself.
constexpr std::size_t kCopyBufferBytes = std::size_t{1} << 18;
// The most one copy_file_range call is asked to copy: one write-back window.
constexpr off_t kLargestKernelCopy = off_t{8} << 20;
// A copy's write-back is started each time this much more of it has been written.
constexpr off_t kWriteBackWindow = off_t{8} << 20;
// Before the copy of a file this large, the lines waiting in the caller's output are written.
constexpr off_t kLargeCopy = off_t{1} << 20;
// Names already taken by others are passed over this many times before the copy gives up.
constexpr int kTemporaryNameAttempts = 100;

// The write-back of one copy, started window by window while the copy is written, so that the
// batch's flush finds most of a large file already on its way to the disk, and the page cache
// never holds more than two windows of it unwritten.
//
// This only starts and waits for writing; it makes nothing durable and decides nothing. It
// writes neither the file's metadata nor the disk's cache (sync_file_range(2)), so the copy is
// durable only once the batch's syncfs has run, as without it. And an error met here is not
// lost to that syncfs: the kernel records a write-back error on the file system as well, where
// the batch's witness, opened before this copy began, still finds it whoever saw it first; a
// wait here advances only this file's own record of errors. So the result is ignored here.
struct WriteBack {
  int fd;
  off_t written = 0;  // bytes of the copy written so far
  off_t started = 0;  // bytes whose write-back has been started
};

// Notes `bytes` more written. Once a window is complete its write-back starts, and the window
// before it is waited for, so that a large copy does not outrun the disk by more than a window.
void noteWritten(WriteBack& writeBack, off_t bytes) {
  writeBack.written += bytes;
  if (writeBack.written - writeBack.started < kWriteBackWindow) return;
  const off_t length = writeBack.written - writeBack.started;
  ::sync_file_range(writeBack.fd, writeBack.started, length, SYNC_FILE_RANGE_WRITE);
  if (writeBack.started >= kWriteBackWindow) {
    ::sync_file_range(writeBack.fd, writeBack.started - kWriteBackWindow, kWriteBackWindow,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER);
  }
  writeBack.started = writeBack.written;
}

// Starts the write-back of what is left once the copy is complete; the batch's flush waits for
// it. A file system that cannot start it early is flushed all the same.
void finishWriteBack(const WriteBack& writeBack) {
  ::sync_file_range(writeBack.fd, writeBack.started, 0, SYNC_FILE_RANGE_WRITE);
}

// Copies the rest of `in` to `out` through the work's buffer. Returns 0 or the error.
int copyThroughBuffer(TransferState& state, int in, WriteBack& out) {
  if (!state.copyBuffer) state.copyBuffer = std::make_unique<char[]>(kCopyBufferBytes);
  char* const buffer = state.copyBuffer.get();
  for (;;) {
    const ssize_t got = ::read(in, buffer, kCopyBufferBytes);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int error = writeAll(out.fd, {buffer, static_cast<std::size_t>(got)})) return error;
    noteWritten(out, got);
  }
}

// Copies `in` to `out` inside the kernel, which also shares the blocks where the file system
// can. Returns 0 or the error.
int copyContent(TransferState& state, int in, WriteBack& out, const struct stat& source,
                const FolderHandle& from, const FolderHandle& to) {
  // The kernel refuses some pairs of file systems (EXDEV) and some file systems altogether;
  // the files that follow a refusal between the same two folders go through a buffer at once.
  if (state.refusedFrom == from.path && state.refusedTo == to.path) {
    return copyThroughBuffer(state, in, out);
  }
  // The size the file had when it was opened is copied; stopping there spares the call that
  // would only report the end of the file.
  off_t copied = 0;
  while (copied < source.st_size) {
    const off_t left = source.st_size - copied;
    const std::size_t chunk = static_cast<std::size_t>(std::min(left, kLargestKernelCopy));
    const ssize_t sent = ::copy_file_range(in, nullptr, out.fd, nullptr, chunk, 0);
    if (sent > 0) {
      copied += sent;
      noteWritten(out, sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 && copied > 0) return 0;  // the file was cut short meanwhile
    // Some file systems report an empty file instead of refusing; the size says otherwise.
    if (sent == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      state.refusedFrom = from.path;
      state.refusedTo = to.path;
      return copyThroughBuffer(state, in, out);
    }
    return errno;
  }
  return 0;
}

// Writes the content of `in` into the new file `tempName` of `folder`, with the source's
// permission bits and modification time. Returns 0 or the error.
int writeCopy(TransferState& state, int in, const struct stat& source, const FolderHandle& from,
              const FolderHandle& folder, const std::string& tempName) {
  const mode_t mode = source.st_mode & 0777;
  const FileDescriptor out(
      ::openat(folder.fd.fd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.fd < 0) return errno;
  WriteBack writeBack{out.fd};
  if (const int error = copyContent(state, in, writeBack, source, from, folder)) return error;
  // The mode given at creation lost the bits of the umask, or of the mask of the folder's default
  // ACL (which replaces the umask there); only then is a second call needed.
  if (((mode & state.umask) != 0 || folder.facts.defaultAcl) && ::fchmod(out.fd, mode) != 0) {
    return errno;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
  if (::futimens(out.fd, times) != 0) return errno;
  finishWriteBack(writeBack);
  return 0;
}

}  // namespace

int createCopy(TransferState& state, int in, const struct stat& source, const FolderHandle& from,
               const FolderHandle& folder, TemporaryCopy& copy) {
  // Whoever watches the output sees which file the time goes to; one write costs little beside
  // the copy of a megabyte.
  if (source.st_size >= kLargeCopy && state.output != nullptr) flushOutput(*state.output);
  for (int attempt = 0;; ++attempt) {
    TemporaryCopy made(folder, newTemporaryName());
    const int error = writeCopy(state, in, source, from, folder, made.name());
    if (error == 0) {
      copy = std::move(made);
      return 0;
    }
    if (error == EEXIST) {
      made.release();  // another file's name
    } else if (auto left = made.discard()) {
      state.failures.push_back(std::move(*left));
    }
    if (error != EEXIST || attempt == kTemporaryNameAttempts) return error;
  }
}

}  // namespace platform::posix
