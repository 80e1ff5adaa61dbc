// files_test.cpp - the folder and file services every platform layer promises, on real folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "platform/platform.h"
#include "support/file_tree.h"
#include "support/program_host.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::AfterCopy;
using platform::ListingStatus;
using test_support::folderTextOf;
using test_support::readFile;
using test_support::snapshotTree;
using test_support::TempFolder;
using test_support::textOf;
using test_support::writeFile;
using text::Text;

// Every failure line of one transfer, whether reported at once or when the work is finished.
std::vector<Text> transfer(const fs::path& source, const fs::path& destination, AfterCopy after) {
  return test_support::transferAndFinish(textOf(source), textOf(destination), after);
}

std::set<Text> namesIn(const fs::path& folder) {
  std::set<Text> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().u16string());
  return names;
}

void makeReadOnly(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

bool startsWith(const Text& line, const Text& prefix) { return line.starts_with(prefix); }

// ---- Folders ----------------------------------------------------------------------------------

// A dry run given a folder names paths in it as the program there would name its own: from the
// current folder, and on POSIX with links resolved as the kernel gives the program's path.
TEST(PlatformFolders, AbsolutePathIsTakenFromTheCurrentFolder) {
  TempFolder temp;
  fs::create_directories(temp.path() / "Install");
  const bool linked = test_support::makeLink(temp.path() / "Link", temp.path() / "Install",
                                             test_support::LinkKind::Folder);
  const Text sep(1, text::kSeparator);
  const Text root = textOf(test_support::reportedFolder(temp.path()));
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  const struct {
    const char* name;
    Text given;
    Text expected;
  } cases[] = {
      {"a folder", u"Install", root + sep + u"Install"},
      {"a missing folder", u"missing", root + sep + u"missing"},
      {"an absolute path", root + sep + u"Install", root + sep + u"Install"},
      {"a link", u"Link",
       root + sep + (text::kNativeStyle == text::PathStyle::Posix ? u"Install" : u"Link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.given == u"Link" && !linked) continue;
    EXPECT_EQ(test_support::utf8Of(platform::absolutePath(c.given)), test_support::utf8Of(c.expected));
  }
  fs::current_path(before);
}

TEST(PlatformFolders, CreateFolderMakesOneLevelUnderTheNameGiven) {
  TempFolder temp;
  fs::create_directory(temp.path() / "parent");
  // The parent is given in another case: it is still the parent.
  EXPECT_EQ(test_support::createFolderOnce(folderTextOf(temp.path() / "PARENT" / "Styles")), std::nullopt);
  EXPECT_EQ(namesIn(temp.path() / "parent"), std::set<Text>{u"Styles"});
  EXPECT_TRUE(fs::is_directory(temp.path() / "parent" / "Styles"));
  EXPECT_TRUE(test_support::folderExistsOnce(textOf(temp.path() / "parent" / "Styles")));
}

TEST(PlatformFolders, CreateFolderFailsAndChangesNothing) {
  TempFolder temp;
  fs::create_directory(temp.path() / "Existing");
  writeFile(temp.path() / "file.txt", "content");
  const struct {
    const char* name;
    fs::path folder;
  } cases[] = {
      {"parent missing", temp.path() / "missing" / "new"},
      {"parent is a file", temp.path() / "file.txt" / "new"},
      {"folder exists", temp.path() / "Existing"},
      {"folder exists under another case", temp.path() / "EXISTING"},
      {"a file of that name exists", temp.path() / "FILE.TXT"},
  };
  const auto before = snapshotTree(temp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Text given = folderTextOf(c.folder);
    const Text failure = test_support::lineOf(test_support::createFolderOnce(given));
    EXPECT_TRUE(startsWith(failure, u"create(" + given + u"): ")) << test_support::utf8Of(failure);
    EXPECT_EQ(snapshotTree(temp.path()), before);
  }
}

TEST(PlatformFolders, FolderExistsMatchesNamesWithoutRegardToCase) {
  TempFolder temp;
  fs::create_directories(temp.path() / "Spell" / "Sub");
  writeFile(temp.path() / "file.txt", "content");
  const struct {
    const char* name;
    Text folder;
    bool exists;
  } cases[] = {
      {"exact", textOf(temp.path() / "Spell"), true},
      {"with separator", folderTextOf(temp.path() / "Spell"), true},
      {"other case", textOf(temp.path() / "SPELL"), true},
      {"other case in two components", folderTextOf(temp.path() / "spell" / "SUB"), true},
      {"missing", textOf(temp.path() / "Templates"), false},
      {"missing under other case", textOf(temp.path() / "SPELL" / "missing"), false},
      {"a file", textOf(temp.path() / "file.txt"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::folderExistsOnce(c.folder), c.exists);
  }
}

TEST(PlatformFolders, ListingIsSortedAsNtfsKeepsAFolder) {
  TempFolder temp;
  // A plain byte order would give C, Mid, Z, _u, a, b, ~t, ä.
  for (const char* name : {"b", "C", "a", "_u", "~t", "Z"}) writeFile(temp.path() / name, name);
  writeFile(temp.path() / fs::path(u8"\u00E4"), "a umlaut");
  fs::create_directory(temp.path() / "Mid");

  const platform::FolderListing listing = test_support::listOnce(folderTextOf(temp.path()));
  ASSERT_EQ(listing.status, ListingStatus::Listed);
  std::vector<Text> names;
  for (const platform::FolderEntry& entry : listing.entries) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.isFolder, entry.name == u"Mid") << test_support::utf8Of(entry.name);
    EXPECT_FALSE(entry.isLink);
  }
  EXPECT_EQ(names, (std::vector<Text>{u"a", u"b", u"C", u"Mid", u"Z", u"_u", u"~t", u"\u00E4"}));
  EXPECT_TRUE(!listing.failure);
}

TEST(PlatformFolders, ListingAMissingFolderIsSilent) {
  TempFolder temp;
  const platform::FolderListing listing =
      test_support::listOnce(folderTextOf(temp.path() / "absent"));
  EXPECT_EQ(listing.status, ListingStatus::Missing);
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_TRUE(!listing.failure);
}

TEST(PlatformFolders, ListingFindsAFolderGivenInAnotherCase) {
  TempFolder temp;
  writeFile(temp.path() / "UpdateDL" / "Spell" / "custom.dic", "words");
  const platform::FolderListing listing =
      test_support::listOnce(folderTextOf(temp.path() / "updatedl" / "SPELL"));
  ASSERT_EQ(listing.status, ListingStatus::Listed);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, u"custom.dic");
}

// ---- Transfers --------------------------------------------------------------------------------

TEST(PlatformTransfers, CopiesUnderTheNameGivenAndKeepsOrRemovesTheSource) {
  for (const AfterCopy after : {AfterCopy::KeepSource, AfterCopy::RemoveSource}) {
    SCOPED_TRACE(after == AfterCopy::KeepSource ? "keep source" : "remove source");
    TempFolder temp;
    writeFile(temp.path() / "src" / "Normal.DOT", "new template");
    fs::create_directory(temp.path() / "dst");

    EXPECT_TRUE(
        transfer(temp.path() / "src" / "Normal.DOT", temp.path() / "dst" / "normal.dot", after)
            .empty());
    EXPECT_EQ(namesIn(temp.path() / "dst"), std::set<Text>{u"normal.dot"});
    EXPECT_EQ(readFile(temp.path() / "dst" / "normal.dot"), "new template");
    EXPECT_EQ(fs::exists(temp.path() / "src" / "Normal.DOT"), after == AfterCopy::KeepSource);
  }
}

TEST(PlatformTransfers, ReplacesAFileThatExistsUnderAnotherCaseAndKeepsItsName) {
  const struct {
    const char* name;
    fs::path existing;  // in the destination folder
    fs::path given;     // relative to the test's folder
  } cases[] = {
      {"ascii", "Normal.dot", fs::path("dst") / "normal.dot"},
      {"not ascii", fs::path(u8"\u00C4rger.txt"), fs::path("dst") / fs::path(u8"\u00E4rger.txt")},
      {"not ascii, lower case there", fs::path(u8"\u00E4rger.txt"),
       fs::path("dst") / fs::path(u8"\u00C4RGER.TXT")},
      {"folder in another case too", "Normal.dot", fs::path("DST") / "NORMAL.DOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    writeFile(temp.path() / "src" / "file", "new");
    writeFile(temp.path() / "dst" / c.existing, "old");

    EXPECT_TRUE(
        transfer(temp.path() / "src" / "file", temp.path() / c.given, AfterCopy::RemoveSource)
            .empty());
    EXPECT_EQ(namesIn(temp.path() / "dst"), std::set<Text>{c.existing.u16string()});
    EXPECT_EQ(readFile(temp.path() / "dst" / c.existing), "new");
    EXPECT_FALSE(fs::exists(temp.path() / "src" / "file"));
  }
}

TEST(PlatformTransfers, FailedCopiesLeaveEverythingAsItWas) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  writeFile(src / "file.txt", "the only copy");
  writeFile(dst / "ReadOnly.txt", "old");
  makeReadOnly(dst / "ReadOnly.txt");
  fs::create_directory(dst / "Folder");
  writeFile(temp.path() / "notafolder", "a file");
  const struct {
    const char* name;
    fs::path source;
    fs::path destination;
    fs::path named;  // the path the failure line names
  } cases[] = {
      {"missing source", src / "absent.txt", dst / "absent.txt", src / "absent.txt"},
      {"missing destination folder", src / "file.txt", temp.path() / "missing" / "file.txt",
       temp.path() / "missing" / "file.txt"},
      {"destination folder is a file", src / "file.txt", temp.path() / "notafolder" / "file.txt",
       temp.path() / "notafolder" / "file.txt"},
      {"destination is a folder", src / "file.txt", dst / "folder", dst / "folder"},
      {"read-only destination", src / "file.txt", dst / "ReadOnly.txt", dst / "ReadOnly.txt"},
      {"read-only destination in another case", src / "file.txt", dst / "readonly.TXT",
       dst / "readonly.TXT"},
      {"onto itself", src / "file.txt", src / "file.txt", src / "file.txt"},
      {"onto itself in another case", src / "file.txt", src / "FILE.TXT", src / "file.txt"},
  };
  const auto before = snapshotTree(temp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Text> lines = transfer(c.source, c.destination, AfterCopy::RemoveSource);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(startsWith(lines[0], u"copy(" + textOf(c.named) + u"): "))
        << test_support::utf8Of(lines[0]);
    EXPECT_EQ(snapshotTree(temp.path()), before);
  }
}

TEST(PlatformTransfers, ReadOnlySourceIsCopiedButNotRemoved) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "custom.dic", "words");
  makeReadOnly(temp.path() / "src" / "custom.dic");
  fs::create_directory(temp.path() / "dst");

  const std::vector<Text> lines =
      transfer(temp.path() / "src" / "custom.dic", temp.path() / "dst" / "custom.dic",
               AfterCopy::RemoveSource);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      startsWith(lines[0], u"remove(" + textOf(temp.path() / "src" / "custom.dic") + u"): "))
      << test_support::utf8Of(lines[0]);
  EXPECT_EQ(readFile(temp.path() / "src" / "custom.dic"), "words");
  EXPECT_EQ(readFile(temp.path() / "dst" / "custom.dic"), "words");
}

