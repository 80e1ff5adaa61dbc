// batch.cpp - the transfers waiting in the batch put in place, made durable, and only then the
// sources of the copies removed (see transfer_state.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/transfer_state.h"
#include "text/utf8.h"

namespace platform::posix {

namespace {

// Flushes a folder's entries. A file system that cannot flush folders (EINVAL) keeps them
// durable by other means.
int flushFolder(int folder) {
  if (::fsync(folder) != 0 && errno != EINVAL) return errno;
  return 0;
}

int flushFolder(const std::string& path) {
  const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return errno;
  return flushFolder(folder.fd);
}

// The source of `transfer` as its folder holds it now: 0 when it still is the very file that was
// looked at, unchanged; else ENOENT when it is gone, ESTALE when another file or a changed one
// stands there, or the error that kept it from being looked at.
int checkSource(const TransferState& state, const PendingCopy& transfer) {
  struct stat now{};
  if (::fstatat(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(), &now,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  const struct stat& before = transfer.sourceStatus;
  if (sameFileUnchanged(before, now)) return 0;
  // Removing another link of this file, as the work did, changes its link count and change time
  // and nothing else.
  const bool ownRemoval = state.linksRemoved.contains({now.st_dev, now.st_ino}) &&
                          now.st_nlink < before.st_nlink && now.st_mode == before.st_mode &&
                          now.st_size == before.st_size &&
                          now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                          now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  return ownRemoval ? 0 : ESTALE;
}

}  // namespace

// A rename would carry the writer along into the installed file, and a removal would leave it
// writing into a deleted one.
int checkNotHeld(int folderFd, const std::string& name) {
  const FileDescriptor file(
      ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Another process's write lease makes an open without blocking fail: it is in use too.
  if (file.fd < 0) return errno == EWOULDBLOCK ? EBUSY : 0;
  return isHeldForWriting(file.fd) ? EBUSY : 0;
}

namespace {

// A transfer that cannot be put in place leaves the target as it was and keeps its source.
void drop(TransferState& state, const PendingCopy& transfer, std::optional<Failure> failure) {
  if (!transfer.isMove()) removeTemporary(state, *transfer.targetFolder, transfer.tempName);
  if (!transfer.targetExisted) {
    noteNameRemoved(state, transfer.targetFolder->path, transfer.targetName);
  }
  if (failure) state.failures.push_back(std::move(*failure));
}

// The data of every copy, and of every file to be renamed (an update just downloaded may still
// sit in the page cache), reaches the disk before any of them takes its target's name: one flush
// per file system, through its witness. Returns the error of each file system whose flush
// failed: a write-back error there may have hit any file of the batch.
std::unordered_map<dev_t, int> flushFileSystems(const Batch& batch) {
  std::unordered_map<dev_t, int> failed;
  for (const auto& [device, witness] : batch.witnesses) {
    if (::syncfs(witness.fd) != 0) failed.emplace(device, errno);
  }
  return failed;
}

// True when `path` is `folder` or lies below it (OS paths, "/" between names).
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  return path.starts_with(folder == "/" ? folder : folder + "/");
}

// The folder flushes of one settling: each failure is reported once, under the folder's path.
struct Flushes {
  std::unordered_map<std::string, int> done;  // folder, error of its last flush
  std::unordered_set<std::string> reported;
};

int flushOnce(TransferState& state, Flushes& flushes, const std::string& folder, int fd = -1) {
  const int error = fd >= 0 ? flushFolder(fd) : flushFolder(folder);
  flushes.done[folder] = error;
  if (error != 0 && flushes.reported.insert(folder).second) {
    state.failures.push_back(failureOf(u"flush", text::fromUtf8(folder), error));
  }
  return error;
}

// The folders new folders were made in, flushed before any rename: a file renamed into a new
// folder must not outlive, on disk, the folder's own entry. Returns those whose flush failed.
std::vector<std::string> flushNewFolderParents(TransferState& state, Flushes& flushes) {
  std::vector<std::string> failed;
  for (const std::string& folder : state.batch.unflushedFolders) {
    if (flushOnce(state, flushes, folder) != 0) failed.push_back(folder);
  }
  return failed;
}

// Renames one waiting transfer: a copy from its temporary name, a move from its source folder.
// Returns 0 or the error.
int rename(const PendingCopy& transfer) {
  const int to = transfer.targetFolder->fd.fd;
  if (transfer.isMove()) {
    return ::renameat(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(), to,
                      transfer.targetName.c_str()) == 0
               ? 0
               : errno;
  }
  return ::renameat(to, transfer.tempName.c_str(), to, transfer.targetName.c_str()) == 0 ? 0
                                                                                          : errno;
}

// The renames, in the order of the transfers, so the later of two transfers to one name wins.
// Returns which transfers took their name.
std::vector<bool> placeAll(TransferState& state, const std::unordered_map<dev_t, int>& failed,
                           const std::vector<std::string>& unrecordedFolders) {
  Batch& batch = state.batch;
  std::vector<bool> placed(batch.copies.size(), false);
  for (std::size_t i = 0; i < batch.copies.size(); ++i) {
    const PendingCopy& transfer = batch.copies[i];
    if (const auto it = failed.find(transfer.targetFolder->device); it != failed.end()) {
      drop(state, transfer, failureOf(u"flush", transfer.destination, it->second));
      continue;
    }
    // A move is final once made: it waits for the folders it goes into to be on disk. The line
    // of the folder that failed says why it stays.
    if (transfer.isMove()) {
      bool unrecorded = false;
      for (const std::string& folder : unrecordedFolders) {
        unrecorded = unrecorded || isAtOrBelow(transfer.targetFolder->path, folder);
      }
      if (unrecorded) {
        drop(state, transfer, std::nullopt);
        continue;
      }
    }
    // The file renamed, or removed after its copy, must be the very file looked at, unchanged
    // since. A copy whose source is gone is put in place: it was whole when it was read. A move
    // whose source is gone has nothing to move. What remains open: the file may change between
    // this look and the rename (the rename then carries the change along, and the data written
    // since the flush above is not yet on disk).
    const int source = checkSource(state, transfer);
    if (source == ESTALE) {
      drop(state, transfer, Failure{u"copy", transfer.source, FailureKind::Changed, {}});
      continue;
    }
    if (source != 0 && transfer.isMove()) {
      drop(state, transfer, failureOf(u"copy", transfer.source, source));
      continue;
    }
    if (transfer.isMove()) {
      if (const int held = checkNotHeld(transfer.sourceFolder->fd.fd, transfer.sourceName)) {
        drop(state, transfer, failureOf(u"copy", transfer.source, held));
        continue;
      }
    }
    if (const int error = rename(transfer)) {
      drop(state, transfer, failureOf(u"copy", transfer.destination, error));
      continue;
    }
    if (transfer.isMove()) {
      noteNameRemoved(state, transfer.sourceFolder->path, transfer.sourceName);
    }
    placed[i] = true;
  }
  return placed;
}

// The folders whose flush makes a file in `folder` durable: `folder` itself (the file's name),
// and every folder above it up to the parent of the job's destination folder `root` (each holds
// the entry of the one below). Without a root, `folder` and its parent.
std::vector<std::string> chainOf(std::string folder, const std::string& root) {
  std::vector<std::string> chain{folder};
  const bool inRoot = !root.empty() && isAtOrBelow(folder, root);
  while (inRoot && folder != root) {
    std::string parent = text::splitWith<char>(folder, '/').folder;
    if (parent == folder) break;
    folder = std::move(parent);
    chain.push_back(folder);
  }
  std::string parent = text::splitWith<char>(folder, '/').folder;
  if (parent != folder) chain.push_back(std::move(parent));
  return chain;
}

// The new names, every folder above them up to the entry of the job's destination folder, and
// the source folders that moved files left, reach the disk before any source of a copy goes and
// before a move counts, whoever made those folders (a crashed run, perhaps). A folder that a
// rename changed is flushed after the renames; one above is flushed once per settling. A failure
// is reported once, and keeps the sources of every copy below that folder. Returns which
// transfers are durable.
std::vector<bool> flushFolders(TransferState& state, const std::vector<bool>& placed,
                               Flushes& flushes) {
  const std::string root = state.destinationRoot.empty()
                               ? std::string()
                               : resolveFolder(state, state.destinationRoot).path;
  const std::vector<PendingCopy>& transfers = state.batch.copies;
  std::unordered_set<std::string> changed;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    changed.insert(transfers[i].targetFolder->path);
    if (transfers[i].isMove()) changed.insert(transfers[i].sourceFolder->path);
  }
  std::unordered_map<std::string, int> afterRenames;
  const auto flush = [&](const std::string& folder, int fd) {
    if (const auto it = afterRenames.find(folder); it != afterRenames.end()) return it->second;
    const auto earlier = flushes.done.find(folder);
    const int error = earlier != flushes.done.end() && !changed.contains(folder)
                          ? earlier->second
                          : flushOnce(state, flushes, folder, fd);
    return afterRenames.emplace(folder, error).first->second;
  };
  std::vector<bool> durable(placed.size(), false);
  std::unordered_map<std::string, bool> chainDurable;  // by the transfer's folder
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    const PendingCopy& transfer = transfers[i];
    const std::string& folder = transfer.targetFolder->path;
    auto known = chainDurable.find(folder);
    if (known == chainDurable.end()) {
      bool allFlushed = true;
      for (const std::string& step : chainOf(folder, root))
        allFlushed = flush(step, step == folder ? transfer.targetFolder->fd.fd : -1) == 0 &&
                     allFlushed;
      known = chainDurable.emplace(folder, allFlushed).first;
    }
    durable[i] = known->second;
    // The source folder through the descriptor held since its listing, never by its path.
    if (transfer.isMove()) {
      durable[i] = flush(transfer.sourceFolder->path, transfer.sourceFolder->fd.fd) == 0 &&
                   durable[i];
    }
  }
  return durable;
}

void removeSources(TransferState& state, const std::vector<bool>& durable) {
  for (std::size_t i = 0; i < state.batch.copies.size(); ++i) {
    const PendingCopy& copy = state.batch.copies[i];
    // Without a durable copy the source is the only safe one; the lines above say why it stays.
    if (copy.isMove() || !copy.removeSource || !durable[i]) continue;
    // Only the very file that was copied, unchanged, from the very folder that was listed.
    int error = checkSource(state, copy);
    if (error == 0) error = checkNotHeld(copy.sourceFolder->fd.fd, copy.sourceName);
    if (error == 0 && ::unlinkat(copy.sourceFolder->fd.fd, copy.sourceName.c_str(), 0) != 0) {
      error = errno;
    }
    if (error == ESTALE) {
      state.failures.push_back(Failure{u"remove", copy.source, FailureKind::Changed, {}});
    } else if (error != 0) {
      state.failures.push_back(failureOf(u"remove", copy.source, error));
    } else {
      noteNameRemoved(state, copy.sourceFolder->path, copy.sourceName);
      if (copy.sourceStatus.st_nlink > 1) {
        state.linksRemoved.emplace(copy.sourceStatus.st_dev, copy.sourceStatus.st_ino);
      }
    }
  }
}

}  // namespace

int watchFileSystem(TransferState& state, const FolderHandle& folder) {
  if (state.batch.witnesses.contains(folder.device)) return 0;
  FileDescriptor witness(::openat(folder.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (witness.fd < 0) return errno;
  state.batch.witnesses.emplace(folder.device, std::move(witness));
  return 0;
}

void removeTemporary(TransferState& state, const FolderHandle& folder, const std::string& name) {
  if (::unlinkat(folder.fd.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    state.failures.push_back(
        failureOf(u"remove", text::fromUtf8(joinPath(folder.path, name)), errno));
  }
}

void noteUnflushed(TransferState& state, const std::string& folderPath) {
  if (state.batch.unflushed.insert(folderPath).second) {
    state.batch.unflushedFolders.push_back(folderPath);
  }
}

void settleBatch(TransferState& state) {
  beforeSettling(state);
  const std::unordered_map<dev_t, int> failed = flushFileSystems(state.batch);
  Flushes flushes;
  const std::vector<std::string> unrecorded = flushNewFolderParents(state, flushes);
  const std::vector<bool> placed = placeAll(state, failed, unrecorded);
  const std::vector<bool> durable = flushFolders(state, placed, flushes);
  removeSources(state, durable);
  state.batch = Batch{};
  afterSettling(state);
}

void dropBatch(TransferState& state) {
  for (const PendingCopy& transfer : state.batch.copies) {
    if (!transfer.isMove()) ::unlinkat(transfer.targetFolder->fd.fd, transfer.tempName.c_str(), 0);
  }
  state.batch = Batch{};
}

}  // namespace platform::posix
