// files_win32_test.cpp - the Win32 file layer where other programs hold the files it writes and
// the files it replaces.
#include "platform/win32/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_names.h"
#include "platform/win32/aside_record.h"
#include "platform/win32/replace.h"

#include "support/temp_folder.h"
#include "support/win32/process_start.h"

namespace {

using text::Text;

Text textOf(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  return Text(wide.begin(), wide.end());
}

// Another program's handle on `path`, sharing with others what `share` says.
HANDLE hold(const std::filesystem::path& path, DWORD share) {
  return ::CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(Win32Flush, AFreshCopyThatAScannerHoldsIsFlushed) {
  SCOPED_TRACE("A scanner opens the fresh copy, sharing everything, before the flush.");
  const test_support::TempFolder temp;
  const std::filesystem::path copy = temp.path() / "copy.tmp";
  test_support::writeFile(copy, "new content");
  const HANDLE scanner = hold(copy, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::win32::flushToDisk(textOf(copy)), DWORD{ERROR_SUCCESS});
  ::CloseHandle(scanner);
  EXPECT_EQ(test_support::readFile(copy), "new content");
}

TEST(Win32Flush, AHolderThatSharesNoWritingIsWaitedForThenReported) {
  SCOPED_TRACE("A program holds the copy without sharing it for writing and never lets go.");
  const test_support::TempFolder temp;
  const std::filesystem::path copy = temp.path() / "copy.tmp";
  test_support::writeFile(copy, "new content");
  const HANDLE holder = hold(copy, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::win32::flushToDisk(textOf(copy)), DWORD{ERROR_SHARING_VIOLATION});
  ::CloseHandle(holder);
}

bool isAsideName(const Text& name) {
  return platform::temporary_names::isTemporaryName(u"~apply-update-", name);
}

TEST(Win32AsideRecord, AsideFilesAreRemovedWhereverTheyLieOnceNoLongerHeld) {
  SCOPED_TRACE("An unelevated run set aside a plug-in and a speller in two sub-folders.");
  namespace fs = std::filesystem;
  const test_support::TempFolder temp;
  const Text record = textOf(temp.path() / "~apply-update-aside.txt");
  const auto asideIn = [&](const char* folder, unsigned char seed) {
    platform::temporary_names::RandomBytes random{};
    random.fill(seed);
    const Text name = platform::temporary_names::temporaryName(u"~apply-update-", random);
    const fs::path path = temp.path() / folder / fs::path(std::wstring(name.begin(), name.end()));
    test_support::writeFile(path, "old image");
    platform::win32::recordAside(record, textOf(path));
    return path;
  };
  const fs::path plugin = asideIn("Plugins", 0x11);
  const fs::path speller = asideIn("Spell\\Legacy", 0x22);
  // A path that is no aside file of the program's, put into the record by someone else.
  const fs::path stranger = temp.path() / "Data" / "letters.doc";
  test_support::writeFile(stranger, "a user's letters");
  platform::win32::recordAside(record, textOf(stranger));

  const HANDLE host = hold(plugin, FILE_SHARE_READ);  // maps it, as far as deleting goes
  ASSERT_NE(host, INVALID_HANDLE_VALUE);
  platform::win32::sweepRecordedAsides(record, isAsideName);
  EXPECT_TRUE(fs::exists(plugin));
  EXPECT_FALSE(fs::exists(speller));
  EXPECT_EQ(test_support::readFile(stranger), "a user's letters");
  EXPECT_TRUE(fs::exists(temp.path() / "~apply-update-aside.txt"));

  ::CloseHandle(host);
  platform::win32::sweepRecordedAsides(record, isAsideName);
  EXPECT_FALSE(fs::exists(plugin));
  EXPECT_EQ(test_support::readFile(stranger), "a user's letters");
  // Nothing left to find: the record goes too.
  EXPECT_FALSE(fs::exists(temp.path() / "~apply-update-aside.txt"));
}

// Whether this system and the temporary folder's volume rename by FileRenameInfoEx with POSIX
// semantics (Windows 10, version 1607 and later on NTFS; not Wine 8, not FAT).
bool offersPosixRename(const std::filesystem::path& folder) {
  const std::filesystem::path from = folder / "posix-from";
  const std::wstring to = (folder / "posix-to").wstring();
  test_support::writeFile(from, "from");
  test_support::writeFile(folder / "posix-to", "to");
  const HANDLE file = ::CreateFileW(from.wstring().c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  const DWORD flags = 0x1 | 0x2;  // replace if it exists, POSIX semantics
  std::memcpy(buffer.data(), &flags, sizeof flags);
  const DWORD length = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileNameLength), &length, sizeof length);
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), to.c_str(),
              (to.size() + 1) * sizeof(wchar_t));
  const bool renamed = ::SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22),
                                                    buffer.data(),
                                                    static_cast<DWORD>(buffer.size())) != 0;
  ::CloseHandle(file);
  std::filesystem::remove(from);
  std::filesystem::remove(folder / "posix-to");
  return renamed;
}

