// settling_test.cpp - a file the walk has just listed is not looked at when its transfer is
// queued: the settling's one look decides whether it is renamed, copied, put off to the next
// settling, or kept and reported. Each case changes the file between its queueing and that look
// (or during the settling's flush, as another process could) and checks the disk after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/transfer_state.h"
#include "support/file_tree.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::snapshotTree;
using test_support::TempFolder;
using test_support::writeFile;
using Tree = std::map<std::string, std::string>;

ino_t inodeOf(const fs::path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Appends to `file`, then lets the coarse real-time clock pass the change time this gave it, so
// a clock read after the change (instead of before the flush) would miss it.
void append(const fs::path& file, const char* more) {
  std::ofstream(file, std::ios::binary | std::ios::app) << more;
  struct stat status{};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  for (int tries = 0; tries < 10'000; ++tries) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > status.st_ctim.tv_sec ||
        (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec)) {
      return;
    }
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
}

// What a case expects of the target: the listed file itself (renamed), another file with its
// content (a copy), or none.
enum class Target { Renamed, Copied, Absent };

// One file, src/file, that the walk has listed and queued as a move to dst/file: the settling
// has not looked at it yet.
struct ListedFile {
  TempFolder temp;
  fs::path source = temp.path() / "src" / "file";
  fs::path target = temp.path() / "dst" / "file";
  ino_t listed = 0;  // its inode when listed
  platform::Transfers work = test_support::testTransfers();

  // `before`: done to the source before it is listed.
  explicit ListedFile(const std::function<void(const fs::path& source)>& before = {}) {
    writeFile(source, "content");
    EXPECT_EQ(::chmod(source.c_str(), 0644), 0);
    fs::create_directory(target.parent_path());
    if (before) before(source);
    listed = inodeOf(source);
    EXPECT_EQ(platform::listFolder(work, text::fromUtf8(source.parent_path().string())).status,
              platform::ListingStatus::Listed);
    EXPECT_EQ(platform::transferFile(work, text::fromUtf8(source.string()),
                                     text::fromUtf8(target.string()),
                                     platform::AfterCopy::RemoveSource),
              std::nullopt);
  }
};

TEST(PosixSettling, TheSettlingsLookDecidesAFileTheWalkOnlyListed) {
  const struct Case {
    const char* name;
    // Done after the transfer is queued, before the settling.
    std::function<void(const fs::path& source)> meanwhile;
    // Done at each settling right after its flush of each file system (`call` counts from 1).
    std::function<void(const fs::path& source, int call)> duringFlush;
    std::vector<std::string> lines;  // "{S}" stands for the source's path
    Tree after;                       // the test folder after the run
    Target target;
    int settlings;  // how many settlings flushed (0: not counted)
  } cases[] = {
      // A file written within the clock's last tick may be put off once: not counted.
      {"left alone", {}, {}, {}, {{"dst", "<folder>"}, {"dst/file", "content"}, {"src", "<folder>"}},
       Target::Renamed, 0},
      {"gone", [](const fs::path& source) { fs::remove(source); }, {},
       {"copy({S}): " + std::string(std::strerror(ENOENT))},
       {{"dst", "<folder>"}, {"src", "<folder>"}}, Target::Absent, 0},
      {"replaced by another file",
       [](const fs::path& source) {
         writeFile(source.string() + ".new", "other");
         fs::rename(source.string() + ".new", source);
       },
       {},
       {"copy({S}): the file changed while it was copied; it is kept for the next run"},
       {{"dst", "<folder>"}, {"src", "<folder>"}, {"src/file", "other"}}, Target::Absent, 0},
      {"a link put in its place",
       [](const fs::path& source) {
         fs::rename(source, source.parent_path() / "moved aside");
         fs::create_symlink("moved aside", source);
       },
       {},
       {"copy({S}): the file changed while it was copied; it is kept for the next run"},
       {{"dst", "<folder>"}, {"src", "<folder>"}, {"src/file", "<link to moved aside>"},
        {"src/moved aside", "content"}},
       Target::Absent, 0},
      // A second link makes a rename tell itself from a copy: the file is copied, and the link
      // that was listed goes once the copy is durable; the other stays.
      {"a second link made",
       [](const fs::path& source) {
         fs::create_hard_link(source, source.parent_path() / "second");
       },
       {}, {},
       {{"dst", "<folder>"}, {"dst/file", "content"}, {"src", "<folder>"},
        {"src/second", "content"}},
       Target::Copied, 0},
      // A set-id bit, or an extended attribute (an ACL among them), is something a copy would
      // not carry: the file is copied, and the listed name goes once the copy is durable.
      {"given a set-id bit",
       [](const fs::path& source) { ::chmod(source.c_str(), 02644); }, {}, {},
       {{"dst", "<folder>"}, {"dst/file", "content"}, {"src", "<folder>"}}, Target::Copied, 0},
      {"given an extended attribute",
       [](const fs::path& source) {
         if (::setxattr(source.c_str(), "user.origin", "download", 8, 0) != 0) {
           ADD_FAILURE() << "no extended attribute: " << std::strerror(errno);
         }
       },
       {}, {}, {{"dst", "<folder>"}, {"dst/file", "content"}, {"src", "<folder>"}},
       Target::Copied, 0},
      {"made read-only",
       [](const fs::path& source) { ::chmod(source.c_str(), 0444); }, {},
       {"remove({S}): the file is read-only"},
       {{"dst", "<folder>"}, {"dst/file", "content"}, {"src", "<folder>"},
        {"src/file", "content"}},
       Target::Copied, 0},
      // Changed after the clock was read: not renamed in that settling, but in the next, with
      // what was written (the next flush put it on disk).
      {"changed during the flush once", {},
       [](const fs::path& source, int call) {
         if (call == 1) append(source, " more");
       },
       {}, {{"dst", "<folder>"}, {"dst/file", "content more"}, {"src", "<folder>"}},
       Target::Renamed, 2},
      {"changed during every flush", {},
       [](const fs::path& source, int) { append(source, " more"); },
       {"copy({S}): the file changed while it was copied; it is kept for the next run"},
       {{"dst", "<folder>"}, {"src", "<folder>"}, {"src/file", "content more more"}},
       Target::Absent, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedFile file;
    ASSERT_FALSE(testing::Test::HasFailure());
    auto& [temp, source, target, listed, work] = file;
    if (c.meanwhile) c.meanwhile(source);
    int settlings = 0;
    work.state->afterFileSystemFlush = [&] {
      ++settlings;
      if (c.duringFlush) c.duringFlush(source, settlings);
    };
    std::vector<std::string> lines;
    for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(text::toUtf8(line));
    }

    std::vector<std::string> wanted;
    for (std::string line : c.lines) {
      line.replace(line.find("{S}"), 3, source.string());
      wanted.push_back(line);
    }
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(snapshotTree(temp.path()), c.after);
    if (c.target == Target::Renamed) {
      EXPECT_EQ(inodeOf(target), listed);
    }
    if (c.target == Target::Copied) {
      EXPECT_NE(inodeOf(target), listed);
      EXPECT_NE(inodeOf(target), ino_t{0});
    }
    if (c.settlings != 0) {
      EXPECT_EQ(settlings, c.settlings);
    }
  }
}

// A listed file is renamed only out of a folder that nobody but the user (or root) may change:
// anyone else who may write there could swap it for a file of theirs between the settling's look
// and its rename. From such a folder it is copied, and the listed file goes once the copy is
// durable.
TEST(PosixSettling, AListedFileInAFolderOthersMayChangeIsCopied) {
  for (const mode_t bits : {mode_t{0775}, mode_t{0757}, mode_t{01777}}) {
    SCOPED_TRACE(bits);
    ListedFile file([bits](const fs::path& source) {
      EXPECT_EQ(::chmod(source.parent_path().c_str(), bits), 0);
    });
    ASSERT_FALSE(testing::Test::HasFailure());
    auto& [temp, source, target, listed, work] = file;
    EXPECT_TRUE(platform::settleTransfers(work).empty());
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"dst", "<folder>"}, {"dst/file", "content"}, {"src", "<folder>"}}));
    EXPECT_NE(inodeOf(target), listed);
  }
}

