// files_test.cpp - POSIX folders and files: links, FIFOs, permission bits, names that are not
// UTF-8 and names that differ only in case, which Windows cannot hold side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "folder_transfer/folder_transfer.h"
#include "platform/platform.h"
#include "platform/posix/io.h"
#include "text/utf8.h"
#include "support/file_tree.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::AfterCopy;
using platform::ListingStatus;
using text::fromUtf8;
using test_support::readFile;
using test_support::snapshotTree;
using test_support::TempFolder;
using test_support::writeFile;
using text::Text;

// The OS's own bytes of a path, as the program's text.
Text textOf(const fs::path& path) { return fromUtf8(path.native()); }

std::vector<Text> transfer(const fs::path& source, const fs::path& destination, AfterCopy after) {
  return test_support::transferAndFinish(textOf(source), textOf(destination), after);
}

std::string utf8(const Text& line) { return text::toUtf8(line); }

mode_t modeOf(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(PosixFiles, ListingShowsLinksWithoutFollowingThem) {
  TempFolder temp;
  writeFile(temp.path() / "dir" / "target.txt", "content");
  fs::create_directory(temp.path() / "dir" / "Folder");
  fs::create_symlink("target.txt", temp.path() / "dir" / "file link");
  fs::create_directory_symlink("Folder", temp.path() / "dir" / "folder link");
  fs::create_symlink("nowhere", temp.path() / "dir" / "dangling link");

  const platform::FolderListing listing = test_support::listOnce(textOf(temp.path() / "dir") + u"/");
  ASSERT_EQ(listing.status, ListingStatus::Listed);
  const struct {
    Text name;
    bool isFolder;
    bool isLink;
  } expected[] = {
      {u"dangling link", false, true}, {u"file link", false, true},   {u"Folder", true, false},
      {u"folder link", true, true},    {u"target.txt", false, false},
  };
  ASSERT_EQ(listing.entries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(utf8(expected[i].name));
    EXPECT_EQ(listing.entries[i].name, expected[i].name);
    EXPECT_EQ(listing.entries[i].isFolder, expected[i].isFolder);
    EXPECT_EQ(listing.entries[i].isLink, expected[i].isLink);
  }
}

// Files larger than one read, and sizes at the limit, are read whole or refused whole: the mount
// table and the settings come through here.
TEST(PosixFiles, AFileIsReadWholeOrNotAtAllByItsLimit) {
  TempFolder temp;
  const struct {
    const char* name;
    std::size_t size;
    std::size_t limit;
    bool read;
  } cases[] = {
      {"empty", 0, 10, true},
      {"one byte below the limit", 9, 10, true},
      {"at the limit", 10, 10, true},
      {"one byte over the limit", 11, 10, false},
      {"several reads long", 200'000, std::size_t{1} << 20, true},
      {"over a limit beyond the first read", 200'000, 150'000, false},
      {"at a limit beyond the first read", 200'000, 200'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 23);
    const fs::path file = temp.path() / "file";
    writeFile(file, content);
    const std::optional<std::string> got = platform::posix::readRegularFile(file.native(), c.limit);
    ASSERT_EQ(got.has_value(), c.read);
    if (c.read) {
      EXPECT_TRUE(*got == content);
    }
  }
}

TEST(PosixFiles, ListingReportsAFolderThatIsALink) {
  TempFolder temp;
  writeFile(temp.path() / "real" / "file.txt", "content");
  fs::create_directory_symlink("real", temp.path() / "Linked");
  writeFile(temp.path() / "plain.txt", "content");

  for (const Text& given : {textOf(temp.path() / "Linked"), textOf(temp.path() / "Linked") + u"/",
                            textOf(temp.path() / "LINKED") + u"/"}) {
    SCOPED_TRACE(utf8(given));
    const platform::FolderListing listing = test_support::listOnce(given);
    EXPECT_EQ(listing.status, ListingStatus::Linked);
    EXPECT_TRUE(listing.entries.empty());
  }
}

TEST(PosixFiles, SourcesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  writeFile(src / "target.txt", "content");
  fs::create_symlink("target.txt", src / "link.txt");
  fs::create_directory_symlink(".", src / "folder link");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
  fs::create_directory(temp.path() / "dst");
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"link.txt", "the file is a link; it is left where it is"},
      {"folder link", "the file is a link; it is left where it is"},
      {"pipe", "not a regular file"},
  };
  const auto before = snapshotTree(temp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Text> lines =
        transfer(src / c.name, temp.path() / "dst" / c.name, AfterCopy::RemoveSource);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(utf8(lines[0]), "copy(" + (src / c.name).string() + "): " + c.reason);
    EXPECT_EQ(snapshotTree(temp.path()), before);
  }
}

TEST(PosixFiles, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "file.txt", "new");
  writeFile(temp.path() / "outside.txt", "outside");
  fs::create_directory(temp.path() / "dst");
  fs::create_symlink(temp.path() / "outside.txt", temp.path() / "dst" / "file.txt");

  EXPECT_TRUE(transfer(temp.path() / "src" / "file.txt", temp.path() / "dst" / "file.txt",
                       AfterCopy::KeepSource)
                  .empty());
  EXPECT_FALSE(fs::is_symlink(temp.path() / "dst" / "file.txt"));
  EXPECT_EQ(readFile(temp.path() / "dst" / "file.txt"), "new");
  EXPECT_EQ(readFile(temp.path() / "outside.txt"), "outside");
}

TEST(PosixFiles, NamesThatAreNotUtf8KeepTheirBytes) {
  TempFolder temp;
  const std::string name = "caf\xE9 \xFF.txt";
  writeFile(temp.path() / "src" / name, "latin-1 name");
  fs::create_directory(temp.path() / "dst");

  const platform::FolderListing listing = test_support::listOnce(textOf(temp.path() / "src") + u"/");
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, u"caf\xDCE9 \xDCFF.txt");
  const Text source = textOf(temp.path() / "src") + u"/" + listing.entries[0].name;
  const Text destination = textOf(temp.path() / "dst") + u"/" + listing.entries[0].name;
  EXPECT_TRUE(test_support::transferAndFinish(source, destination, AfterCopy::RemoveSource).empty());
  EXPECT_EQ(readFile(temp.path() / "dst" / name), "latin-1 name");
  EXPECT_TRUE(fs::is_empty(temp.path() / "src"));
}

TEST(PosixFiles, PermissionBitsTravelWithTheCopy) {
  // Which files are read-only is pinned by PlatformContract.OnlyAFileWithoutAnyWriteBitIsReadOnly.
  const mode_t savedMask = ::umask(022);
  for (const mode_t mode : {mode_t{0644}, mode_t{0750}, mode_t{0666}, mode_t{0600}, mode_t{0444}}) {
    SCOPED_TRACE(mode);
    TempFolder temp;
    writeFile(temp.path() / "src" / "file", "new");
    ASSERT_EQ(::chmod((temp.path() / "src" / "file").c_str(), mode), 0);
    writeFile(temp.path() / "dst" / "file", "old");
    transfer(temp.path() / "src" / "file", temp.path() / "dst" / "file", AfterCopy::KeepSource);
    EXPECT_EQ(readFile(temp.path() / "dst" / "file"), "new");
    EXPECT_EQ(modeOf(temp.path() / "dst" / "file"), mode);
  }
  ::umask(savedMask);
}

