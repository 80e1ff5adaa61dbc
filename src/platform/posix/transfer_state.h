// transfer_state.h - what the POSIX layer holds for the work of one folder move (the definition of
// platform::TransferState), and the steps the layer's files share. Internal to src/platform/posix.
//
// One flush per file costs a disk round trip each: thousands of small files would take minutes.
// So transfers wait in a batch, in their order, and are made durable together. A file that can
// be moved without anyone telling the difference from a copy, and that nobody else can swap
// before its rename (mayRename, rename_rule.h), waits as a move: it is renamed itself. Any other
// file is copied, without a flush, into a temporary file beside its target. A file the walk has
// just listed as a regular file waits, where its folders allow a rename, as a candidate without a
// look of its own: the settling's look, after its flush, decides it (judgeCandidate, which asks
// settlingVerdict) and is the one look it gets. Settling a batch flushes each file system once (the
// copies' data and the data of files to be renamed), then the folders that new folders were
// made in, then renames in the order of the transfers (each copy onto its target, each moved
// file from its source folder onto its target), then flushes every folder from each new name up
// to the entry of the job's destination folder and every source folder a file left, and only
// then removes the sources of the copies: a crash at any point leaves either the source or a
// whole, durable file under the target's name. The flushes after the renames, and the removals,
// may wait for the next settling (batch.cpp, WaitingBatch): its flush of each file system, which
// comes first, commits those renames along with the next batch's data, so the folders' flushes
// find them on disk and cost no journal commit of their own. Across the moves of a sequence
// (platform::MoveSequence, held by the caller) the waiting batch is completed, and its failures
// written, before anything of the next move is written: its lines then wait in their buffer until
// its first settling. On a file system that records changes to names in order (metadataInOrder)
// one flush serves the whole sequence: a later settling whose files were all written before the
// last flush's clock reading relies on it, and a batch with no copy's source to remove waits for
// its folders' flushes until the sequence ends (batch.cpp, earlierFlush and mayDefer).
//
// Nothing is lost to what others do meanwhile: a write-back error of the batch is seen through a
// descriptor per file system opened before the batch's first write there, whoever else flushes;
// a source that changed after it was opened is neither put in place nor removed; and a source is
// removed only relative to the folder held open since it was listed, and only while it still is
// the very file that was copied.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/case_names.h"
#include "platform/posix/io.h"
#include "platform/posix/rename_rule.h"

namespace platform::posix {

// The batch is settled once it holds this many files or bytes, so memory and the data waiting in
// the page cache stay bounded, or once the work holds this many folders open, so the process
// stays well within its descriptor limit.
inline constexpr std::size_t kMaxPendingFiles = 8192;
inline constexpr std::uintmax_t kMaxPendingBytes = std::uintmax_t{256} << 20;
inline constexpr std::size_t kMaxHeldFolders = 256;

struct BytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const noexcept {
    return std::hash<std::string_view>{}(bytes);
  }
};

// A folder held open, shared by the lookups and the pending copies that need it.
struct FolderHandle {
  FileDescriptor fd;
  std::string path;  // the OS path it was found at, for indexes and lines
  dev_t device = 0;
  ino_t inode = 0;
  FolderFacts facts;
  // The regular files its last listing found, by name, with their inode numbers: a file the walk
  // transfers from there needs no look of its own until its rename (see enqueueCandidate). Taken
  // out as the walk takes each; emptied when the walk leaves the folder.
  std::unordered_map<std::string, ino_t, BytesHash, std::equal_to<>> listedFiles;
};
using HeldFolder = std::shared_ptr<FolderHandle>;

