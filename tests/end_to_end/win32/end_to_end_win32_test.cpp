// end_to_end_win32_test.cpp - end-to-end scenarios that only Windows can set up: the registry's
// 32-bit and 64-bit views of the local machine's key, short (8.3) names, and names that Win32
// path handling rewrites.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "end_to_end/scenario.h"
#include "support/program_host.h"
#include "support/temp_folder.h"

namespace end_to_end {
namespace {

using test_support::Hive;
using test_support::View;

// Builds five scenarios that differ only in their registry values and in the settings folder that
// the winning value names. In Both32BitViewWins the 64-bit value is listed first, so the 32-bit
// view's win comes from the program's own order of lookup, not from the order of the list.
std::vector<Scenario> registryViewScenarios() {
  // Each settings file sends the header files into a folder beside it, so where they arrive
  // shows which file was read.
  const auto readsFrom = [](std::string name, std::string story, std::vector<IniLocation> registry,
                            const std::string& settingsFolder) {
    // Whichever settings file is read sends Header.hf into its own HF folder. For example,
    // settingsFolder "Installer32" expects the file at Installer32/HF/header.hf, with its name
    // folded to lower case in both `out` and `moved`.
    return Scenario{
        .name = std::move(name),
        .story = std::move(story),
        .registry = std::move(registry),
        .before = {file(settingsFolder + "/qorvel.ini",
                        "[SETTINGS]\nEditHFPath={R}" + settingsFolder + "/HF\n"),
                   file("{P}UpdateDL/AppData/HF_Files/Header.hf", "header")},
        .out = "macro: \r\nMoving: {R}" + settingsFolder + "/HF/header.hf\r\n",
        .moved = {{"{P}UpdateDL/AppData/HF_Files/Header.hf", settingsFolder + "/HF/header.hf"}},
    };
  };
  // Each registry value names a folder without a trailing separator. In Blank32BitViewGivesWay, a
  // value made only of white space counts as naming nothing.
  return {
      readsFrom("Only32BitView",
                "A 32-bit installer's value, in the 32-bit view alone, names the settings file.",
                {{Hive::LocalMachine, "{R}Installer32", View::Bits32}}, "Installer32"),
      readsFrom("Only64BitView", "A value in the 64-bit view alone names the settings file.",
                {{Hive::LocalMachine, "{R}Installer64", View::Bits64}}, "Installer64"),
      readsFrom("Both32BitViewWins", "With a value in both views, the 32-bit view's wins.",
                {{Hive::LocalMachine, "{R}Installer64", View::Bits64},
                 {Hive::LocalMachine, "{R}Installer32", View::Bits32}},
                "Installer32"),
      readsFrom("Blank32BitViewGivesWay",
                "A 32-bit view's value of white space gives way to the 64-bit view's.",
                {{Hive::LocalMachine, " \t ", View::Bits32},
                 {Hive::LocalMachine, "{R}Installer64", View::Bits64}},
                "Installer64"),
      readsFrom("CurrentUserBeforeBothViews",
                "The current user's value still comes before the local machine's, in either view.",
                {{Hive::CurrentUser, "{R}User"},
                 {Hive::LocalMachine, "{R}Installer32", View::Bits32},
                 {Hive::LocalMachine, "{R}Installer64", View::Bits64}},
                "User"),
  };
}

class EndToEndWindows : public ::testing::TestWithParam<Scenario> {};

// Runs with the default layout, so the update shares the test folder's file system.
TEST_P(EndToEndWindows, Run) { runScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(RegistryViews, EndToEndWindows,
                         ::testing::ValuesIn(registryViewScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                           // gtest takes the scenario's name as the test's name, which is why
                           // names are letters and digits only.
                           return row.param.name;
                         });

// The short (8.3) name the volume of the temporary folder gives `longName`, in a folder of its
// own: "LETTER~1.DOT" on Windows, a hashed form such as "LETT~1SS.DOT" under Wine. Empty where
// the volume keeps no short names.
std::string shortNameOf(const std::string& longName) {
  // A fresh scratch folder holds nothing else, so the short name gets its first suffix and cannot
  // collide with another entry's.
  const test_support::TempFolder scratch;
  const std::filesystem::path file = scratch.path() / longName;
  test_support::writeFile(file, "");
  wchar_t shortPath[MAX_PATH];
  // GetShortPathNameW returns 0 on failure. When the buffer is too small, it returns the size it
  // needs instead, so a length of MAX_PATH or more means no usable name was written.
  const DWORD length = ::GetShortPathNameW(file.wstring().c_str(), shortPath, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "";
  const std::string name = std::filesystem::path(shortPath).filename().string();
  // A volume that keeps no short names gives the long name back unchanged, and that case counts as
  // empty.
  return name == longName ? "" : name;
}

// Folds ASCII letters only, which is enough for 8.3 names. For example, "LETTER~1.DOT" becomes
// "letter~1.dot", the form the program prints for a destination.
std::string foldToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The refused file still gets its "Moving" line on standard output, and its failure appears as a
// copy line on standard error. Only Memo.dot appears in `moved`, so the alias file must stay in
// the update.
TEST(EndToEndShortNames, AnUpdateFileNamedLikeAnotherFilesShortNameReplacesNothing) {
  const std::string alias = shortNameOf("Letterhead Template.dot");
  // GTEST_SKIP returns from the test, so no scenario runs.
  if (alias.empty()) GTEST_SKIP() << "this volume keeps no short names";
  runScenario({
      .name = "ShortNameAlias",
      .story = "An update file named like the short name of another file (" + alias +
               ") is refused and reported; the other file and the update's file both stay.",
      .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
      .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\nIs64BitWord=0\n"),
                 file("{P}Templates/Letterhead Template.dot", "the firm's letterhead"),
                 file("{P}UpdateDL/Templates/" + alias, "a stranger's template"),
                 file("{P}UpdateDL/Templates/Memo.dot", "memo")},
      .out = "macro: \r\n"
             "Moving: {P}Templates/" + foldToLower(alias) + "\r\n"
             "Moving: {P}Templates/memo.dot\r\n",
      .err = {"copy({P}Templates/" + foldToLower(alias) + ")"},
      .moved = {{"{P}UpdateDL/Templates/Memo.dot", "{P}Templates/memo.dot"}},
  });
}

// `path` in the "\\?\" form, which Win32 takes literally: the only way to make or find an entry
// whose name ends in a dot or a space, or is a device's.
std::wstring literal(const std::filesystem::path& path) { return L"\\\\?\\" + path.wstring(); }

// CREATE_ALWAYS creates the file or empties an existing one. The ASSERT_NE returns from this
// function on failure and leaves the test to go on. The result of WriteFile is not checked.
void writeLiteral(const std::filesystem::path& path, const std::string& content) {
  const HANDLE file = ::CreateFileW(literal(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path.string() << ": error " << ::GetLastError();
  DWORD written = 0;
  ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::CloseHandle(file);
}

// Asks about the name itself. A name ending in a dot or a space, or a device's name, is not tested
// under the name Win32 would rewrite it to.
bool existsLiteral(const std::filesystem::path& path) {
  return ::GetFileAttributesW(literal(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes the entries that only their literal form reaches, before the temporary folder goes:
// the folder's own removal finds them by their rewritten names and would never be done.
struct LiteralEntries {
  // Files go first because RemoveDirectoryW only removes an empty folder. Inner.dot is listed
  // among the files, so "Old." is empty by the time it is removed.
  ~LiteralEntries() {
    for (const std::filesystem::path& file : files) ::DeleteFileW(literal(file).c_str());
    for (const std::filesystem::path& folder : folders) ::RemoveDirectoryW(literal(folder).c_str());
  }
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};

// Builds the disk by hand instead of through runScenario, because these names can only be made and
// checked in their literal form.
TEST(EndToEndRewrittenNames, NamesWindowsRewritesStayWithALineOfTheirOwn) {
  SCOPED_TRACE(
      "The update holds names that Win32 would open as another file or as a device: they stay "
      "with a line each; names that Windows opens as the settings file stay without one.");
  namespace fs = std::filesystem;
  const test_support::TempFolder temp;
  fs::create_directories(temp.path() / "Root");
  // The root as the program reports it, so the expected lines below can be built from it.
  const fs::path root = test_support::reportedFolder(temp.path() / "Root");
  const fs::path install = root / "Qorvel";
  const fs::path config = install / "UpdateDL" / "AppData" / "Config";
  const fs::path templates = install / "UpdateDL" / "Templates";
  fs::create_directories(config);
  fs::create_directories(templates);
  fs::create_directories(root / "Data");
  // The program's folder is the install folder, so the built program is copied into Qorvel.
  test_support::writeFile(install / "apply-update.exe", test_support::readFile(test_support::builtProgram()));
  const std::string settings = "[SETTINGS]\r\nIs64BitWord=0\r\n";
  test_support::writeFile(root / "Data" / "qorvel.ini", settings);
  // These two names are ones Windows opens as the settings file. The expected standard error gives
  // them no line.
  writeLiteral(config / "qorvel.ini.", "a stranger's settings");
  writeLiteral(config / "QORVEL.INI ", "another stranger's settings");
  writeLiteral(templates / "aux.txt", "auxiliary");
  writeLiteral(templates / "NUL", "nothing");
  writeLiteral(templates / "Memo. ", "memo");
  // Declared after `temp`, so its destructor runs first and empties the literal entries before the
  // temporary folder is removed. "Old." itself is created only afterwards.
  LiteralEntries literals{{config / "qorvel.ini.", config / "QORVEL.INI ", templates / "aux.txt",
                           templates / "NUL", templates / "Memo. ", templates / "Old." / "Inner.dot"},
                          {templates / "Old."}};
  // A plain CreateDirectoryW would drop the trailing dot and make "Old" instead.
  ASSERT_TRUE(::CreateDirectoryW(literal(templates / "Old.").c_str(), nullptr));
  writeLiteral(templates / "Old." / "Inner.dot", "inner");
  test_support::writeFile(templates / "Letter.dot", "letter");

  // The current user's value names the Data folder, where the real settings file lies.
  test_support::TestRegistry registry(temp.path() / "registry");
  registry.setValue(test_support::Hive::CurrentUser, test_support::View::Bits64,
                    "Software\\TESSIK\\VELDARIN\\6.0\\", "IniLocation",
                    (root / "Data").string());
  const test_support::ProgramRun run =
      test_support::runProgram(install / "apply-update.exe", registry);
  // `p` is the destination folder, whose names are printed folded to lower case. `u` is the
  // update's folder, whose names are reported as they were given.
  const std::string p = (install / "Templates").string() + "\\";
  const std::string u = templates.string() + "\\";
  EXPECT_EQ(run.exitCode, 0);
  // Refused files still have a "Moving" line. "Old." has none: its failure is on entering it, and
  // Inner.dot inside it is never reached.
  EXPECT_EQ(run.out, "macro: \r\n"
                     "Moving: " + p + "aux.txt\r\n"
                     "Moving: " + p + "letter.dot\r\n"
                     "Moving: " + p + "memo. \r\n"
                     "Moving: " + p + "nul\r\n");
  EXPECT_EQ(run.err,
            "copy(" + u + "aux.txt): the name is a DOS device name on Windows; it is left where it is\r\n"
            "copy(" + u + "Memo. ): the name ends in a space or a dot, which Windows drops; it is left where it is\r\n"
            "copy(" + u + "NUL): the name is a DOS device name on Windows; it is left where it is\r\n"
            "enter(" + u + "Old.): the name ends in a space or a dot, which Windows drops; it is left where it is\r\n");
  // The literal look-alikes of qorvel.ini must not have reached the real settings file.
  EXPECT_EQ(test_support::readFile(root / "Data" / "qorvel.ini"), settings);
  EXPECT_EQ(test_support::readFile(install / "Templates" / "letter.dot"), "letter");
  // Every literal file is still where it was made, Inner.dot inside "Old." included.
  for (const fs::path& kept : literals.files) {
    EXPECT_TRUE(existsLiteral(kept)) << kept.string();
  }
  // "memo" and "Old" are the names Windows would make by dropping the trailing dot or space. None
  // of the refused names may reach the destination in any form.
  for (const char* name : {"aux.txt", "nul", "memo", "Old", "Inner.dot"}) {
    EXPECT_FALSE(existsLiteral(install / "Templates" / name)) << name;
  }
}

}  // namespace
}  // namespace end_to_end