TEST(PosixFiles, AHardLinkToTheSourceIsTheSameFile) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "file.txt", "the only content");
  fs::create_directory(temp.path() / "dst");
  fs::create_hard_link(temp.path() / "src" / "file.txt", temp.path() / "dst" / "file.txt");
  const auto before = snapshotTree(temp.path());

  const std::vector<Text> lines = transfer(
      temp.path() / "src" / "file.txt", temp.path() / "dst" / "file.txt", AfterCopy::RemoveSource);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(utf8(lines[0]), "copy(" + (temp.path() / "src" / "file.txt").string() +
                                "): the source and the destination are the same file");
  EXPECT_EQ(snapshotTree(temp.path()), before);
}

TEST(PosixFiles, AmongCaseVariantsTheExactNameComesFirstThenTheFirstInListingOrder) {
  const struct {
    const char* name;
    const char* given;
    const char* replaced;
  } cases[] = {
      {"exact name", "Readme.TXT", "Readme.TXT"},
      {"exact name in lower case", "readme.txt", "readme.txt"},
      {"no exact name: the first in listing order", "README.TXT", "README.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    writeFile(temp.path() / "src" / "new", "new");
    for (const char* name : {"Readme.TXT", "readme.txt", "README.txt"}) {
      writeFile(temp.path() / "dst" / name, name);
    }
    EXPECT_TRUE(
        transfer(temp.path() / "src" / "new", temp.path() / "dst" / c.given, AfterCopy::KeepSource)
            .empty());
    for (const char* name : {"Readme.TXT", "readme.txt", "README.txt"}) {
      EXPECT_EQ(readFile(temp.path() / "dst" / name),
                std::string(name) == c.replaced ? "new" : name)
          << name;
    }
    EXPECT_EQ(snapshotTree(temp.path() / "dst").size(), 3u);
  }
}

TEST(PosixFiles, FoldersDifferingOnlyInCaseResolveToTheFirstInListingOrder) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "file", "new");
  fs::create_directory(temp.path() / "Sub");
  fs::create_directory(temp.path() / "SUB");

  EXPECT_TRUE(test_support::folderExistsOnce(textOf(temp.path() / "sub")));
  EXPECT_TRUE(
      transfer(temp.path() / "src" / "file", temp.path() / "sub" / "file", AfterCopy::KeepSource)
          .empty());
  EXPECT_EQ(readFile(temp.path() / "SUB" / "file"), "new");
  EXPECT_TRUE(fs::is_empty(temp.path() / "Sub"));
}

TEST(PosixFiles, TemporaryFilesOfAnInterruptedRunAreRemovedOnlyWhereCopiesGoAndNeverListed) {
  TempFolder temp;
  const std::string stale = ".apply-update-00112233445566778899aabbccddeeff.tmp";
  const std::vector<std::string> lookAlikes = {".apply-update-notes.tmp", ".apply-update-4242-7.tmp"};
  writeFile(temp.path() / "src" / "file.txt", "new");
  writeFile(temp.path() / "src" / stale, "half a copy in a source");
  writeFile(temp.path() / "dst" / stale, "half a copy");
  writeFile(temp.path() / stale, "half a copy above the destination");
  for (const std::string& name : lookAlikes) writeFile(temp.path() / "dst" / name, "not ours");

  const platform::FolderListing listing = test_support::listOnce(textOf(temp.path() / "src"));
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, u"file.txt");

  // "DST" is found as "dst" by listing the folder above it, which must not be swept.
  EXPECT_TRUE(transfer(temp.path() / "src" / "file.txt", temp.path() / "DST" / "file.txt",
                       AfterCopy::KeepSource)
                  .empty());
  EXPECT_EQ(readFile(temp.path() / "dst" / "file.txt"), "new");
  EXPECT_FALSE(fs::exists(temp.path() / "dst" / stale));
  EXPECT_TRUE(fs::exists(temp.path() / stale)) << "a folder no copy goes into was swept";
  EXPECT_TRUE(fs::exists(temp.path() / "src" / stale)) << "a source folder was swept";
  for (const std::string& name : lookAlikes) EXPECT_EQ(readFile(temp.path() / "dst" / name), "not ours");
}

TEST(PosixFiles, AFolderListedFirstToMatchAPathIsSweptWhenACopyGoesIntoIt) {
  TempFolder temp;
  const std::string stale = ".apply-update-00112233445566778899aabbccddeeff.tmp";
  writeFile(temp.path() / "src" / "a.txt", "a");
  writeFile(temp.path() / "src" / "b.txt", "b");
  writeFile(temp.path() / "dst" / "sub" / stale, "half a copy");
  fs::create_directory(temp.path() / "dst" / "sub" / "deeper");
  platform::Transfers transfers =
      platform::startTransfers(textOf(temp.path() / "src"), textOf(temp.path() / "dst"));
  // "SUB" is found by listing dst/sub's parent, and "DEEPER" by listing dst/sub itself.
  EXPECT_EQ(platform::transferFile(transfers, textOf(temp.path() / "src" / "a.txt"),
                                   textOf(temp.path() / "dst" / "SUB" / "DEEPER" / "a.txt"),
                                   AfterCopy::KeepSource),
            std::nullopt);
  EXPECT_TRUE(fs::exists(temp.path() / "dst" / "sub" / stale)) << "swept before a copy went there";
  EXPECT_EQ(platform::transferFile(transfers, textOf(temp.path() / "src" / "b.txt"),
                                   textOf(temp.path() / "dst" / "sub" / "b.txt"), AfterCopy::KeepSource),
            std::nullopt);
  EXPECT_TRUE(platform::settleTransfers(transfers).empty());
  EXPECT_FALSE(fs::exists(temp.path() / "dst" / "sub" / stale));
  EXPECT_EQ(readFile(temp.path() / "dst" / "sub" / "b.txt"), "b");
  EXPECT_EQ(readFile(temp.path() / "dst" / "sub" / "deeper" / "a.txt"), "a");
}

TEST(PosixFiles, ACopyWaitingInTheBatchIsNeverTakenForALeftover) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "a.txt", "a");
  writeFile(temp.path() / "src" / "b.txt", "b");
  fs::create_directory(temp.path() / "dst");
  platform::Transfers transfers =
      platform::startTransfers(textOf(temp.path() / "src"), textOf(temp.path() / "dst"));
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_EQ(platform::transferFile(transfers, textOf(temp.path() / "src" / name),
                                     textOf(temp.path() / "dst" / name), AfterCopy::RemoveSource),
              std::nullopt);
  }
  EXPECT_TRUE(platform::settleTransfers(transfers).empty());
  EXPECT_EQ(readFile(temp.path() / "dst" / "a.txt"), "a");
  EXPECT_EQ(readFile(temp.path() / "dst" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(temp.path() / "src" / "a.txt"));
}