TEST(PlatformTransfers, MovesNamesThatAreNotAscii) {
  const char8_t* names[] = {u8"\u00DCn\u00EFc\u00F6d\u00E9.txt", u8"\u65E5\u672C\u8A9E.dic",
                            u8"smile \U0001F600.txt", u8"\u00DF"};
  TempFolder temp;
  fs::create_directory(temp.path() / "dst");
  for (const char8_t* name : names) {
    SCOPED_TRACE(reinterpret_cast<const char*>(name));
    writeFile(temp.path() / "src" / fs::path(name), "content");
    EXPECT_TRUE(transfer(temp.path() / "src" / fs::path(name), temp.path() / "dst" / fs::path(name),
                         AfterCopy::RemoveSource)
                    .empty());
    EXPECT_EQ(readFile(temp.path() / "dst" / fs::path(name)), "content");
    EXPECT_FALSE(fs::exists(temp.path() / "src" / fs::path(name)));
  }
  const platform::FolderListing listing = test_support::listOnce(folderTextOf(temp.path() / "dst"));
  std::set<Text> listed;
  for (const platform::FolderEntry& entry : listing.entries) listed.insert(entry.name);
  EXPECT_EQ(listed, namesIn(temp.path() / "dst"));
  EXPECT_EQ(listed.size(), std::size(names));
}

