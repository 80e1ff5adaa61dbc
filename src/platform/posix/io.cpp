// io.cpp - small POSIX helpers: descriptors, whole writes and reads, errno as a failure kind.
#include "platform/posix/io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/utf8.h"

namespace platform::posix {

namespace {

// Read in pieces of this size, so a file's size need not be trusted.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // A standard stream may come non-blocking from whoever started the program (the flag is
      // the pipe's, shared with it): a full pipe is waited for, as a blocking write would.
      if (errno == EAGAIN) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  // Opened without blocking, so a pipe named like the file cannot stall the run.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string data;
  // Read through a buffer of its own: growing `data` by a chunk before each read would fill the
  // chunk with zeros first, though a small file (the mount table) uses little of it.
  char chunk[kReadChunk];
  while (data.size() <= limit) {
    const std::size_t room = limit - data.size();
    const std::size_t want = room < kReadChunk ? room + 1 : kReadChunk;
    const ssize_t got = ::read(file.fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  if (data.size() > limit) return std::nullopt;
  return data;
}

bool sameFileUnchanged(const struct stat& before, const struct stat& now) {
  const auto sameTime = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         before.st_size == now.st_size && sameTime(before.st_mtim, now.st_mtim) &&
         sameTime(before.st_ctim, now.st_ctim);
}

int writerCheck(int fd, bool closing) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? EBUSY : ENOLCK;
  // Held, the lease would make another process's open for writing wait for it, and the kernel
  // would signal this one. Closing the descriptor lets it go as well.
  if (!closing) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return 0;
}

Failure failureOf(std::u16string_view operation, const text::Text& path, int error) {
  const auto kindOf = [](int code) {
    switch (code) {
      case EACCES:
      case EPERM: return FailureKind::AccessDenied;
      case ENOENT: return FailureKind::NotFound;
      case ETXTBSY:
      case EBUSY: return FailureKind::InUse;
      case ENOSPC:
      case EDQUOT: return FailureKind::DiskFull;
      case EROFS: return FailureKind::ReadOnlyFileSystem;
      case EEXIST: return FailureKind::Exists;
      case ENOTDIR: return FailureKind::NotAFolder;
      case EISDIR: return FailureKind::IsAFolder;
      case ENOLCK: return FailureKind::WritersUnknown;  // writerCheck's
      default: return FailureKind::Other;
    }
  };
  const FailureKind kind = kindOf(error);
  return {operation, path, kind,
          kind == FailureKind::Other ? text::fromUtf8(std::strerror(error)) : text::Text()};
}

}  // namespace platform::posix