// The walk leaves a folder, and the folders of that path are replaced before files of that path
// come again (as case twins of a folder lead to one destination): they are found anew, so the
// files go where the paths now lead, and what the work kept for the folders left goes with them
// when the batch settles, while the same folders are in use again.
TEST(PosixFiles, FoldersLeftAndReplacedAreFoundAnewByTheFilesThatFollow) {
  TempFolder temp;
  const fs::path update = temp.path() / "update";
  const fs::path install = temp.path() / "install";
  writeFile(update / "Sub" / "a.txt", "a");
  fs::create_directories(install / "Sub");
  platform::Transfers work = platform::startTransfers(textOf(update), textOf(install));
  const auto move = [&](const char* from, const char* to) {
    return platform::transferFile(work, textOf(update / "Sub" / from), textOf(install / "Sub" / to),
                                  AfterCopy::RemoveSource);
  };
  EXPECT_EQ(move("a.txt", "a.txt"), std::nullopt);
  platform::leaveFolders(work, textOf(update / "Sub") + u"/", textOf(install / "Sub") + u"/");
  fs::rename(update / "Sub", update / "Sub.old");
  fs::rename(install / "Sub", install / "Sub.old");
  writeFile(update / "Sub" / "b.txt", "b");
  writeFile(update / "Sub" / "b2.txt", "b2");
  writeFile(update / "Sub" / "c.txt", "c");
  fs::create_directories(install / "Sub");
  // Listed, as the walk lists a folder: its files wait for their settling's look.
  EXPECT_EQ(platform::listFolder(work, textOf(update / "Sub") + u"/").entries.size(), 3u);
  EXPECT_EQ(move("b.txt", "b.txt"), std::nullopt);
  // The same name again: the batch settles first, so the later file ends in place.
  EXPECT_EQ(move("b2.txt", "b.txt"), std::nullopt);
  EXPECT_EQ(move("c.txt", "C.txt"), std::nullopt);
  EXPECT_TRUE(platform::settleTransfers(work).empty());

  EXPECT_EQ(snapshotTree(install), (std::map<std::string, std::string>{{"Sub", "<folder>"},
                                                                       {"Sub.old", "<folder>"},
                                                                       {"Sub.old/a.txt", "a"},
                                                                       {"Sub/C.txt", "c"},
                                                                       {"Sub/b.txt", "b2"}}));
  EXPECT_EQ(snapshotTree(update), (std::map<std::string, std::string>{{"Sub", "<folder>"},
                                                                      {"Sub.old", "<folder>"}}));
}

// Files renamed out of two folders whose names the work keeps (both took files before) leave
// each folder's names as they are on disk: a later file named in another case still replaces the
// file of its folder that remains.
TEST(PosixFiles, NamesRenamedAwayAreForgottenOnlyByTheirOwnFolder) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path x = temp.path() / "x";
  const fs::path y = temp.path() / "y";
  const fs::path out = temp.path() / "out";
  writeFile(x / "f.txt", "xf");
  writeFile(x / "h.txt", "xh");
  writeFile(y / "h.txt", "yh");
  for (const char* name : {"a", "b", "c", "d"}) writeFile(src / name, name);
  fs::create_directory(out);
  platform::Transfers work = test_support::testTransfers();
  const auto move = [&](const fs::path& from, const fs::path& to) {
    return text::toUtf8(test_support::lineOf(
        platform::transferFile(work, textOf(from), textOf(to), AfterCopy::RemoveSource)));
  };
  EXPECT_EQ(move(x / "f.txt", out / "f.txt"), "");
  EXPECT_EQ(move(src / "a", x / "a"), "");
  EXPECT_EQ(move(src / "b", y / "b"), "");
  // Listed, y/h.txt waits for its settling's look, and so does the name it goes to.
  EXPECT_EQ(platform::listFolder(work, textOf(y) + u"/").entries.size(), 1u);
  EXPECT_EQ(move(y / "h.txt", out / "h.txt"), "");
  // The batch settles before this file takes that name.
  EXPECT_EQ(move(src / "c", out / "h.txt"), "");
  EXPECT_EQ(move(src / "d", x / "H.TXT"), "");
  EXPECT_TRUE(platform::settleTransfers(work).empty());

  EXPECT_EQ(snapshotTree(x), (std::map<std::string, std::string>{{"a", "a"}, {"h.txt", "d"}}));
  EXPECT_EQ(snapshotTree(y), (std::map<std::string, std::string>{{"b", "b"}}));
  EXPECT_EQ(snapshotTree(out),
            (std::map<std::string, std::string>{{"f.txt", "xf"}, {"h.txt", "c"}}));
}

// A folder the settling removed a name from before the work kept its names, and again after:
// the later removal is noted, so a file named in another case later replaces the file of that
// form that is there, not one that was moved away.
TEST(PosixFiles, ANameRemovedAfterAFolderIsIndexedIsForgotten) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path p = temp.path() / "p";
  const fs::path out = temp.path() / "out";
  writeFile(p / "n1", "n1");
  writeFile(p / "N2.TXT", "old");
  for (const char* name : {"q", "r", "s", "y", "z"}) writeFile(src / name, name);
  fs::create_directory(out);
  platform::Transfers work = test_support::testTransfers();
  // Only p's files are moved: the others are copies, which remove nothing from their folder.
  const auto transfer = [&](const fs::path& from, const fs::path& to) {
    const AfterCopy after = from.parent_path() == p ? AfterCopy::RemoveSource : AfterCopy::KeepSource;
    return text::toUtf8(
        test_support::lineOf(platform::transferFile(work, textOf(from), textOf(to), after)));
  };
  // Listed, p's files wait for their settling's look, and so do the names they go to: a later
  // file to one of those names has the batch settled first.
  EXPECT_EQ(platform::listFolder(work, textOf(p) + u"/").entries.size(), 2u);
  EXPECT_EQ(transfer(p / "n1", out / "n1"), "");
  EXPECT_EQ(transfer(src / "z", out / "n1"), "");
  EXPECT_EQ(transfer(src / "q", p / "q"), "");
  EXPECT_EQ(transfer(p / "N2.TXT", out / "N2.TXT"), "");
  EXPECT_EQ(transfer(src / "y", out / "N2.TXT"), "");
  EXPECT_EQ(transfer(src / "r", p / "n2.txt"), "");
  EXPECT_EQ(transfer(src / "s", p / "N2.Txt"), "");
  EXPECT_TRUE(platform::settleTransfers(work).empty());

  EXPECT_EQ(snapshotTree(p), (std::map<std::string, std::string>{{"n2.txt", "s"}, {"q", "q"}}));
  EXPECT_EQ(snapshotTree(out), (std::map<std::string, std::string>{{"N2.TXT", "y"}, {"n1", "z"}}));
}

TEST(PosixFiles, CreatedFoldersAreFoundInAnotherCaseLaterInTheRun) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "file", "new");
  platform::Transfers work = test_support::testTransfers();
  ASSERT_EQ(platform::createFolder(work, textOf(temp.path() / "Styles") + u"/"), std::nullopt);
  EXPECT_TRUE(platform::folderExists(work, textOf(temp.path() / "STYLES")));
  EXPECT_NE(platform::createFolder(work, textOf(temp.path() / "styles")), std::nullopt);
  EXPECT_EQ(platform::transferFile(work, textOf(temp.path() / "src" / "file"),
                                   textOf(temp.path() / "styles" / "File"), AfterCopy::KeepSource),
            std::nullopt);
  EXPECT_TRUE(platform::settleTransfers(work).empty());
  EXPECT_EQ(readFile(temp.path() / "Styles" / "File"), "new");
  EXPECT_FALSE(fs::exists(temp.path() / "styles"));
}

