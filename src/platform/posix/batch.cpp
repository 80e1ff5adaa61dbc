// batch.cpp - the copies waiting in the batch put in place, made durable, and only then their
// sources removed (see transfer_state.h).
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
int flushFolder(const std::string& path) {
  const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return errno;
  if (::fsync(folder.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

// The source of `copy` as its folder holds it now: 0 when it still is the very file that was
// copied, unchanged; else ENOENT when it is gone, ESTALE when another file or a changed one
// stands there, or the error that kept it from being looked at.
int checkSource(const PendingCopy& copy) {
  struct stat now{};
  if (::fstatat(copy.sourceFolder->fd.fd, copy.sourceName.c_str(), &now, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return errno;
  }
  return sameFileUnchanged(copy.sourceStatus, now) ? 0 : ESTALE;
}

// A copy that cannot be put in place leaves the target as it was and keeps its source.
void dropCopy(TransferState& state, const PendingCopy& copy, Failure failure) {
  ::unlinkat(copy.targetFolder->fd.fd, copy.tempName.c_str(), 0);
  if (!copy.targetExisted) noteNameRemoved(state, copy.targetFolder->path, copy.targetName);
  state.failures.push_back(std::move(failure));
}

// The content of every copy reaches the disk before any of them takes its target's name: one
// flush per file system, through its witness. Returns the error of each file system whose flush
// failed: a write-back error there may have hit any copy of the batch.
std::unordered_map<dev_t, int> flushFileSystems(const Batch& batch) {
  std::unordered_map<dev_t, int> failed;
  for (const auto& [device, witness] : batch.witnesses) {
    if (::syncfs(witness.fd) != 0) failed.emplace(device, errno);
  }
  return failed;
}

// The renames, in the order of the transfers, so the later of two copies to one name wins.
// Returns which copies took their name.
std::vector<bool> placeCopies(TransferState& state, const std::unordered_map<dev_t, int>& failed) {
  Batch& batch = state.batch;
  std::vector<bool> placed(batch.copies.size(), false);
  for (std::size_t i = 0; i < batch.copies.size(); ++i) {
    const PendingCopy& copy = batch.copies[i];
    if (const auto it = failed.find(copy.targetFolder->device); it != failed.end()) {
      dropCopy(state, copy, failureOf(u"flush", copy.destination, it->second));
      continue;
    }
    // A source that changed since it was copied is neither put in place nor removed. One that is
    // gone is put in place: the copy was whole when it was read.
    if (checkSource(copy) == ESTALE) {
      dropCopy(state, copy, Failure{u"copy", copy.source, FailureKind::Changed, {}});
      continue;
    }
    const int folder = copy.targetFolder->fd.fd;
    if (::renameat(folder, copy.tempName.c_str(), folder, copy.targetName.c_str()) != 0) {
      dropCopy(state, copy, failureOf(u"copy", copy.destination, errno));
      continue;
    }
    placed[i] = true;
  }
  return placed;
}

// True when `path` is `folder` or lies below it (OS paths, "/" between names).
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  return path.starts_with(folder == "/" ? folder : folder + "/");
}

// The folders whose flush makes a copy in `folder` durable: `folder` itself (the copy's name),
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

// The new names, and every folder above them up to the entry of the job's destination folder,
// reach the disk before any source goes, whoever made those folders (a crashed run, perhaps).
// Each folder is flushed once; a failure is reported once, and keeps the sources of every copy
// below that folder. Returns which copies are durable.
std::vector<bool> flushFolders(TransferState& state, const std::vector<bool>& placed) {
  const std::string root = state.destinationRoot.empty()
                               ? std::string()
                               : resolveFolder(state, state.destinationRoot).path;
  std::unordered_map<std::string, int> flushed;  // folder, error
  const auto flush = [&](const std::string& folder) {
    auto it = flushed.find(folder);
    if (it != flushed.end()) return it->second;
    const int error = flushFolder(folder);
    if (error != 0) state.failures.push_back(failureOf(u"flush", text::fromUtf8(folder), error));
    return flushed.emplace(folder, error).first->second;
  };
  std::vector<bool> durable(placed.size(), false);
  std::unordered_map<std::string, bool> chainDurable;  // by the copy's folder
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    const std::string& folder = state.batch.copies[i].targetFolder->path;
    auto known = chainDurable.find(folder);
    if (known == chainDurable.end()) {
      bool allFlushed = true;
      for (const std::string& step : chainOf(folder, root))
        allFlushed = flush(step) == 0 && allFlushed;
      known = chainDurable.emplace(folder, allFlushed).first;
    }
    durable[i] = known->second;
  }
  // New folders that received no file yet: their entries are made durable all the same.
  for (const std::string& folder : state.batch.unflushedFolders) flush(folder);
  return durable;
}

void removeSources(TransferState& state, const std::vector<bool>& durable) {
  for (std::size_t i = 0; i < state.batch.copies.size(); ++i) {
    const PendingCopy& copy = state.batch.copies[i];
    // Without a durable copy the source is the only safe one; the lines above say why it stays.
    if (!copy.removeSource || !durable[i]) continue;
    // Only the very file that was copied, unchanged, from the very folder that was listed.
    int error = checkSource(copy);
    if (error == 0 && ::unlinkat(copy.sourceFolder->fd.fd, copy.sourceName.c_str(), 0) != 0) {
      error = errno;
    }
    if (error == ESTALE) {
      state.failures.push_back(Failure{u"remove", copy.source, FailureKind::Changed, {}});
    } else if (error != 0) {
      state.failures.push_back(failureOf(u"remove", copy.source, error));
    } else {
      noteNameRemoved(state, copy.sourceFolder->path, copy.sourceName);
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

void noteUnflushed(TransferState& state, const std::string& folderPath) {
  if (state.batch.unflushed.insert(folderPath).second) {
    state.batch.unflushedFolders.push_back(folderPath);
  }
}

void settleBatch(TransferState& state) {
  beforeSettling(state);
  const std::unordered_map<dev_t, int> failed = flushFileSystems(state.batch);
  const std::vector<bool> placed = placeCopies(state, failed);
  const std::vector<bool> durable = flushFolders(state, placed);
  removeSources(state, durable);
  state.batch = Batch{};
  afterSettling(state);
}

void dropBatch(TransferState& state) {
  for (const PendingCopy& copy : state.batch.copies) {
    ::unlinkat(copy.targetFolder->fd.fd, copy.tempName.c_str(), 0);
  }
  state.batch = Batch{};
}

}  // namespace platform::posix
