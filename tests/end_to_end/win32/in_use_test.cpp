// in_use_test.cpp - the Windows program replacing files that other programs hold: itself, a
// running program and a loaded library are renamed aside and swept by a later run; a data file
// that someone holds open is left and reported.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_host.h"
#include "support/temp_folder.h"
#include "support/win32/process_start.h"

namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The program's own temporary and aside files in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = utf8(entry.path().filename());
    if (name.starts_with("~apply-update-")) names.push_back(name);
  }
  return names;
}

// The holder program (tests/support/win32/holder.cpp), run from `program` and holding what
// `arguments` say until it is stopped or this goes out of scope.
struct Holder {
  Holder(const fs::path& program, const fs::path& scratch, const std::vector<std::wstring>& arguments)
      : ready(scratch / "holder-ready"), stop(scratch / "holder-stop") {
    std::wstring commandLine = L"\"" + program.wstring() + L"\" \"" + ready.wstring() + L"\" \"" +
                               stop.wstring() + L"\"";
    for (const std::wstring& argument : arguments) commandLine += L" \"" + argument + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!test_support::startProcess(program.wstring().c_str(), commandLine, false,
                                    CREATE_NO_WINDOW, startup, process)) {
      ADD_FAILURE() << "CreateProcessW(" << program.string() << "): error " << ::GetLastError();
      return;
    }
    // Waits until everything is held, or the holder has given up.
    while (!fs::exists(ready) && ::WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
    }
    EXPECT_TRUE(fs::exists(ready)) << "the holder could not hold what it was asked to";
  }
  ~Holder() { end(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void end() {
    if (process.hProcess == nullptr) return;
    writeFile(stop, "stop");
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    process = {};
  }

  fs::path ready;
  fs::path stop;
  PROCESS_INFORMATION process{};
};

TEST(EndToEndInUse, HeldProgramsAndLibrariesAreReplacedAndSweptByTheNextRun) {
  SCOPED_TRACE(
      "Job 9 brings a new apply-update.exe while it runs, a new Host.exe while Host.exe runs, a "
      "new Helper.dll and Plugins\\Plugin.dll while Host.exe has them loaded and new notes while "
      "Host.exe holds them open. The programs and the libraries are replaced, their old files set "
      "aside; the notes stay and are reported. Once Host.exe has ended, the next run takes the "
      "notes and leaves no aside file, in the program's folder or in Plugins.");
  const test_support::TempFolder temp;
  fs::create_directories(temp.path() / "Root");
  const fs::path root = test_support::reportedFolder(temp.path() / "Root");
  const fs::path install = root / "Qorvel";
  const fs::path update = install / "UpdateDL" / "Exec" / "x86";
  fs::create_directories(update);
  writeFile(root / "Data" / "qorvel.ini", "[SETTINGS]\r\nIs64BitWord=0\r\n");

  // The installed files and their updates, told apart by what follows the image (Windows loads
  // a program or a library whatever trails it).
  const std::string program = readFile(test_support::builtProgram());
  const std::string host = readFile(APPLY_UPDATE_HOLDER);
  const std::string library = readFile(APPLY_UPDATE_HELD_LIBRARY);
  writeFile(install / "apply-update.exe", program);
  writeFile(install / "Host.exe", host);
  writeFile(install / "Helper.dll", library);
  writeFile(install / "Plugins" / "Plugin.dll", library);
  writeFile(install / "Notes.dat", "old notes");
  writeFile(update / "apply-update.exe", program + "new updater");
  writeFile(update / "Host.exe", host + "new host");
  writeFile(update / "Helper.dll", library + "new helper");
  writeFile(update / "Plugins" / "Plugin.dll", library + "new plug-in");
  writeFile(update / "Notes.dat", "new notes");

  test_support::TestRegistry registry(temp.path() / "registry");
  registry.setValue(test_support::Hive::CurrentUser, test_support::View::Bits64,
                    "Software\\TESSIK\\VELDARIN\\6.0\\", "IniLocation", utf8(root / "Data"));

  Holder holder(install / "Host.exe", temp.path(),
                {L"load", (install / "Helper.dll").wstring(), L"load",
                 (install / "Plugins" / "Plugin.dll").wstring(), L"open", (install / "Notes.dat").wstring()});
  const std::string p = utf8(install) + "\\";
  {
    SCOPED_TRACE("the run while Host.exe holds its files");
    const test_support::ProgramRun run = test_support::runProgram(install / "apply-update.exe", registry);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "macro: \r\n"
                       "Moving: " + p + "apply-update.exe\r\n"
                       "Moving: " + p + "helper.dll\r\n"
                       "Moving: " + p + "host.exe\r\n"
                       "Moving: " + p + "notes.dat\r\n"
                       "Moving: " + p + "Plugins\\plugin.dll\r\n");
    // Standard error ends its lines with CR LF, as standard output does.
    EXPECT_EQ(run.err, "copy(" + p + "notes.dat): the file is in use\r\n");
    EXPECT_EQ(readFile(install / "apply-update.exe"), program + "new updater");
    EXPECT_EQ(readFile(install / "Host.exe"), host + "new host");
    EXPECT_EQ(readFile(install / "Helper.dll"), library + "new helper");
    EXPECT_EQ(readFile(install / "Plugins" / "Plugin.dll"), library + "new plug-in");
    EXPECT_FALSE(leftovers(install / "Plugins").empty());
    EXPECT_EQ(readFile(install / "Notes.dat"), "old notes");
    EXPECT_EQ(readFile(update / "Notes.dat"), "new notes");
    EXPECT_FALSE(fs::exists(update / "apply-update.exe"));
    EXPECT_FALSE(fs::exists(update / "Host.exe"));
    EXPECT_FALSE(fs::exists(update / "Helper.dll"));
    // The old images are still in use, so they stay, set aside under the program's own names.
    EXPECT_FALSE(leftovers(install).empty());
  }
  holder.end();
  {
    SCOPED_TRACE("the next run, the new apply-update.exe, with nothing held");
    const test_support::ProgramRun run = test_support::runProgram(install / "apply-update.exe", registry);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "macro: \r\nMoving: " + p + "notes.dat\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(install / "Notes.dat"), "new notes");
    EXPECT_FALSE(fs::exists(update / "Notes.dat"));
    EXPECT_EQ(leftovers(install), std::vector<std::string>{});
    // No update came for Plugins this time: the record beside the program found its aside file.
    EXPECT_EQ(leftovers(install / "Plugins"), std::vector<std::string>{});
  }
}

}  // namespace