// A temporary copy the work made beside its target, owned from its creation until it is renamed
// onto the target or removed. Every temporary copy the work gives up goes the same way: removed,
// or, where that fails, left on disk and named: in the failure discard returns, or on stderr when
// its owner goes while it still holds it (nothing takes a failure then). The folder it is in must
// outlive it while it holds it.
class TemporaryCopy {
 public:
  TemporaryCopy() = default;
  TemporaryCopy(const FolderHandle& folder, std::string name);
  TemporaryCopy(TemporaryCopy&& other) noexcept;
  TemporaryCopy& operator=(TemporaryCopy&& other) noexcept;
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;
  ~TemporaryCopy();
  // Whether a copy was made (a pending move has none); still true once it is renamed.
  bool made() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // Not the work's to remove any more: renamed onto its target, or a name another file had.
  void release() { folder_ = nullptr; }
  // Removed now, if still held: nothing when it is gone, else the failure that names it.
  std::optional<Failure> discard();

 private:
  const FolderHandle* folder_ = nullptr;  // while held
  std::string name_;
};

// Whether two texts are the same, compared as bytes (the comparison of the text type goes code
// unit by code unit).
inline bool sameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// Hashes for the maps of folders, so they are looked up by a part of a path without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::u16string_view text) const noexcept {
    return std::hash<std::u16string_view>{}(text);
  }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const noexcept {
    return sameText(a, b);
  }
};

// A directory entry by the folder that holds it (its device and inode, so two handles of one
// folder, or two spellings of its path, name the same entries) and its name as the folder holds
// it. The batch's indexes of the names it will change are keyed so: no path is built a file.
struct EntryKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::size_t hash = 0;  // entryHash of the three, worked out once, by entryOf
};
inline std::size_t entryHash(dev_t device, ino_t inode, std::string_view name) {
  const std::size_t folder =
      std::hash<ino_t>{}(inode) * 0x9E3779B97F4A7C15u ^ std::hash<dev_t>{}(device);
  return std::hash<std::string_view>{}(name) ^ (folder + (folder << 6));
}
// An entry looked up without a copy of its name; its hash is worked out once for the look-ups of
// one transfer.
struct EntryRef {
  dev_t device = 0;
  ino_t inode = 0;
  std::string_view name;
  std::size_t hash = 0;
};
inline EntryRef entryOf(const FolderHandle& folder, std::string_view name) {
  return {folder.device, folder.inode, name, entryHash(folder.device, folder.inode, name)};
}
struct EntryHash {
  using is_transparent = void;
  std::size_t operator()(const EntryRef& entry) const noexcept { return entry.hash; }
  std::size_t operator()(const EntryKey& entry) const noexcept { return entry.hash; }
};
struct EntryEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.device == b.device && a.inode == b.inode && std::string_view(a.name) == b.name;
  }
};
using EntrySet = std::unordered_set<EntryKey, EntryHash, EntryEqual>;
inline EntryKey keyOf(const EntryRef& entry) {
  return {entry.device, entry.inode, std::string(entry.name), entry.hash};
}

// What a transfer keeps of its source as it was looked at, to tell later whether it is still
// that very file, unchanged (see sameFileUnchanged), and whether only its link count moved.
struct LookedAt {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  nlink_t links = 0;
  mode_t mode = 0;
};
LookedAt lookedAtOf(const struct stat& status);
struct stat statusOf(const LookedAt& looked);

// The names a transfer was given under, where its held names do not spell them: a name found in
// another case, a name that UTF-8 cannot carry back unchanged, or a path that does not end in a
// name. The whole paths as given, for the failure lines.
struct GivenPaths {
  std::optional<Text> source;  // nothing when it is rebuilt (see PendingCopy)
  std::optional<Text> destination;
};