// An update file and the installed file it replaces, moved by the file layer itself.
struct Replacement {
  explicit Replacement(const test_support::TempFolder& temp)
      : source(temp.path() / "update" / "Custom.dic"), target(temp.path() / "install" / "custom.dic") {
    test_support::writeFile(source, "new words");
    test_support::writeFile(target, "old words");
  }
  std::optional<platform::Failure> move() const {
    platform::Transfers transfers = platform::startTransfers(Text(), Text());
    return platform::transferFile(transfers, textOf(source), textOf(target),
                                  platform::AfterCopy::RemoveSource);
  }
  // Nothing of the program's own is left beside the target: no copy waiting, no aside file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
      if (entry.path().filename() != target.filename()) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::filesystem::path source;
  std::filesystem::path target;
};

TEST(Win32Replace, AnInstalledFileThatAScannerHoldsIsReplacedOrReportedInUse) {
  SCOPED_TRACE("A scanner holds the installed file, sharing reading, writing and deletion.");
  const test_support::TempFolder temp;
  const Replacement files(temp);
  const bool posix = offersPosixRename(temp.path());
  const HANDLE scanner = hold(files.target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  const std::optional<platform::Failure> failure = files.move();
  ::CloseHandle(scanner);
  if (posix) {
    // The POSIX-semantics replace takes the name from under the scanner's handle.
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(test_support::readFile(files.target), "new words");
    EXPECT_FALSE(std::filesystem::exists(files.source));
  } else {
    // Where the system replaces no open file (Wine 8, FAT, Windows before 1607), the line says
    // why the user's file stayed: never "Permission denied".
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(platform::render(*failure), u"copy(" + textOf(files.target) + u"): the file is in use");
    EXPECT_EQ(test_support::readFile(files.target), "old words");
    EXPECT_EQ(test_support::readFile(files.source), "new words");
  }
  EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
}

TEST(Win32Replace, AHolderThatSharesNoDeletionIsWaitedForThenReportedInUse) {
  const test_support::TempFolder temp;
  const Replacement files(temp);
  const HANDLE holder = hold(files.target, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::optional<platform::Failure> failure = files.move();
  ::CloseHandle(holder);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(platform::render(*failure), u"copy(" + textOf(files.target) + u"): the file is in use");
  EXPECT_EQ(test_support::readFile(files.target), "old words");
  EXPECT_EQ(test_support::readFile(files.source), "new words");
  EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
}

TEST(Win32Replace, AHolderThatLetsGoWhileTheReplaceIsRetriedLosesNothing) {
  SCOPED_TRACE("The holder closes the installed file a moment after the first refusal.");
  const test_support::TempFolder temp;
  const Replacement files(temp);
  const HANDLE holder = hold(files.target, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    ::Sleep(250);
    ::CloseHandle(holder);
  });
  const std::optional<platform::Failure> failure = files.move();
  release.join();
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(test_support::readFile(files.target), "new words");
  EXPECT_FALSE(std::filesystem::exists(files.source));
  EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
}

// Which files count as held by another program, so that a refused replace is waited out before
// a program or library is set aside. Any open handle is seen by the probe that shares nothing; a
// loaded library, which no handle keeps open, only by the probe for writing:
// without it, a library in use would be set aside at the first refusal, before its holder had
// the time a scanner gets to let go.
TEST(Win32Replace, ALoadedLibraryAndAnOpenHandleHoldTheirFiles) {
  namespace fs = std::filesystem;
  const test_support::TempFolder temp;
  const fs::path library = temp.path() / "Plugin.dll";
  fs::copy_file(APPLY_UPDATE_HELD_LIBRARY, library);
  const fs::path notes = temp.path() / "notes.txt";
  test_support::writeFile(notes, "notes");
  EXPECT_FALSE(platform::win32::targetIsHeld(textOf(library)));
  EXPECT_FALSE(platform::win32::targetIsHeld(textOf(notes)));

  const HMODULE loaded = ::LoadLibraryW(library.wstring().c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(platform::win32::targetIsHeld(textOf(library)));
  ::FreeLibrary(loaded);
  EXPECT_FALSE(platform::win32::targetIsHeld(textOf(library)));

  const struct {
    const char* holder;
    DWORD share;
  } cases[] = {
      {"a scanner, sharing everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"a reader sharing reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"a reader sharing nothing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const HANDLE holder = hold(notes, c.share);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(platform::win32::targetIsHeld(textOf(notes)));
    ::CloseHandle(holder);
  }
  EXPECT_FALSE(platform::win32::targetIsHeld(textOf(notes)));
}

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The replace of a program or library in use, called on files no loader holds, so that each of
// its steps can be made to fail where wanted.
TEST(Win32ReplaceInUse, ACopyThatCannotTakeTheNameGivesTheTargetItsNameBack) {
  SCOPED_TRACE("A scanner holds the new copy, sharing no deletion, when it is to be renamed.");
  const test_support::TempFolder temp;
  const std::filesystem::path copy = temp.path() / "copy.tmp";
  const std::filesystem::path target = temp.path() / "Host.exe";
  test_support::writeFile(copy, "new image");
  test_support::writeFile(target, "old image");
  const HANDLE scanner = hold(copy, FILE_SHARE_READ);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  const DWORD error = platform::win32::replaceInUse(textOf(copy), textOf(target));
  ::CloseHandle(scanner);
  EXPECT_NE(error, DWORD{ERROR_SUCCESS});
  // The installed program is still there under its own name; nothing was left aside.
  EXPECT_EQ(test_support::readFile(target), "old image");
  EXPECT_EQ(test_support::readFile(copy), "new image");
  EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"Host.exe", "copy.tmp"}));
}