// A clock set back since the update was written (a download made while it ran ahead) reads
// earlier than every file's change time, whatever the wait: a listed file unchanged since the look
// that put it off is renamed all the same; one that changed again is kept and reported.
TEST(PosixSettling, AClockSetBackKeepsNoListedFileForever) {
  const struct {
    const char* name;
    std::function<void(const fs::path& source, int call)> duringFlush;  // as above
    bool changed;        // kept and reported; else renamed
    const char* content;  // the file's content at the end, wherever it is
  } cases[] = {
      {"left alone", {}, false, "content"},
      {"changed during the first flush",
       [](const fs::path& source, int call) {
         if (call == 1) append(source, " more");
       },
       false, "content more"},
      {"changed during every flush", [](const fs::path& source, int) { append(source, " more"); },
       true, "content more more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListedFile file;
    ASSERT_FALSE(testing::Test::HasFailure());
    auto& [temp, source, target, listed, work] = file;
    work.state->clockSetBy = [](timespec& now) { now.tv_sec -= 3600; };
    int settlings = 0;
    work.state->afterFileSystemFlush = [&] {
      ++settlings;
      if (c.duringFlush) c.duringFlush(source, settlings);
    };
    const std::vector<text::Text> lines = test_support::linesOf(platform::settleTransfers(work));
    if (c.changed) {
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_EQ(readFile(source), c.content);
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(fs::exists(source));
      EXPECT_EQ(readFile(target), c.content);
      EXPECT_EQ(inodeOf(target), listed);
    }
    EXPECT_EQ(settlings, 2);
  }
}

// Files that must be copied (here: each has a second name) are copied no more than a batch's
// worth of bytes at a time, whether the settling finds it of a listed file or the walk of one it
// looked at: the copies waiting for a flush, and the room they take beside their sources, stay
// bounded.
TEST(PosixSettling, CopiesWaitABatchsBytesAtATime) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed, copied by the settling" : "looked at and copied by the walk");
    TempFolder temp;
    const fs::path from = temp.path() / "src";
    const fs::path to = temp.path() / "dst";
    fs::create_directories(from);
    fs::create_directory(to);
    // Three files, any two of which reach the batch's bytes: sparse, so cheap to make.
    constexpr off_t kSize = static_cast<off_t>(platform::posix::kMaxPendingBytes / 2 + (1 << 20));
    const std::vector<std::string> names = {"a", "b", "c"};
    for (const std::string& name : names) {
      writeFile(from / name, "");
      ASSERT_EQ(::truncate((from / name).c_str(), kSize), 0);
      fs::create_hard_link(from / name, from / (name + ".second"));
    }

    platform::Transfers work = test_support::testTransfers();
    if (listed) platform::listFolder(work, text::fromUtf8(from.string()));
    // At each flush, the copies not yet in place are the temporary files of the destination.
    std::uintmax_t mostWaiting = 0;
    const auto measure = [&] {
      std::uintmax_t waiting = 0;
      for (const fs::directory_entry& entry : fs::directory_iterator(to)) {
        const std::string name = entry.path().filename().string();
        if (std::find(names.begin(), names.end(), name) == names.end()) waiting += entry.file_size();
      }
      mostWaiting = std::max(mostWaiting, waiting);
    };
    work.state->afterFileSystemFlush = measure;
    for (const std::string& name : names) {
      ASSERT_EQ(platform::transferFile(work, text::fromUtf8((from / name).string()),
                                       text::fromUtf8((to / name).string()),
                                       platform::AfterCopy::RemoveSource),
                std::nullopt);
    }
    EXPECT_TRUE(platform::settleTransfers(work).empty());
    EXPECT_LT(mostWaiting, platform::posix::kMaxPendingBytes + static_cast<std::uintmax_t>(kSize));
    for (const std::string& name : names) {
      EXPECT_FALSE(fs::exists(from / name)) << name;
      EXPECT_EQ(fs::file_size(to / name), static_cast<std::uintmax_t>(kSize)) << name;
      EXPECT_EQ(fs::hard_link_count(from / (name + ".second")), 1u) << name;
    }
  }
}

