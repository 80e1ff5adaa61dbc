// batch.cpp - the transfers waiting in the batch put in place, made durable, and only then the
// sources of the copies removed (see transfer_state.h).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/posix/ring.h"
#include "platform/posix/transfer_state.h"
#include "text/utf8.h"

namespace platform::posix {

LookedAt lookedAtOf(const struct stat& status) {
  return {status.st_dev,  status.st_ino,   status.st_size, status.st_mtim,
          status.st_ctim, status.st_nlink, status.st_mode};
}

struct stat statusOf(const LookedAt& looked) {
  struct stat status{};
  status.st_dev = looked.device;
  status.st_ino = looked.inode;
  status.st_size = looked.size;
  status.st_mtim = looked.modified;
  status.st_ctim = looked.changed;
  status.st_nlink = looked.links;
  status.st_mode = looked.mode;
  return status;
}

Text givenSource(const std::vector<Text>& givenFolders, const PendingCopy& transfer) {
  if (transfer.given && transfer.given->source) return *transfer.given->source;
  return givenFolders[transfer.givenSourceFolder] + text::fromUtf8(transfer.sourceName);
}

Text givenDestination(const std::vector<Text>& givenFolders, const PendingCopy& transfer) {
  if (transfer.given && transfer.given->destination) return *transfer.given->destination;
  return givenFolders[transfer.givenTargetFolder] + text::fromUtf8(transfer.targetName);
}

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

// Whether `now`, the source of `transfer` as its folder holds it now, still is the very file that
// was looked at, unchanged: 0 if so, else ESTALE.
int judgeSource(const std::set<std::pair<dev_t, ino_t>>& linksRemoved,
                const PendingCopy& transfer, const struct stat& now) {
  const LookedAt& before = transfer.source;
  if (sameFileUnchanged(statusOf(before), now)) return 0;
  // Removing another link of this file, as the work did, changes its link count and change time
  // and nothing else.
  const bool ownRemoval = linksRemoved.contains({now.st_dev, now.st_ino}) &&
                          now.st_nlink < before.links && now.st_mode == before.mode &&
                          now.st_size == before.size &&
                          now.st_mtim.tv_sec == before.modified.tv_sec &&
                          now.st_mtim.tv_nsec == before.modified.tv_nsec;
  return ownRemoval ? 0 : ESTALE;
}

// The source of `transfer` as its folder holds it now: 0 when it still is the very file that was
// looked at, unchanged; else ENOENT when it is gone, ESTALE when another file or a changed one
// stands there, or the error that kept it from being looked at.
int checkSource(const std::set<std::pair<dev_t, ino_t>>& linksRemoved,
                const PendingCopy& transfer) {
  struct stat now{};
  if (::fstatat(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(), &now,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  return judgeSource(linksRemoved, transfer, now);
}

}  // namespace

// A rename would carry the writer along into the installed file, and a removal would leave it
// writing into a deleted one.
namespace {
constexpr int kHeldCheckOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The check on the file opened for it (`opened`: the descriptor, or -errno); the caller closes it.
// A file that cannot be opened for it cannot be checked either: the open's error stands.
int heldFrom(int opened) {
  // Another process's write lease makes an open without blocking fail: it is in use too.
  if (opened < 0) return opened == -EWOULDBLOCK ? EBUSY : -opened;
  return writerCheck(opened, true);
}
}  // namespace

int checkNotHeld(int folderFd, const std::string& name) {
  const FileDescriptor file(::openat(folderFd, name.c_str(), kHeldCheckOpen));
  return heldFrom(file.fd < 0 ? -errno : file.fd);
}

namespace {

// A transfer that cannot be put in place leaves the target as it was and keeps its source.
void drop(TransferState& state, PendingCopy& transfer, std::optional<Failure> failure) {
  if (auto left = transfer.temp.discard()) state.failures.push_back(std::move(*left));
  if (!transfer.targetExisted) {
    noteNameRemoved(state, transfer.targetFolder->path, transfer.targetName);
  }
  if (failure) state.failures.push_back(std::move(*failure));
}

// The data of every copy, and of every file to be renamed (an update just downloaded may still
// sit in the page cache), reaches the disk before any of them takes its target's name: one flush
// per file system, through its witness. The same flush makes the renames of the batch that waits
// durable (`waiting`: its witnesses, if any), so a file system it alone wrote to is flushed too;
// its folders' own flushes, which follow, tell whether that worked. Returns the error of each file system of
// `batch` whose flush failed: a write-back error there may have hit any file of the batch.
std::unordered_map<dev_t, int> flushFileSystems(
    const Batch& batch, const std::unordered_map<dev_t, FileDescriptor>* waiting) {
  std::unordered_map<dev_t, int> failed;
  for (const auto& [device, witness] : batch.witnesses) {
    if (::syncfs(witness.fd) != 0) failed.emplace(device, errno);
  }
  if (waiting != nullptr) {
    for (const auto& [device, witness] : *waiting) {
      if (!batch.witnesses.contains(device)) ::syncfs(witness.fd);
    }
  }
  return failed;
}

// Whether the file system of the open folder `fd` records changes to names in the order they are
// made (metadataInOrder): ext2/3/4 tell a journal by their entry under /proc/fs/jbd2, named
// after the block device.
bool recordsInOrder(int fd) {
  struct statfs system{};
  struct stat status{};
  if (::fstatfs(fd, &system) != 0 || ::fstat(fd, &status) != 0) return false;
  bool journaled = false;
  if (system.f_type == EXT4_SUPER_MAGIC) {
    const std::string device = std::to_string(major(status.st_dev)) + ":" +
                               std::to_string(minor(status.st_dev));
    char target[PATH_MAX];
    const ssize_t length =
        ::readlink(("/sys/dev/block/" + device).c_str(), target, sizeof target - 1);
    if (length > 0) {
      const std::string_view link(target, static_cast<std::size_t>(length));
      const std::string name(link.substr(link.rfind('/') + 1));
      struct stat journal{};
      journaled = ::stat(("/proc/fs/jbd2/" + name + "-8").c_str(), &journal) == 0;
    }
  }
  return metadataInOrder(static_cast<long>(system.f_type), journaled);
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

int flushOnce(std::vector<Failure>& failures, Flushes& flushes, const std::string& folder,
              int fd = -1) {
  const int error = fd >= 0 ? flushFolder(fd) : flushFolder(folder);
  flushes.done[folder] = error;
  if (error != 0 && flushes.reported.insert(folder).second) {
    failures.push_back(failureOf(u"flush", text::fromUtf8(folder), error));
  }
  return error;
}

// The folders new folders were made in, flushed before any rename: a file renamed into a new
// folder must not outlive, on disk, the folder's own entry. Returns those whose flush failed.
std::vector<std::string> flushNewFolderParents(TransferState& state, Flushes& flushes) {
  std::vector<std::string> failed;
  for (const std::string& folder : state.batch.unflushedFolders) {
    if (flushOnce(state.failures, flushes, folder) != 0) failed.push_back(folder);
  }
  return failed;
}

}  // namespace

std::size_t chunkEnd(const std::vector<PendingCopy>& copies, std::size_t begin,
                     EntryRefs& touched) {
  touched.clear();
  const auto isTouched = [&touched](const EntryRef& entry) {
    return std::any_of(touched.begin(), touched.end(), [&entry](const EntryRef& known) {
      return known.hash == entry.hash && EntryEqual{}(known, entry);
    });
  };
  std::size_t end = begin;
  while (end < copies.size() && end - begin < kPlaceChunk) {
    const PendingCopy& transfer = copies[end];
    const EntryRef source = entryOf(*transfer.sourceFolder, transfer.sourceName);
    const EntryRef target = entryOf(*transfer.targetFolder, transfer.targetName);
    if (isTouched(source) || isTouched(target)) break;
    touched.push_back(target);
    if (transfer.isMove()) touched.push_back(source);
    ++end;
  }
  return end;
}

namespace {

// One transfer of a chunk as the settling's stages take it: each stage reads what the stages
// before left here, and the ring writes each operation's result into its own field.
struct Placing {
  PendingCopy* transfer = nullptr;
  std::size_t at = 0;              // its place in the batch
  std::optional<Failure> failure;  // why it is dropped
  bool dropped = false;
  int looked = -ECANCELED;         // the look's result: 0 or -errno
  struct statx now{};
  bool openQueued = false;         // a move's source opened for the check that no one writes it
  int opened = -1;                 // that open's result: the descriptor, or -errno
  CandidateVerdict verdict = CandidateVerdict::Rename;
  int renamed = -ECANCELED;        // the rename's result, when it renames
};
using Chunk = std::vector<Placing>;

// What a settling hands to the settling that follows it: the candidates it put off and the copies
// it made of candidates, as a batch of their own, and the latest change time among those put off.
struct Following {
  Batch batch;
  timespec latestChange{};
  bool started = false;  // its batch holds the folders and paths given of the batch settled
};

// The batch that follows `from`: its transfers point into the folders and the paths given that
// `from` holds, which it shares from the first transfer it takes.
Batch& followingOf(Following& following, const Batch& from) {
  if (!following.started) {
    following.started = true;
    following.batch.folders = from.folders;
    following.batch.givenFolders = from.givenFolders;
  }
  return following.batch;
}

bool isLater(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The coarse real-time clock, read without a call into the kernel (as a test sets it, if one does).
timespec readClock(const TransferState& state) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (state.clockSetBy) state.clockSetBy(now);
  return now;
}

// The stages of a settling's chunk (placeAll): look, decide and check writers, rename, hand on.

// Look: the sources are looked at together. A transfer whose file system failed its flush, or a
// move into a folder whose entry may not be on disk, is dropped before (the flush's line says why
// a move waits). A candidate's look is the only one it gets: it asks too for what the rename
// rule needs.
void lookStage(const Batch& batch, Chunk& chunk, Ring& ring,
               const std::unordered_map<dev_t, int>& failed,
               const std::vector<std::string>& unrecordedFolders) {
  for (Placing& placing : chunk) {
    const PendingCopy& transfer = *placing.transfer;
    if (const auto it = failed.find(transfer.targetFolder->device); it != failed.end()) {
      placing.dropped = true;
      placing.failure =
          failureOf(u"flush", givenDestination(batch.givenFolders, transfer), it->second);
      continue;
    }
    if (transfer.isMove() &&
        std::any_of(unrecordedFolders.begin(), unrecordedFolders.end(), [&](const auto& folder) {
          return isAtOrBelow(transfer.targetFolder->path, folder);
        })) {
      placing.dropped = true;
      continue;
    }
    const unsigned rules = transfer.candidate ? STATX_UID | STATX_GID | STATX_MNT_ID : 0;
    ring.statx(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(),
               AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
               STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME |
                   STATX_CTIME | rules,
               &placing.now, &placing.looked);
  }
  ring.submit();
}

// The latest change time a change of a file made before its look can carry: the clock now, and
// a tick (a finer clock than the coarse one may have stamped it).
timespec lookedByNow(const TransferState& state) {
  timespec lookedBy = readClock(state);
  if (timespec tick{}; ::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0) {
    lookedBy = later(lookedBy, static_cast<std::int64_t>(tick.tv_sec) * 1'000'000'000 + tick.tv_nsec);
  }
  return lookedBy;
}

// The opens for the check that nobody writes a moved file, together: only a regular file is
// opened, so a device or a FIFO put in its place is never opened. Short of descriptors (a low
// ulimit -n), an open may fail where one alone would not: the chunk's files are then closed and
// checked one at a time (returns true).
bool openStage(Chunk& chunk, Ring& ring) {
  for (Placing& placing : chunk) {
    const PendingCopy& transfer = *placing.transfer;
    if (placing.dropped || !transfer.isMove() || placing.looked < 0 ||
        !S_ISREG(placing.now.stx_mode)) {
      continue;
    }
    placing.openQueued = true;
    ring.openat(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(), kHeldCheckOpen,
                &placing.opened);
  }
  if (ring.queued() == 0) return false;
  ring.submit();
  const bool alone = std::any_of(chunk.begin(), chunk.end(), [](const Placing& placing) {
    return placing.openQueued && (placing.opened == -EMFILE || placing.opened == -ENFILE);
  });
  for (Placing& placing : chunk) {
    if (alone && placing.opened >= 0) ::close(std::exchange(placing.opened, -1));
  }
  return alone;
}

// Decide: the file renamed, or removed after its copy, must be the very file looked at,
// unchanged since (a candidate: settlingVerdict). A copy whose source is gone is put in place: it
// was whole when it was read. A move whose source is gone has nothing to move. What remains open:
// the file may change between this look and the rename, at most a chunk's looks, lease checks and
// renames later (the rename then carries the change along, and the data written since the flush
// above is not yet on disk). Returns the failure that drops it, if any.
std::optional<Failure> decide(TransferState& state, Placing& placing, const timespec& flushedAt,
                              const timespec& lookedBy, bool alone) {
  const PendingCopy& transfer = *placing.transfer;
  const std::vector<Text>& given = state.batch.givenFolders;
  int source = 0;
  if (placing.looked < 0) {
    source = -placing.looked;
  } else if (transfer.candidate) {
    placing.verdict = judgeCandidate(state, transfer, placing.now, flushedAt, lookedBy);
    source = placing.verdict == CandidateVerdict::Changed ? ESTALE : 0;
  } else {
    source = judgeSource(state.linksRemoved, transfer, statusOf(placing.now));
  }
  if (source == ESTALE) return Failure{u"copy", givenSource(given, transfer), FailureKind::Changed, {}};
  if (source != 0 && transfer.isMove()) return failureOf(u"copy", givenSource(given, transfer), source);
  if (!transfer.isMove() || placing.verdict != CandidateVerdict::Rename) return std::nullopt;
  const int held = alone ? checkNotHeld(transfer.sourceFolder->fd.fd, transfer.sourceName)
                         : heldFrom(placing.opened);
  if (held != 0) return failureOf(u"copy", givenSource(given, transfer), held);
  return std::nullopt;
}

// Decide and check writers, then rename: the closes of the opens and the renames, in the order of
// the transfers, go in one submission.
void renameStage(TransferState& state, Chunk& chunk, Ring& ring, const timespec& flushedAt,
                 const timespec& lookedBy, bool alone) {
  for (Placing& placing : chunk) {
    if (placing.dropped) continue;
    placing.failure = decide(state, placing, flushedAt, lookedBy, alone);
    if (placing.opened >= 0) ring.close(placing.opened);
    placing.dropped = placing.failure.has_value();
    if (placing.dropped || placing.verdict != CandidateVerdict::Rename) continue;
    const PendingCopy& transfer = *placing.transfer;
    const int to = transfer.targetFolder->fd.fd;
    if (transfer.isMove()) {
      ring.renameat(transfer.sourceFolder->fd.fd, transfer.sourceName.c_str(), to,
                    transfer.targetName.c_str(), &placing.renamed);
    } else {
      ring.renameat(to, transfer.temp.name().c_str(), to, transfer.targetName.c_str(),
                    &placing.renamed);
    }
  }
  ring.submit();
}

// A candidate put off (Again), or one to copy beyond the bytes the following batch may take, goes
// to the following settling uncopied, with its entries in that batch. Returns the failure that
// drops it instead, if any.
std::optional<Failure> putOff(const Batch& batch, Placing& placing, Following& following,
                              bool full) {
  PendingCopy& transfer = *placing.transfer;
  Batch& next = followingOf(following, batch);
  if (const int error = watchFileSystem(next, *transfer.targetFolder)) {
    return failureOf(u"copy", givenDestination(batch.givenFolders, transfer), error);
  }
  next.targets.insert_or_assign(keyOf(entryOf(*transfer.targetFolder, transfer.targetName)),
                                kBitsUnknown);
  next.sources.insert(keyOf(entryOf(*transfer.sourceFolder, transfer.sourceName)));
  if (!full) {
    const timespec changed{placing.now.stx_ctime.tv_sec, placing.now.stx_ctime.tv_nsec};
    const timespec safe = later(changed, timestampStep(changed));
    if (isLater(safe, following.latestChange)) following.latestChange = safe;
    transfer.retried = true;
    // The next settling renames it still unchanged since this look even with a clock behind its
    // change time (settlingVerdict).
    transfer.source = lookedAtOf(statusOf(placing.now));
  }
  next.copies.push_back(std::move(transfer));
  return std::nullopt;
}

// Hand on: each transfer's outcome, in the order of the transfers, so each failure line comes
// where it would one by one. The copies made for the settling that follows take a batch's bytes
// at most, as the walk's own do (addToBatch): the candidates found to need a copy beyond that are
// handed over uncopied, to be looked at, and copied, by a settling after it.
void handOnStage(TransferState& state, Chunk& chunk, Following& following,
                 std::vector<bool>& placed) {
  Batch& batch = state.batch;
  for (Placing& placing : chunk) {
    PendingCopy& transfer = *placing.transfer;
    if (placing.dropped) {
      drop(state, transfer, std::move(placing.failure));
      continue;
    }
    const bool copy = placing.verdict == CandidateVerdict::Copy;
    const bool full = copy && followingOf(following, batch).bytes >= kMaxPendingBytes;
    if (placing.verdict == CandidateVerdict::Again || full) {
      if (auto failure = putOff(batch, placing, following, full)) drop(state, transfer, std::move(failure));
    } else if (copy) {
      bool dropped = false;
      std::optional<Failure> failure = copyCandidate(
          state, followingOf(following, batch), transfer, statusOf(placing.now), dropped);
      if (dropped) {
        drop(state, transfer, std::move(failure));
      } else if (failure) {
        state.failures.push_back(std::move(*failure));
      }
    } else if (placing.renamed < 0) {
      drop(state, transfer,
           failureOf(u"copy", givenDestination(batch.givenFolders, transfer), -placing.renamed));
    } else {
      if (transfer.isMove()) noteNameRemoved(state, transfer.sourceFolder->path, transfer.sourceName);
      transfer.temp.release();
      placed[placing.at] = true;
    }
  }
}

// The renames, in the order of the transfers, so the later of two transfers to one name wins.
// Returns which transfers took their name. The transfers go in chunks (chunkEnd), each through
// the stages above; the looks, the opens, and the closes with the renames each go in one
// submission (Ring: the opens and closes many to a system call where the kernel has the ring). A
// candidate is decided by its look (`flushedAt`: the clock read before the flush of each file
// system): renamed as a move, or handed to the settling that follows (`following`), copied or put
// off.
std::vector<bool> placeAll(TransferState& state, Ring& ring,
                           const std::unordered_map<dev_t, int>& failed,
                           const std::vector<std::string>& unrecordedFolders,
                           const timespec& flushedAt, Following& following) {
  Batch& batch = state.batch;
  std::vector<bool> placed(batch.copies.size(), false);
  Chunk chunk;
  chunk.reserve(std::min(kPlaceChunk, batch.copies.size()));
  EntryRefs touched;
  for (std::size_t begin = 0; begin < batch.copies.size();) {
    const std::size_t end = chunkEnd(batch.copies, begin, touched);
    chunk.assign(end - begin, Placing{});
    for (std::size_t i = begin; i < end; ++i) {
      chunk[i - begin].transfer = &batch.copies[i];
      chunk[i - begin].at = i;
    }
    lookStage(batch, chunk, ring, failed, unrecordedFolders);
    const timespec lookedBy = lookedByNow(state);
    const bool alone = openStage(chunk, ring);
    renameStage(state, chunk, ring, flushedAt, lookedBy, alone);
    handOnStage(state, chunk, following, placed);
    begin = end;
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

// A batch whose renames are made, waiting for the flushes that make them durable and for the
// removal of its copies' sources. The next settling's flush of each file system (or
// the sequence's end) commits the renames together with the next batch's data, so a settling costs
// one journal commit where it took two; the folders' own flushes that follow find their entries
// on disk already and are what tells whether that worked.
// It keeps no more than that needs: the folders of each transfer that took its name, and the
// copies whose sources are still to go.
struct Placed {
  FolderHandle* targetFolder;
  FolderHandle* sourceFolder;  // the folder a moved file left; null for a copy
};

struct WaitingBatch {
  std::vector<Placed> placed;  // in the order of the transfers
  // The copies whose sources go once they are durable, each with its place in `placed`.
  std::vector<std::pair<std::size_t, PendingCopy>> removals;
  EntrySet sources;  // the entries of those sources
  std::vector<HeldFolder> folders;   // the folders `placed` and `removals` point into
  std::vector<Text> givenFolders;    // as Batch holds them, for the removals' lines
  std::unordered_map<dev_t, FileDescriptor> witnesses;
  std::vector<std::string> unflushedFolders;  // as Batch holds them
  std::unordered_set<std::string> unflushed;
  std::unordered_set<dev_t> unflushedDevices;
  std::string root;  // the OS path of the work's destination folder, or empty
  Flushes flushes;   // the folders flushed before the renames
  // The work that made it, while that work goes on: its failures join the work's own, where they
  // would have stood had the batch been completed at once. Null once the work's move is over: the
  // failures are then written, ahead of anything a later move writes.
  TransferState* owner = nullptr;
  std::size_t failuresAt = 0;
  std::set<std::pair<dev_t, ino_t>> linksRemoved;  // while there is no owner
};


// A folder flush of flushFolders, planned before any is made.
struct PlannedFlush {
  const std::string* folder;
  int fd;         // held open, or -1: opened by its path
  int error = 0;  // the flush's outcome
  int opened = -1;  // the open by its path: the descriptor, or -errno
  int synced = -ECANCELED;  // the flush's result
};

// Makes the planned flushes, a group at a time: the folders held open are flushed through their
// descriptors, the others opened by their paths first and closed after. Each group is one
// submission for the opens, one for the flushes and one for the closes (ring.h: the opens and
// closes many to a system call where the kernel has the ring); a group holds no more descriptors
// at once than half a chunk of the renames. An open refused for want of descriptors is tried
// again alone, as flushFolder does.
void flushPlanned(Ring& ring, std::vector<PlannedFlush>& plan) {
  constexpr std::size_t kGroup = kPlaceChunk / 2;
  const auto shortOf = [](int open) { return open == -EMFILE || open == -ENFILE; };
  for (std::size_t begin = 0; begin < plan.size(); begin += kGroup) {
    const auto group = std::span(plan).subspan(begin, std::min(kGroup, plan.size() - begin));
    for (PlannedFlush& flush : group) {
      if (flush.fd < 0) {
        ring.openat(AT_FDCWD, flush.folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                    &flush.opened);
      }
    }
    if (ring.queued() != 0) ring.submit();
    for (PlannedFlush& flush : group) {
      const int fd = flush.fd >= 0 ? flush.fd : flush.opened;
      if (fd >= 0) ring.fsync(fd, &flush.synced);
    }
    ring.submit();
    for (PlannedFlush& flush : group) {
      const int open = flush.fd >= 0 ? flush.fd : flush.opened;
      // A file system that cannot flush folders (EINVAL) keeps them durable by other means.
      if (open >= 0) flush.error = flush.synced == -EINVAL ? 0 : -flush.synced;
      if (open < 0 && !shortOf(open)) flush.error = -open;
      if (flush.fd < 0 && flush.opened >= 0) ring.close(flush.opened);
    }
    if (ring.queued() != 0) ring.submit();
    for (PlannedFlush& flush : group) {
      if (flush.fd < 0 && shortOf(flush.opened)) flush.error = flushFolder(*flush.folder);
    }
  }
}

// The new names, every folder above them up to the entry of the job's destination folder, and
// the source folders that moved files left, reach the disk before any source of a copy goes and
// before a move counts, whoever made those folders (a crashed run, perhaps). A folder that a
// rename changed is flushed after the renames; one above is flushed once per settling, and so is
// a folder new folders were made in that no rename needed flushed before. A failure is reported
// once, and keeps the sources of every copy below that folder. Returns which transfers are
// durable. The walk over the transfers is made twice: first to plan the flushes, which are then
// made together (flushPlanned), then to tell from their outcomes which transfers are durable. The
// failure lines come in the order of the plan, as they would one flush after the other.
// `settled`, when given, holds the folders flushed after every rename of the run, with their
// outcomes: they are not flushed again, and each folder this flushes joins it.
std::vector<bool> flushFolders(WaitingBatch& waiting, Ring& ring, std::vector<Failure>& failures,
                               std::unordered_map<std::string, int>* settled = nullptr) {
  const std::vector<Placed>& placed = waiting.placed;
  Flushes& flushes = waiting.flushes;
  // Transfers of one folder come one after another: a folder just seen is not looked up again.
  std::unordered_set<std::string> changed;
  const Placed* previous = nullptr;
  for (const Placed& transfer : placed) {
    if (previous == nullptr || transfer.targetFolder != previous->targetFolder) {
      changed.insert(transfer.targetFolder->path);
    }
    if (transfer.sourceFolder &&
        (previous == nullptr || transfer.sourceFolder != previous->sourceFolder)) {
      changed.insert(transfer.sourceFolder->path);
    }
    previous = &transfer;
  }
  // Each folder's outcome once it is known (the flush of an earlier settling stands for a folder
  // no rename changed since); while planning, 0 for a flush still to be made.
  std::unordered_map<std::string, int> afterRenames;
  std::vector<PlannedFlush> plan;
  const auto flush = [&](const std::string& folder, int fd) {
    if (const auto it = afterRenames.find(folder); it != afterRenames.end()) return it->second;
    if (settled != nullptr) {
      if (const auto it = settled->find(folder); it != settled->end()) {
        return afterRenames.emplace(folder, it->second).first->second;
      }
    }
    const auto earlier = flushes.done.find(folder);
    if (earlier != flushes.done.end() && !changed.contains(folder)) {
      return afterRenames.emplace(folder, earlier->second).first->second;
    }
    plan.push_back(PlannedFlush{&afterRenames.emplace(folder, 0).first->first, fd});
    return 0;
  };
  std::vector<bool> durable(placed.size(), false);
  const auto walk = [&] {
    std::unordered_map<std::string, bool> chainDurable;  // by the transfer's folder
    // The outcome for the folders of the transfer before, which the next transfer likely shares.
    const FolderHandle* lastTarget = nullptr;
    bool lastChain = false;
    const FolderHandle* lastSource = nullptr;
    int lastSourceError = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
      const Placed& transfer = placed[i];
      if (transfer.targetFolder != lastTarget) {
        const std::string& folder = transfer.targetFolder->path;
        auto known = chainDurable.find(folder);
        if (known == chainDurable.end()) {
          bool allFlushed = true;
          for (const std::string& step : chainOf(folder, waiting.root))
            allFlushed = flush(step, step == folder ? transfer.targetFolder->fd.fd : -1) == 0 &&
                         allFlushed;
          known = chainDurable.emplace(folder, allFlushed).first;
        }
        lastTarget = transfer.targetFolder;
        lastChain = known->second;
      }
      durable[i] = lastChain;
      // The source folder through the descriptor held since its listing, never by its path.
      if (transfer.sourceFolder) {
        if (transfer.sourceFolder != lastSource) {
          lastSource = transfer.sourceFolder;
          lastSourceError = flush(transfer.sourceFolder->path, transfer.sourceFolder->fd.fd);
        }
        durable[i] = lastSourceError == 0 && durable[i];
      }
    }
  };
  walk();
  for (const std::string& folder : waiting.unflushedFolders) {
    if (flushes.done.contains(folder) || afterRenames.contains(folder)) continue;
    if (settled != nullptr && settled->contains(folder)) continue;
    plan.push_back(PlannedFlush{&afterRenames.emplace(folder, 0).first->first, -1});
  }
  flushPlanned(ring, plan);
  for (const PlannedFlush& made : plan) {
    afterRenames[*made.folder] = made.error;
    flushes.done[*made.folder] = made.error;
    if (settled != nullptr) (*settled)[*made.folder] = made.error;
    if (made.error != 0 && flushes.reported.insert(*made.folder).second) {
      failures.push_back(failureOf(u"flush", text::fromUtf8(*made.folder), made.error));
    }
  }
  walk();
  return durable;
}

void removeSources(WaitingBatch& waiting, const std::vector<bool>& durable,
                   std::vector<Failure>& failures) {
  std::set<std::pair<dev_t, ino_t>>& linksRemoved =
      waiting.owner != nullptr ? waiting.owner->linksRemoved : waiting.linksRemoved;
  for (const auto& [at, copy] : waiting.removals) {
    // Without a durable copy the source is the only safe one; the lines above say why it stays.
    if (!durable[at]) continue;
    // Only the very file that was copied, unchanged, from the very folder that was listed.
    int error = checkSource(linksRemoved, copy);
    if (error == 0) error = checkNotHeld(copy.sourceFolder->fd.fd, copy.sourceName);
    if (error == 0 && ::unlinkat(copy.sourceFolder->fd.fd, copy.sourceName.c_str(), 0) != 0) {
      error = errno;
    }
    if (error == ESTALE) {
      failures.push_back(Failure{u"remove", givenSource(waiting.givenFolders, copy),
                                 FailureKind::Changed, {}});
    } else if (error != 0) {
      failures.push_back(failureOf(u"remove", givenSource(waiting.givenFolders, copy), error));
    } else {
      if (waiting.owner != nullptr) {
        noteNameRemoved(*waiting.owner, copy.sourceFolder->path, copy.sourceName);
      }
      if (copy.source.links > 1) linksRemoved.emplace(copy.source.device, copy.source.inode);
    }
  }
}

// What of `batch` waits once its renames are made (`placed`: which transfers took their name).
WaitingBatch waitingPart(Batch& batch, const std::vector<bool>& placed) {
  WaitingBatch waiting;
  std::unordered_set<const FolderHandle*> used;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    PendingCopy& transfer = batch.copies[i];
    waiting.placed.push_back(
        Placed{transfer.targetFolder, transfer.isMove() ? transfer.sourceFolder : nullptr});
    used.insert(transfer.targetFolder);
    if (transfer.isMove()) used.insert(transfer.sourceFolder);
    if (!transfer.isMove() && transfer.removeSource) {
      used.insert(transfer.sourceFolder);
      waiting.sources.insert(keyOf(entryOf(*transfer.sourceFolder, transfer.sourceName)));
      waiting.removals.emplace_back(waiting.placed.size() - 1, std::move(transfer));
    }
  }
  // Only the folders it needs stay open while it waits.
  for (HeldFolder& folder : batch.folders) {
    if (used.erase(folder.get()) != 0) waiting.folders.push_back(std::move(folder));
  }
  if (!waiting.removals.empty()) waiting.givenFolders = std::move(batch.givenFolders);
  waiting.witnesses = std::move(batch.witnesses);
  waiting.unflushedFolders = std::move(batch.unflushedFolders);
  waiting.unflushed = std::move(batch.unflushed);
  waiting.unflushedDevices = std::move(batch.unflushedDevices);
  return waiting;
}

// The folders a waiting batch holds open.
std::size_t heldFolders(const WaitingBatch& waiting) {
  std::unordered_set<const FolderHandle*> held;
  for (const Placed& transfer : waiting.placed) {
    held.insert(transfer.targetFolder);
    held.insert(transfer.sourceFolder);
  }
  for (const auto& [at, copy] : waiting.removals) held.insert(copy.sourceFolder);
  held.erase(nullptr);
  return held.size();
}

}  // namespace

int watchFileSystem(Batch& batch, const FolderHandle& folder) {
  if (batch.witnesses.contains(folder.device)) return 0;
  FileDescriptor witness(::openat(folder.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (witness.fd < 0) return errno;
  batch.witnesses.emplace(folder.device, std::move(witness));
  return 0;
}

int watchFileSystem(TransferState& state, const FolderHandle& folder) {
  return watchFileSystem(state.batch, folder);
}

TemporaryCopy::TemporaryCopy(const FolderHandle& folder, std::string name)
    : folder_(&folder), name_(std::move(name)) {}

TemporaryCopy::TemporaryCopy(TemporaryCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)), name_(std::move(other.name_)) {
  other.name_.clear();
}

TemporaryCopy& TemporaryCopy::operator=(TemporaryCopy&& other) noexcept {
  if (this != &other) {
    if (auto left = discard()) writeError(renderAsFound(*left));
    folder_ = std::exchange(other.folder_, nullptr);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

TemporaryCopy::~TemporaryCopy() {
  if (auto left = discard()) writeError(renderAsFound(*left));
}

std::optional<Failure> TemporaryCopy::discard() {
  const FolderHandle* folder = std::exchange(folder_, nullptr);
  if (folder == nullptr || ::unlinkat(folder->fd.fd, name_.c_str(), 0) == 0 || errno == ENOENT) {
    return std::nullopt;
  }
  return failureOf(u"remove", text::fromUtf8(joinPath(folder->path, name_)), errno);
}

void noteUnflushed(TransferState& state, const std::string& folderPath, dev_t device) {
  if (state.batch.unflushed.insert(folderPath).second) {
    state.batch.unflushedFolders.push_back(folderPath);
  }
  state.batch.unflushedDevices.insert(device);
}

}  // namespace platform::posix

namespace platform {

// One waiting batch at most in a sequence: a settling completes the one before it.
struct MoveSequenceState {
  std::optional<posix::WaitingBatch> waiting;
  // The settlings' looks, opens, closes and renames and the waiting batches' folder flushes,
  // queued a chunk at a time, of every move of the sequence: the opens and closes go many to a
  // system call where the kernel allows (ring.h). APPLY_UPDATE_PLAIN_IO=1 in the environment when
  // the sequence starts makes them plain calls.
  posix::Ring ring{posix::ringUseAsked()};
  bool overlap = false;  // a finished move's batch may wait for the next move
  // Per file system that records changes to names in order (metadataInOrder), the clock read
  // before the sequence's last flush of it that succeeded: a later settling whose files were all
  // written a whole step before that reading relies on that flush for their data.
  std::unordered_map<dev_t, timespec> flushedAt;
  std::unordered_map<dev_t, bool> inOrder;  // what each file system told, asked once
  // Settled batches of an overlapping sequence whose renames are made and which wait only for
  // their folders' flushes, all on file systems that record changes to names in order: flushed
  // together when the sequence ends, after every rename of the run, so their first flush commits
  // every rename at once and the others find their entries on disk. Their flush failures are
  // written then, after the lines of the last move.
  std::vector<posix::WaitingBatch> deferred;
  std::size_t deferredHeld = 0;  // the folders they hold open
};

}  // namespace platform

namespace platform::posix {

namespace {

// Completes the waiting batch. `next`, when given, is the move whose settling completes it: a
// copy it made may be of a file whose other name this batch removes, which changes the file's
// link count and change time and nothing else, so the removals it made are its own to it too.
void completeWaiting(MoveSequenceState& sequence, TransferState* next = nullptr) {
  if (!sequence.waiting) return;
  WaitingBatch waiting = std::move(*sequence.waiting);
  sequence.waiting.reset();
  std::vector<Failure> failures;
  const std::vector<bool> durable = flushFolders(waiting, sequence.ring, failures);
  removeSources(waiting, durable, failures);
  if (next != nullptr && waiting.owner == nullptr) next->linksRemoved.merge(waiting.linksRemoved);
  if (waiting.owner != nullptr) {
    std::vector<Failure>& own = waiting.owner->failures;
    own.insert(own.begin() + static_cast<std::ptrdiff_t>(waiting.failuresAt),
               std::make_move_iterator(failures.begin()), std::make_move_iterator(failures.end()));
  } else {
    for (const Failure& failure : failures) writeError(renderAsFound(failure));
  }
}

// Flushes the folders of every deferred batch, each folder once, and writes their failures.
void completeDeferred(MoveSequenceState& sequence) {
  std::vector<WaitingBatch> deferred = std::move(sequence.deferred);
  sequence.deferred.clear();
  sequence.deferredHeld = 0;
  std::vector<Failure> failures;
  std::unordered_map<std::string, int> settled;
  for (WaitingBatch& waiting : deferred) flushFolders(waiting, sequence.ring, failures, &settled);
  for (const Failure& failure : failures) writeError(renderAsFound(failure));
}

// Everything that waits in the sequence, completed: the batch whose removals wait, then the
// folders of the deferred batches.
void completeAll(MoveSequenceState& sequence) {
  completeWaiting(sequence);
  completeDeferred(sequence);
}

}  // namespace

// That is two seconds away at most (a file system of two-second times); a clock that runs
// further behind (stepped back) is not waited for.
void waitPast(const timespec& latest) {
  constexpr long long kSecond = 1'000'000'000LL;
  timespec tick{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return;
  const long long step = static_cast<long long>(tick.tv_sec) * kSecond + tick.tv_nsec;
  for (int tries = 0; tries < 4; ++tries) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (notLater(latest, now)) return;
    const long long behind =
        (static_cast<long long>(latest.tv_sec) - now.tv_sec) * kSecond + (latest.tv_nsec - now.tv_nsec);
    if (behind > 2 * kSecond + 2 * step) return;
    const long long wait = std::max(behind, step);
    const timespec pause{static_cast<time_t>(wait / kSecond), static_cast<long>(wait % kSecond)};
    ::nanosleep(&pause, nullptr);
  }
}

std::unique_ptr<MoveSequenceState, MoveSequenceDeleter> ownSequence() {
  return std::unique_ptr<MoveSequenceState, MoveSequenceDeleter>(new MoveSequenceState);
}

void completeFinishedMove(MoveSequenceState& sequence) {
  if (finishedMoveWaits(sequence)) completeWaiting(sequence);
}

bool finishedMoveWaits(const MoveSequenceState& sequence) {
  return sequence.waiting && sequence.waiting->owner == nullptr;
}

bool waitingRemoves(const TransferState& state, const EntryRef& entry) {
  const std::optional<WaitingBatch>& waiting = state.sequence->waiting;
  return waiting && waiting->sources.contains(entry);
}

namespace {

// Whether the file system `device` records changes to names in order, as far as the sequence
// knows: asked through `fd` the first time, when one is given; else not known, so no.
bool inOrder(const TransferState& state, MoveSequenceState& sequence, dev_t device, int fd) {
  if (state.namesInOrder) return *state.namesInOrder;
  if (const auto it = sequence.inOrder.find(device); it != sequence.inOrder.end()) return it->second;
  if (fd < 0) return false;
  return sequence.inOrder.emplace(device, recordsInOrder(fd)).first->second;
}

// Whether every file system the batch writes to, and every one it made folders on, records
// changes to names in order: a rename into a new folder is then never on disk without the folder.
bool batchInOrder(const TransferState& state, MoveSequenceState& sequence) {
  const Batch& batch = state.batch;
  for (const auto& [device, witness] : batch.witnesses) {
    if (!inOrder(state, sequence, device, witness.fd)) return false;
  }
  return std::all_of(batch.unflushedDevices.begin(), batch.unflushedDevices.end(),
                     [&](dev_t device) { return inOrder(state, sequence, device, -1); });
}

// The clock read before the earlier flush of the sequence that the batch's renames may rely on
// for their files' data, or nothing when the settling must flush itself. It may rely on one where
// every file system it writes to records changes in order and was flushed before in the run, and
// every transfer is a file only listed, waiting for its first look: the verdict then renames only
// a file whose change time lies a whole step before that reading (settlingVerdict), whose data
// that flush holds. A copy's data was written by the work itself since, and a file put off was
// changed too recently: a batch with either flushes.
std::optional<timespec> earlierFlush(const TransferState& state, const MoveSequenceState& sequence) {
  const Batch& batch = state.batch;
  if (batch.witnesses.empty()) return std::nullopt;
  const bool onlyListed = std::all_of(batch.copies.begin(), batch.copies.end(), [](const auto& t) {
    return t.isMove() && t.candidate && !t.retried;
  });
  if (!onlyListed) return std::nullopt;
  std::optional<timespec> earliest;
  for (const auto& [device, witness] : batch.witnesses) {
    const auto it = sequence.flushedAt.find(device);
    if (it == sequence.flushedAt.end()) return std::nullopt;
    if (!earliest || isLater(*earliest, it->second)) earliest = it->second;
  }
  return earliest;
}

// The flush of each file system the batch writes to, with the reading taken before it
// (`flushedAt`), remembered for later settlings where it succeeded and the file system records
// changes in order.
void noteFlushed(const TransferState& state, MoveSequenceState& sequence, const timespec& flushedAt,
                 const std::unordered_map<dev_t, int>& failed) {
  for (const auto& [device, witness] : state.batch.witnesses) {
    if (!failed.contains(device) && inOrder(state, sequence, device, witness.fd)) {
      sequence.flushedAt.insert_or_assign(device, flushedAt);
    }
  }
}

// A waiting batch may wait until the sequence ends when nothing but its folders' flushes is left
// (no copy's source to remove) and all it changed lies on file systems that record changes to
// names in order: whatever a later move renames then reaches the disk after it.
bool mayDefer(const TransferState& state, MoveSequenceState& sequence, const WaitingBatch& waiting) {
  if (!sequence.overlap || !waiting.removals.empty()) return false;
  for (const Placed& transfer : waiting.placed) {
    if (!inOrder(state, sequence, transfer.targetFolder->device, transfer.targetFolder->fd.fd)) {
      return false;
    }
  }
  return std::all_of(waiting.unflushedDevices.begin(), waiting.unflushedDevices.end(),
                     [&](dev_t device) { return inOrder(state, sequence, device, -1); });
}

// The folders of a deferred batch let go: they are flushed by their paths when the sequence ends.
void shedDescriptors(WaitingBatch& waiting) {
  std::unordered_map<const FolderHandle*, FolderHandle*> shed;
  std::vector<HeldFolder> folders;
  for (const HeldFolder& folder : waiting.folders) {
    auto path = std::make_shared<FolderHandle>();
    path->path = folder->path;
    path->device = folder->device;
    path->inode = folder->inode;
    shed.emplace(folder.get(), path.get());
    folders.push_back(std::move(path));
  }
  const auto swap = [&](FolderHandle*& folder) {
    if (const auto it = shed.find(folder); it != shed.end()) folder = it->second;
  };
  for (Placed& transfer : waiting.placed) {
    swap(transfer.targetFolder);
    if (transfer.sourceFolder != nullptr) swap(transfer.sourceFolder);
  }
  waiting.folders = std::move(folders);
}

// Puts a settled batch among those flushed when the sequence ends. Its folders stay open while
// the deferred batches together hold no more than one share of the descriptors the work may hold
// (see startTransfers); beyond that it keeps their paths only.
void defer(const TransferState& state, MoveSequenceState& sequence, WaitingBatch waiting) {
  waiting.owner = nullptr;
  waiting.witnesses.clear();
  const std::size_t held = heldFolders(waiting);
  if (sequence.deferredHeld + held > state.maxHeldFolders) {
    shedDescriptors(waiting);
  } else {
    sequence.deferredHeld += held;
  }
  sequence.deferred.push_back(std::move(waiting));
}

// One settling of the batch; what it hands on goes to `following`.
void settleOnce(TransferState& state, bool mayWait, Following& following) {
  MoveSequenceState& sequence = *state.sequence;
  std::optional<WaitingBatch>& slot = sequence.waiting;
  // Read before the flush, for the candidates' rule of their data (judgeCandidate): the coarse
  // clock is read without a call into the kernel. Or the reading of the earlier flush relied on.
  const std::optional<timespec> earlier = earlierFlush(state, sequence);
  const timespec flushedAt = earlier ? *earlier : readClock(state);
  std::unordered_map<dev_t, int> failed;
  if (!earlier) {
    failed = flushFileSystems(state.batch, slot ? &slot->witnesses : nullptr);
    noteFlushed(state, sequence, flushedAt, failed);
  }
  if (state.afterFileSystemFlush) state.afterFileSystemFlush();
  // What waits was made durable by that flush, and an earlier move's failures come before any
  // line of this one.
  completeWaiting(sequence, &state);
  beforeSettling(state);
  Flushes flushes;
  std::vector<bool> placed;
  if (!state.batch.copies.empty()) {
    const std::vector<std::string> unrecorded = batchInOrder(state, sequence)
                                                    ? std::vector<std::string>()
                                                    : flushNewFolderParents(state, flushes);
    placed = placeAll(state, sequence.ring, failed, unrecorded, flushedAt, following);
  }
  if (!state.batch.copies.empty() || !state.batch.unflushedFolders.empty()) {
    WaitingBatch next = waitingPart(state.batch, placed);
    next.flushes = std::move(flushes);
    next.root = state.destinationRoot.empty()
                    ? std::string()
                    : resolveFolder(state, state.destinationRoot).path;
    next.owner = &state;
    next.failuresAt = state.failures.size();
    if (mayDefer(state, sequence, next)) {
      defer(state, sequence, std::move(next));
      state.batch = Batch{};
      return;
    }
    // Its folders stay open while it waits: at most one share of the descriptors the work may
    // hold (see startTransfers), with those the deferred batches hold.
    const bool waits = mayWait && heldFolders(next) + sequence.deferredHeld <= state.maxHeldFolders;
    slot = std::move(next);
    if (!waits) completeWaiting(sequence);
  }
  state.batch = Batch{};
}

}  // namespace

void settleBatch(TransferState& state, bool mayWait) {
  // The candidates a settling copies or puts off are settled by the next at once: nothing of the
  // work waits when this returns but what a waiting batch completes.
  for (;;) {
    Following following;
    settleOnce(state, mayWait, following);
    if (following.batch.copies.empty()) break;
    Batch& next = following.batch;
    // Only the folders its transfers need stay held.
    std::unordered_set<const FolderHandle*> used;
    for (const PendingCopy& transfer : next.copies) {
      used.insert(transfer.targetFolder);
      used.insert(transfer.sourceFolder);
    }
    std::erase_if(next.folders, [&](const HeldFolder& folder) { return !used.contains(folder.get()); });
    state.batch = std::move(next);
    waitPast(following.latestChange);
  }
  afterSettling(state);
}

void settleMove(TransferState& state) {
  MoveSequenceState& sequence = *state.sequence;
  std::optional<WaitingBatch>& slot = sequence.waiting;
  // A move that has nothing left to put in place and nothing to hand out, after one that waits:
  // the folders it made join that one, to be flushed after the next settling's flush of their
  // file system, which commits them.
  if (sequence.overlap && slot && slot->owner == nullptr && state.batch.copies.empty() &&
      state.failures.empty() && (state.output == nullptr || state.output->pending.empty())) {
    for (std::string& folder : state.batch.unflushedFolders) {
      if (slot->unflushed.insert(folder).second) {
        slot->unflushedFolders.push_back(std::move(folder));
      }
    }
    slot->unflushedDevices.merge(state.batch.unflushedDevices);
    state.batch = Batch{};
    afterSettling(state);
    return;
  }
  settleBatch(state, true);
  if (!slot || slot->owner != &state) return;
  // The move's own failures are handed out now, in order: the last batch waits only when none
  // of its failures could come after them.
  if (!sequence.overlap || !state.failures.empty()) {
    completeWaiting(sequence);
    return;
  }
  slot->owner = nullptr;
  slot->linksRemoved = state.linksRemoved;
}

void dropBatch(TransferState& state) {
  // Renames already made are completed: their sources go only once they are durable.
  if (MoveSequenceState& sequence = *state.sequence;
      sequence.waiting && sequence.waiting->owner == &state) {
    completeWaiting(sequence);
  }
  // The work's failures are not handed out any more: a temporary file left behind is named here.
  for (PendingCopy& transfer : state.batch.copies) {
    if (auto left = transfer.temp.discard()) writeError(renderAsFound(*left));
  }
  state.batch = Batch{};
}

}  // namespace platform::posix

namespace platform {

void MoveSequenceDeleter::operator()(MoveSequenceState* sequence) const noexcept {
  if (sequence == nullptr) return;
  posix::completeAll(*sequence);
  delete sequence;
}

MoveSequence startMoveSequence() {
  MoveSequence sequence{posix::ownSequence()};
  sequence.state->overlap = true;
  return sequence;
}

void finishMoveSequence(MoveSequence& sequence) { posix::completeAll(*sequence.state); }

}  // namespace platform