// A transfer waiting in the batch: a copy in a temporary file, or a move by renaming the source.
// It is kept small (thousands wait at once): the folders are those the batch holds
// (Batch::folders), and the paths the caller gave are rebuilt for a failure line from the folder
// part given, shared by the transfers of a folder (Batch::givenFolders), and the held name.
struct PendingCopy {
  FolderHandle* targetFolder = nullptr;  // holds the temporary file
  FolderHandle* sourceFolder = nullptr;  // the folder the source was found in
  TemporaryCopy temp;                    // none made for a move
  std::string targetName;
  std::string sourceName;
  LookedAt source;  // the source as it was looked at: which file, its size and times
  std::uint32_t givenSourceFolder = 0;  // in Batch::givenFolders
  std::uint32_t givenTargetFolder = 0;
  bool targetExisted = false;
  bool removeSource = false;  // always for a move
  // A move whose source was not looked at (only listed: a regular file, its inode): the settling's
  // look decides whether it is renamed, copied, or waits for the next settling (judgeCandidate).
  bool candidate = false;
  bool retried = false;  // a candidate already put off once for a change time too recent
  std::unique_ptr<GivenPaths> given;  // null while the held names spell the paths given
  bool isMove() const { return !temp.made(); }
};

// The paths of a transfer as the caller gave them, for its failure lines.
Text givenSource(const std::vector<Text>& givenFolders, const PendingCopy& transfer);
Text givenDestination(const std::vector<Text>& givenFolders, const PendingCopy& transfer);

struct Batch {
  // The folders the waiting transfers go into and come from, held open for them (and for their
  // temporary copies: declared first, they go last).
  std::vector<HeldFolder> folders;
  std::vector<PendingCopy> copies;
  std::uintmax_t bytes = 0;
  // The folder parts of the paths the transfers were given ("a/b/"), a run of transfers from
  // one folder sharing one.
  std::vector<Text> givenFolders;
  // The places there that the last transfer's source and target took, tried first.
  std::uint32_t lastGivenSource = 0;
  std::uint32_t lastGivenTarget = 0;
  // Entries the batch will change: the targets (with the permission bits the copy will have once
  // renamed), and the sources it will remove.
  std::unordered_map<EntryKey, mode_t, EntryHash, EntryEqual> targets;
  EntrySet sources;
  // Per file system the batch writes to, a descriptor opened before its first write there: its
  // flush reports every write-back error since, even one another process's flush took first.
  std::unordered_map<dev_t, FileDescriptor> witnesses;
  // Folders that new folders were made in: flushed before any rename of the batch, where their
  // file system does not record changes to names in order (metadataInOrder). Their devices,
  // 0 for one not known.
  std::vector<std::string> unflushedFolders;
  std::unordered_set<std::string> unflushed;
  std::unordered_set<dev_t> unflushedDevices;
};

// What the mount table says of a mount: whether a file created there takes its folder's group
// whatever the folder's set-group-id bit (a file system mounted with `grpid`), and whether its
// file system's listing gives each file's own inode number.
struct MountRules {
  bool folderGroup = false;
  bool listedInodes = false;
};

// The bits a waiting candidate's target will have are not known until its settling looks.
inline constexpr mode_t kBitsUnknown = ~mode_t{0};

// The folders of the last transfer, by the folder parts of the paths it was given: the walk gives
// a folder's files one after another, so most transfers find both folders here without a look-up
// by a whole path. It holds what the maps of TransferState gave for those parts, and is emptied
// (forgetLastFolders) wherever one of those maps loses or changes an entry.
struct LastFolders {
  Text source;
  HeldFolder sourceFolder;
  Text destination;
  HeldFolder destinationFolder;
  FolderIndex* destinationIndex = nullptr;  // the destination's swept index (indexOf)
  // The folder the settling last removed a name from, by its OS path, and its index, or null
  // where it has none: the renames of a folder's files come one after another.
  std::string removedFrom;
  bool removedKnown = false;
  FolderIndex* removedIndex = nullptr;
};

// How a folder was opened: the handle, or why not.
struct OpenedFolder {
  HeldFolder folder;            // set when opened
  ListingStatus status = ListingStatus::Missing;  // Listed when opened
  Text linkedFolder;            // Linked: the folder that is a link
  int error = 0;                // Failed: the errno value
};

}  // namespace platform::posix