// A dry run must give a file's lines where the run gives them: a file the run decides at its
// settling (a read-only one, copied and kept; one another process holds open for writing, kept)
// has its line among the settling's, after the lines of the files after it, in the dry run too;
// a file the run looks at as it comes (it keeps its source) has its line at once in both.
TEST(PosixSettling, ADryRunGivesALinesFileWhereTheRunGivesIt) {
  const struct {
    const char* name;
    platform::AfterCopy after;
    int (*prepare)(const fs::path& source);  // returns a descriptor to close at the end, or -1
    bool atSettling;
    const char* line;  // "{S}" for the source's path
  } cases[] = {
      {"a read-only file", platform::AfterCopy::RemoveSource,
       [](const fs::path& source) { return ::chmod(source.c_str(), 0444) == 0 ? -1 : -2; }, true,
       "remove({S}): the file is read-only"},
      {"a file held open for writing", platform::AfterCopy::RemoveSource,
       [](const fs::path& source) { return ::open(source.c_str(), O_WRONLY | O_CLOEXEC); }, true,
       "copy({S}): the file is in use"},
      {"a read-only file to copy", platform::AfterCopy::KeepSource,
       [](const fs::path& source) { return ::chmod(source.c_str(), 0444) == 0 ? -1 : -2; }, false,
       nullptr},
      {"a destination folder that is a file", platform::AfterCopy::RemoveSource,
       [](const fs::path& source) {
         fs::remove_all(source.parent_path().parent_path() / "dst");
         writeFile(source.parent_path().parent_path() / "dst", "a file");
         return -1;
       },
       false, "copy("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const platform::TransferMode mode :
         {platform::TransferMode::Foresee, platform::TransferMode::Apply}) {
      SCOPED_TRACE(mode == platform::TransferMode::Foresee ? "dry run" : "run");
      TempFolder temp;
      const fs::path source = temp.path() / "src" / "file";
      const fs::path target = temp.path() / "dst" / "file";
      writeFile(source, "content");
      ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
      fs::create_directory(target.parent_path());
      const int held = c.prepare(source);
      ASSERT_NE(held, -2);
      const Tree before = snapshotTree(temp.path());

      platform::Transfers work = platform::startTransfers(u"", u"", nullptr, mode);
      platform::listFolder(work, text::fromUtf8(source.parent_path().string()));
      const std::optional<platform::Failure> atOnce = platform::transferFile(
          work, text::fromUtf8(source.string()), text::fromUtf8(target.string()), c.after);
      const std::vector<text::Text> settled = test_support::linesOf(platform::settleTransfers(work));

      std::string wanted = c.line == nullptr ? "" : c.line;
      if (const auto at = wanted.find("{S}"); at != std::string::npos) {
        wanted.replace(at, 3, source.string());
      }
      const std::string given = atOnce ? text::toUtf8(platform::render(*atOnce)) : "";
      const std::string later = settled.empty() ? "" : text::toUtf8(settled.front());
      EXPECT_EQ(settled.size(), c.atSettling ? 1u : 0u);
      EXPECT_TRUE((c.atSettling ? later : given).starts_with(wanted))
          << "at once: " << given << "; settled: " << later;
      if (c.atSettling) {
        EXPECT_FALSE(atOnce.has_value());
      }
      if (held >= 0) ::close(held);
      if (mode == platform::TransferMode::Foresee) {
        EXPECT_EQ(snapshotTree(temp.path()), before);
      }
    }
  }
}

