// scenario.cpp - sets up, runs and checks one end-to-end scenario.
#include "end_to_end/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/temp_folder.h"

namespace end_to_end {

namespace fs = std::filesystem;

// The content field carries a file's bytes or, for the two link kinds, the link's target; lay and
// nodeOf read it according to the kind.
Entry file(std::string path, std::string content) {
  return {std::move(path), Kind::File, std::move(content)};
}
Entry readOnlyFile(std::string path, std::string content) {
  return {std::move(path), Kind::ReadOnlyFile, std::move(content)};
}
Entry folder(std::string path) { return {std::move(path), Kind::Folder, ""}; }
Entry folderLink(std::string path, std::string target) {
  return {std::move(path), Kind::FolderLink, std::move(target)};
}
Entry fileLink(std::string path, std::string target) {
  return {std::move(path), Kind::FileLink, std::move(target)};
}

namespace {

// What the disk holds at one path. Links are compared by being links only: where they point is
// written differently on each OS, and what must not change is checked at the target itself.
enum class Found { File, ReadOnlyFile, Folder, Link };

// One entry of a Tree. Equality compares content only for files, so a folder or link matches any
// other of its kind, and a File never equals a ReadOnlyFile with the same bytes.
struct Node {
  Found kind;
  std::string content;
  bool operator==(const Node& other) const {
    return kind == other.kind && (kind == Found::Folder || kind == Found::Link ||
                                  content == other.content);
  }
};

// Relative paths with "/" between names, as written in the scenarios.
using Tree = std::map<std::string, Node>;

// Copies the path's UTF-8 code units one by one into a std::string, so that they can be joined
// with the scenarios' plain strings.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Like utf8 but with '/' between names, so that keys read from the disk match the keys written in
// the scenarios on every OS.
std::string genericUtf8(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Hands the bytes to the path as char8_t, so the path is built from them as UTF-8 text and not in
// the native narrow encoding.
fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Only the ASCII letters A to Z change, so "Data/Config" becomes "data/config" and every byte
// outside that range stays as it is.
std::string foldToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The next search starts after the inserted text, so a replacement that itself contains `from` is
// never replaced again; "{R}{R}" with "{R}" becoming "/a/" gives "/a//a/".
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Where one scenario lives on disk, and how the place-holders of its texts are written there.
struct Places {
  // The root as the test helper reports it; every key of a Tree is relative to it.
  fs::path root;
  std::string install;  // relative to the root, "/" between names
  // The root in native form with a separator at its end, so "{R}Data" renders as the root, a
  // separator and Data.
  std::string rootText;
  // The root text, the install folder and a final separator, built by render from "{R}" once
  // rootText is set.
  std::string programText;
};

// A scenario's text as the program sees it: the OS's separator and the place-holders filled in.
std::string render(std::string text, const Places& places) {
  // Slashes are turned into the native separator before the place-holders are filled in, so the
  // root and program texts go in unchanged; with root text "/t/Root/" and install "App",
  // "{P}Spell/a.dic" becomes "/t/Root/App/Spell/a.dic".
  const char separator = static_cast<char>(fs::path::preferred_separator);
  std::replace(text.begin(), text.end(), '/', separator);
  replaceAll(text, "{R}", places.rootText);
  // The lower-case forms fold only ASCII letters of the root, as foldToLower does.
  replaceAll(text, "{r}", foldToLower(places.rootText));
  replaceAll(text, "{P}", places.programText);
  replaceAll(text, "{p}", foldToLower(places.programText));
  return text;
}

// An entry's path relative to the root, "/" between names.
std::string treeKey(std::string path, const Places& places) {
  // Only "{P}" is expanded; other paths are already relative to the root. Trailing slashes are
  // dropped, so "{P}Spell/" and "{P}Spell" with install "App" both give "App/Spell".
  if (path.starts_with("{P}")) path = places.install + "/" + path.substr(3);
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// "a/b/c" gives "a/b", and a key without a slash gives the empty string, which ends put's loop.
std::string parentKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// A file's content is rendered as lay renders it, so expected and found bytes agree; links keep no
// target since Node equality ignores it.
Node nodeOf(const Entry& entry, const Places& places) {
  switch (entry.kind) {
    case Kind::File:
      return {Found::File, render(entry.content, places)};
    case Kind::ReadOnlyFile:
      return {Found::ReadOnlyFile, render(entry.content, places)};
    case Kind::Folder:
      return {Found::Folder, ""};
    case Kind::FolderLink:
    case Kind::FileLink:
      break;
  }
  return {Found::Link, ""};
}

// Puts `node` at `key`, with every missing parent folder.
void put(Tree& tree, const std::string& key, const Node& node) {
  // try_emplace leaves an existing parent alone, so an entry already at a parent key, even a file,
  // keeps its kind and content.
  for (std::string parent = parentKey(key); !parent.empty(); parent = parentKey(parent)) {
    tree.try_emplace(parent, Node{Found::Folder, ""});
  }
  tree[key] = node;
}

// Scans the whole tree, comparing keys with ASCII letters folded, so "App/spell" counts as holding
// "App/Spell".
bool holdsIgnoringCase(const Tree& tree, const std::string& key) {
  const std::string folded = foldToLower(key);
  return std::any_of(tree.begin(), tree.end(),
                     [&](const auto& item) { return foldToLower(item.first) == folded; });
}

// Reads the disk under the root into a Tree; links are recorded without being followed, and a file
// counts as read-only when its owner-write bit is clear.
Tree snapshot(const Places& places, const std::string& programKey) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(places.root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string key = genericUtf8(it->path().lexically_relative(places.root));
    // The program is copied in before the first snapshot, so it is left out of both snapshots and
    // no scenario needs to list it.
    if (key == programKey) continue;
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[key] = {Found::Link, ""};
    } else if (fs::is_directory(status)) {
      tree[key] = {Found::Folder, ""};
    } else {
      const bool readOnly = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
      tree[key] = {readOnly ? Found::ReadOnlyFile : Found::File,
                   test_support::readFile(it->path())};
    }
  }
  // An error while opening or stepping the listing ends the loop and is reported here, so a
  // partial tree does not pass unnoticed.
  EXPECT_FALSE(error) << "listing " << places.root << ": " << error.message();
  return tree;
}

// A file's bytes are shown when there are at most 80 and none is NUL; otherwise only their count,
// so a 100-byte file reads: a file "100 bytes".
std::string describe(const Node& node) {
  switch (node.kind) {
    case Found::Folder:
      return "a folder";
    case Found::Link:
      return "a link";
    case Found::File:
    case Found::ReadOnlyFile:
      break;
  }
  std::string text = node.kind == Found::ReadOnlyFile ? "a read-only file \"" : "a file \"";
  const bool printable = node.content.size() <= 80 &&
                         std::none_of(node.content.begin(), node.content.end(),
                                      [](char c) { return c == '\0'; });
  return text + (printable ? node.content : std::to_string(node.content.size()) + " bytes") + "\"";
}

// Every difference between the expected disk and the one found, one line each.
std::string differences(const Tree& expected, const Tree& found) {
  std::ostringstream out;
  for (const auto& [key, node] : expected) {
    const auto it = found.find(key);
    if (it == found.end()) {
      out << "  missing: " << key << " (" << describe(node) << ")\n";
    } else if (!(it->second == node)) {
      out << "  differs: " << key << ": expected " << describe(node) << ", found "
          << describe(it->second) << "\n";
    }
  }
  for (const auto& [key, node] : found) {
    if (!expected.contains(key)) out << "  unexpected: " << key << " (" << describe(node) << ")\n";
  }
  return out.str();
}

// getline drops each LF but keeps a CR before it, and a last line without LF still counts; empty
// text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Everything a dry run must leave as it found: each entry's kind, permission bits, modification
// time, and a file's bytes or a link's target. A folder's time changes with its names.
std::map<std::string, std::string> fullSnapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status();
    std::ostringstream facts;
    // The type as a number and the permission bits in octal, such as 644 for a file its owner
    // alone may write.
    facts << static_cast<int>(status.type()) << " " << std::oct
          << static_cast<unsigned>(status.permissions()) << std::dec;
    if (fs::is_symlink(status)) {
      // The link is read and not followed, so a link whose target is absent is recorded as well.
      facts << " -> " << utf8(fs::read_symlink(it->path(), error));
    } else {
      // Folders are given a time too, so a name made, renamed or removed inside any folder shows
      // as a change.
      facts << " " << fs::last_write_time(it->path(), error).time_since_epoch().count();
      if (fs::is_regular_file(status)) facts << " " << test_support::readFile(it->path());
    }
    tree[genericUtf8(it->path().lexically_relative(root))] = facts.str();
  }
  EXPECT_FALSE(error) << "listing " << root << ": " << error.message();
  return tree;
}

