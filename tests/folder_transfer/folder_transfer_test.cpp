// folder_transfer_test.cpp - the folder tree move on real temporary trees: what it prints, what it
// reports and what it leaves on disk.
#include "folder_transfer/folder_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/file_tree.h"
#include "support/temp_folder.h"
#include "text/names.h"

namespace {

namespace fs = std::filesystem;
using test_support::folderTextOf;
using test_support::readFile;
using test_support::snapshotTree;
using test_support::TempFolder;
using test_support::textOf;
using test_support::utf8Of;
using test_support::writeFile;
using text::Text;

// Holds what one move wrote to standard output and to standard error, so each test can compare the
// two streams separately.
struct Printed {
  std::string out;
  std::string err;
};

// Runs one move; the move settles its own work and reports its failures before it returns.
Printed moveTree(const Text& source, const Text& destination, bool move) {
  // Both streams are captured only for the duration of the one call. Each GetCaptured call ends
  // its own capture, so every Capture here is paired with exactly one Get.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  folder_transfer::moveFolderTree(source, destination, move);
  Printed printed;
  printed.err = testing::internal::GetCapturedStderr();
  printed.out = testing::internal::GetCapturedStdout();
  return printed;
}

// The "Moving: " line of a file at `relative` (folders separated by the OS separator) under
// the destination folder `destination`.
std::string movingLine(const fs::path& destination, const Text& relative) {
  // The line always ends in "\r\n", whatever the system, while the error lines that later tests
  // check end in a bare "\n". For example, destination ".../dst" and relative u"a.txt" give
  // "Moving: " + the folder text of ".../dst" + "a.txt\r\n".
  return utf8Of(u"Moving: " + folderTextOf(destination) + relative + u"\r\n");
}

// A one-character Text holding the platform separator, used to join folder names in the expected
// relative parts of "Moving: " lines.
const Text sep(1, text::kSeparator);

TEST(FolderTransfer, MovesEveryFileOfTheTreeAndKeepsTheSourceFolders) {
  // Move and copy each run in a fresh TempFolder, so neither mode sees what the other left on
  // disk.
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempFolder temp;
    const fs::path src = temp.path() / "UpdateDL" / "Spell";
    // The destination does not exist beforehand; the move has to create it and every folder below
    // it.
    const fs::path dst = temp.path() / "Spell";
    writeFile(src / "A.txt", "a");
    writeFile(src / "Sub" / "b.txt", "b");
    // "C.TXT" is expected as "c.txt": file names are folded to lower case, while the folder names
    // "Sub" and "Deeper" keep theirs.
    writeFile(src / "Sub" / "Deeper" / "C.TXT", "c");
    // The empty folder produces no "Moving: " line, yet it is expected to appear in the
    // destination, so folders are made without a line of their own.
    fs::create_directories(src / "Empty");
    const auto sourceBefore = snapshotTree(src);

    const Printed printed = moveTree(textOf(src), textOf(dst), move);
    EXPECT_EQ(printed.out, movingLine(dst, u"a.txt") + movingLine(dst, u"Sub" + sep + u"b.txt") +
                               movingLine(dst, u"Sub" + sep + u"Deeper" + sep + u"c.txt"));
    EXPECT_EQ(printed.err, "");
    // snapshotTree keys use "/" on every system, and every folder maps to "<folder>".
    const std::map<std::string, std::string> expected = {
        {"a.txt", "a"},     {"Empty", "<folder>"},      {"Sub", "<folder>"},
        {"Sub/b.txt", "b"}, {"Sub/Deeper", "<folder>"}, {"Sub/Deeper/c.txt", "c"}};
    EXPECT_EQ(snapshotTree(dst), expected);
    // A move takes each file away but leaves every source folder, the empty one included. A copy
    // leaves the source exactly as the snapshot before the call recorded it.
    if (move) {
      const std::map<std::string, std::string> foldersOnly = {
          {"Empty", "<folder>"}, {"Sub", "<folder>"}, {"Sub/Deeper", "<folder>"}};
      EXPECT_EQ(snapshotTree(src), foldersOnly);
    } else {
      EXPECT_EQ(snapshotTree(src), sourceBefore);
    }
  }
}