// A listed file whose transfer must wait for an earlier one to settle (it goes to the name, in
// another case, that an earlier listed file of its folder takes) is still decided at a settling:
// its line comes where the dry run, which waits for nothing, gives it, after the lines given at
// once of the files after it.
TEST(PosixSettling, AListedFileThatWaitsForAnEarlierOneKeepsItsLinesPlace) {
  const struct {
    const char* name;
    int (*prepare)(const fs::path& second);  // returns a descriptor to close at the end, or -1
    const char* line;                        // the second file's line; "{S}" for its path
    bool secondStays;
  } cases[] = {
      {"read-only", [](const fs::path& second) { return ::chmod(second.c_str(), 0444) == 0 ? -1 : -2; },
       "remove({S}): the file is read-only", true},
      {"held open for writing",
       [](const fs::path& second) { return ::open(second.c_str(), O_WRONLY | O_CLOEXEC); },
       "copy({S}): the file is in use", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> byMode[2];
    for (const platform::TransferMode mode :
         {platform::TransferMode::Foresee, platform::TransferMode::Apply}) {
      SCOPED_TRACE(mode == platform::TransferMode::Foresee ? "dry run" : "run");
      TempFolder temp;
      const fs::path first = temp.path() / "src" / "FILE";
      const fs::path second = temp.path() / "src" / "File";
      const fs::path third = temp.path() / "src" / "other";
      writeFile(first, "first");
      writeFile(second, "second");
      writeFile(third, "third");
      for (const fs::path& file : {first, second, third}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      fs::create_directory(temp.path() / "dst");
      writeFile(temp.path() / "blocked", "a file where a folder is wanted");
      const int held = c.prepare(second);
      ASSERT_NE(held, -2);

      platform::Transfers work = platform::startTransfers(u"", u"", nullptr, mode);
      platform::listFolder(work, text::fromUtf8(first.parent_path().string()));
      std::vector<std::string>& lines = byMode[mode == platform::TransferMode::Apply ? 1 : 0];
      const std::pair<fs::path, fs::path> transfers[] = {
          {first, temp.path() / "dst" / "FILE"},
          {second, temp.path() / "dst" / "File"},
          {third, temp.path() / "blocked" / "other"},
      };
      for (const auto& [from, to] : transfers) {
        if (const auto failure =
                platform::transferFile(work, text::fromUtf8(from.string()),
                                       text::fromUtf8(to.string()), platform::AfterCopy::RemoveSource)) {
          lines.push_back(text::toUtf8(platform::render(*failure)));
        }
      }
      for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
        lines.push_back(text::toUtf8(line));
      }
      if (held >= 0) ::close(held);
      ASSERT_EQ(lines.size(), 2u);
      std::string wanted = c.line;
      wanted.replace(wanted.find("{S}"), 3, second.string());
      EXPECT_TRUE(lines[0].starts_with("copy(" + (temp.path() / "blocked").string()))
          << lines[0];
      EXPECT_EQ(lines[1], wanted);
      if (mode == platform::TransferMode::Apply) {
        EXPECT_EQ(fs::exists(second), c.secondStays);
        EXPECT_FALSE(fs::exists(first));
        EXPECT_EQ(readFile(third), "third");
      }
    }
  }
}

// A listed file that an earlier transfer of the work replaces is no longer the file the listing
// saw: it is looked at again, and what the earlier transfer put there moves on.
TEST(PosixSettling, AListedFileTheWorkReplacesIsLookedAtAgain) {
  TempFolder temp;
  const fs::path first = temp.path() / "src" / "first";
  const fs::path second = temp.path() / "src" / "second";
  writeFile(first, "first");
  writeFile(second, "second");
  fs::create_directory(temp.path() / "dst");

  platform::Transfers work = test_support::testTransfers();
  platform::listFolder(work, text::fromUtf8(first.parent_path().string()));
  const std::pair<fs::path, fs::path> transfers[] = {
      {first, second},
      {second, temp.path() / "dst" / "second"},
  };
  for (const auto& [from, to] : transfers) {
    EXPECT_EQ(platform::transferFile(work, text::fromUtf8(from.string()),
                                     text::fromUtf8(to.string()), platform::AfterCopy::RemoveSource),
              std::nullopt);
  }
  EXPECT_TRUE(platform::settleTransfers(work).empty());
  EXPECT_EQ(snapshotTree(temp.path()),
            (Tree{{"dst", "<folder>"}, {"dst/second", "first"}, {"src", "<folder>"}}));
}

// A later transfer to the name a listed file waits for learns the bits that file brings only
// from its settling: a read-only file there refuses the later one, as it would have at once.
TEST(PosixSettling, ALaterTransferToTheNameOfAListedFileSeesWhatItBrings) {
  for (const mode_t bits : {mode_t{0444}, mode_t{0644}}) {
    SCOPED_TRACE(bits);
    TempFolder temp;
    const fs::path first = temp.path() / "src" / "a" / "file";
    const fs::path second = temp.path() / "src" / "b" / "file";
    const fs::path target = temp.path() / "dst" / "file";
    writeFile(first, "first");
    writeFile(second, "second");
    ASSERT_EQ(::chmod(first.c_str(), bits), 0);
    fs::create_directory(target.parent_path());

    platform::Transfers work = test_support::testTransfers();
    std::vector<std::string> lines;
    for (const fs::path& source : {first, second}) {
      platform::listFolder(work, text::fromUtf8(source.parent_path().string()));
      if (const auto failure =
              platform::transferFile(work, text::fromUtf8(source.string()),
                                     text::fromUtf8(target.string()), platform::AfterCopy::RemoveSource)) {
        lines.push_back(text::toUtf8(platform::render(*failure)));
      }
    }
    for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(text::toUtf8(line));
    }
    if (bits == 0444) {
      // The refusal is given at once; the first file's line comes with its settling's.
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "copy(" + target.string() + "): the file is read-only",
                           "remove(" + first.string() + "): the file is read-only"}));
      EXPECT_EQ(readFile(target), "first");
      EXPECT_EQ(readFile(second), "second");
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(readFile(target), "second");
      EXPECT_FALSE(fs::exists(first));
      EXPECT_FALSE(fs::exists(second));
    }
  }
}

