// transfer_state.h - what the POSIX layer holds for the work of one folder move (the definition of
// platform::TransferState), and the steps the layer's files share. Internal to src/platform/posix.
//
// One flush per file costs a disk round trip each: thousands of small files would take minutes.
// So transfers wait in a batch, in their order, and are made durable together. A file that can
// be moved without anyone telling the difference from a copy (same mount, owned by the user, one
// link, writable, no set-id bits, no extended attributes, the group and bits a new file would
// get there) waits as a move: it is renamed itself. Any other file is copied, without a flush,
// into a temporary file beside its target. Settling a batch flushes each file system once (the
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
// its first settling.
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
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/case_names.h"
#include "platform/posix/io.h"

namespace platform::posix {

// The batch is settled once it holds this many files or bytes, so memory and the data waiting in
// the page cache stay bounded, or once the work holds this many folders open, so the process
// stays well within its descriptor limit.
inline constexpr std::size_t kMaxPendingFiles = 2048;
inline constexpr std::uintmax_t kMaxPendingBytes = std::uintmax_t{256} << 20;
inline constexpr std::size_t kMaxHeldFolders = 256;

// What decides whether files may be renamed into or out of a folder; looked at once, when a
// transfer first asks (folderFacts).
struct FolderFacts {
  bool known = false;
  std::uint64_t mountId = 0;  // 0: the kernel does not tell, so nothing is renamed
  gid_t newFileGroup = 0;     // the group a file created here gets
  bool defaultAcl = false;    // a file created here takes the folder's default ACL
  bool projectInherit = false;  // a file created here joins the folder's project (quotas)
  bool writable = false;      // entries may be added and removed by this user, not append-only
  bool pinned = false;        // append-only or immutable: gives no entry back
  int writeError = 0;         // why this user may not add entries here (errno), or 0
};

// A folder held open, shared by the lookups and the pending copies that need it.
struct FolderHandle {
  FileDescriptor fd;
  std::string path;  // the OS path it was found at, for indexes and lines
  dev_t device = 0;
  ino_t inode = 0;
  FolderFacts facts;
};
using HeldFolder = std::shared_ptr<FolderHandle>;

// A transfer waiting in the batch: a copy in a temporary file, or a move by renaming the source.
struct PendingCopy {
  Text source;  // as the caller gave them, for the failure lines
  Text destination;
  HeldFolder targetFolder;  // holds the temporary file
  std::string tempName;     // empty for a move
  std::string targetName;
  bool targetExisted = false;
  bool removeSource = false;  // always for a move
  HeldFolder sourceFolder;  // the folder the source was found in
  std::string sourceName;
  struct stat sourceStatus{};  // the source as it was looked at: which file, its size and times
  bool isMove() const { return tempName.empty(); }
};

struct Batch {
  std::vector<PendingCopy> copies;
  std::uintmax_t bytes = 0;
  // Paths ("folder/name") the batch will change: the targets (with the permission bits the copy
  // will have once renamed), and the sources it will remove.
  std::unordered_map<std::string, mode_t> targets;
  std::unordered_set<std::string> sources;
  // Per file system the batch writes to, a descriptor opened before its first write there: its
  // flush reports every write-back error since, even one another process's flush took first.
  std::unordered_map<dev_t, FileDescriptor> witnesses;
  // Folders that new folders were made in: flushed before any rename of the batch.
  std::vector<std::string> unflushedFolders;
  std::unordered_set<std::string> unflushed;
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
  std::set<Text> foreseenFolders;
  // Source folders at or below the root, by their path as given (no separator at the end).
  std::map<Text, posix::HeldFolder> sourceFolders;
  // Destination folders: paths resolved without regard to case, and the folders held open.
  std::unordered_map<Text, std::string> resolvedFolders;
  std::unordered_map<std::string, posix::HeldFolder> destinationFolders;
  // One index per folder whose names were looked up without regard to case, by OS path.
  std::unordered_map<std::string, posix::FolderIndex> indexes;
  // Folders the walk has left (leaveFolders) since the batch was last settled, by OS path, with
  // the handle that was held for them, if any: their indexes and handles go once the batch that
  // may still need them is settled. Counted among the folders held open.
  std::vector<std::pair<std::string, posix::HeldFolder>> leftFolders;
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
  // Per mount id, whether a file created there takes its folder's group whatever the folder's
  // set-group-id bit (a file system mounted with `grpid`); absent until first asked.
  std::unordered_map<std::uint64_t, bool> folderGroupMounts;
  // False once the kernel refused listxattrat (older than Linux 6.13, or a filter forbids it):
  // a file's extended attributes are then listed through its folder's /proc/self/fd path.
  bool listXattrAt = true;
  // kMaxHeldFolders, or fewer where the descriptor limit is low (see startTransfers).
  std::size_t maxHeldFolders = posix::kMaxHeldFolders;
  // The sequence the move belongs to: the caller's, or one of its own that never overlaps.
  MoveSequenceState* sequence = nullptr;
  std::unique_ptr<MoveSequenceState, MoveSequenceDeleter> ownSequence;
};

}  // namespace platform