TEST(Win32ReplaceInUse, AnAsideFileThatIsDeletedAtOnceIsNotRecorded) {
  const test_support::TempFolder temp;
  const std::filesystem::path copy = temp.path() / "copy.tmp";
  const std::filesystem::path target = temp.path() / "Host.exe";
  test_support::writeFile(copy, "new image");
  test_support::writeFile(target, "old image");
  const Text recordText = platform::win32::asideRecord();
  const std::filesystem::path record(std::wstring(recordText.begin(), recordText.end()));
  if (std::filesystem::exists(record)) GTEST_SKIP() << "an aside record is already there";
  EXPECT_EQ(platform::win32::replaceInUse(textOf(copy), textOf(target)), DWORD{ERROR_SUCCESS});
  EXPECT_EQ(test_support::readFile(target), "new image");
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"Host.exe"});
  // No record names a file that is gone: the program's folder gets no record to carry.
  EXPECT_FALSE(std::filesystem::exists(record));
  std::filesystem::remove(record);  // so that a failure here leaves no record for later tests
}

// The Linux path under Wine of `path`; empty on Windows.
std::string unixPathOf(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return "";
  char* name = unixName(path.wstring().c_str());
  if (name == nullptr) return "";
  std::string result = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

// Makes `link` a symbolic link to the folder `target`: with CreateSymbolicLinkW where the system
// allows it, else under Wine (whose CreateSymbolicLinkW makes none) by Linux's own ln.
bool linkFolder(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  if (!error) return true;
  const std::string from = unixPathOf(target);
  const std::string to = unixPathOf(link);
  if (from.empty() || to.empty()) return false;
  std::wstring command = L"/bin/ln -s \"" + std::wstring(from.begin(), from.end()) + L"\" \"" +
                         std::wstring(to.begin(), to.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!test_support::startProcess(L"Z:\\bin\\ln", command, false, 0, startup, process)) {
    return false;
  }
  // Wine gives no handle to wait on for a Linux process: the link is waited for instead.
  for (int waited = 0; waited < 500 && ::GetFileAttributesW(link.wstring().c_str()) ==
                                           INVALID_FILE_ATTRIBUTES;
       ++waited) {
    ::Sleep(20);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return ::GetFileAttributesW(link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The place of a file told by walking the folders by handle, as when the system gives no final
// path in any form (a share with a folder the user may not open, a volume without a letter).
TEST(Win32Place, AFileIsInTheTreeOnlyThroughItsOwnFoldersAsTheyStand) {
  namespace fs = std::filesystem;
  using platform::win32::TreePlace;
  const test_support::TempFolder temp;
  const fs::path root = temp.path() / "UpdateDL";
  const fs::path file = root / "Exec" / "x86" / "Helper.dll";
  test_support::writeFile(file, "library");
  test_support::writeFile(temp.path() / "Elsewhere" / "x86" / "Helper.dll", "stranger");
  const auto placeOf = [&](const fs::path& path, const fs::path& opened) {
    const HANDLE handle = hold(opened, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    const TreePlace place = platform::win32::placeByHandles(textOf(root), textOf(path), handle);
    ::CloseHandle(handle);
    return place;
  };
  EXPECT_EQ(placeOf(file, file), TreePlace::InTree);
  // The path now leads to another file than the one that was opened.
  EXPECT_EQ(placeOf(file, temp.path() / "Elsewhere" / "x86" / "Helper.dll"), TreePlace::Outside);
  // A folder on the way cannot be opened: nothing can be told.
  EXPECT_EQ(placeOf(root / "Exec" / "x64" / "Helper.dll", file), TreePlace::Unknown);

  // A folder on the way swapped for a link to a folder outside the tree.
  fs::rename(root / "Exec", temp.path() / "Exec-old");
  if (!linkFolder(temp.path() / "Elsewhere", root / "Exec")) GTEST_SKIP() << "no link can be made";
  EXPECT_EQ(placeOf(file, root / "Exec" / "x86" / "Helper.dll"), TreePlace::Outside);
}

}  // namespace