// The lines of `text` but those that name an entry of `left` ("operation(path)", rendered).
std::string withoutLines(const std::string& text, const std::vector<std::string>& left,
                         const Places& places) {
  // A line is left out when it starts with a rendered entry and ": ", so "copy({P}x)" drops
  // "copy(/t/Root/App/x): reason". Kept lines end with LF and keep any CR.
  std::string kept;
  for (const std::string& line : lines(text)) {
    const bool leftOut = std::any_of(left.begin(), left.end(), [&](const std::string& entry) {
      return line.starts_with(render(entry, places) + ": ");
    });
    if (!leftOut) kept += line + "\n";
  }
  return kept;
}

// Checks that `text` holds exactly the lines `wanted` (with place-holders), in order: a line
// matches an entry it equals (but for a CR at its end), or an "operation(path)" entry followed by
// ": " and the reason.
void expectLines(const std::string& text, const std::vector<std::string>& wanted,
                 const Places& places, const std::string& what) {
  // The counts must agree before any line is compared, so a missing or extra line fails even when
  // all others match.
  const std::vector<std::string> got = lines(text);
  bool matches = got.size() == wanted.size();
  for (std::size_t i = 0; matches && i < got.size(); ++i) {
    const std::string want = render(wanted[i], places);
    std::string line = got[i];
    // The CR is removed only from the line read, never from the wanted text.
    if (line.ends_with('\r')) line.pop_back();
    matches = line == want || line.starts_with(want + ": ");
  }
  if (matches) return;
  std::string shown;
  for (const std::string& line : wanted) shown += "  " + render(line, places) + "\n";
  // The message lists every wanted line rendered and then the whole text as it was read.
  ADD_FAILURE() << what << " should have been\n"
                << (shown.empty() ? "  (empty)\n" : shown) << "(error lines with \": ...\")\nbut was\n"
                << text;
}