TEST(FolderTransfer, TheSettingsFileIsNeverTouchedAtAnyDepth) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  // The settings name is matched regardless of case at each of the three depths. "qorvel.ini.bak"
  // is moved because only the whole name matches.
  writeFile(src / "QORVEL.INI", "top");
  writeFile(src / "Sub" / "Qorvel.ini", "middle");
  writeFile(src / "Sub" / "Deep" / "qorvel.ini", "bottom");
  writeFile(src / "Sub" / "qorvel.ini.bak", "not the settings file");

  const Printed printed = moveTree(textOf(src), textOf(dst), true);
  // Settings files get neither a "Moving: " line nor an error line; the only line here is the one
  // for the .bak file.
  EXPECT_EQ(printed.out, movingLine(dst, u"Sub" + sep + u"qorvel.ini.bak"));
  EXPECT_EQ(printed.err, "");
  const std::map<std::string, std::string> sourceAfter = {{"QORVEL.INI", "top"},
                                                          {"Sub", "<folder>"},
                                                          {"Sub/Deep", "<folder>"},
                                                          {"Sub/Deep/qorvel.ini", "bottom"},
                                                          {"Sub/Qorvel.ini", "middle"}};
  EXPECT_EQ(snapshotTree(src), sourceAfter);
  // "Sub/Deep" is created in the destination even though its only file stays behind in the source.
  const std::map<std::string, std::string> destinationAfter = {
      {"Sub", "<folder>"},
      {"Sub/Deep", "<folder>"},
      {"Sub/qorvel.ini.bak", "not the settings file"}};
  EXPECT_EQ(snapshotTree(dst), destinationAfter);
}

TEST(FolderTransfer, FileNamesAreFoldedFolderNamesKeptAndExistingNamesKept) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  writeFile(src / "Normal.DOT", "new normal");
  writeFile(src / "NEW.Dot", "new file");
  writeFile(src / "Styles" / "Letter.DOT", "letter");
  writeFile(src / "Templates" / "Memo.dot", "memo");
  // The destination already holds "Normal.dot". The expected result keeps that name on disk, yet
  // its content becomes "new normal", and the line still shows the folded "normal.dot".
  writeFile(dst / "Normal.dot", "old normal");
  // The destination folder "templates" already exists in lower case. The files of the source
  // folder "Templates" go into it instead of into a second folder, while the "Moving: " line keeps
  // the source's spelling "Templates".
  fs::create_directories(dst / "templates");

  const Printed printed = moveTree(textOf(src), textOf(dst), true);
  EXPECT_EQ(printed.out, movingLine(dst, u"new.dot") + movingLine(dst, u"normal.dot") +
                             movingLine(dst, u"Styles" + sep + u"letter.dot") +
                             movingLine(dst, u"Templates" + sep + u"memo.dot"));
  EXPECT_EQ(printed.err, "");
  // Normal.dot keeps its name; the existing folder "templates" takes the files for "Templates".
  const std::map<std::string, std::string> expected = {
      {"Normal.dot", "new normal"}, {"Styles", "<folder>"},    {"Styles/letter.dot", "letter"},
      {"new.dot", "new file"},      {"templates", "<folder>"}, {"templates/memo.dot", "memo"}};
  EXPECT_EQ(snapshotTree(dst), expected);
}