namespace platform {

struct TransferState {
  Text sourceRoot;       // without separators at its end
  Text destinationRoot;  // likewise
  TransferMode mode = TransferMode::Apply;
  // Foresee: the missing destination folders counted as made, by their path as given (without
  // separators at the end).
  std::set<Text, std::less<>> foreseenFolders;
  // Foresee: the same folders by their path in upper case (names match without regard to case),
  // each with its path as given, which names it on disk in the run; and the files foreseen going
  // into place since the run would last have settled, by their
  // target in upper case, with the target as given and the file's place among the transfers. A
  // file going where a folder was counted as made, or a folder counted as made where such a file
  // goes, is in the other's way in the run.
  std::map<Text, Text, std::less<>> foreseenFolderNames;
  // Foresee: the lines the run prints once a move's files are taken, in the order it prints them:
  // the lines of the copies made as the files were taken; the lines found at the settling (of
  // the files it decides, and of the renames), in the order of the transfers; the removals refused
  // after the first copies, which wait for their flush; what the copies of the files the settling
  // decided to copy meet when they are put in place; and the removals refused after those.
  enum class SettlingStep { TakenCopy, Settling, Removal, DecidedCopy, DecidedRemoval };
  struct ForeseenLine {
    SettlingStep step;
    std::size_t transfer;
    Failure line;
  };
  struct ForeseenTarget {
    Text destination;
    std::size_t transfer = 0;
    SettlingStep placed = SettlingStep::Settling;  // when the run puts it in place
  };
  std::map<Text, ForeseenTarget, std::less<>> foreseenTargets;
  std::size_t foreseenTransfers = 0;
  std::vector<ForeseenLine> foreseenLines;
  // Source folders at or below the root, by their path as given (no separator at the end).
  std::unordered_map<Text, posix::HeldFolder, posix::TextHash, posix::TextEqual> sourceFolders;
  // Destination folders: paths resolved without regard to case, and the folders held open.
  std::unordered_map<Text, std::string, posix::TextHash, posix::TextEqual> resolvedFolders;
  std::unordered_map<std::string, posix::HeldFolder, posix::BytesHash, std::equal_to<>>
      destinationFolders;
  // One index per folder whose names were looked up without regard to case, by OS path.
  std::unordered_map<std::string, posix::FolderIndex, posix::BytesHash, std::equal_to<>> indexes;
  // Folders the walk has left (leaveFolders) since the batch was last settled, by OS path, with
  // the handle that was held for them, if any: their indexes and handles go once the batch that
  // may still need them is settled. Counted among the folders held open.
  std::vector<std::pair<std::string, posix::HeldFolder>> leftFolders;
  posix::LastFolders lastFolders;
  posix::Batch batch;
  // Where the lines of the files waiting in the batch wait too, when the caller gave one.
  OutputBuffer* output = nullptr;
  std::vector<Failure> failures;  // found while settling, not yet handed out
  // The content copy: a buffer for file systems the kernel cannot copy between, and the last
  // pair of folders it refused, whose later files go through the buffer at once.
  std::unique_ptr<char[]> copyBuffer;
  std::string refusedFrom;
  std::string refusedTo;
  mode_t umask = 0;
  // Who runs the work: a file is renamed only when a copy would have the same owner and group.
  uid_t userId = ::geteuid();
  gid_t groupId = ::getegid();
  // Files with several links of which the work removed one: that removal changed the file's
  // link count and change time, which is no change of the file by anyone else.
  std::set<std::pair<dev_t, ino_t>> linksRemoved;
  // Per mount id, what a mount's entry tells (see MountRules); absent until first asked.
  std::unordered_map<std::uint64_t, posix::MountRules> mountRules;
  // False once the kernel refused listxattrat (older than Linux 6.13, or a filter forbids it):
  // a file's extended attributes are then listed through its folder's /proc/self/fd path.
  bool listXattrAt = true;
  // kMaxHeldFolders, or fewer where the descriptor limit is low (see startTransfers).
  std::size_t maxHeldFolders = posix::kMaxHeldFolders;
  // The sequence the move belongs to: the caller's, or one of its own that never overlaps.
  MoveSequenceState* sequence = nullptr;
  std::unique_ptr<MoveSequenceState, MoveSequenceDeleter> ownSequence;
  // Called by each settling right after its flush of each file system and before it looks at
  // any file: for tests, to change a file in that window as another process could.
  std::function<void()> afterFileSystemFlush;
  // For tests: moves each reading the settlings take of the real-time clock, as a clock set back
  // (or ahead) since the files were written would read.
  std::function<void(timespec&)> clockSetBy;
  // For tests: whether every file system records changes to names in order, in place of what
  // each tells (see metadataInOrder).
  std::optional<bool> namesInOrder;
};

}  // namespace platform

