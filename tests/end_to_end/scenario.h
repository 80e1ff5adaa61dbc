// scenario.h - one end-to-end run of the program, described as data: the registry, the disk
// before the run, and what the run must print, return and leave on disk.
//
// Scenarios are written once for every OS. In every text below, "/" stands for the OS's folder
// separator, and four place-holders stand for absolute folders, each ending with the separator:
//   {R}  the scenario's root folder, as the program reports it   {r}  the same, folded to lower case
//   {P}  the install folder (the program's own folder)            {p}  the same, folded to lower case
// Paths of entries are relative to the root; a leading {P} stands for the install folder.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "support/program_host.h"

namespace end_to_end {

enum class Kind { File, ReadOnlyFile, Folder, FolderLink, FileLink };

// One entry of the disk. `content` is a file's bytes or a link's target (with place-holders).
struct Entry {
  std::string path;
  Kind kind = Kind::File;
  std::string content;
};

Entry file(std::string path, std::string content);
// A file without its owner's write bit: read-only, as the program counts it.
Entry readOnlyFile(std::string path, std::string content);
Entry folder(std::string path);
Entry folderLink(std::string path, std::string target);
Entry fileLink(std::string path, std::string target);

// The value IniLocation of Software\TESSIK\VELDARIN\6.0\ in one hive, in one view of it.
struct IniLocation {
  test_support::Hive hive;
  std::string data;
  test_support::View view = test_support::View::Bits64;
};

// A file that the run brings from `from` to `to`, with the content and read-only state it had.
struct Transfer {
  std::string from;
  std::string to;
};

struct Scenario {
  std::string name{};   // a test name: letters and digits only
  std::string story{};  // what happens, in a sentence
  std::vector<std::string> arguments{};  // the program's arguments; the host gives none
  bool runsUpdate = true;  // false: the arguments ask for text only, and the run changes nothing
  // True: the dry run is made by the built program where the build left it, given the install
  // folder (--dry-run FOLDER), as an administrator checks an install.
  bool dryRunFromElsewhere = false;
  std::string install = "Qorvel";  // the install folder, relative to the root
  std::vector<IniLocation> registry{};
  std::vector<Entry> before{};  // the disk before the run; the program file is added to it

  int exitCode = 0;
  std::string out{};  // standard output, whole (without place-holders when !runsUpdate)
  std::vector<std::string> err{};  // standard error: "operation(path)" of each line, in order
  // Standard error whole, line ends aside, of a run that prints instead of updating (compared
  // as it is, like `out` there); `err` is then not looked at.
  std::string errText{};
  // When set, the run writes standard error into the pipe of standard output, and this is every
  // line of it in order, each without its line end: an output line whole, an error line as
  // "operation(path)"; `out` and `err` are then not looked at.
  std::vector<std::string> together{};
  std::vector<Transfer> moved{};   // files that arrive at `to` and are gone from `from`
  std::vector<Transfer> copied{};  // files that arrive at `to` and stay at `from` too
  std::vector<Entry> created{};    // other entries the run creates, such as empty folders
  // Failure lines of the run ("operation(path)") that a dry run cannot foresee (docs/admin.md,
  // "Checking an install: a dry run"): every other line a dry run prints as the run does.
  std::vector<std::string> unforeseen{};
  // True when the registry names no settings location: the dry run then ends as the run does,
  // with 2, but says on standard error where it looked, one "read(...)" line per hive.
  bool dryRunSaysWhereItLooked = false;

  // Why the scenario cannot be run against the Windows program, when it cannot; such a scenario
  // is skipped there with this reason.
  std::string notOnWindows{};
};

// Where the update lies. As laid out, it shares one file system with its destinations (the test
// folder's), so the program moves by renaming every file a copy could not be told from, and the
// test checks that each file moved kept its identity. On its own file system (a tmpfs mounted on
// UpdateDL; skipped where that cannot be done), every file is copied, and the test checks that
// none kept it. The results must be the same.
enum class Layout { AsLaidOut, UpdateOnItsOwnFileSystem };

// The scenarios of every OS (end_to_end_test.cpp).
std::vector<Scenario> sharedScenarios();

// Sets up `scenario` in a new temporary folder, runs the program there and checks everything it
// promises. An update that ends with exit code 0 also creates Orvanta, Spell and Templates in the
// install folder where no entry of that name exists; that need not be listed in `created`.
// The disk after the run must be the disk before it, changed by `moved`, `copied` and `created`
// (with their parent folders), and by nothing else. A scenario that runs the update is first run
// with --dry-run, which must print what the run prints (but `unforeseen`), exit as it does, and
// leave every name, content, size, time and mode as it was.
void runScenario(const Scenario& scenario, Layout layout = Layout::AsLaidOut);

inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

}  // namespace end_to_end