// The walk writes each file's paths and line over those of the file before: a short name after a
// long one, and a shallow file after a deep one, must show nothing of the longer one, neither in
// its line nor in the name it gets on disk, nor in the source it is taken from.
TEST(FolderTransfer, AShortNameAfterALongOneKeepsNothingOfIt) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  // Each row gives the path in the source, the expected line text after the destination folder,
  // and the expected "/"-joined path in the destination. That destination path is also written as
  // the file's content, so a misplaced file shows which source it came from.
  const struct {
    fs::path relative;
    Text folded;  // the line's part after the destination folder
    std::string onDisk;
  } files[] = {
      {"A_Rather_Long_File_Name_Indeed.TXT", u"a_rather_long_file_name_indeed.txt",
       "a_rather_long_file_name_indeed.txt"},
      {"B.txt", u"b.txt", "b.txt"},
      {fs::path("C") / "Deeper" / "Deepest_Of_All" / "Long_Name.DAT",
       u"C" + sep + u"Deeper" + sep + u"Deepest_Of_All" + sep + u"long_name.dat",
       "C/Deeper/Deepest_Of_All/long_name.dat"},
      {fs::path("C") / "x.dat", u"C" + sep + u"x.dat", "C/x.dat"},
      {"D", u"d", "d"},
  };
  std::string expectedOut;
  // The three C folders are always expected in the destination; each file's entry is added in the
  // loop below.
  std::map<std::string, std::string> expected = {
      {"C", "<folder>"}, {"C/Deeper", "<folder>"}, {"C/Deeper/Deepest_Of_All", "<folder>"}};
  // The expected lines are appended in table order, so the table must list the files in the order
  // the walk visits them: the deep C file before "C/x.dat", and "D" last.
  for (const auto& file : files) {
    writeFile(src / file.relative, file.onDisk);
    expectedOut += movingLine(dst, file.folded);
    expected[file.onDisk] = file.onDisk;
  }

  const Printed printed = moveTree(textOf(src), textOf(dst), true);
  EXPECT_EQ(printed.out, expectedOut);
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(snapshotTree(dst), expected);
  // After the move, only the C folders stay in the source; every file, the extensionless "D"
  // included, is gone.
  const std::map<std::string, std::string> foldersOnly = {
      {"C", "<folder>"}, {"C/Deeper", "<folder>"}, {"C/Deeper/Deepest_Of_All", "<folder>"}};
  EXPECT_EQ(snapshotTree(src), foldersOnly);
}

TEST(FolderTransfer, AnEmptyOrMissingSourceStillCreatesTheDestination) {
  for (const bool sourceExists : {true, false}) {
    SCOPED_TRACE(sourceExists ? "empty source" : "missing source");
    TempFolder temp;
    // In the missing case "src" is never made, so the move gets a path that does not exist at all.
    if (sourceExists) fs::create_directory(temp.path() / "src");

    const Printed printed =
        moveTree(textOf(temp.path() / "src"), textOf(temp.path() / "dst"), true);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    // Whether the source is empty or missing, the destination is created and left empty, and
    // nothing is printed to either stream.
    EXPECT_TRUE(fs::is_directory(temp.path() / "dst"));
    EXPECT_TRUE(fs::is_empty(temp.path() / "dst"));
  }
}

TEST(FolderTransfer, ADestinationThatCannotBeCreatedLeavesTheSourceWhole) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  writeFile(src / "file.txt", "content");
  writeFile(src / "Sub" / "more.txt", "more");
  // The whole temporary tree is recorded, so the final comparison also shows that neither
  // "missing" nor "dst" was created.
  const auto before = snapshotTree(temp.path());

  // The parent "missing" does not exist. The expected error shows that the destination is not
  // created together with its parents.
  const fs::path dst = temp.path() / "missing" / "dst";
  const Printed printed = moveTree(textOf(src), textOf(dst), true);
  EXPECT_EQ(printed.out, "");
  // Only the prefix is checked, because the rest of the message comes from the system. The folder
  // is named with its trailing separator through folderTextOf.
  EXPECT_TRUE(printed.err.starts_with(utf8Of(u"create(" + folderTextOf(dst) + u"): ")))
      << printed.err;
  // Exactly one error line is expected: nothing is attempted after the destination fails.
  EXPECT_EQ(std::count(printed.err.begin(), printed.err.end(), '\n'), 1);
  EXPECT_EQ(snapshotTree(temp.path()), before);
}

// A destination whose name holds a control character (a setting that ends in U+001C) is no folder
// Windows can make, and Linux makes none either: the same line on both, the update kept whole.
TEST(FolderTransfer, ADestinationNamedWithAControlCharacterIsMadeOnNeitherSystem) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  writeFile(src / "file.txt", "content");
  writeFile(src / "Sub" / "more.txt", "more");
  const auto before = snapshotTree(temp.path());

  // One name has the control character at its end and the other in the middle. Both must give the
  // same refusal.
  for (const char16_t* name : {u"Exchange\x1c", u"Ex\x01change"}) {
    // The destination is built as Text rather than as fs::path, so the control character reaches
    // the move exactly as written.
    const Text dst = folderTextOf(temp.path()) + name;
    SCOPED_TRACE(utf8Of(dst));
    const Printed printed = moveTree(textOf(src), dst, true);
    EXPECT_EQ(printed.out, "");
    // One line, whatever the system ends it with.
    std::string line = printed.err;
    ASSERT_TRUE(line.ends_with('\n')) << line;
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    // The character is shown as "?".
    EXPECT_EQ(line, utf8Of(u"create(" + text::onOneLine(dst) + text::kSeparator +
                           u"): the name holds a control character, which Windows does not allow; "
                           u"it is left where it is"));
    EXPECT_EQ(snapshotTree(temp.path()), before);
  }
}

