// rename_rule_test.cpp - the rule that decides rename or copy, and the verdict of a settling's
// look, over plain facts: no disk, no clock. Each row changes one fact of a case that passes, so
// a condition dropped from a rule fails its row. These run unprivileged: another user, another
// group or a folder of another owner are facts here, not files that need root to make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/posix/rename_rule.h"

namespace {

using platform::posix::CandidateVerdict;
using platform::posix::FileFacts;
using platform::posix::RenameFacts;
using platform::posix::SettlingLook;

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
constexpr gid_t kGroup = 100;

// A file of the user, alone in a folder only the user may change, going to a folder on the same
// mount: renamed.
RenameFacts renamable() {
  RenameFacts facts;
  facts.user = kUser;
  facts.sourceDevice = 7;
  facts.targetDevice = 7;
  facts.source.known = true;
  facts.source.mountId = 42;
  facts.source.owner = kUser;
  facts.source.mode = S_IFDIR | 0755;
  facts.source.writable = true;
  facts.source.listedInodes = true;
  facts.target = facts.source;
  facts.target.newFileGroup = kGroup;
  facts.file = FileFacts{7, 42, 1, S_IFREG | 0644, kUser, kGroup, false, false};
  return facts;
}

TEST(RenameRule, EachConditionOfARenameRulesItOutAlone) {
  const struct {
    const char* name;
    std::function<void(RenameFacts&)> change;
    bool renamed;
  } cases[] = {
      {"a plain file", [](RenameFacts&) {}, true},
      {"a source folder of root", [](RenameFacts& f) { f.source.owner = 0; }, true},
      {"a sticky source folder only the user may write",
       [](RenameFacts& f) { f.source.mode = S_IFDIR | 01755; }, true},
      // The folders.
      {"no mount ids from the kernel",
       [](RenameFacts& f) {
         f.source.mountId = 0;
         f.target.mountId = 0;
         f.file->mountId = 0;
       },
       false},
      {"the source folder on another mount", [](RenameFacts& f) { f.source.mountId = 43; }, false},
      {"the folders on two devices", [](RenameFacts& f) { f.targetDevice = 8; }, false},
      {"a default ACL on the target folder", [](RenameFacts& f) { f.target.defaultAcl = true; },
       false},
      {"a project the target folder's new files join",
       [](RenameFacts& f) { f.target.projectInherit = true; }, false},
      {"a source folder the user may not take entries from",
       [](RenameFacts& f) { f.source.writable = false; }, false},
      {"a source folder of another user", [](RenameFacts& f) { f.source.owner = kOther; }, false},
      {"a source folder its group may write",
       [](RenameFacts& f) { f.source.mode = S_IFDIR | 0775; }, false},
      {"a source folder others may write",
       [](RenameFacts& f) { f.source.mode = S_IFDIR | 0757; }, false},
      // The file.
      {"a file mounted over its entry", [](RenameFacts& f) { f.file->device = 9; }, false},
      {"a file on another mount", [](RenameFacts& f) { f.file->mountId = 44; }, false},
      {"a second link", [](RenameFacts& f) { f.file->links = 2; }, false},
      {"a set-user-id bit", [](RenameFacts& f) { f.file->mode |= S_ISUID; }, false},
      {"a set-group-id bit", [](RenameFacts& f) { f.file->mode |= S_ISGID; }, false},
      {"a sticky bit", [](RenameFacts& f) { f.file->mode |= S_ISVTX; }, false},
      {"read-only", [](RenameFacts& f) { f.file->mode = S_IFREG | 0444; }, false},
      {"not readable by its owner", [](RenameFacts& f) { f.file->mode = S_IFREG | 0244; }, false},
      {"another user's file", [](RenameFacts& f) { f.file->owner = kOther; }, false},
      {"immutable or append-only", [](RenameFacts& f) { f.file->pinned = true; }, false},
      {"a group other than a new file's there", [](RenameFacts& f) { f.file->group = kGroup + 1; },
       false},
      {"extended attributes", [](RenameFacts& f) { f.file->extendedAttributes = true; }, false},
      // Only listed: the folders decide, where the listing gives each file's own inode.
      {"only listed", [](RenameFacts& f) { f.file.reset(); }, true},
      {"only listed, the listing's inodes not the files' own",
       [](RenameFacts& f) {
         f.file.reset();
         f.source.listedInodes = false;
       },
       false},
      {"only listed, in a folder another user may change",
       [](RenameFacts& f) {
         f.file.reset();
         f.source.mode = S_IFDIR | 0777;
       },
       false},
      {"looked at, the listing's inodes not the files' own",
       [](RenameFacts& f) { f.source.listedInodes = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenameFacts facts = renamable();
    c.change(facts);
    EXPECT_EQ(platform::posix::mayRename(facts), c.renamed);
  }
}

constexpr std::int64_t kNano = 1;
constexpr std::int64_t kSecond = 1'000'000'000;

// A file that may be renamed, changed at `changed`, looked at for the first time.
SettlingLook lookAt(timespec changed) {
  SettlingLook look;
  look.regular = true;
  look.onListedDevice = true;
  look.listedInode = true;
  look.renamable = true;
  look.changed = changed;
  return look;
}

// The clock was read at 100.5 s before the flush; the look was over by 100.6 s.
TEST(SettlingVerdict, OnlyAChangeTimeAWholeStepBeforeTheFlushLetsAFileBeRenamed) {
  const timespec flushedAt{100, 500'000'000};
  const timespec lookedBy{100, 600'000'000};
  const struct {
    const char* name;
    SettlingLook look;
    std::int64_t step;
    CandidateVerdict verdict;
  } cases[] = {
      {"nanosecond times, changed before the reading", lookAt({100, 499'999'999}), kNano,
       CandidateVerdict::Rename},
      {"nanosecond times, changed at the reading", lookAt({100, 500'000'000}), kNano,
       CandidateVerdict::Again},
      // A write right after the reading is stamped 100 s on a file system of whole seconds: that
      // stamp does not show it came before the flush.
      {"whole seconds, stamped in the second of the reading", lookAt({100, 0}), kSecond,
       CandidateVerdict::Again},
      {"whole seconds, stamped the second before", lookAt({99, 0}), kSecond,
       CandidateVerdict::Rename},
      {"two seconds, stamped within two seconds of the reading", lookAt({99, 0}), 2 * kSecond,
       CandidateVerdict::Again},
      {"two seconds, stamped two seconds before", lookAt({98, 0}), 2 * kSecond,
       CandidateVerdict::Rename},
      // Put off once and changed again since: kept.
      {"put off, changed again",
       [] {
         SettlingLook look = lookAt({100, 0});
         look.retried = true;
         return look;
       }(),
       kSecond, CandidateVerdict::Changed},
      // A clock set back: the change time lies beyond the clock, unchanged since the look before.
      {"put off, stamped beyond the clock, unchanged",
       [] {
         SettlingLook look = lookAt({200, 0});
         look.retried = true;
         look.unchangedSinceThen = true;
         return look;
       }(),
       kSecond, CandidateVerdict::Rename},
      {"put off, stamped beyond the clock, changed",
       [] {
         SettlingLook look = lookAt({200, 0});
         look.retried = true;
         return look;
       }(),
       kSecond, CandidateVerdict::Changed},
      {"put off, unchanged, stamped before the look was over",
       [] {
         SettlingLook look = lookAt({100, 0});
         look.retried = true;
         look.unchangedSinceThen = true;
         return look;
       }(),
       kSecond, CandidateVerdict::Changed},
      // What the look shows of the file itself comes first.
      {"not a regular file",
       [] {
         SettlingLook look = lookAt({1, 0});
         look.regular = false;
         return look;
       }(),
       kNano, CandidateVerdict::Changed},
      {"mounted over",
       [] {
         SettlingLook look = lookAt({1, 0});
         look.onListedDevice = false;
         look.listedInode = false;
         return look;
       }(),
       kNano, CandidateVerdict::Copy},
      {"another inode",
       [] {
         SettlingLook look = lookAt({1, 0});
         look.listedInode = false;
         return look;
       }(),
       kNano, CandidateVerdict::Changed},
      {"one a copy could be told from",
       [] {
         SettlingLook look = lookAt({1, 0});
         look.renamable = false;
         return look;
       }(),
       kNano, CandidateVerdict::Copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::posix::settlingVerdict(c.look, flushedAt, lookedBy, c.step), c.verdict);
  }
}

// The step is never finer than the one the stamp was truly cut to.
TEST(SettlingVerdict, AStampsStepIsTheCoarsestItFitsOn) {
  const struct {
    timespec stamp;
    std::int64_t step;
  } cases[] = {
      {{98, 0}, 2 * kSecond},
      {{99, 0}, kSecond},
      {{99, 10'000'000}, 10'000'000},
      {{99, 123'000}, 1'000},
      {{99, 123'400}, 100},
      {{99, 123'456'789}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stamp.tv_sec << "." << c.stamp.tv_nsec);
    EXPECT_EQ(platform::posix::timestampStep(c.stamp), c.step);
  }
}

}  // namespace

namespace {

// Only a file system that records changes to names in the order they were made lets a run flush
// its files' data once and its folders at the end: a journal that is missing, or a file system
// not known to keep that order, answers no.
TEST(MetadataInOrder, OnlyXfsAndExt4WithAJournalKeepTheOrderOfChangesToNames) {
  constexpr long kXfs = 0x58465342;
  constexpr long kExt4 = 0xEF53;  // ext2 and ext3 too
  constexpr long kTmpfs = 0x01021994;
  constexpr long kBtrfs = 0x9123683E;
  constexpr long kVfat = 0x4d44;
  const struct {
    long type;
    bool journaled;
    bool inOrder;
  } cases[] = {
      {kXfs, false, true},     {kExt4, true, true},     {kExt4, false, false},
      {kTmpfs, false, false},  {kBtrfs, false, false},  {kVfat, false, false},
      {kTmpfs, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << " journaled " << c.journaled);
    EXPECT_EQ(platform::posix::metadataInOrder(c.type, c.journaled), c.inOrder);
  }
}

}  // namespace