namespace platform::posix {

// folders.cpp: folders found and held open.
OpenedFolder openSourceFolder(TransferState& state, std::u16string_view folder);
struct ResolvedFolder {
  std::string path;  // the OS path: existing components under their actual names, the rest as given
  bool exists = false;  // true when `path` names an existing folder
};
ResolvedFolder resolveFolder(TransferState& state, std::u16string_view folder);
// The OS path resolveFolder found for `folder` before, held by the state (until it forgets its
// folders or the walk leaves that one), or null.
const std::string* knownFolder(const TransferState& state, std::u16string_view folder);
// Foresee: true when `folder` is one that createFolder counted as made.
bool isForeseenFolder(const TransferState& state, std::u16string_view folder);
// Foresee: the folder createFolder counted as made that `path` names without regard to case, by
// its path as given (as the run's lines name it on disk), or null when there is none.
const Text* foreseenFolderNamed(const TransferState& state, std::u16string_view path);
HeldFolder openDestinationFolder(TransferState& state, std::string_view path, int& error);
// Empties state.lastFolders: called wherever the maps of folders lose or change an entry, and
// wherever the map of indexes changes.
void forgetLastFolders(TransferState& state);
// The index of the folder at `path` (held open as `folderFd`, or -1 to open it by its path).
FolderIndex& indexOf(TransferState& state, const std::string& path, int folderFd,
                     bool removeTemporaryFiles);
// Called by settleBatch: before it puts anything in place, the lines waiting in the caller's
// output are written; once it is done, the state of the folders the walk has left goes.
void beforeSettling(TransferState& state);
void afterSettling(TransferState& state);
void noteNameAdded(TransferState& state, std::string_view folderPath, const std::string& name);
void noteNameRemoved(TransferState& state, std::string_view folderPath, const std::string& name);
std::string joinPath(const std::string& folder, const std::string& name);

// transfer.cpp: the facts of a folder, looked at on first use.
const FolderFacts& folderFacts(TransferState& state, FolderHandle& folder);

// copy.cpp: writes the content of `in` into a new temporary file of `folder`, with the source's
// permission bits (whatever the umask or a default ACL of `folder` would give; its facts must be
// known) and modification time. Fills `copy`; returns 0 or the error (a copy begun is discarded).
int createCopy(TransferState& state, int in, const struct stat& source, const FolderHandle& from,
               const FolderHandle& folder, TemporaryCopy& copy);

// batch.cpp: the pending copies put in place and their sources removed. watchFileSystem opens
// the witness of `folder`'s file system before the batch's first write there (0 or the error).
int watchFileSystem(TransferState& state, const FolderHandle& folder);
// A folder made in `folderPath` (on `device`, 0 when not known) must be recorded there before
// files moved into it lose their source.
void noteUnflushed(TransferState& state, const std::string& folderPath, dev_t device);
// Settles the batch: its renames are made, after the flush of every file system it wrote to.
// With `mayWait`, the flushes of its folders and the removal of its copies' sources may wait for
// the next settling (or the sequence's end), whose flush of each file system then commits them
// together with the next batch's data; else they are done at once. A batch still waiting from
// before, of this work or of a finished one, is completed first, after that flush.
void settleBatch(TransferState& state, bool mayWait);
// The end of a move: settles its batch; the last flushes and removals wait beyond the move when
// its sequence is the caller's and the move has no failure to hand out, else they are done at once.
void settleMove(TransferState& state);
// Whether a finished move's batch waits in `sequence`, and its completion: before a later move
// writes anything, it is completed and its failures are written.
bool finishedMoveWaits(const MoveSequenceState& sequence);
void completeFinishedMove(MoveSequenceState& sequence);
// True when the batch that waits will remove the entry (a copy's source).
bool waitingRemoves(const TransferState& state, const EntryRef& entry);
// Waits until the coarse real-time clock has reached `latest` (a change time moved on by its
// step, see settlingVerdict), so a file not changed since then counts as written before a flush
// that follows. Returns at once when the clock runs more than two seconds behind it.
void waitPast(const timespec& latest);
// A sequence of the work's own, in which nothing waits beyond the move.
std::unique_ptr<MoveSequenceState, MoveSequenceDeleter> ownSequence();
// EBUSY when another process holds the file `name` of the open folder `folderFd` open for
// writing (a download not finished); ENOLCK when that cannot be told (writerCheck); the error of
// the open when it cannot be opened; else 0.
int checkNotHeld(int folderFd, const std::string& name);
void dropBatch(TransferState& state);
int watchFileSystem(Batch& batch, const FolderHandle& folder);

// transfer.cpp: the verdict on a candidate from the settling's look at its source (`now`, asked
// with the fields the rename rule needs), the clock read before the settling's flush, and the
// latest change time a change made before the look could carry (`lookedBy`: the clock read after
// the look, and a tick): the facts gathered (its extended attributes only where all else allows a
// rename) and settlingVerdict asked. A candidate put off before holds its look of then in
// `source`.
CandidateVerdict judgeCandidate(TransferState& state, const PendingCopy& transfer,
                                const struct statx& now, const timespec& flushedAt,
                                const timespec& lookedBy);
// Makes the copy of a candidate that must be copied (`looked`: its source as the settling saw
// it), as a copy the walk would have made, and puts it in `into` (the batch that follows, which
// shares the folders of the batch it came from, and the paths given `givenFolders`). Returns the
// failure the copy gives; the transfer is put in `into` unless it is dropped (`dropped`).
std::optional<Failure> copyCandidate(TransferState& state, Batch& into, PendingCopy& transfer,
                                     const struct stat& looked, bool& dropped);
// Settling puts the transfers in place in chunks of up to kPlaceChunk: their looks and opens are
// submitted together, their closes and renames in a second submission (the kernel's ring takes
// the opens and closes, ring.h). A larger chunk saves few system calls more (two a chunk) but
// widens the window between a look and its rename, and holds more descriptors open at once (one
// a moved file; the reserve of startTransfers counts them). chunkEnd gives the end of the
// chunk that starts at `begin`: none of its transfers looks at or renames onto an entry that an
// earlier one of the chunk renames away or onto (`touched`: room for those entries). The looks
// of a chunk come before its renames, and the renames of one submission run in no order: so a
// file moved on after it arrived is looked at once it arrived, and of two transfers to one name
// the later is renamed last, as one by one.
inline constexpr std::size_t kPlaceChunk = 64;
// A chunk's entries: at most two a transfer, so a scan of their hashes costs less than a set's
// nodes would.
using EntryRefs = std::vector<EntryRef>;
std::size_t chunkEnd(const std::vector<PendingCopy>& copies, std::size_t begin,
                     EntryRefs& touched);

}  // namespace platform::posix