// An update file or folder whose name holds a control character, which only a file system other
// than Windows' can hold, stays in the update with its line, as Windows could make no such name;
// every line shows the character as "?", so that no terminal acts on it.
TEST(FolderTransfer, AnUpdateNameWithAControlCharacterStaysWithItsLine) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  writeFile(src / "plain.txt", "plain");
  std::error_code error;
  // The error_code overload is used so that a system refusing the name leads to a skip, not a
  // thrown exception.
  fs::create_directories(src / fs::path(u"Sub\x1f"), error);
  if (error) GTEST_SKIP() << "this system makes no name with a control character";
  writeFile(src / fs::path(u"Sub\x1f") / "inner.txt", "inner");
  writeFile(src / fs::path(u"bad\x1c.txt"), "bad");

  const Printed printed = moveTree(textOf(src), textOf(dst), true);
  const std::string reason =
      "): the name holds a control character, which Windows does not allow; it is left where it is";
  // The file is reported under "copy(" and the folder under "enter(", in that order. In both, the
  // control character is shown as "?", and each line ends in "\n".
  EXPECT_EQ(printed.err, utf8Of(u"copy(" + textOf(src / "bad?.txt")) + reason + "\n" +
                             utf8Of(u"enter(" + textOf(src / "Sub?")) + reason + "\n");
  // Standard output is also checked, to make sure it never holds the raw 0x1C byte.
  EXPECT_EQ(printed.out.find('\x1c'), std::string::npos) << printed.out;
  EXPECT_EQ(readFile(dst / "plain.txt"), "plain");
  EXPECT_EQ(readFile(src / fs::path(u"bad\x1c.txt")), "bad");
  EXPECT_EQ(readFile(src / fs::path(u"Sub\x1f") / "inner.txt"), "inner");
  // The destination is checked for the folder in both "Sub" and "sub" spellings, so a copy under
  // either case would be caught.
  EXPECT_FALSE(fs::exists(dst / fs::path(u"bad\x1c.txt")));
  EXPECT_FALSE(fs::exists(dst / fs::path(u"sub\x1f")));
  EXPECT_FALSE(fs::exists(dst / fs::path(u"Sub\x1f")));
}

TEST(FolderTransfer, AReadOnlySourceFileIsCopiedAndStays) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  writeFile(src / "locked.txt", "locked");
  writeFile(src / "free.txt", "free");
  // Write permission is removed for owner, group and others, leaving the file read-only for
  // everyone.
  fs::permissions(src / "locked.txt",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  const Printed printed = moveTree(textOf(src), textOf(dst), true);
  // Both files get a "Moving: " line and are placed in the destination. Only the removal of the
  // read-only source fails, with one "remove(" line whose system-given reason is not checked.
  EXPECT_EQ(printed.out, movingLine(dst, u"free.txt") + movingLine(dst, u"locked.txt"));
  EXPECT_TRUE(printed.err.starts_with(utf8Of(u"remove(" + textOf(src / "locked.txt") + u"): ")))
      << printed.err;
  EXPECT_EQ(std::count(printed.err.begin(), printed.err.end(), '\n'), 1);
  const std::map<std::string, std::string> sourceAfter = {{"locked.txt", "locked"}};
  EXPECT_EQ(snapshotTree(src), sourceAfter);
  const std::map<std::string, std::string> destinationAfter = {{"free.txt", "free"},
                                                               {"locked.txt", "locked"}};
  EXPECT_EQ(snapshotTree(dst), destinationAfter);
}

