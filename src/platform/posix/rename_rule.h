// rename_rule.h - the two rules that decide, from plain facts, how a file of the update reaches its
// target: whether it may be renamed there or must be copied (mayRename), and what the settling's
// look at a file waiting for its rename means (settlingVerdict). Neither makes a system call: the
// walk, the settling and the dry run gather the facts and ask the same rule.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>

namespace platform::posix {

// What decides whether files may be renamed into or out of a folder; looked at once, when a
// transfer first asks (folderFacts).
struct FolderFacts {
  bool known = false;
  std::uint64_t mountId = 0;  // 0: the kernel does not tell, so nothing is renamed
  uid_t owner = 0;
  mode_t mode = 0;            // its type and permission bits
  gid_t newFileGroup = 0;     // the group a file created here gets
  bool defaultAcl = false;    // a file created here takes the folder's default ACL
  bool projectInherit = false;  // a file created here joins the folder's project (quotas)
  bool writable = false;      // entries may be added and removed by this user, not append-only
  bool pinned = false;        // append-only or immutable: gives no entry back
  int writeError = 0;         // why this user may not add entries here (errno), or 0
  // The file system's listing gives each file's own inode number (not so on a stacking file
  // system such as overlayfs, whose listing may show the inode of a layer below).
  bool listedInodes = false;
};

// What a look at the file itself tells.
struct FileFacts {
  dev_t device = 0;
  std::uint64_t mountId = 0;  // 0 when the kernel does not tell
  nlink_t links = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  bool pinned = false;              // immutable or append-only
  bool extendedAttributes = false;  // or an access ACL; also when that cannot be told
};

// Everything mayRename weighs: the file (nothing while it is only listed, not looked at), the
// folder it is in and the folder it goes to, with their devices, and who runs the work.
struct RenameFacts {
  std::optional<FileFacts> file;
  dev_t sourceDevice = 0;
  FolderFacts source;
  dev_t targetDevice = 0;
  FolderFacts target;
  uid_t user = 0;
};

// True when renaming the file onto its target gives what a copy would, and nobody else can swap
// the file between the look that decided it and the rename:
// - one mount for the file and both folders (a bind mount is another), the file not mounted over;
// - the target folder gives new files neither a default ACL nor a project;
// - the source folder lets this user take the entry away (writable, neither append-only nor
//   immutable), and nobody but this user or root may change it (owned by one of them, no write
//   bit for group or others); from a folder someone else may change, the file is copied: a copy
//   reads the file it opened, and the check after the copy finds a file swapped in before;
// - the file is this user's, with one link, readable and writable by the program's rule, neither
//   immutable nor append-only, no set-id or sticky bit, the group a new file gets in the target
//   folder, no extended attributes.
// Without the file's facts it answers for its folders alone, and only where the listing gives each
// file's own inode (FolderFacts::listedInodes), by which a later look tells it is the file listed.
bool mayRename(const RenameFacts& facts);

// How a settling's look decides a file waiting for its rename.
enum class CandidateVerdict {
  Rename,   // renamed onto its target in this settling
  Copy,     // a file a copy could be told from: it is copied, in the settling that follows
  Again,    // changed too recently to rename now: looked at again in the settling that follows
  Changed,  // another file, or another kind, stands there, or it kept changing: kept, reported
};

// What the settling's look found, against what was known of the file before.
struct SettlingLook {
  bool regular = false;
  bool onListedDevice = false;  // on its folder's device (else a file mounted over the entry)
  bool listedInode = false;     // the inode the listing, or the look before, gave
  bool renamable = false;       // mayRename on this look's facts
  timespec changed{};           // its change time
  // Put off once already, and the look then saw the file just as this one does.
  bool retried = false;
  bool unchangedSinceThen = false;
};

// The verdict on a settling's look. `flushedAt`: the coarse real-time clock read before the
// settling flushed each file system; `lookedBy`: the latest change time a change made before the
// look can carry (the clock read after the look, and a tick); `step`: the coarsest step the file
// system's change times may be cut to, in nanoseconds (timestampStep).
// A change after the clock was read is stamped with a time at or after that reading, cut down to
// the step: so only a change time a whole step before the reading proves that the file's data was
// all written before the flush. A later one waits for the next settling's flush (Again); one put
// off already is renamed only where its change time lies beyond the clock (a clock set back since
// the file was written) and the file is as the look before saw it, else kept (Changed).
CandidateVerdict settlingVerdict(const SettlingLook& look, const timespec& flushedAt,
                                 const timespec& lookedBy, std::int64_t step);

// The coarsest step of change times that `stamp` is consistent with, in nanoseconds, from the
// steps file systems cut them to: 2 s (FAT), 1 s (ext2/3/4 with small inodes), 10 ms (exFAT),
// 1 us, 100 ns (NTFS), 1 ns. Each divides the next, so the step a stamp was truly cut to is never
// larger than this; a fine stamp that happens to fall on a round value only waits a settling more.
std::int64_t timestampStep(const timespec& stamp);

// Whether a file system of type `fileSystemType` (statfs's f_type) records every change to names
// on disk in the order the changes were made, so that a rename is never on disk without the
// renames and new folders made before it (`journaled`: an ext2/3/4 file system has a journal).
// There a settling needs no flush of its own before its renames when an earlier one of the run
// already holds its files' data, and the folders a run changed are flushed once, at its end.
// XFS and ext3/4 with a journal: every change to names joins the one running transaction, and
// the transactions reach the disk, and are replayed, in order.
bool metadataInOrder(long fileSystemType, bool journaled);

// `at` moved on by `nanoseconds`.
timespec later(const timespec& at, std::int64_t nanoseconds);

// True when `a` is not later than `b`.
bool notLater(const timespec& a, const timespec& b);

}  // namespace platform::posix