namespace platform::posix {

// folders.cpp: folders found and held open.
OpenedFolder openSourceFolder(TransferState& state, const Text& folder);
struct ResolvedFolder {
  std::string path;  // the OS path: existing components under their actual names, the rest as given
  bool exists;       // true when `path` names an existing folder
};
ResolvedFolder resolveFolder(TransferState& state, const Text& folder);
// Foresee: true when `folder` is one that createFolder counted as made.
bool isForeseenFolder(const TransferState& state, const Text& folder);
HeldFolder openDestinationFolder(TransferState& state, const std::string& path, int& error);
// The index of the folder at `path` (held open as `folderFd`, or -1 to open it by its path).
FolderIndex& indexOf(TransferState& state, const std::string& path, int folderFd,
                     bool removeTemporaryFiles);
// Called by settleBatch: before it puts anything in place, the lines waiting in the caller's
// output are written; once it is done, the state of the folders the walk has left goes.
void beforeSettling(TransferState& state);
void afterSettling(TransferState& state);
void noteNameAdded(TransferState& state, const std::string& folderPath, const std::string& name);
void noteNameRemoved(TransferState& state, const std::string& folderPath, const std::string& name);
std::string joinPath(const std::string& folder, const std::string& name);

// transfer.cpp: the facts of a folder, looked at on first use.
const FolderFacts& folderFacts(TransferState& state, FolderHandle& folder);

// copy.cpp: writes the content of `in` into a new temporary file of `folder`, with the source's
// permission bits (whatever the umask or a default ACL of `folder` would give; its facts must be
// known) and modification time. Fills `tempName`; returns 0 or the error.
int createCopy(TransferState& state, int in, const struct stat& source, const FolderHandle& from,
               const FolderHandle& folder, std::string& tempName);

// batch.cpp: the pending copies put in place and their sources removed. watchFileSystem opens
// the witness of `folder`'s file system before the batch's first write there (0 or the error).
int watchFileSystem(TransferState& state, const FolderHandle& folder);
void noteUnflushed(TransferState& state, const std::string& folderPath);
// Removes the work's temporary file `name` from `folder`. One the folder refuses to give back
// stays on disk, so it is named among the failures.
void removeTemporary(TransferState& state, const FolderHandle& folder, const std::string& name);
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
// True when the batch that waits will remove the file at `path` (a copy's source).
bool waitingRemoves(const TransferState& state, const std::string& path);
// A sequence of the work's own, in which nothing waits beyond the move.
std::unique_ptr<MoveSequenceState, MoveSequenceDeleter> ownSequence();
// EBUSY when another process holds the file `name` of the open folder `folderFd` open for
// writing (a download not finished); else 0, also when it cannot be opened.
int checkNotHeld(int folderFd, const std::string& name);
void dropBatch(TransferState& state);

}  // namespace platform::posix
