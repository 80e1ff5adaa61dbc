// rename_rule.cpp - whether a file is renamed or copied, and the verdict of a settling's look.
#include "platform/posix/rename_rule.h"

#include <linux/magic.h>
#include <sys/stat.h>

#include "platform/posix/io.h"

namespace platform::posix {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Nobody but `user` or root may add, remove or swap entries of the folder. With an ACL the group
// bits are its mask, which bounds every named entry too.
bool onlyUserChanges(const FolderFacts& folder, uid_t user) {
  return (folder.owner == user || folder.owner == 0) && (folder.mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool foldersAllow(const RenameFacts& facts) {
  const FolderFacts& from = facts.source;
  const FolderFacts& to = facts.target;
  return to.mountId != 0 && from.mountId == to.mountId &&
         facts.sourceDevice == facts.targetDevice && !to.defaultAcl && !to.projectInherit &&
         from.writable && onlyUserChanges(from, facts.user);
}

// A file whose owner may not read it is copied, and the copy finds out whether this process may
// open it anyway (root may).
bool fileAllows(const FileFacts& file, const RenameFacts& facts) {
  const mode_t mode = file.mode;
  return file.device == facts.sourceDevice && file.mountId == facts.target.mountId &&
         file.links == 1 && (mode & 07000) == 0 && !isReadOnlyMode(mode) &&
         (mode & S_IRUSR) != 0 && file.owner == facts.user && !file.pinned &&
         file.group == facts.target.newFileGroup && !file.extendedAttributes;
}

}  // namespace

bool mayRename(const RenameFacts& facts) {
  if (!foldersAllow(facts)) return false;
  if (!facts.file) return facts.source.listedInodes;
  return fileAllows(*facts.file, facts);
}

timespec later(const timespec& at, std::int64_t nanoseconds) {
  const std::int64_t total = static_cast<std::int64_t>(at.tv_nsec) + nanoseconds;
  timespec result{};
  result.tv_sec = at.tv_sec + static_cast<time_t>(total / kSecond);
  result.tv_nsec = static_cast<long>(total % kSecond);
  return result;
}

bool notLater(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

std::int64_t timestampStep(const timespec& stamp) {
  if (stamp.tv_nsec == 0) return stamp.tv_sec % 2 == 0 ? 2 * kSecond : kSecond;
  for (const std::int64_t step : {std::int64_t{10'000'000}, std::int64_t{1'000}, std::int64_t{100}}) {
    if (stamp.tv_nsec % step == 0) return step;
  }
  return 1;
}

CandidateVerdict settlingVerdict(const SettlingLook& look, const timespec& flushedAt,
                                 const timespec& lookedBy, std::int64_t step) {
  if (!look.regular) return CandidateVerdict::Changed;
  // A file mounted over the entry is another mount, and the listing shows the inode under it.
  if (!look.onListedDevice) return CandidateVerdict::Copy;
  if (!look.listedInode) return CandidateVerdict::Changed;
  if (!look.renamable) return CandidateVerdict::Copy;
  if (notLater(later(look.changed, step), flushedAt)) return CandidateVerdict::Rename;
  if (!look.retried) return CandidateVerdict::Again;
  // A change time beyond the clock, the same at both looks: the clock was set back since the file
  // was written, and no later reading would pass it until the clock caught up. A change since the
  // look before would have stamped the file with the clock's time (cut down, so no later), which
  // is before `lookedBy`: the file is the one that look saw, whose data this settling's flush,
  // made after that look, put on disk.
  if (notLater(lookedBy, look.changed) && look.unchangedSinceThen) return CandidateVerdict::Rename;
  return CandidateVerdict::Changed;
}

bool metadataInOrder(long fileSystemType, bool journaled) {
  // ext2, ext3 and ext4 share one type; without a journal each folder reaches the disk on its own.
  return fileSystemType == XFS_SUPER_MAGIC || (fileSystemType == EXT4_SUPER_MAGIC && journaled);
}

}  // namespace platform::posix