// On Windows a settings file is written as Windows programs write it, with CR LF line ends.
std::string asWritten(const fs::path& path, const std::string& content) {
  // The file's name is folded by hand so that any case of the settings file's name is caught.
  std::string name = utf8(path.filename());
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only on a system whose separator is a backslash, and only for the settings file; every other
  // file keeps its bytes.
  if (fs::path::preferred_separator != '\\' || name != "qorvel.ini") return content;
  std::string written;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // A CR is added before each LF that does not already follow one, so "a\nb\r\n" becomes
    // "a\r\nb\r\n".
    if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) written += '\r';
    written += content[i];
  }
  return written;
}

// Lays out the disk before the run. Returns false when the OS cannot make a link the scenario
// needs, so that the scenario is skipped.
bool lay(const Scenario& scenario, const Places& places) {
  // Entries are made in the order listed, so a scenario lists a folder before any link that needs
  // it; when a link fails, the entries made before it stay on the disk and the caller skips the
  // test.
  for (const Entry& entry : scenario.before) {
    const fs::path path = places.root / fromUtf8(treeKey(entry.path, places));
    switch (entry.kind) {
      case Kind::File:
        test_support::writeFile(path, asWritten(path, render(entry.content, places)));
        break;
      case Kind::ReadOnlyFile:
        test_support::writeFile(path, asWritten(path, render(entry.content, places)));
        // The write bits are removed for owner, group and others, which is what snapshot reads
        // back as a read-only file.
        fs::permissions(path,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        break;
      case Kind::Folder:
        fs::create_directories(path);
        break;
      case Kind::FolderLink:
      case Kind::FileLink: {
        const test_support::LinkKind kind = entry.kind == Kind::FolderLink
                                                ? test_support::LinkKind::Folder
                                                : test_support::LinkKind::File;
        if (!test_support::makeLink(path, fromUtf8(render(entry.content, places)), kind)) {
          return false;
        }
        break;
      }
    }
  }
  return true;
}

// Applies the moves, then the copies, then the created entries to the tree found before the run,
// so a created entry replaces anything moved or copied to its key.
Tree expectedAfter(const Scenario& scenario, const Places& places, const Tree& before) {
  Tree expected = before;
  const auto transfer = [&](const Transfer& item, bool removeSource) {
    const std::string from = treeKey(item.from, places);
    // The source is looked up in `before`, not in `expected`, so each transfer carries what was
    // laid out even when an earlier item moved it away.
    const auto source = before.find(from);
    if (source == before.end()) {
      ADD_FAILURE() << "the scenario moves " << from << ", which is not on the disk before the run";
      return;
    }
    if (removeSource) expected.erase(from);
    put(expected, treeKey(item.to, places), source->second);
  };
  for (const Transfer& item : scenario.moved) transfer(item, true);
  for (const Transfer& item : scenario.copied) transfer(item, false);
  for (const Entry& entry : scenario.created) {
    put(expected, treeKey(entry.path, places), nodeOf(entry, places));
  }
  // After a successful update the three program folders are expected, but a folder already there
  // in any ASCII case counts, so "App/spell" stands for "App/Spell".
  if (scenario.exitCode == 0 && scenario.runsUpdate) {
    for (const char* name : {"Orvanta", "Spell", "Templates"}) {
      const std::string key = places.install + "/" + name;
      if (!holdsIgnoringCase(expected, key)) put(expected, key, {Found::Folder, ""});
    }
  }
  return expected;
}

}  // namespace