// Files of one folder whose names differ only in case (an update unpacked on Linux) all want one
// destination name; the first in listing order gets it, and the others stay in the update, each
// with a line, for move and copy alike. The settings file's twins stay silently, as it does.
TEST(FolderTransfer, OfFilesDifferingOnlyInCaseTheFirstIsPlacedAndTheOthersStay) {
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempFolder temp;
    const fs::path src = temp.path() / "src";
    const fs::path dst = temp.path() / "dst";
    // The three names differ only in case. "A.TXT" comes first in byte order, and the expected
    // result places that file.
    writeFile(src / "a.txt", "second");
    writeFile(src / "A.txt", "first");
    writeFile(src / "A.TXT", "before both");
    writeFile(src / "b.txt", "alone");
    writeFile(src / "Qorvel.ini", "settings");
    writeFile(src / "qorvel.INI", "settings twin");
    // The existing destination "a.txt" receives the content "before both" but keeps its own
    // lower-case name.
    writeFile(dst / "a.txt", "old");
    // On a file system that merges names differing only in case, fewer than six files exist. The
    // test is then skipped, because the premise cannot be built.
    if (snapshotTree(src).size() != 6) {
      GTEST_SKIP() << "this file system does not keep names that differ only in case apart";
    }

    const Printed printed = moveTree(textOf(src), textOf(dst), move);
    // All three twins print a "Moving: a.txt" line, but only the first is placed. The other two
    // each add an error line starting with "copy(" after their "Moving: " line.
    EXPECT_EQ(printed.out, movingLine(dst, u"a.txt") + movingLine(dst, u"a.txt") +
                               movingLine(dst, u"a.txt") + movingLine(dst, u"b.txt"));
    const Text reason =
        u"another file of this folder has the same name in another case; it stays in the update";
    EXPECT_EQ(printed.err, utf8Of(u"copy(" + textOf(src / "A.txt") + u"): " + reason + u"\n" +
                                  u"copy(" + textOf(src / "a.txt") + u"): " + reason + u"\n"));
    const std::map<std::string, std::string> placed = {{"a.txt", "before both"},
                                                       {"b.txt", "alone"}};
    EXPECT_EQ(snapshotTree(dst), placed);
    // The two twins that were not placed stay in the source in both modes. Both settings files
    // also stay there, with no line printed for either.
    std::map<std::string, std::string> kept = {{"A.txt", "first"},
                                               {"a.txt", "second"},
                                               {"Qorvel.ini", "settings"},
                                               {"qorvel.INI", "settings twin"}};
    // In copy mode the source also keeps the placed "A.TXT" and "b.txt", so nothing at all leaves
    // it.
    if (!move) kept.insert({{"A.TXT", "before both"}, {"b.txt", "alone"}});
    EXPECT_EQ(snapshotTree(src), kept);
  }
}

// Folders of one folder whose names differ only in case lead to one destination folder: their
// files all arrive there, but a file of a later folder whose place an earlier folder's file took
// (at any depth) stays in the update with a line, as a case twin of one folder does.
TEST(FolderTransfer, OfFoldersDifferingOnlyInCaseNoFileTakesTheOthersPlace) {
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempFolder temp;
    const fs::path src = temp.path() / "src";
    const fs::path dst = temp.path() / "dst";
    writeFile(src / "SUB" / "x.txt", "first");
    writeFile(src / "SUB" / "deep" / "k.txt", "deep first");
    writeFile(src / "Sub" / "x.txt", "second");
    writeFile(src / "sub" / "y.txt", "third");
    writeFile(src / "sub" / "DEEP" / "K.txt", "deep second");
    writeFile(src / "zz" / "x.txt", "elsewhere");
    // "dst/sub" already exists, so all three source folders lead into it. "SUB/x.txt", met first,
    // replaces the old content there.
    writeFile(dst / "sub" / "x.txt", "old");
    // Twelve entries: four folders at the top, two "deep" folders and six files. Fewer means the
    // file system merged the case twins.
    if (snapshotTree(src).size() != 12) {
      GTEST_SKIP() << "this file system does not keep names that differ only in case apart";
    }

    const Printed printed = moveTree(textOf(src), textOf(dst), move);
    // The lines keep each source folder's spelling and fold only file names ("K.txt" becomes
    // "k.txt"). "SUB/deep" comes before "SUB/x.txt", and "sub/DEEP" before "sub/y.txt", in byte
    // order.
    EXPECT_EQ(printed.out, movingLine(dst, u"SUB" + sep + u"deep" + sep + u"k.txt") +
                               movingLine(dst, u"SUB" + sep + u"x.txt") +
                               movingLine(dst, u"Sub" + sep + u"x.txt") +
                               movingLine(dst, u"sub" + sep + u"DEEP" + sep + u"k.txt") +
                               movingLine(dst, u"sub" + sep + u"y.txt") +
                               movingLine(dst, u"zz" + sep + u"x.txt"));
    const Text reason = u"a file of a folder whose name differs from this one's only in case goes "
                        u"to the same place; it stays in the update";
    // "Sub/x.txt" and "sub/DEEP/K.txt" would land where SUB's files already went, so both stay.
    // "sub/y.txt" has no earlier file at its place and is placed.
    EXPECT_EQ(printed.err,
              utf8Of(u"copy(" + textOf(src / "Sub" / "x.txt") + u"): " + reason + u"\n" +
                     u"copy(" + textOf(src / "sub" / "DEEP" / "K.txt") + u"): " + reason + u"\n"));
    // The destination keeps the existing "sub" and the "deep" spelling of the first folder that
    // made it; "sub/DEEP"'s file would go there too.
    const std::map<std::string, std::string> placed = {
        {"sub", "<folder>"},  {"sub/x.txt", "first"},        {"sub/y.txt", "third"},
        {"sub/deep", "<folder>"}, {"sub/deep/k.txt", "deep first"},
        {"zz", "<folder>"},   {"zz/x.txt", "elsewhere"}};
    EXPECT_EQ(snapshotTree(dst), placed);
    // In a move, every source folder stays, along with the two files refused as case twins.
    std::map<std::string, std::string> kept = {
        {"SUB", "<folder>"}, {"SUB/deep", "<folder>"}, {"Sub", "<folder>"},
        {"Sub/x.txt", "second"}, {"sub", "<folder>"}, {"sub/DEEP", "<folder>"},
        {"sub/DEEP/K.txt", "deep second"}, {"zz", "<folder>"}};
    if (!move) {
      kept.insert({{"SUB/x.txt", "first"}, {"SUB/deep/k.txt", "deep first"},
                   {"sub/y.txt", "third"}, {"zz/x.txt", "elsewhere"}});
    }
    EXPECT_EQ(snapshotTree(src), kept);
  }
}