// A copy's source goes only while nobody holds it open for writing: a process that opens it
// after the copy was made, before the settling removes it, would otherwise write into a deleted
// file. The copy, whole when it was read, is put in place; the source stays, named.
TEST(PosixSettling, ACopysSourceOpenedForWritingAfterTheCopyStays) {
  const struct {
    const char* name;
    bool listed;     // copied by the settling (a listed file found to need a copy), else by the walk
    int openedAt;    // the settling after whose flush it is opened
  } cases[] = {
      {"copied by the walk", false, 1},
      {"copied by the settling", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path source = temp.path() / "src" / "file";
    const fs::path target = temp.path() / "dst" / "file";
    writeFile(source, "content");
    // A second name: the file is copied, never renamed.
    fs::create_hard_link(source, temp.path() / "src" / "second");
    fs::create_directory(target.parent_path());
    platform::Transfers work = test_support::testTransfers();
    if (c.listed) platform::listFolder(work, text::fromUtf8(source.parent_path().string()));
    ASSERT_EQ(platform::transferFile(work, text::fromUtf8(source.string()),
                                     text::fromUtf8(target.string()),
                                     platform::AfterCopy::RemoveSource),
              std::nullopt);
    int settlings = 0;
    platform::posix::FileDescriptor writer;
    work.state->afterFileSystemFlush = [&] {
      if (++settlings == c.openedAt) {
        writer = platform::posix::FileDescriptor(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
      }
    };
    std::vector<std::string> lines;
    for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(text::toUtf8(line));
    }
    ASSERT_GE(writer.fd, 0) << "never opened";
    EXPECT_EQ(lines, std::vector<std::string>{"remove(" + source.string() + "): the file is in use"});
    EXPECT_EQ(readFile(source), "content");
    EXPECT_EQ(readFile(target), "content");
    EXPECT_NE(inodeOf(target), inodeOf(source));
  }
}

// A link in a destination folder is followed only when it is the user's or root's: another user
// who may write there (a shared folder) could otherwise steer the run into a folder of theirs.
// Root gives the link away to make it another user's; any other user stands in as another user
// of the work, to whom the link then is foreign.
TEST(PosixSettling, ADestinationFolderLinkOfAnotherUserIsNotFollowed) {
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "planted by another user" : "the user's own");
    TempFolder temp;
    const fs::path source = temp.path() / "update" / "sub" / "file";
    const fs::path elsewhere = temp.path() / "elsewhere";
    const fs::path link = temp.path() / "install" / "sub";
    writeFile(source, "content");
    fs::create_directories(elsewhere);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(elsewhere, link);
    if (planted && ::geteuid() == 0) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }

    platform::Transfers work = platform::startTransfers(
        text::fromUtf8((temp.path() / "update").string()),
        text::fromUtf8((temp.path() / "install").string()), nullptr,
        platform::TransferMode::Apply);
    if (planted && ::geteuid() != 0) work.state->userId = ::geteuid() + 1;
    std::vector<std::string> lines;
    if (const auto failure = platform::transferFile(work, text::fromUtf8(source.string()),
                                                    text::fromUtf8((link / "file").string()),
                                                    platform::AfterCopy::RemoveSource)) {
      lines.push_back(text::toUtf8(platform::render(*failure)));
    }
    for (const text::Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(text::toUtf8(line));
    }
    if (planted) {
      EXPECT_EQ(lines, std::vector<std::string>{"enter(" + link.string() +
                                                "): the folder is a link; it is left where it is"});
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_EQ(readFile(source), "content");
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(readFile(elsewhere / "file"), "content");
      EXPECT_FALSE(fs::exists(source));
    }
  }
}

