// files.cpp - folders and files on POSIX, matching names without regard to case as Windows does.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/failure_text.h"
#include "platform/platform.h"
#include "platform/posix/folder_index.h"
#include "platform/posix/unicode.h"

namespace platform {

namespace {

using posix::fromUtf8;
using posix::ResolvedFolder;
using posix::toUtf8;

using failure_text::kLinkLeft;
using failure_text::kNotRegular;
using failure_text::kReadOnly;
using failure_text::kSameFile;
constexpr auto failureLine = failure_text::line;

Text reasonOf(int error) { return fromUtf8(std::strerror(error)); }

struct SplitPath {
  Text folder;
  Text name;
};

SplitPath splitPath(const Text& path) {
  const std::size_t last = path.rfind(text::kSeparator);
  if (last == Text::npos) return {u".", path};
  return {path.substr(0, last == 0 ? 1 : last), path.substr(last + 1)};
}

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The walk handles one folder's files after another, so keeping the last source folder and the
// last destination folder open lets every file be opened relative to them.
struct OpenFolder {
  std::string path;
  int fd = -1;
  dev_t device = 0;  // the file system holding it
};

OpenFolder& sourceFolder() {
  static OpenFolder folder;
  return folder;
}

OpenFolder& destinationFolder() {
  static OpenFolder folder;
  return folder;
}

void closeFolder(OpenFolder& folder) {
  if (folder.fd >= 0) ::close(folder.fd);
  folder = OpenFolder{};
}

// The descriptor of the folder `path`, or -1 with errno set.
int openFolder(OpenFolder& folder, const std::string& path) {
  if (folder.fd >= 0 && folder.path == path) return folder.fd;
  closeFolder(folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status{};
  if (fd >= 0) folder = OpenFolder{path, fd, ::fstat(fd, &status) == 0 ? status.st_dev : 0};
  return fd;
}

// ---- Durability and removals ----------------------------------------------------------------
// One flush per file costs a disk round trip each: thousands of small files would take minutes.
// So copies are written without a flush into temporary files and wait here, in the order of the
// transfers. Settling a batch flushes each file system once, renames the copies into place, flushes
// the folders holding the new names, and only then removes the sources: a crash at any point leaves
// either the source or a whole, durable copy under the target's name.

struct PendingCopy {
  Text source;  // as the caller gave them, for the failure lines
  Text destination;
  std::string folderPath;  // the destination folder, holding the temporary file
  std::string tempName;
  std::string targetName;
  dev_t device = 0;  // the file system of the destination folder
  bool targetExisted = false;
  bool removeSource = false;
  std::string sourceFolder;
  std::string sourceName;
};

// The batch is settled once it holds this many files or bytes, so memory and the data waiting in
// the page cache stay bounded.
constexpr std::size_t kMaxPendingFiles = 2048;
constexpr std::uintmax_t kMaxPendingBytes = std::uintmax_t{256} << 20;

struct PendingTarget {
  mode_t mode;  // the permission bits the copy will have once renamed
};

struct PendingWork {
  std::vector<PendingCopy> copies;
  std::uintmax_t bytes = 0;
  // Paths ("folder/name") the batch will change: the targets, and the sources it will remove.
  std::unordered_map<std::string, PendingTarget> targets;
  std::unordered_set<std::string> sources;
  // Folders whose entries changed (new names, new folders) and must be flushed.
  std::vector<std::string> unflushedFolders;
  std::unordered_set<std::string> unflushed;
  std::vector<Text> failures;
};

PendingWork& pending() {
  static PendingWork work;
  return work;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void noteUnflushed(const std::string& folderPath) {
  PendingWork& work = pending();
  if (work.unflushed.insert(folderPath).second) work.unflushedFolders.push_back(folderPath);
}

// Flushes a folder's entries. A file system that cannot flush folders (EINVAL) keeps them
// durable by other means.
int flushFolder(const std::string& path) {
  const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return errno;
  if (::fsync(folder.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Flushes the whole file system holding `folderPath`: one flush for every file written there.
int flushFileSystem(const std::string& folderPath) {
  const FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return errno;
  if (::syncfs(folder.fd) != 0) return errno;
  return 0;
}

// Flushes one temporary file, for a file system that refused to be flushed as a whole.
int flushFile(const PendingCopy& copy) {
  const FileDescriptor file(
      ::open(joinPath(copy.folderPath, copy.tempName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) return errno;
  if (::fsync(file.fd) != 0) return errno;
  return 0;
}

// A copy that cannot be put in place leaves the target as it was and keeps its source.
void dropCopy(PendingWork& work, const PendingCopy& copy, int error) {
  ::unlink(joinPath(copy.folderPath, copy.tempName).c_str());
  if (!copy.targetExisted) posix::noteNameRemoved(copy.folderPath, copy.targetName);
  work.failures.push_back(failureLine(u"copy", copy.destination, reasonOf(error)));
}

void settlePending() {
  PendingWork& work = pending();

  // The content of every copy reaches the disk before any of them takes its target's name.
  std::vector<dev_t> devices;
  std::unordered_set<dev_t> refused;
  for (const PendingCopy& copy : work.copies) {
    if (std::find(devices.begin(), devices.end(), copy.device) != devices.end()) continue;
    devices.push_back(copy.device);
    if (flushFileSystem(copy.folderPath) != 0) refused.insert(copy.device);
  }

  // The renames, in the order of the transfers, so the later of two copies to one name wins.
  std::vector<bool> placed(work.copies.size(), false);
  for (std::size_t i = 0; i < work.copies.size(); ++i) {
    const PendingCopy& copy = work.copies[i];
    if (refused.contains(copy.device)) {
      if (const int error = flushFile(copy)) {
        dropCopy(work, copy, error);
        continue;
      }
    }
    if (::rename(joinPath(copy.folderPath, copy.tempName).c_str(),
                 joinPath(copy.folderPath, copy.targetName).c_str()) != 0) {
      dropCopy(work, copy, errno);
      continue;
    }
    placed[i] = true;
    noteUnflushed(copy.folderPath);
  }

  // The new names reach the disk before any source goes.
  std::unordered_set<std::string> notDurable;
  for (const std::string& folder : work.unflushedFolders) {
    if (const int error = flushFolder(folder)) {
      work.failures.push_back(failureLine(u"flush", fromUtf8(folder), reasonOf(error)));
      notDurable.insert(folder);
    }
  }

  for (std::size_t i = 0; i < work.copies.size(); ++i) {
    const PendingCopy& copy = work.copies[i];
    // Without a durable copy the source is the only safe one; the lines above say why it stays.
    if (!copy.removeSource || !placed[i] || notDurable.contains(copy.folderPath)) continue;
    if (::unlink(joinPath(copy.sourceFolder, copy.sourceName).c_str()) != 0) {
      work.failures.push_back(failureLine(u"remove", copy.source, reasonOf(errno)));
    } else {
      posix::noteNameRemoved(copy.sourceFolder, copy.sourceName);
    }
  }
  work.copies.clear();
  work.bytes = 0;
  work.targets.clear();
  work.sources.clear();
  work.unflushedFolders.clear();
  work.unflushed.clear();
}

// ---- Copying ----------------------------------------------------------------------------------

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies the rest of `in` to `out` through a buffer. Returns 0 or the error.
int copyThroughBuffer(int in, int out) {
  static const std::unique_ptr<char[]> buffer(new char[1 << 18]);
  for (;;) {
    const ssize_t got = ::read(in, buffer.get(), 1 << 18);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (!writeAll(out, buffer.get(), static_cast<std::size_t>(got))) return errno;
  }
}

// The source's folder and the destination's folder of a copy.
struct FolderPair {
  std::string from;
  std::string to;
};

// Copies `in` to `out` inside the kernel, which also shares the blocks where the file system
// can. Returns 0 or the error.
int copyContent(int in, int out, const struct stat& source, const FolderPair& folders) {
  // The kernel refuses some pairs of file systems (EXDEV) and some file systems altogether;
  // the files that follow a refusal between the same two folders go through a buffer at once.
  static FolderPair refused;
  if (refused.from == folders.from && refused.to == folders.to) return copyThroughBuffer(in, out);
  // The size the file had when it was opened is copied; stopping there spares the call that
  // would only report the end of the file.
  off_t copied = 0;
  while (copied < source.st_size) {
    const off_t left = source.st_size - copied;
    const std::size_t chunk = static_cast<std::size_t>(std::min<off_t>(left, off_t{1} << 30));
    const ssize_t sent = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
    if (sent > 0) {
      copied += sent;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 && copied > 0) return 0;  // the file was cut short meanwhile
    // Some file systems report an empty file instead of refusing; the size says otherwise.
    if (sent == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      refused = folders;
      return copyThroughBuffer(in, out);
    }
    return errno;
  }
  return 0;
}

mode_t processUmask() {
  static const mode_t mask = [] {
    const mode_t current = ::umask(0);
    ::umask(current);
    return current;
  }();
  return mask;
}

// Writes the content of `in` into the new file `tempName` of the folder `folderFd`, with the
// source's permission bits and modification time. Returns 0 or the error.
int writeCopy(int in, const struct stat& source, const FolderPair& folders, int folderFd,
              const std::string& tempName) {
  const mode_t mode = source.st_mode & 0777;
  const FileDescriptor out(
      ::openat(folderFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.fd < 0) return errno;
  if (const int error = copyContent(in, out.fd, source, folders)) return error;
  // The mode given at creation lost the bits of the umask; only then is a second call needed.
  if ((mode & processUmask()) != 0 && ::fchmod(out.fd, mode) != 0) return errno;
  const struct timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
  if (::futimens(out.fd, times) != 0) return errno;
  // The flush waits for the batch; writing back starts now, so that flush finds little left to
  // do. A file system that cannot start it early is flushed all the same.
  ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return 0;
}

// Creates a temporary file of the program's own in the folder; a name left by another process
// is passed over. Fills `tempName`.
int createCopy(int in, const struct stat& source, const FolderPair& folders, int folderFd,
               std::string& tempName) {
  for (int attempt = 0;; ++attempt) {
    tempName = posix::newTemporaryName();
    const int error = writeCopy(in, source, folders, folderFd, tempName);
    if (error != EEXIST || attempt == 100) {
      if (error != 0 && error != EEXIST) ::unlinkat(folderFd, tempName.c_str(), 0);
      return error;
    }
  }
}

}  // namespace

FolderListing listFolder(const Text& folder) {
  FolderListing listing;
  const ResolvedFolder where = posix::resolveFolder(folder);
  // O_NOFOLLOW: a folder that is itself a link is reported, never listed, so the walk cannot
  // move files out of a tree it does not own.
  const int fd = ::open(where.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat status{};
    if (error == ENOENT) {
      listing.status = ListingStatus::Missing;
    } else if ((error == ELOOP || error == ENOTDIR) && ::lstat(where.path.c_str(), &status) == 0 &&
               S_ISLNK(status.st_mode)) {
      listing.status = ListingStatus::Linked;
    } else {
      listing.status = ListingStatus::Failed;
      listing.failure = failureLine(u"list", folder, reasonOf(error));
    }
    return listing;
  }
  DIR* const dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    listing.status = ListingStatus::Failed;
    listing.failure = failureLine(u"list", folder, reasonOf(error));
    return listing;
  }

  std::vector<std::pair<Text, FolderEntry>> sorted;  // upper-cased name, entry
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || posix::isTemporaryName(name)) continue;
    FolderEntry item{fromUtf8(name), entry->d_type == DT_DIR, entry->d_type == DT_LNK};
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat status{};
      if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        item.isLink = S_ISLNK(status.st_mode);
        item.isFolder = S_ISDIR(status.st_mode);
      }
      // Like the directory attribute Windows shows on a link to a folder.
      if (item.isLink) {
        item.isFolder = ::fstatat(fd, entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
      }
    }
    Text upper = posix::upperCase(item.name);
    sorted.emplace_back(std::move(upper), std::move(item));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    listing.status = ListingStatus::Failed;
    listing.failure = failureLine(u"list", folder, reasonOf(error));
    return listing;
  }

  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  listing.status = ListingStatus::Listed;
  listing.entries.reserve(sorted.size());
  for (auto& [upper, entry] : sorted) listing.entries.push_back(std::move(entry));
  return listing;
}

bool folderExists(const Text& folder) {
  const ResolvedFolder where = posix::resolveFolder(folder);
  if (!where.exists) return false;
  const FileDescriptor fd(::open(where.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd >= 0;
}

Failure createFolder(const Text& folder) {
  const ResolvedFolder where = posix::resolveFolder(folder);
  if (where.exists) return failureLine(u"create", folder, reasonOf(EEXIST));
  if (::mkdir(where.path.c_str(), 0777) != 0) {
    return failureLine(u"create", folder, reasonOf(errno));
  }

  const std::size_t last = where.path.rfind('/');
  const std::string parent =
      last == std::string::npos ? std::string(".") : where.path.substr(0, last == 0 ? 1 : last);
  posix::noteNameAdded(parent, where.path.substr(last == std::string::npos ? 0 : last + 1));
  posix::noteFolderCreated(folder, where.path);
  // The new folder's own entry must be durable before files moved into it lose their source.
  noteUnflushed(parent);
  return std::nullopt;
}

Failure transferFile(const Text& source, const Text& destination, AfterCopy after) {
  const SplitPath from = splitPath(source);
  const SplitPath to = splitPath(destination);
  PendingWork& work = pending();

  // The source: a regular file only. O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW
  // keeps a link from being followed.
  const ResolvedFolder sourceWhere = posix::resolveFolder(from.folder);
  const int sourceFolderFd = openFolder(sourceFolder(), sourceWhere.path);
  if (sourceFolderFd < 0) return failureLine(u"copy", source, reasonOf(errno));
  const int openFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string sourceName = toUtf8(from.name);
  FileDescriptor in(::openat(sourceFolderFd, sourceName.c_str(), openFlags));
  if (in.fd < 0 && errno == ENOENT) {
    const auto variant = posix::findNameVariant(sourceWhere.path, from.name);
    if (variant) {
      sourceName = *variant;
      in.fd = ::openat(sourceFolderFd, sourceName.c_str(), openFlags);
    } else {
      errno = ENOENT;
    }
  }
  if (in.fd < 0) {
    if (errno == ELOOP) return failureLine(u"copy", source, kLinkLeft);
    return failureLine(u"copy", source, reasonOf(errno));
  }
  // A source the batch is about to replace or remove must be read as the batch leaves it.
  const std::string sourcePath = joinPath(sourceWhere.path, sourceName);
  if (work.targets.contains(sourcePath) || work.sources.contains(sourcePath)) {
    ::close(std::exchange(in.fd, -1));
    settlePending();
    return transferFile(source, destination, after);
  }
  struct stat sourceStatus{};
  if (::fstat(in.fd, &sourceStatus) != 0) return failureLine(u"copy", source, reasonOf(errno));
  if (S_ISDIR(sourceStatus.st_mode)) return failureLine(u"copy", source, reasonOf(EISDIR));
  if (!S_ISREG(sourceStatus.st_mode)) return failureLine(u"copy", source, kNotRegular);

  // The destination: the entry of that name, exact first, else one differing only in case. A
  // copy still waiting in the batch counts as there, with the permission bits it will have.
  const ResolvedFolder destinationWhere = posix::resolveFolder(to.folder);
  const int folderFd = openFolder(destinationFolder(), destinationWhere.path);
  if (folderFd < 0) return failureLine(u"copy", destination, reasonOf(errno));
  posix::indexFolder(destinationWhere.path);
  std::string targetName = toUtf8(to.name);
  struct stat target{};
  const auto findTarget = [&](const std::string& name) {
    const auto waiting = work.targets.find(joinPath(destinationWhere.path, name));
    if (waiting != work.targets.end()) {
      target = {};
      target.st_mode = S_IFREG | waiting->second.mode;
      return 0;
    }
    return ::fstatat(folderFd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  };
  int targetError = findTarget(targetName);
  if (targetError == ENOENT) {
    if (const auto variant = posix::findNameVariant(destinationWhere.path, to.name)) {
      if (findTarget(*variant) == 0) {
        targetName = *variant;
        targetError = 0;
      }
    }
  }
  if (targetError != 0 && targetError != ENOENT) {
    return failureLine(u"copy", destination, reasonOf(targetError));
  }
  const bool targetExists = targetError == 0;
  const std::string targetPath = joinPath(destinationWhere.path, targetName);
  if (targetExists) {
    // Replacing the file by a copy of itself would first truncate the only copy.
    if (target.st_dev == sourceStatus.st_dev && target.st_ino == sourceStatus.st_ino) {
      return failureLine(u"copy", source, kSameFile);
    }
    if (S_ISDIR(target.st_mode)) return failureLine(u"copy", destination, reasonOf(EISDIR));
    // Windows refuses to replace a read-only file; a file without write bits is read-only here.
    if (!S_ISLNK(target.st_mode) && (target.st_mode & 0222) == 0) {
      return failureLine(u"copy", destination, kReadOnly);
    }
    // A source the batch will remove must be gone before its name takes a new file.
    if (work.sources.contains(targetPath)) {
      ::close(std::exchange(in.fd, -1));
      settlePending();
      return transferFile(source, destination, after);
    }
  }

  std::string tempName;
  if (const int error = createCopy(in.fd, sourceStatus, {sourceWhere.path, destinationWhere.path},
                                   folderFd, tempName)) {
    return failureLine(u"copy", destination, reasonOf(error));
  }
  posix::noteNameAdded(destinationWhere.path, targetName);
  work.targets[targetPath] = {sourceStatus.st_mode & 0777};

  PendingCopy copy;
  copy.source = source;
  copy.destination = destination;
  copy.folderPath = destinationWhere.path;
  copy.tempName = std::move(tempName);
  copy.targetName = targetName;
  copy.device = destinationFolder().device;
  copy.targetExisted = targetExists;
  Failure failure;
  if (after == AfterCopy::RemoveSource) {
    // Windows refuses to delete a read-only file; without the owner's write bit a file is
    // read-only.
    if ((sourceStatus.st_mode & S_IWUSR) == 0) {
      failure = failureLine(u"remove", source, kReadOnly);
    } else {
      copy.removeSource = true;
      copy.sourceFolder = sourceWhere.path;
      copy.sourceName = sourceName;
      work.sources.insert(sourcePath);
    }
  }
  work.copies.push_back(std::move(copy));
  work.bytes += static_cast<std::uintmax_t>(sourceStatus.st_size);
  if (work.copies.size() >= kMaxPendingFiles || work.bytes >= kMaxPendingBytes) settlePending();
  return failure;
}

std::vector<Text> finishTransfers() {
  settlePending();
  closeFolder(sourceFolder());
  closeFolder(destinationFolder());
  posix::forgetFolders();
  return std::exchange(pending().failures, {});
}

}  // namespace platform