TEST(FolderTransfer, FoldersWithOrWithoutTrailingSeparatorBehaveTheSame) {
  const struct {
    const char* name;
    bool sourceSeparator;
    bool destinationSeparator;
  } cases[] = {
      {"neither", false, false},
      {"source only", true, false},
      {"destination only", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path src = temp.path() / "src";
    const fs::path dst = temp.path() / "dst";
    writeFile(src / "Sub" / "File.txt", "content");

    // folderTextOf gives the form with a trailing separator and textOf the form without. All four
    // combinations must give the same line, the same file and an emptied source path.
    const Printed printed =
        moveTree(c.sourceSeparator ? folderTextOf(src) : textOf(src),
                 c.destinationSeparator ? folderTextOf(dst) : textOf(dst), true);
    EXPECT_EQ(printed.out, movingLine(dst, u"Sub" + sep + u"file.txt"));
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(readFile(dst / "Sub" / "file.txt"), "content");
    EXPECT_FALSE(fs::exists(src / "Sub" / "File.txt"));
  }
}

TEST(FolderTransfer, LinksAreNeverEnteredNorFollowed) {
  TempFolder temp;
  const fs::path src = temp.path() / "src";
  const fs::path dst = temp.path() / "dst";
  const fs::path outside = temp.path() / "outside";
  writeFile(outside / "precious.txt", "outside the update");
  writeFile(src / "real.txt", "real");
  try {
    // Three links are made: a folder link inside the source, a file link inside it, and a folder
    // link later used as a whole source. Any failure to make them skips the test.
    fs::create_directory_symlink(outside, src / "Linked");
    fs::create_symlink(outside / "precious.txt", src / "link.txt");
    fs::create_directory_symlink(outside, temp.path() / "linked source");
  } catch (const fs::filesystem_error& error) {
    GTEST_SKIP() << "links cannot be made here: " << error.what();
  }
  const auto outsideBefore = snapshotTree(outside);

  Printed printed = moveTree(textOf(src), textOf(dst), true);
  // The file link gets a "Moving: " line but is neither placed nor removed. Its error line
  // starting with "copy(" comes first, and the "enter(" line for the folder link comes last.
  EXPECT_EQ(printed.out, movingLine(dst, u"link.txt") + movingLine(dst, u"real.txt"));
  const std::string linkedLine = utf8Of(u"enter(" + folderTextOf(src) +
                                        u"Linked): the folder is a link; it is left where it is\n");
  const std::string copyLine = utf8Of(u"copy(" + textOf(src / "link.txt") + u"): ");
  EXPECT_TRUE(printed.err.starts_with(copyLine)) << printed.err;
  EXPECT_TRUE(printed.err.ends_with(linkedLine)) << printed.err;
  // Exactly those two lines are expected. Nothing below "Linked" is reported, so the walk never
  // goes through the link.
  EXPECT_EQ(std::count(printed.err.begin(), printed.err.end(), '\n'), 2);
  EXPECT_TRUE(fs::is_symlink(src / "Linked"));
  EXPECT_TRUE(fs::is_symlink(src / "link.txt"));
  // The outside tree is compared as a whole, to show that neither link led to changes there.
  EXPECT_EQ(snapshotTree(outside), outsideBefore);
  const std::map<std::string, std::string> destinationAfter = {{"real.txt", "real"}};
  EXPECT_EQ(snapshotTree(dst), destinationAfter);

  // A job whose own source folder is a link.
  printed = moveTree(textOf(temp.path() / "linked source"), textOf(temp.path() / "dst2"), true);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, utf8Of(u"enter(" + folderTextOf(temp.path() / "linked source") +
                                u"): the folder is a link; it is left where it is\n"));
  EXPECT_EQ(snapshotTree(outside), outsideBefore);
}