TEST(PlatformTransfers, CarriesTheModificationTime) {
  TempFolder temp;
  writeFile(temp.path() / "src" / "old.txt", "content");
  fs::create_directory(temp.path() / "dst");
  const fs::file_time_type past =
      fs::last_write_time(temp.path() / "src" / "old.txt") - std::chrono::hours(24 * 400);
  fs::last_write_time(temp.path() / "src" / "old.txt", past);

  EXPECT_TRUE(transfer(temp.path() / "src" / "old.txt", temp.path() / "dst" / "old.txt",
                       AfterCopy::KeepSource)
                  .empty());
  EXPECT_EQ(fs::last_write_time(temp.path() / "dst" / "old.txt"), past);
}

TEST(PlatformTransfers, LargeFileArrivesWhole) {
  TempFolder temp;
  std::string content(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 8);
  writeFile(temp.path() / "src" / "big.bin", content);
  writeFile(temp.path() / "dst" / "big.bin", "a shorter old version");

  EXPECT_TRUE(transfer(temp.path() / "src" / "big.bin", temp.path() / "dst" / "big.bin",
                       AfterCopy::RemoveSource)
                  .empty());
  EXPECT_TRUE(readFile(temp.path() / "dst" / "big.bin") == content);
  EXPECT_EQ(namesIn(temp.path() / "dst"), std::set<Text>{u"big.bin"});
}