TEST(PosixFiles, CopiesBetweenFileSystemsArriveWhole) {
  // The kernel copies only within one kind of file system; elsewhere the copy goes through the
  // program's own buffer. /dev/shm is a memory file system on most Linux machines.
  TempFolder temp;
  struct stat shm{}, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / temp.path().filename();
  fs::create_directory(other);
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"small", "a few bytes"}, {"several buffers", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(other / c.name, c.content);
    EXPECT_TRUE(transfer(other / c.name, temp.path() / c.name, AfterCopy::RemoveSource).empty());
    EXPECT_TRUE(readFile(temp.path() / c.name) == c.content);
    EXPECT_FALSE(fs::exists(other / c.name));
  }
  fs::remove_all(other);
}

}  // namespace

// Copies and moves wait in a batch until the work is settled; later transfers must see the batch
// as if each were already in place, and the batch must end as the transfers would have one by one.
TEST(PosixFiles, TransfersWaitingInABatchActAsIfAlreadyDone) {
  using Tree = std::map<std::string, std::string>;
  const auto moveAll = [](const fs::path& root,
                          const std::vector<std::pair<std::string, std::string>>& moves) {
    platform::Transfers work = test_support::testTransfers();
    std::vector<Text> lines;
    for (const auto& [from, to] : moves) {
      if (const auto failure = platform::transferFile(work, textOf(root / from), textOf(root / to),
                                                      AfterCopy::RemoveSource)) {
        lines.push_back(platform::render(*failure));
      }
    }
    for (Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(std::move(line));
    }
    return lines;
  };
  {
    SCOPED_TRACE("two copies to one name in other case: the later wins, the first name stays");
    TempFolder temp;
    writeFile(temp.path() / "a" / "x.txt", "first");
    writeFile(temp.path() / "b" / "X.TXT", "second");
    fs::create_directory(temp.path() / "dst");
    EXPECT_TRUE(moveAll(temp.path(), {{"a/x.txt", "dst/x.txt"}, {"b/X.TXT", "dst/X.TXT"}}).empty());
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"a", "<folder>"}, {"b", "<folder>"}, {"dst", "<folder>"},
                    {"dst/x.txt", "second"}}));
  }
  {
    SCOPED_TRACE("a move, then a copy to the same name: the copy wins, in that order");
    TempFolder temp;
    writeFile(temp.path() / "a" / "x.txt", "moved first");
    writeFile(temp.path() / "b" / "X.TXT", "copied second");
    ASSERT_EQ(::chmod((temp.path() / "b" / "X.TXT").c_str(), 0444), 0);
    fs::create_directory(temp.path() / "dst");
    const std::vector<Text> lines =
        moveAll(temp.path(), {{"a/x.txt", "dst/x.txt"}, {"b/X.TXT", "dst/X.TXT"}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(utf8(lines[0]),
              "remove(" + (temp.path() / "b" / "X.TXT").string() + "): the file is read-only");
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"a", "<folder>"}, {"b", "<folder>"}, {"b/X.TXT", "copied second"},
                    {"dst", "<folder>"}, {"dst/x.txt", "copied second"}}));
  }
  {
    SCOPED_TRACE("a copy, then a move to the same name: the move wins, in that order");
    TempFolder temp;
    writeFile(temp.path() / "a" / "x.txt", "copied first");
    fs::create_hard_link(temp.path() / "a" / "x.txt", temp.path() / "a" / "link");
    writeFile(temp.path() / "b" / "X.TXT", "moved second");
    fs::create_directory(temp.path() / "dst");
    EXPECT_TRUE(moveAll(temp.path(), {{"a/x.txt", "dst/x.txt"}, {"b/X.TXT", "dst/X.TXT"}}).empty());
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"a", "<folder>"}, {"a/link", "copied first"}, {"b", "<folder>"},
                    {"dst", "<folder>"}, {"dst/x.txt", "moved second"}}));
  }
  {
    SCOPED_TRACE("a waiting copy without write bits is read-only for the next transfer");
    TempFolder temp;
    writeFile(temp.path() / "a" / "x.txt", "first");
    writeFile(temp.path() / "b" / "x.txt", "second");
    ASSERT_EQ(::chmod((temp.path() / "a" / "x.txt").c_str(), 0444), 0);
    fs::create_directory(temp.path() / "dst");
    const std::vector<Text> lines =
        moveAll(temp.path(), {{"a/x.txt", "dst/x.txt"}, {"b/x.txt", "dst/X.txt"}});
    // The refusal of the target comes as the file is taken; the kept source's, at the settling.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(utf8(lines[0]),
              "copy(" + (temp.path() / "dst" / "X.txt").string() + "): the file is read-only");
    EXPECT_EQ(utf8(lines[1]),
              "remove(" + (temp.path() / "a" / "x.txt").string() + "): the file is read-only");
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"a", "<folder>"}, {"a/x.txt", "first"}, {"b", "<folder>"},
                    {"b/x.txt", "second"}, {"dst", "<folder>"}, {"dst/x.txt", "first"}}));
  }
  {
    SCOPED_TRACE("a file moved on after it arrived carries the content that arrived");
    TempFolder temp;
    writeFile(temp.path() / "a" / "file", "new");
    writeFile(temp.path() / "b" / "file", "old");
    fs::create_directory(temp.path() / "c");
    EXPECT_TRUE(moveAll(temp.path(), {{"a/file", "b/file"}, {"b/file", "c/file"}}).empty());
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"a", "<folder>"}, {"b", "<folder>"}, {"c", "<folder>"}, {"c/file", "new"}}));
  }
  {
    SCOPED_TRACE("a copy onto a source the batch removes is not removed with it");
    TempFolder temp;
    writeFile(temp.path() / "a" / "file", "from a");
    writeFile(temp.path() / "b" / "file", "from b");
    fs::create_directory(temp.path() / "c");
    EXPECT_TRUE(moveAll(temp.path(), {{"a/file", "c/file"}, {"b/file", "a/FILE"}}).empty());
    EXPECT_EQ(snapshotTree(temp.path()),
              (Tree{{"a", "<folder>"}, {"a/FILE", "from b"}, {"b", "<folder>"},
                    {"c", "<folder>"}, {"c/file", "from a"}}));
  }
  {
    SCOPED_TRACE("so is one reached through a link to its folder: the folder is the same");
    TempFolder temp;
    writeFile(temp.path() / "a" / "file", "from a");
    fs::create_hard_link(temp.path() / "a" / "file", temp.path() / "a" / "link");
    writeFile(temp.path() / "b" / "file", "from b");
    fs::create_directory(temp.path() / "c");
    fs::create_directory_symlink("a", temp.path() / "alias");
    EXPECT_TRUE(moveAll(temp.path(), {{"a/file", "c/file"}, {"b/file", "alias/file"}}).empty());
    EXPECT_EQ(readFile(temp.path() / "a" / "file"), "from b");
    EXPECT_EQ(readFile(temp.path() / "a" / "link"), "from a");
    EXPECT_EQ(readFile(temp.path() / "c" / "file"), "from a");
    EXPECT_FALSE(fs::exists(temp.path() / "b" / "file"));
  }
}