// A work given up before its settling removes the temporary copies it made; one that cannot be
// removed (here a folder took its name meanwhile) stays on disk and is named on stderr, as a
// temporary file left by a settling is.
TEST(PosixSettling, AWorkGivenUpNamesATemporaryCopyItCannotRemove) {
  TempFolder temp;
  const fs::path source = temp.path() / "src" / "file";
  const fs::path target = temp.path() / "dst" / "file";
  writeFile(source, "content");
  fs::create_hard_link(source, temp.path() / "src" / "second");  // copied, never renamed
  fs::create_directory(target.parent_path());
  std::optional<platform::Transfers> work = test_support::testTransfers();
  ASSERT_EQ(platform::transferFile(*work, text::fromUtf8(source.string()),
                                   text::fromUtf8(target.string()),
                                   platform::AfterCopy::RemoveSource),
            std::nullopt);
  std::vector<fs::path> temporaries;
  for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path())) {
    temporaries.push_back(entry.path());
  }
  ASSERT_EQ(temporaries.size(), 1u);
  fs::remove(temporaries[0]);
  writeFile(temporaries[0] / "inside", "a folder in its place");

  testing::internal::CaptureStderr();
  work.reset();
  const std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderrText, "remove(" + temporaries[0].string() + "): " + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(readFile(temporaries[0] / "inside"), "a folder in its place");
  EXPECT_EQ(readFile(source), "content");
  EXPECT_FALSE(fs::exists(target));
}