// ---- The contract both file layers keep (run on Linux and, under Wine, on Windows) -------------

TEST(PlatformContract, OnlyAFileWithoutAnyWriteBitIsReadOnly) {
  // One rule for sources and destinations: a file nobody may write is read-only (on Windows the
  // read-only attribute, which Wine shows as a file without write bits).
  const struct {
    const char* name;
    unsigned sourceMode;
    int destinationMode;  // -1: no destination file
    bool copied;
    bool sourceRemoved;
  } cases[] = {
      {"writable both", 0644, 0644, true, true},
      {"destination only its owner may write", 0644, 0200, true, true},
      {"destination only the group may write", 0644, 0464, true, true},
      {"destination nobody may write", 0644, 0444, false, false},
      {"destination without any bit", 0644, 0000, false, false},
      {"source only the group may write", 0464, -1, true, true},
      {"source nobody may write", 0444, -1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path source = temp.path() / "src" / "file";
    const fs::path destination = temp.path() / "dst" / "file";
    writeFile(source, "new");
    test_support::setPermissionBits(source, c.sourceMode);
    fs::create_directory(temp.path() / "dst");
    if (c.destinationMode >= 0) {
      writeFile(destination, "old");
      test_support::setPermissionBits(destination, static_cast<unsigned>(c.destinationMode));
    }
    const std::vector<Text> lines =
        transfer(source, destination, AfterCopy::RemoveSource);
    // Readable and writable again, so that a user other than root can read the kept file back
    // and the folder can be cleaned up.
    if (fs::exists(source)) test_support::setPermissionBits(source, 0644);
    test_support::setPermissionBits(destination, 0644);
    EXPECT_EQ(readFile(destination), c.copied ? "new" : "old");
    EXPECT_EQ(fs::exists(source), !c.sourceRemoved);
    std::vector<Text> expected;
    if (!c.copied) {
      expected.push_back(u"copy(" + textOf(destination) + u"): the file is read-only");
    } else if (!c.sourceRemoved) {
      expected.push_back(u"remove(" + textOf(source) + u"): the file is read-only");
    }
    EXPECT_EQ(lines, expected);
  }
}

TEST(PlatformContract, ACopyIsCheckedInOneOrder) {
  // When several reasons hold at once, every OS gives the same one: the same file (under the
  // source's name), then a folder, then read-only (under the destination's name).
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  writeFile(src / "file.txt", "the only copy");
  fs::create_directories(dst / "folder");
  test_support::setPermissionBits(dst / "folder", 0555);
  fs::create_hard_link(src / "file.txt", dst / "file.txt");
  test_support::setPermissionBits(dst / "file.txt", 0444);
  const struct {
    const char* name;
    fs::path destination;
    Text line;
  } cases[] = {
      {"the same file, read-only", dst / "file.txt",
       u"copy(" + textOf(src / "file.txt") + u"): the source and the destination are the same file"},
      {"a read-only folder", dst / "folder",
       u"copy(" + textOf(dst / "folder") + u"): Is a directory"},
  };
  const auto before = snapshotTree(temp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transfer(src / "file.txt", c.destination, AfterCopy::RemoveSource),
              std::vector<Text>{c.line});
    EXPECT_EQ(snapshotTree(temp.path()), before);
  }
  test_support::setPermissionBits(dst / "file.txt", 0644);
  test_support::setPermissionBits(dst / "folder", 0755);
}

TEST(PlatformContract, AFileWhereAFolderShouldBeIsNoFolder) {
  TempFolder temp;
  writeFile(temp.path() / "AppData", "a file");
  for (const fs::path& folder : {temp.path() / "AppData", temp.path() / "AppData" / "Config"}) {
    SCOPED_TRACE(folder.string());
    const platform::FolderListing listing = test_support::listOnce(folderTextOf(folder));
    EXPECT_EQ(listing.status, ListingStatus::Missing);
    EXPECT_FALSE(listing.failure);
  }
}

}  // namespace