// A batch is looked at and renamed in chunks, every look of a chunk before its renames, the
// operations the kernel's ring takes running in no order within a submission (or all as plain
// calls, with APPLY_UPDATE_PLAIN_IO=1 or where the kernel has no ring): on either path, of two
// transfers to one name the later wins and a file moved on after it arrived is moved on, next to
// each other in the batch or a chunk apart.
TEST(PosixFiles, TransfersToOneNameEndAsOneByOneOnEitherPath) {
  using Tree = std::map<std::string, std::string>;
  const char* const asked = std::getenv("APPLY_UPDATE_PLAIN_IO");
  const std::optional<std::string> before =
      asked ? std::optional<std::string>(asked) : std::nullopt;
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain calls" : "the kernel's ring where it has one");
    ASSERT_EQ(::setenv("APPLY_UPDATE_PLAIN_IO", plain ? "1" : "0", 1), 0);
    TempFolder temp;
    const fs::path& root = temp.path();
    std::vector<std::pair<std::string, std::string>> moves;
    Tree expected{{"a", "<folder>"}, {"b", "<folder>"}, {"c", "<folder>"}, {"dst", "<folder>"},
                  {"end", "<folder>"}};
    // Pairs next to each other, then pairs a chunk's length and more apart.
    for (int i = 0; i < 100; ++i) {
      const std::string name = "f" + std::to_string(i);
      writeFile(root / "a" / name, "first " + name);
      writeFile(root / "b" / name, "second " + name);
      moves.emplace_back("a/" + name, "dst/" + name);
      moves.emplace_back("b/" + name, "dst/F" + name.substr(1));
      expected["dst/" + name] = "second " + name;
    }
    for (const int apart : {63, 64, 65}) {
      for (int i = 0; i < apart; ++i) {
        const std::string name = "g" + std::to_string(apart) + "_" + std::to_string(i);
        writeFile(root / "a" / name, "first " + name);
        moves.emplace_back("a/" + name, "dst/" + name);
      }
      for (int i = 0; i < apart; ++i) {
        const std::string name = "g" + std::to_string(apart) + "_" + std::to_string(i);
        writeFile(root / "b" / name, "second " + name);
        moves.emplace_back("b/" + name, "dst/G" + name.substr(1));
        expected["dst/" + name] = "second " + name;
      }
    }
    // Moved on over a file there before: at once, and a few transfers later.
    for (int i = 0; i < 10; ++i) {
      const std::string name = "h" + std::to_string(i);
      writeFile(root / "c" / name, "arrived " + name);
      writeFile(root / "dst" / name, "old " + name);
      moves.emplace_back("c/" + name, "dst/" + name);
      if (i % 2 == 0) moves.emplace_back("dst/" + name, "end/" + name);
      expected["end/" + name] = "arrived " + name;
    }
    for (int i = 1; i < 10; i += 2) {
      moves.emplace_back("dst/h" + std::to_string(i), "end/h" + std::to_string(i));
    }
    fs::create_directory(root / "dst");
    fs::create_directory(root / "end");
    platform::Transfers work = test_support::testTransfers();
    std::vector<std::string> lines;
    for (const auto& [from, to] : moves) {
      if (const auto failure = platform::transferFile(work, textOf(root / from), textOf(root / to),
                                                      AfterCopy::RemoveSource)) {
        lines.push_back(utf8(platform::render(*failure)));
      }
    }
    for (const Text& line : test_support::linesOf(platform::settleTransfers(work))) {
      lines.push_back(utf8(line));
    }
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_EQ(snapshotTree(root), expected);
  }
  if (before) {
    ::setenv("APPLY_UPDATE_PLAIN_IO", before->c_str(), 1);
  } else {
    ::unsetenv("APPLY_UPDATE_PLAIN_IO");
  }
}

TEST(PosixFiles, ACopyThatCannotTakeItsNameIsReportedWhenTheBatchEndsAndKeepsItsSource) {
  // The rename waits for the batch; a folder put in the target's place meanwhile refuses it.
  TempFolder temp;
  writeFile(temp.path() / "src" / "file", "new");
  writeFile(temp.path() / "dst" / "file", "old");
  platform::Transfers work = test_support::testTransfers();
  ASSERT_EQ(platform::transferFile(work, textOf(temp.path() / "src" / "file"),
                                   textOf(temp.path() / "dst" / "file"), AfterCopy::RemoveSource),
            std::nullopt);
  fs::remove(temp.path() / "dst" / "file");
  writeFile(temp.path() / "dst" / "file" / "inside", "in the way");

  const std::vector<Text> lines = test_support::linesOf(platform::settleTransfers(work));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(utf8(lines[0]),
            "copy(" + (temp.path() / "dst" / "file").string() + "): " + std::strerror(EISDIR));
  EXPECT_EQ(snapshotTree(temp.path()),
            (std::map<std::string, std::string>{{"dst", "<folder>"},
                                                {"dst/file", "<folder>"},
                                                {"dst/file/inside", "in the way"},
                                                {"src", "<folder>"},
                                                {"src/file", "new"}}));
}