// Lets the coarse real-time clock pass `file`'s change time by the step of its stamp, so a
// settling renames it at its first look.
void settled(const fs::path& file) {
  struct stat status{};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  const timespec safe =
      platform::posix::later(status.st_ctim, platform::posix::timestampStep(status.st_ctim));
  for (int tries = 0; tries < 30'000; ++tries) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > safe.tv_sec || (now.tv_sec == safe.tv_sec && now.tv_nsec >= safe.tv_nsec)) {
      return;
    }
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
}

// On a file system that records changes to names in order, a move of a sequence relies on the
// flush an earlier move made for the data of the files it renames, where they were written a
// whole step before the clock read for it. A file written after that reading must wait for a
// flush of its own: it is put off by the later move's first settling, and renamed by the one that
// follows, after its flush, with what was written.
TEST(PosixSettling, AFileWrittenAfterAnEarlierMovesFlushWaitsForAFlushOfItsOwn) {
  TempFolder temp;
  const fs::path early = temp.path() / "src1" / "early";
  const fs::path late = temp.path() / "src2" / "late";
  writeFile(early, "early");
  writeFile(late, "late");
  settled(early);
  settled(late);
  fs::create_directories(temp.path() / "dst1");
  fs::create_directories(temp.path() / "dst2");
  const ino_t lateInode = inodeOf(late);
  platform::MoveSequence sequence = platform::startMoveSequence();
  // At each settling of the later move, whether the late file was still in the update then.
  std::vector<bool> lateStillThere;
  for (const int job : {1, 2}) {
    const fs::path from = temp.path() / ("src" + std::to_string(job));
    const fs::path file = job == 1 ? early : late;
    const fs::path to = temp.path() / ("dst" + std::to_string(job)) / file.filename();
    platform::Transfers work = platform::startTransfers(
        u"", u"", nullptr, platform::TransferMode::Apply, &sequence);
    work.state->namesInOrder = true;
    bool written = false;
    work.state->afterFileSystemFlush = [&] {
      if (job == 1 && !written) {
        written = true;
        append(late, " more");
      }
      if (job == 2) lateStillThere.push_back(fs::exists(late));
    };
    ASSERT_EQ(platform::listFolder(work, text::fromUtf8(from.string())).status,
              platform::ListingStatus::Listed);
    ASSERT_EQ(platform::transferFile(work, text::fromUtf8(file.string()),
                                     text::fromUtf8(to.string()),
                                     platform::AfterCopy::RemoveSource),
              std::nullopt);
    EXPECT_TRUE(platform::settleTransfers(work).empty());
  }
  platform::finishMoveSequence(sequence);
  EXPECT_EQ(lateStillThere, (std::vector<bool>{true, true}));
  EXPECT_EQ(snapshotTree(temp.path()), (Tree{{"dst1", "<folder>"},
                                             {"dst1/early", "early"},
                                             {"dst2", "<folder>"},
                                             {"dst2/late", "late more"},
                                             {"src1", "<folder>"},
                                             {"src2", "<folder>"}}));
  EXPECT_EQ(inodeOf(temp.path() / "dst2" / "late"), lateInode);
}