// Runs one move of a source at or below `root`, as the update run moves each job from UpdateDL.
Printed moveTreeBelow(const Text& source, const Text& destination, const Text& root) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The fourth argument names a root at or above the source. The tests below use it to check the
  // folders between that root and the source as well.
  folder_transfer::moveFolderTree(source, destination, true, root);
  Printed printed;
  printed.err = testing::internal::GetCapturedStderr();
  printed.out = testing::internal::GetCapturedStdout();
  return printed;
}

TEST(FolderTransfer, ALinkBetweenTheRootAndTheSourceSkipsTheWholeMove) {
  TempFolder temp;
  const fs::path update = temp.path() / "UpdateDL";
  const fs::path outside = temp.path() / "outside";
  writeFile(outside / "Config" / "defaults.cfg", "outside the update");
  writeFile(update / "Spell" / "custom.dic", "words");
  try {
    // "AppData" inside the update is a link to a folder outside it. The source "AppData/Config"
    // therefore resolves into the outside tree.
    fs::create_directory_symlink(outside, update / "AppData");
  } catch (const fs::filesystem_error& error) {
    GTEST_SKIP() << "links cannot be made here: " << error.what();
  }
  const auto outsideBefore = snapshotTree(outside);

  const Printed printed = moveTreeBelow(textOf(update / "AppData" / "Config"),
                                        textOf(temp.path() / "dst"), textOf(update));
  EXPECT_EQ(printed.out, "");
  // The refusal names the link "AppData" itself, without a trailing separator, not the source
  // below it.
  EXPECT_EQ(printed.err, utf8Of(u"enter(" + textOf(update / "AppData") +
                                u"): the folder is a link; it is left where it is\n"));
  EXPECT_EQ(snapshotTree(outside), outsideBefore);
  // Unlike an empty or missing source, which still creates the destination, this refusal leaves no
  // destination behind.
  EXPECT_FALSE(fs::exists(temp.path() / "dst"));
}

TEST(FolderTransfer, AFileWhereAnUpdateFolderShouldBeIsNoFolderAndSilent) {
  // Linux and Windows alike: a missing update folder is normal, and so is one that is a file.
  TempFolder temp;
  const fs::path update = temp.path() / "UpdateDL";
  writeFile(update / "AppData", "a file, not a folder");
  writeFile(update / "Spell", "a file, not a folder");
  // "AppData/Config" lies below a file, and "Spell" is itself a file. Neither is a folder, and
  // each must pass with no line on either stream.
  for (const fs::path& source : {update / "AppData" / "Config", update / "Spell"}) {
    SCOPED_TRACE(source.string());
    const Printed printed =
        moveTreeBelow(textOf(source), textOf(temp.path() / "dst"), textOf(update));
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
  }
  // The file standing where a folder was expected is left with its content intact.
  EXPECT_EQ(readFile(update / "AppData"), "a file, not a folder");
}

}  // namespace