namespace {

// True when any laid-out entry lies under {P}UpdateDL/, which is what the own-file-system layout
// mounts.
bool laysOutAnUpdate(const Scenario& scenario) {
  return std::any_of(scenario.before.begin(), scenario.before.end(),
                     [](const Entry& entry) { return entry.path.starts_with("{P}UpdateDL/"); });
}

// Undoes mountOwnFileSystem when the scenario ends, however it ends.
struct Mounted {
  // Stays empty unless a mount succeeded, so the destructor unmounts only what was mounted.
  fs::path folder;
  ~Mounted() {
    if (!folder.empty()) test_support::unmountFolder(folder);
  }
};

}  // namespace

// Lays out the disk, copies the built program in, writes the registry values, then runs a dry run
// and the real run, and checks their output, the disk after the run and, for moved files, whether
// they were renamed or copied.
void runScenario(const Scenario& scenario, Layout layout) {
  SCOPED_TRACE(scenario.story);
  // A scenario marks itself with a reason when it cannot run on Windows, which is detected here by
  // the backslash separator.
  if (fs::path::preferred_separator == '\\' && !scenario.notOnWindows.empty()) {
    GTEST_SKIP() << "not on Windows: " << scenario.notOnWindows;
  }
  // Declared before `mounted`, so the mounted file system is undone before the temporary folder is
  // removed.
  const test_support::TempFolder temp;
  fs::create_directories(temp.path() / "Root");

  Places places;
  places.root = test_support::reportedFolder(temp.path() / "Root");
  places.install = scenario.install;
  const char separator = static_cast<char>(fs::path::preferred_separator);
  places.rootText = utf8(places.root) + separator;
  // render needs rootText already set, so it is filled in first.
  places.programText = render("{R}" + scenario.install + "/", places);

  Mounted mounted;
  if (layout == Layout::UpdateOnItsOwnFileSystem) {
    if (!laysOutAnUpdate(scenario)) GTEST_SKIP() << "the scenario has no update to lay out";
    // The update folder is made and mounted before lay, so the laid-out update files land on the
    // mounted file system.
    const fs::path update = places.root / fromUtf8(places.install) / "UpdateDL";
    fs::create_directories(update);
    if (const std::string reason = test_support::mountOwnFileSystem(update); !reason.empty()) {
      GTEST_SKIP() << "no file system of its own for the update: " << reason;
    }
    mounted.folder = update;
  }
  if (!lay(scenario, places)) GTEST_SKIP() << "this system cannot make the links it needs";
  const fs::path program = test_support::builtProgram();
  const std::string programKey = places.install + "/" + utf8(program.filename());
  // The install folder may have no entry of its own in the scenario, so it is made before the
  // copy.
  fs::create_directories(places.root / fromUtf8(places.install));
  fs::copy_file(program, places.root / fromUtf8(programKey));

  const std::string settingsKey = "Software\\TESSIK\\VELDARIN\\6.0\\";
  test_support::TestRegistry registry(temp.path() / "registry");
  // The value is set up as absent before any is written, so a scenario without registry entries
  // runs with none.
  registry.startWithout(settingsKey, "IniLocation");
  for (const IniLocation& value : scenario.registry) {
    registry.setValue(value.hive, value.view, settingsKey, "IniLocation", render(value.data, places));
  }

  const Tree before = snapshot(places, programKey);
  const Tree expected = expectedAfter(scenario, places, before);
  // Which file each moved file was: a rename keeps it, a copy is another.
  std::vector<std::uint64_t> identities;
  for (const Transfer& item : scenario.moved) {
    identities.push_back(test_support::fileIdentity(places.root / fromUtf8(treeKey(item.from, places))));
  }
  const bool together = !scenario.together.empty();
  const test_support::Streams streams =
      together ? test_support::Streams::Together : test_support::Streams::Apart;
  test_support::ProgramRun dryRun;
  if (scenario.runsUpdate) {
    // The full snapshot is taken right before the dry run, so any change found after it, even in a
    // folder's time, comes from the dry run.
    const auto untouched = fullSnapshot(places.root);
    // Run from elsewhere, the built program is given the install folder as its argument instead of
    // being run from it.
    dryRun = scenario.dryRunFromElsewhere
                 ? test_support::runProgram(program, registry,
                                            {"--dry-run", utf8(places.root / fromUtf8(places.install))},
                                            streams)
                 : test_support::runProgram(places.root / fromUtf8(programKey), registry,
                                            {"--dry-run"}, streams);
    EXPECT_TRUE(fullSnapshot(places.root) == untouched) << "the dry run changed the disk";
  }
  const test_support::ProgramRun run = test_support::runProgram(
      places.root / fromUtf8(programKey), registry, scenario.arguments, streams);
  if (scenario.runsUpdate) {
    EXPECT_EQ(dryRun.exitCode, run.exitCode) << "the dry run's exit code";
    // Both runs' outputs must match once lines naming an unforeseen entry are removed, as only the
    // real run meets those.
    EXPECT_EQ(withoutLines(dryRun.out, scenario.unforeseen, places),
              withoutLines(run.out, scenario.unforeseen, places))
        << "the dry run's standard output" << (together ? " and error" : "");
    if (scenario.dryRunSaysWhereItLooked) {
      // The dry run must report the scenario's error lines and then where it read the settings
      // value, for the current user and then for the local machine.
      std::vector<std::string> looked = scenario.err;
      for (const test_support::Hive hive :
           {test_support::Hive::CurrentUser, test_support::Hive::LocalMachine}) {
        looked.push_back("read(" + registry.valuePlace(hive, settingsKey, "IniLocation") + ")");
      }
      expectLines(dryRun.err, looked, places, "the dry run's standard error");
    } else {
      // The dry run's errors are compared with nothing removed, so it must not print any line the
      // scenario lists as unforeseen.
      EXPECT_EQ(withoutLines(dryRun.err, {}, places),
                withoutLines(run.err, scenario.unforeseen, places))
          << "the dry run's standard error";
    }
  }

  EXPECT_EQ(run.exitCode, scenario.exitCode);
  if (together) {
    expectLines(run.out, scenario.together, places, "standard output and error together");
  } else {
    // Text that a run prints instead of updating names no path of the scenario, and is compared
    // as it is.
    EXPECT_EQ(run.out, scenario.runsUpdate ? render(scenario.out, places) : scenario.out);
    if (scenario.runsUpdate) {
      expectLines(run.err, scenario.err, places, "standard error");
    } else {
      std::string err = run.err;
      // CRs are removed from standard error before it is compared with the scenario's plain text.
      std::erase(err, '\r');
      EXPECT_EQ(err, scenario.errText) << "standard error";
    }
  }

  // The program copy is left out of this snapshot as of the first.
  const std::string changes = differences(expected, snapshot(places, programKey));
  EXPECT_TRUE(changes.empty()) << "the disk after the run is not as expected:\n" << changes;
  for (std::size_t i = 0; i < scenario.moved.size(); ++i) {
    const std::uint64_t now =
        test_support::fileIdentity(places.root / fromUtf8(treeKey(scenario.moved[i].to, places)));
    if (identities[i] == 0 || now == 0) continue;
    // Laid out as written, a moved file must keep its identity, being renamed; with the update on
    // its own file system it must have a new one, being copied.
    EXPECT_EQ(now == identities[i], layout == Layout::AsLaidOut)
        << scenario.moved[i].to
        << (layout == Layout::AsLaidOut ? ": copied, not renamed" : ": renamed across file systems");
  }
}

}  // namespace end_to_end