// The folders of moves whose flushes wait for the end of the sequence stay open only up to the
// work's share of descriptors; beyond it they are flushed by their paths. Each move's files arrive
// and leave the update either way (the asan preset sees a folder used after it was let go).
TEST(PosixSettling, FoldersWaitingBeyondTheDescriptorShareAreFlushedByPath) {
  TempFolder temp;
  Tree expected;
  platform::MoveSequence sequence = platform::startMoveSequence();
  for (const std::string job : {"one", "two", "three"}) {
    const fs::path from = temp.path() / "update" / job;
    const fs::path to = temp.path() / job;
    platform::Transfers work = platform::startTransfers(
        u"", u"", nullptr, platform::TransferMode::Apply, &sequence);
    work.state->namesInOrder = true;
    work.state->maxHeldFolders = 2;
    for (const std::string folder : {"a", "b", "c"}) {
      writeFile(from / folder / "file", job + folder);
      fs::create_directories(to / folder);
      expected[job] = "<folder>";
      expected[job + "/" + folder] = "<folder>";
      expected[job + "/" + folder + "/file"] = job + folder;
      expected["update/" + job + "/" + folder] = "<folder>";
    }
    expected["update/" + job] = "<folder>";
    for (const std::string folder : {"a", "b", "c"}) {
      settled(from / folder / "file");
      ASSERT_EQ(platform::listFolder(work, text::fromUtf8((from / folder).string())).status,
                platform::ListingStatus::Listed);
      ASSERT_EQ(platform::transferFile(work, text::fromUtf8((from / folder / "file").string()),
                                       text::fromUtf8((to / folder / "file").string()),
                                       platform::AfterCopy::RemoveSource),
                std::nullopt);
    }
    EXPECT_TRUE(platform::settleTransfers(work).empty());
  }
  expected["update"] = "<folder>";
  testing::internal::CaptureStderr();
  platform::finishMoveSequence(sequence);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(snapshotTree(temp.path()), expected);
}

// A folder flush that waits for the end of the sequence and fails is reported then, once, though
// the moves of two jobs changed that folder: after every line of every move.
TEST(PosixSettling, AFolderFlushThatWaitsForTheEndFailsWithOneLineThen) {
  TempFolder temp;
  const fs::path folder = temp.path() / "dst" / "sub";
  fs::create_directories(folder);
  platform::MoveSequence sequence = platform::startMoveSequence();
  testing::internal::CaptureStderr();
  for (const std::string job : {"one", "two"}) {
    const fs::path from = temp.path() / job;
    writeFile(from / job, job);
    settled(from / job);
    platform::Transfers work = platform::startTransfers(
        u"", u"", nullptr, platform::TransferMode::Apply, &sequence);
    work.state->namesInOrder = true;
    work.state->maxHeldFolders = 1;  // so the waiting folders are flushed by their paths
    ASSERT_EQ(platform::listFolder(work, text::fromUtf8(from.string())).status,
              platform::ListingStatus::Listed);
    ASSERT_EQ(platform::transferFile(work, text::fromUtf8((from / job).string()),
                                     text::fromUtf8((folder / job).string()),
                                     platform::AfterCopy::RemoveSource),
              std::nullopt);
    EXPECT_TRUE(platform::settleTransfers(work).empty());
  }
  EXPECT_EQ(readFile(folder / "one"), "one");
  EXPECT_EQ(readFile(folder / "two"), "two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Gone before the end: its flush by path cannot open it.
  fs::remove_all(folder);
  testing::internal::CaptureStderr();
  platform::finishMoveSequence(sequence);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "flush(" + folder.string() + "): " + std::strerror(ENOENT) + "\n");
}

}  // namespace