// Issue 8, point 2: a source that changes between its open and the batch's end (a download still
// being written) is neither put in place nor removed; it is reported and kept for the next run.
TEST(PosixFiles, ASourceThatChangedIsNeitherPutInPlaceNorRemoved) {
  const struct {
    const char* name;
    void (*change)(const fs::path& source);
  } cases[] = {
      {"grown", [](const fs::path& source) {
         std::ofstream(source, std::ios::binary | std::ios::app) << " and more";
       }},
      {"rewritten at the same size", [](const fs::path& source) {
         struct stat before{};
         ::stat(source.c_str(), &before);
         std::ofstream(source, std::ios::binary | std::ios::trunc) << "VERSION 1";
         const struct timespec later[2] = {{0, UTIME_OMIT},
                                           {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
         ::utimensat(AT_FDCWD, source.c_str(), later, 0);
       }},
      {"replaced by another file", [](const fs::path& source) {
         writeFile(source.string() + ".new", "version 1");
         fs::rename(source.string() + ".new", source);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path source = temp.path() / "src" / "file";
    writeFile(source, "version 1");
    writeFile(temp.path() / "dst" / "file", "old");
    platform::Transfers work = test_support::testTransfers();
    ASSERT_EQ(platform::transferFile(work, textOf(source), textOf(temp.path() / "dst" / "file"),
                                     AfterCopy::RemoveSource),
              std::nullopt);
    c.change(source);
    const auto changed = readFile(source);

    const std::vector<Text> lines = test_support::linesOf(platform::settleTransfers(work));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(utf8(lines[0]), "copy(" + source.string() +
                                  "): the file changed while it was copied; it is kept for the "
                                  "next run");
    EXPECT_EQ(readFile(source), changed);
    EXPECT_EQ(snapshotTree(temp.path() / "dst"),
              (std::map<std::string, std::string>{{"file", "old"}}));
  }
}

namespace {
bool setFlags(const fs::path& path, int flags);
}  // namespace

// The lines of transfers that fail while they wait in the batch, or once they are in place, name
// each path as the caller gave it, whatever spelling found the file: another case, doubled
// separators, or escaped bytes that UTF-8 joins into another character; and each line its own
// folder, in the order of the transfers.
TEST(PosixFiles, LinesOfWaitingTransfersNameThePathsAsGiven) {
  const struct {
    const char* source;       // on disk, below the test folder
    const char16_t* given;    // the source as given, below the test folder
    const char* target;       // on disk
    const char16_t* destination;  // as given
  } files[] = {
      {"src/a/plain", u"src/a/plain", "dst/plain", u"dst/plain"},
      {"src/b/twice", u"src//b/twice", "dst/twice", u"dst//twice"},
      {"src/a/Other", u"src/a/OTHER", "dst/taken", u"dst/TAKEN"},
      {"src/b/\xC3\xA9", u"src/b/\xDCC3\xDCA9", "dst/\xC3\xA9", u"dst/\xDCC3\xDCA9"},
      // A second link makes it a copy in a temporary file, not a move.
      {"src/a/linked", u"src/a/linked", "dst/linked", u"dst/linked"},
  };
  const struct {
    const char* name;
    const char16_t* operation;
    bool sourceLines;  // else the destinations' lines
    bool spoilFirst;   // spoiled before the transfers, else while they wait
    bool (*spoil)(const fs::path& source, const fs::path& target);
    std::string reason;
  } cases[] = {
      {"the sources changed", u"copy", true, false,
       [](const fs::path& source, const fs::path&) {
         std::ofstream(source, std::ios::binary | std::ios::app) << " and more";
         return true;
       },
       "the file changed while it was copied; it is kept for the next run"},
      {"folders took the targets' names", u"copy", false, false,
       [](const fs::path&, const fs::path& target) {
         fs::remove(target);
         writeFile(target / "inside", "in the way");
         return true;
       },
       std::strerror(EISDIR)},
      // Copied, as a file that cannot be renamed away is, and put in place; then not removed.
      {"the sources' folders give no entry back", u"remove", true, true,
       [](const fs::path& source, const fs::path&) {
         return setFlags(source.parent_path(), FS_APPEND_FL);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const Text root = textOf(temp.path()) + u"/";
    writeFile(temp.path() / "dst" / "taken", "old");
    for (const auto& file : files) writeFile(temp.path() / file.source, file.source);
    fs::create_hard_link(temp.path() / "src/a/linked", temp.path() / "src/a/second link");
    const auto spoil = [&] {
      for (const auto& file : files) {
        if (!c.spoil(temp.path() / file.source, temp.path() / file.target)) return false;
      }
      return true;
    };
    if (c.spoilFirst && !spoil()) {
      std::cout << "skipped: a folder cannot be made append-only here (not root, or no such "
                   "flag): "
                << std::strerror(errno) << "\n";
      continue;
    }
    platform::Transfers work = test_support::testTransfers();
    for (const auto& file : files) {
      ASSERT_EQ(platform::transferFile(work, root + file.given, root + file.destination,
                                       AfterCopy::RemoveSource),
                std::nullopt)
          << file.source;
    }
    if (!c.spoilFirst) {
      ASSERT_TRUE(spoil());
    }

    std::vector<Text> expected;
    for (const auto& file : files) {
      expected.push_back(Text(c.operation) + u"(" + root +
                         (c.sourceLines ? file.given : file.destination) + u"): " +
                         fromUtf8(c.reason));
    }
    EXPECT_EQ(test_support::linesOf(platform::settleTransfers(work)), expected);
    if (c.spoilFirst) {
      setFlags(temp.path() / "src" / "a", 0);
      setFlags(temp.path() / "src" / "b", 0);
    }
    for (const auto& file : files) {
      EXPECT_TRUE(fs::exists(temp.path() / file.source)) << file.source;
      if (!c.sourceLines) {
        EXPECT_TRUE(fs::is_directory(temp.path() / file.target)) << file.target;
      } else if (c.spoilFirst) {
        EXPECT_EQ(readFile(temp.path() / file.target), file.source) << file.target;
      }
    }
    if (c.sourceLines && !c.spoilFirst) {
      EXPECT_EQ(snapshotTree(temp.path() / "dst"),
                (std::map<std::string, std::string>{{"taken", "old"}}));
    }
  }
}

// Issue 8, point 3: a source folder swapped for a link after its files were copied must not make
// the removal delete a file of the same name elsewhere: the removal is relative to the folder
// held open since the listing, and only of the very file that was copied.
TEST(PosixFiles, ARemovalNeverFollowsASourceFolderSwappedForALink) {
  TempFolder temp;
  const fs::path update = temp.path() / "UpdateDL";
  writeFile(update / "Spell" / "words.dic", "new words");
  writeFile(temp.path() / "outside" / "words.dic", "not the update's");
  platform::Transfers work =
      platform::startTransfers(textOf(update), textOf(temp.path() / "dst"));
  const platform::FolderListing listing =
      platform::listFolder(work, textOf(update / "Spell") + u"/");
  ASSERT_EQ(listing.entries.size(), 1u);
  fs::create_directory(temp.path() / "dst");
  ASSERT_EQ(platform::transferFile(work, textOf(update / "Spell" / "words.dic"),
                                   textOf(temp.path() / "dst" / "words.dic"),
                                   AfterCopy::RemoveSource),
            std::nullopt);
  fs::rename(update / "Spell", update / "Spell.moved");
  fs::create_directory_symlink(temp.path() / "outside", update / "Spell");

  EXPECT_TRUE(platform::settleTransfers(work).empty());
  EXPECT_EQ(readFile(temp.path() / "outside" / "words.dic"), "not the update's");
  EXPECT_EQ(readFile(temp.path() / "dst" / "words.dic"), "new words");
  EXPECT_FALSE(fs::exists(update / "Spell.moved" / "words.dic"));
}

namespace {

// The file a move starts from in PosixMoves: its folders, and how to reach another file system.
struct MoveSetUp {
  fs::path source;       // the file to move
  fs::path destination;  // its target, in a folder of its own
};

// True when setfacl (package acl) gave `path` the ACL entries `options` ask for.
bool setAcl(const char* options, const fs::path& path) {
  std::string command = "setfacl ";
  command += options;
  command += " '";
  command += path.string();
  command += "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Gives the file or folder `path` the flags `flags` of append-only and immutable (FS_APPEND_FL,
// FS_IMMUTABLE_FL; 0 for neither), as chattr does. True when done, else errno says why.
bool setFlags(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int current = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
  current = (current & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return done;
}

// A second file system beside the test folder's, or nothing.
std::optional<fs::path> otherFileSystem(const TempFolder& temp) {
  struct stat shm{}, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    return std::nullopt;
  }
  return fs::path("/dev/shm") / temp.path().filename();
}

}  // namespace

// A file is moved by renaming it (it keeps its inode) only where the result cannot be told from
// a copy; every other file is copied. Either way the target has the source's content, bits and
// modification time, the user's ownership and the group a new file gets in its folder.
TEST(PosixMoves, OnlyAFileThatACopyCouldNotBeToldFromIsRenamed) {
  const struct {
    const char* name;
    bool renamed;
    // Makes the case; returns why it cannot be made here, or nothing.
    std::string (*prepare)(const MoveSetUp& at);
  } cases[] = {
      {"a plain file", true, [](const MoveSetUp&) { return std::string(); }},
      {"a second link to it", false,
       [](const MoveSetUp& at) {
         fs::create_hard_link(at.source, at.source.parent_path() / "other link");
         return std::string();
       }},
      {"set-user-id and set-group-id bits", false,
       [](const MoveSetUp& at) {
         return ::chmod(at.source.c_str(), 06755) == 0 ? std::string() : "chmod refused";
       }},
      {"a sticky bit", false,
       [](const MoveSetUp& at) {
         return ::chmod(at.source.c_str(), 01644) == 0 ? std::string() : "chmod refused";
       }},
      {"an extended attribute", false,
       [](const MoveSetUp& at) {
         return ::setxattr(at.source.c_str(), "user.x", "1", 1, 0) == 0
                    ? std::string()
                    : std::string("no user attributes here: ") + std::strerror(errno);
       }},
      {"an access ACL", false,
       [](const MoveSetUp& at) {
         return setAcl("-m u:65534:r", at.source) ? std::string()
                                                                   : "setfacl (package acl) failed";
       }},
      {"a default ACL on the destination folder", false,
       [](const MoveSetUp& at) {
         return setAcl("-d -m u::rwx,g::rwx,o::rx", at.destination.parent_path())
                    ? std::string()
                    : "setfacl (package acl) failed";
       }},
      {"a set-group-id destination folder of the user's group", true,
       [](const MoveSetUp& at) {
         return ::chmod(at.destination.parent_path().c_str(), 02755) == 0 ? std::string()
                                                                          : "chmod refused";
       }},
      {"a set-group-id destination folder of another group", false,
       [](const MoveSetUp& at) {
         const fs::path folder = at.destination.parent_path();
         // 65534 stands for a group the user is not in; for a user of that group it is none.
         std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
         const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
         groups.resize(static_cast<std::size_t>(count < 0 ? 0 : count));
         if (::getegid() == 65534 || std::find(groups.begin(), groups.end(), 65534) != groups.end()) {
           return std::string("the user is in group 65534 itself");
         }
         return ::chown(folder.c_str(), static_cast<uid_t>(-1), 65534) == 0 &&
                        ::chmod(folder.c_str(), 02755) == 0
                    ? std::string()
                    : "the folder cannot be given another group (not root)";
       }},
      // Someone else who may change the source folder could swap the file for one of theirs
      // between the look and the rename; a copy reads the file it opened and checks it after.
      {"a source folder its group may write", false,
       [](const MoveSetUp& at) {
         return ::chmod(at.source.parent_path().c_str(), 0775) == 0 ? std::string() : "chmod refused";
       }},
      {"a sticky source folder anyone may write", false,
       [](const MoveSetUp& at) {
         return ::chmod(at.source.parent_path().c_str(), 01777) == 0 ? std::string()
                                                                     : "chmod refused";
       }},
      {"a source folder of another user", false,
       [](const MoveSetUp& at) {
         if (::geteuid() == 65534) return std::string("the user is user 65534 itself");
         return ::chown(at.source.parent_path().c_str(), 65534, static_cast<gid_t>(-1)) == 0
                    ? std::string()
                    : "the folder cannot be given away (not root)";
       }},
      {"another user's file", false,
       [](const MoveSetUp& at) {
         if (::geteuid() == 65534) return std::string("the user is user 65534 itself");
         return ::chown(at.source.c_str(), 65534, 65534) == 0
                    ? std::string()
                    : "the file cannot be given away (not root)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const MoveSetUp at{temp.path() / "src" / "file", temp.path() / "dst" / "file"};
    writeFile(at.source, "content");
    fs::create_directory(at.destination.parent_path());
    ASSERT_EQ(::chmod(at.source.c_str(), 0640), 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at.source.c_str(), times, 0), 0);
    if (const std::string skip = c.prepare(at); !skip.empty()) {
      std::cout << "SKIPPED " << c.name << ": " << skip << "\n";
      continue;
    }
    struct stat source{}, folder{}, target{};
    ASSERT_EQ(::lstat(at.source.c_str(), &source), 0);
    ASSERT_EQ(::stat(at.destination.parent_path().c_str(), &folder), 0);

    EXPECT_TRUE(transfer(at.source, at.destination, AfterCopy::RemoveSource).empty());
    EXPECT_FALSE(fs::exists(at.source));
    ASSERT_EQ(::lstat(at.destination.c_str(), &target), 0);
    EXPECT_EQ(readFile(at.destination), "content");
    EXPECT_EQ(target.st_ino == source.st_ino, c.renamed);
    EXPECT_EQ(target.st_mode & 07777, source.st_mode & 0777);
    EXPECT_EQ(target.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(target.st_mtim.tv_nsec, 123'456'789);
    EXPECT_EQ(target.st_uid, ::geteuid());
    EXPECT_EQ(target.st_gid, (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : ::getegid());
  }
}

// A folder marked append-only or immutable (chattr +a, +i) gives up no entry, and a file so marked
// cannot be renamed or removed: such a file is copied into place, as it was before moves by
// rename, and stays in the update with its removal reported; it is never left out of place (a
// rename would fail, and the file would not arrive).
TEST(PosixMoves, AFileThatCannotBeRenamedAwayIsCopiedIntoPlaceAndStays) {
  const struct {
    const char* name;
    bool markFolder;
    int flag;
  } cases[] = {
      {"an append-only folder", true, FS_APPEND_FL},
      {"an immutable folder", true, FS_IMMUTABLE_FL},
      {"an append-only file", false, FS_APPEND_FL},
      {"an immutable file", false, FS_IMMUTABLE_FL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path source = temp.path() / "src" / "file";
    const fs::path marked = c.markFolder ? source.parent_path() : source;
    writeFile(source, "new");
    writeFile(temp.path() / "dst" / "file", "old");
    if (!setFlags(marked, c.flag)) {
      GTEST_SKIP() << "it cannot be marked (not root, or no such flag here): "
                   << std::strerror(errno);
    }
    const std::vector<Text> lines =
        transfer(source, temp.path() / "dst" / "file", AfterCopy::RemoveSource);
    setFlags(marked, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(utf8(lines[0]), "remove(" + source.string() + "): Permission denied");
    EXPECT_EQ(readFile(temp.path() / "dst" / "file"), "new");
    EXPECT_EQ(readFile(source), "new");
  }
}

TEST(PosixMoves, FilesOnAnotherFileSystemAreCopied) {
  TempFolder temp;
  const std::optional<fs::path> other = otherFileSystem(temp);
  if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
  writeFile(*other / "file", "content");
  struct stat source{}, target{};
  ASSERT_EQ(::lstat((*other / "file").c_str(), &source), 0);
  fs::create_directory(temp.path() / "dst");
  EXPECT_TRUE(transfer(*other / "file", temp.path() / "dst" / "file", AfterCopy::RemoveSource).empty());
  ASSERT_EQ(::lstat((temp.path() / "dst" / "file").c_str(), &target), 0);
  EXPECT_NE(target.st_ino, source.st_ino);
  EXPECT_FALSE(fs::exists(*other / "file"));
  fs::remove_all(*other);
}

// A folder with a default ACL gives a new file the ACL's mask instead of the umask; the copy must
// still carry the source's bits, whatever the umask.
TEST(PosixMoves, ACopyCarriesTheSourcesBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    TempFolder temp;
    writeFile(temp.path() / "src" / "file", "content");
    ASSERT_EQ(::chmod((temp.path() / "src" / "file").c_str(), 0644), 0);
    fs::create_directory(temp.path() / "dst");
    if (!setAcl("-d -m u::rwx,g::rx,o::-", temp.path() / "dst")) {
      GTEST_SKIP() << "setfacl (package acl) is missing or the file system has no ACLs";
    }
    const mode_t saved = ::umask(mask);
    const std::vector<Text> lines =
        transfer(temp.path() / "src" / "file", temp.path() / "dst" / "file", AfterCopy::RemoveSource);
    ::umask(saved);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(modeOf(temp.path() / "dst" / "file"), mode_t{0644});
  }
}

// Two links to one file in the update are two files to move; removing the first changes the
// file's link count and change time, which must not make the second look changed.
TEST(PosixMoves, EveryLinkToOneFileIsMovedWithoutAFalseChange) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "a.dic", "shared");
  fs::create_hard_link(temp.path() / "src" / "a.dic", temp.path() / "src" / "b.dic");
  fs::create_directory(temp.path() / "dst");
  platform::Transfers work = test_support::testTransfers();
  for (const char* name : {"a.dic", "b.dic"}) {
    EXPECT_EQ(platform::transferFile(work, textOf(temp.path() / "src" / name),
                                     textOf(temp.path() / "dst" / name), AfterCopy::RemoveSource),
              std::nullopt);
  }
  EXPECT_TRUE(test_support::linesOf(platform::settleTransfers(work)).empty());
  EXPECT_EQ(snapshotTree(temp.path()),
            (std::map<std::string, std::string>{{"dst", "<folder>"},
                                                {"dst/a.dic", "shared"},
                                                {"dst/b.dic", "shared"},
                                                {"src", "<folder>"}}));
}

// Two links to one file, in the update folders of two moves of one sequence. The first move's
// removal of its name waits for the second move's settling, by which the second has already
// copied the file (its destination's default ACL rules a rename out): that removal changed the
// file's link count and change time only, and must not make the copy look like one of a changed
// file. So it is with the update on another file system, where every file is copied.
TEST(PosixMoves, ANameRemovedByAnEarlierMoveIsNoChangeToALaterMovesCopy) {
  TempFolder temp;
  const fs::path update = temp.path() / "update";
  writeFile(update / "one" / "x.txt", "shared");
  fs::create_directories(update / "two");
  fs::create_hard_link(update / "one" / "x.txt", update / "two" / "y.txt");
  fs::create_directories(temp.path() / "dst1");
  fs::create_directories(temp.path() / "dst2");
  if (!setAcl("-d -m u::rwx,g::rx,o::rx", temp.path() / "dst2")) {
    GTEST_SKIP() << "setfacl (package acl) is missing or the file system has no ACLs";
  }
  platform::MoveSequence sequence = platform::startMoveSequence();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const auto& [job, destination] : {std::pair{"one", "dst1"}, std::pair{"two", "dst2"}}) {
    folder_transfer::moveFolderTree(textOf(update / job), textOf(temp.path() / destination), true,
                                    textOf(update), platform::TransferMode::Apply, &sequence);
  }
  platform::finishMoveSequence(sequence);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(snapshotTree(temp.path()),
            (std::map<std::string, std::string>{{"dst1", "<folder>"},
                                                {"dst1/x.txt", "shared"},
                                                {"dst2", "<folder>"},
                                                {"dst2/y.txt", "shared"},
                                                {"update", "<folder>"},
                                                {"update/one", "<folder>"},
                                                {"update/two", "<folder>"}}));
}

namespace {

// The update folder `source` moved into `destination` as a dry run and then as a run: what each
// wrote to standard error.
std::pair<std::string, std::string> foreseeThenMove(const fs::path& source,
                                                    const fs::path& destination) {
  std::string lines[2];
  for (const platform::TransferMode mode :
       {platform::TransferMode::Foresee, platform::TransferMode::Apply}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    folder_transfer::moveFolderTree(textOf(source), textOf(destination), true,
                                    textOf(source.parent_path()), mode);
    testing::internal::GetCapturedStdout();
    lines[mode == platform::TransferMode::Apply] = testing::internal::GetCapturedStderr();
  }
  return {lines[0], lines[1]};
}

}  // namespace

// An update file whose folder, or whose own flags, will not let it go is copied into place and
// stays, with its removal's line: the dry run prints that same line. Root may change any folder,
// and only root may mark files, so each case runs for one of them.
TEST(PosixMoves, ADryRunForeseesASourceThatWillNotLetGo) {
  const struct {
    const char* name;
    // Makes the case; returns why it cannot be made here, or nothing.
    std::string (*prepare)(const fs::path& file);
    void (*undo)(const fs::path& file);
  } cases[] = {
      {"a folder the user may not write",
       [](const fs::path& file) {
         if (::geteuid() == 0) return std::string("root may change any folder");
         return ::chmod(file.parent_path().c_str(), 0555) == 0 ? std::string() : "chmod refused";
       },
       [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 0755); }},
      {"an append-only folder",
       [](const fs::path& file) {
         return setFlags(file.parent_path(), FS_APPEND_FL) ? std::string() : "chattr +a refused";
       },
       [](const fs::path& file) { setFlags(file.parent_path(), 0); }},
      {"an immutable file",
       [](const fs::path& file) {
         return setFlags(file, FS_IMMUTABLE_FL) ? std::string() : "chattr +i refused";
       },
       [](const fs::path& file) { setFlags(file, 0); }},
      {"an append-only file",
       [](const fs::path& file) {
         return setFlags(file, FS_APPEND_FL) ? std::string() : "chattr +a refused";
       },
       [](const fs::path& file) { setFlags(file, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path file = temp.path() / "update" / "file.dic";
    writeFile(file, "new");
    writeFile(temp.path() / "dst" / "file.dic", "old");
    if (const std::string skip = c.prepare(file); !skip.empty()) {
      std::cout << "SKIPPED " << c.name << ": " << skip << "\n";
      continue;
    }
    const auto [foreseen, printed] = foreseeThenMove(file.parent_path(), temp.path() / "dst");
    c.undo(file);
    EXPECT_EQ(printed, "remove(" + file.string() + "): Permission denied\n");
    EXPECT_EQ(foreseen, printed);
    EXPECT_EQ(readFile(temp.path() / "dst" / "file.dic"), "new");
    EXPECT_EQ(readFile(file), "new");
  }
}
