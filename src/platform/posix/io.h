// io.h - small POSIX helpers shared by the platform layer: an owned descriptor, writing and
// reading whole, the read-only rule, and errno as a failure.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace platform::posix {

// A descriptor closed when its owner goes.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
};

// Writes all of `bytes` to `fd`, going on after partial writes and interruptions, and waiting
// for room where `fd` is non-blocking. Returns 0 or the error.
int writeAll(int fd, std::string_view bytes);

// The whole content of the regular file `path`, following links. Returns nothing when `path` is
// missing, is not a regular file (a folder, a pipe, a device), cannot be read, or holds more than
// `limit` bytes (the excess is never read).
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit);

// The program's one read-only rule, for sources and destinations alike: a file that nobody may
// write (no write bit at all) is read-only, as Wine shows the Windows read-only attribute.
constexpr bool isReadOnlyMode(mode_t mode) { return (mode & 0222) == 0; }

// True when `now` is the very file `before` was (same device and inode), unchanged since: the
// same size, modification time and change time.
bool sameFileUnchanged(const struct stat& before, const struct stat& now);

// Whether another process holds the file of `fd` (open for reading only) open for writing, as
// the kernel tells it: a read lease (F_SETLEASE, F_RDLCK) is refused exactly then, and is let go
// at once when granted. Returns 0 when nobody writes it (a file that someone only reads is not
// held), EBUSY when someone does, and ENOLCK when no lease can be had, so nothing is told: a
// file that is neither the user's nor taken by a user with CAP_LEASE (EACCES), a file system
// without leases or leases turned off (fs.leases-enable; EINVAL). That is no pass: the identity
// checks (size and times) do not see a writer that has paused, so the caller keeps such a file
// (failureOf gives ENOLCK its own line). A writer that opens the file while the lease is held is
// signalled to this process with SIGIO, which platform::startUp has the process ignore.
// `closing`: the caller closes `fd` right after (the only descriptor of its open file), which
// lets the lease go; it is then not let go by a call of its own.
int writerCheck(int fd, bool closing = false);

// The failure of `operation` on `path` for the errno value `error`.
Failure failureOf(std::u16string_view operation, const text::Text& path, int error);

}  // namespace platform::posix
