// files_win32_test.cpp - the Win32 file layer where other programs hold the files it writes and
// the files it replaces.
#include "platform/win32/files.h"

#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "folder_transfer/folder_transfer.h"
#include "platform/platform.h"
#include "platform/temporary_names.h"
#include "platform/win32/aside_record.h"
#include "platform/win32/replace.h"
#include "platform/win32/wide_paths.h"

#include "support/file_tree.h"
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

// The request of the POSIX-semantics replace, as Microsoft's "FILE_RENAME_INFO structure" page
// lays it out: the flags where the union begins, no root folder, the name's length in bytes
// without its null, and the name with its null from FileName on.
TEST(Win32PosixReplace, TheRequestHoldsTheFlagsAndTheWholeNameWithItsNull) {
  const std::wstring longPath = L"\\\\?\\C:\\" + std::wstring(300, L'd') + L"\\Custom.dic";
  const std::wstring names[] = {L"C:\\Install\\custom.dic", L"C:\\Programme\\R\u00e9sum\u00e9.dot",
                                L"\\\\server\\share\\Templates\\Normal.dotm", longPath, L"x"};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(name.size());
    const std::vector<std::byte> request = platform::win32::posixRenameRequest(name);
    const std::size_t nameAt = offsetof(FILE_RENAME_INFO, FileName);
    ASSERT_GE(request.size(), nameAt + (name.size() + 1) * sizeof(wchar_t));
    DWORD flags = 0;
    std::memcpy(&flags, request.data(), sizeof flags);
    EXPECT_EQ(flags, DWORD{0x1 | 0x2});  // replace if it exists, POSIX semantics
    HANDLE root = INVALID_HANDLE_VALUE;
    std::memcpy(&root, request.data() + offsetof(FILE_RENAME_INFO, RootDirectory), sizeof root);
    EXPECT_EQ(root, nullptr);
    DWORD length = 0;
    std::memcpy(&length, request.data() + offsetof(FILE_RENAME_INFO, FileNameLength), sizeof length);
    EXPECT_EQ(length, name.size() * sizeof(wchar_t));
    std::wstring given(name.size() + 1, L'?');
    std::memcpy(given.data(), request.data() + nameAt, given.size() * sizeof(wchar_t));
    EXPECT_EQ(given, name + L'\0');
  }
}

// A stand-in of SetFileInformationByHandle: what it was asked, and what it answers.
struct SetInformationStandIn {
  DWORD answer = ERROR_SUCCESS;
  int calls = 0;
  FILE_INFO_BY_HANDLE_CLASS kind{};
  std::vector<std::byte> request;
};
SetInformationStandIn standIn;

BOOL WINAPI answerAsTheStandInSays(HANDLE /*file*/, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                                   DWORD size) {
  ++standIn.calls;
  standIn.kind = kind;
  const auto* bytes = static_cast<const std::byte*>(data);
  standIn.request.assign(bytes, bytes + size);
  if (standIn.answer == ERROR_SUCCESS) return TRUE;
  ::SetLastError(standIn.answer);
  return FALSE;
}

// How the replace takes each answer of the POSIX-semantics request, which Wine never gives but
// error 87: a system or a volume without the request renames the way every version does, a
// refusal of the rename itself stays the answer (and renames nothing), and only a holder's is
// waited out, as a sharing violation.
TEST(Win32PosixReplace, EachAnswerOfTheRequestIsTakenForWhatItMeans) {
  namespace fs = std::filesystem;
  const struct {
    const char* answer;
    DWORD error;
    bool targetHeld;     // another program holds the target, sharing reading only
    DWORD returned;
    int calls;           // requests made: the first and one per retry
    const char* target;  // the target's content afterwards
  } cases[] = {
      // The stand-in renames nothing: a success must not be followed by the fallback.
      {"done", ERROR_SUCCESS, false, ERROR_SUCCESS, 1, "old words"},
      {"an older Windows, or Wine", ERROR_INVALID_PARAMETER, false, ERROR_SUCCESS, 1, "new words"},
      {"a FAT volume", ERROR_NOT_SUPPORTED, false, ERROR_SUCCESS, 1, "new words"},
      {"a file system without the class", ERROR_INVALID_FUNCTION, false, ERROR_SUCCESS, 1,
       "new words"},
      {"access denied, no one holds the target", ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED, 1,
       "old words"},
      {"access denied, the target held", ERROR_ACCESS_DENIED, true, ERROR_SHARING_VIOLATION, 6,
       "old words"},
      {"a sharing violation", ERROR_SHARING_VIOLATION, false, ERROR_SHARING_VIOLATION, 6,
       "old words"},
      {"a mapped file", ERROR_USER_MAPPED_FILE, false, ERROR_USER_MAPPED_FILE, 1, "old words"},
      {"the folder is gone", ERROR_PATH_NOT_FOUND, false, ERROR_PATH_NOT_FOUND, 1, "old words"},
      {"a full disk", ERROR_DISK_FULL, false, ERROR_DISK_FULL, 1, "old words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const test_support::TempFolder temp;
    const fs::path copy = temp.path() / "copy.tmp";
    const fs::path target = temp.path() / "custom.dic";
    test_support::writeFile(copy, "new words");
    test_support::writeFile(target, "old words");
    const HANDLE holder = c.targetHeld ? hold(target, FILE_SHARE_READ) : INVALID_HANDLE_VALUE;
    standIn = {c.error, 0, {}, {}};
    const DWORD returned =
        platform::win32::replaceByRename(textOf(copy), textOf(target), &answerAsTheStandInSays);
    if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(standIn.calls, c.calls);
    EXPECT_EQ(standIn.kind, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22));  // FileRenameInfoEx
    EXPECT_EQ(standIn.request,
              platform::win32::posixRenameRequest(platform::win32::osPath(textOf(target))));
    EXPECT_EQ(test_support::readFile(target), c.target);
    EXPECT_EQ(fs::exists(copy), std::string(c.target) == "old words");
  }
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
    std::optional<platform::Failure> failure = platform::transferFile(
        transfers, textOf(source), textOf(target), platform::AfterCopy::RemoveSource);
    // A moved file's copy reports once the move is settled.
    for (platform::Failure& settled : platform::settleTransfers(transfers)) {
      if (!failure) failure = std::move(settled);
    }
    return failure;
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

// The source side waits out a holder as the target side does: an editor or a sync client that
// holds the update's file without sharing its reading (the copy) or its deletion (the removal).
TEST(Win32Replace, AHolderOfTheSourceIsWaitedForThenReportedInUse) {
  const struct {
    const char* holder;
    DWORD share;
    bool letsGo;
    const char16_t* failure;  // the operation that reports the file in use, or none
  } cases[] = {
      {"a reader sharing no deletion, for good", FILE_SHARE_READ | FILE_SHARE_WRITE, false, u"remove"},
      {"a reader sharing no deletion, a moment", FILE_SHARE_READ | FILE_SHARE_WRITE, true, nullptr},
      {"a reader sharing nothing, for good", 0, false, u"copy"},
      {"a reader sharing nothing, a moment", 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const test_support::TempFolder temp;
    const Replacement files(temp);
    const HANDLE holder = hold(files.source, c.share);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::thread release;
    if (c.letsGo) {
      release = std::thread([holder] {
        ::Sleep(250);
        ::CloseHandle(holder);
      });
    }
    const std::optional<platform::Failure> failure = files.move();
    if (release.joinable()) {
      release.join();
    } else {
      ::CloseHandle(holder);
    }
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(test_support::readFile(files.target), "new words");
      EXPECT_FALSE(std::filesystem::exists(files.source));
    } else {
      ASSERT_NE(failure, std::nullopt);
      EXPECT_EQ(platform::render(*failure),
                Text(c.failure) + u"(" + textOf(files.source) + u"): the file is in use");
      EXPECT_EQ(test_support::readFile(files.source), "new words");
      // A copy that was refused leaves the installed file as it was; a removal that was refused
      // comes after the new file took its place.
      EXPECT_EQ(test_support::readFile(files.target),
                Text(c.failure) == u"copy" ? "old words" : "new words");
    }
    EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
  }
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

// Whether the run's own user owns the entry `path` itself (never what a link leads to).
bool ownedByTheRun(const std::filesystem::path& path) {
  const HANDLE entry = ::CreateFileW(path.wstring().c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool read = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
  ::CloseHandle(entry);
  HANDLE token = nullptr;
  std::vector<BYTE> user(256);
  DWORD size = 0;
  const bool known = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
                     ::GetTokenInformation(token, TokenUser, user.data(),
                                           static_cast<DWORD>(user.size()), &size);
  if (token != nullptr) ::CloseHandle(token);
  const bool ours =
      read && known && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return ours;
}

// Gives the entry `path` itself (a link, not what it leads to) to another user than the run's:
// under Wine to Linux's user nobody, by Linux's own chown, which only root may run so. False when
// it could not.
bool giveToAnotherUser(const std::filesystem::path& path) {
  const std::string unixPath = unixPathOf(path);
  if (unixPath.empty()) return false;
  std::wstring command =
      L"/bin/chown -h 65534:65534 \"" + std::wstring(unixPath.begin(), unixPath.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\chown", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Wine gives no handle to wait on for a Linux process: the owner is waited for instead.
  for (int waited = 0; waited < 250 && ownedByTheRun(path); ++waited) ::Sleep(20);
  return !ownedByTheRun(path);
}

// What a move of one tree wrote to standard error.
std::string errorsOfMove(const std::filesystem::path& update, const std::filesystem::path& install,
                         platform::TransferMode mode) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  folder_transfer::moveFolderTree(textOf(update), textOf(install), true, textOf(update), mode,
                                  nullptr);
  std::string errors = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return errors;
}

// Below a job's destination folder, a link is followed only when its owner is the run's user,
// the system or the administrators: a user who may write a shared destination folder must not
// steer a run into a folder of theirs. Under Wine a Linux link shows the owner of what it leads
// to, so the planted link and its folder both belong to another user.
TEST(Win32DestinationLinks, ALinkIsFollowedOnlyWhenItsOwnerIsTrusted) {
  namespace fs = std::filesystem;
  const test_support::TempFolder temp;
  const fs::path update = temp.path() / "update";
  const fs::path install = temp.path() / "install";
  const fs::path ours = temp.path() / "ours";
  const fs::path planted = temp.path() / "planted";
  test_support::writeFile(update / "Exec" / "a.txt", "a");
  test_support::writeFile(update / "Shared" / "b.txt", "b");
  test_support::writeFile(update / "Shared" / "Sub" / "c.txt", "c");
  test_support::writeFile(update / "Deep" / "e.txt", "e");
  test_support::writeFile(update / "Deep" / "Inner" / "d.txt", "d");
  fs::create_directories(install / "Deep");
  fs::create_directories(ours);
  fs::create_directories(planted / "Sub");
  if (!linkFolder(ours, install / "Exec") || !linkFolder(planted, install / "Shared") ||
      !linkFolder(planted, install / "Deep" / "Inner")) {
    GTEST_SKIP() << "no link can be made";
  }
  if (!giveToAnotherUser(planted) || !giveToAnotherUser(planted / "Sub") ||
      !giveToAnotherUser(install / "Shared") ||
      !giveToAnotherUser(install / "Deep" / "Inner")) {
    GTEST_SKIP() << "no entry can be given to another user (not run as root?)";
  }
  const std::string expected =
      "enter(" + test_support::utf8Of(test_support::folderTextOf(install / "Deep" / "Inner")) +
      "): the folder is a link; it is left where it is\r\n"
      "enter(" + test_support::utf8Of(test_support::folderTextOf(install / "Shared")) +
      "): the folder is a link; it is left where it is\r\n";
  {
    SCOPED_TRACE("the dry run says so and moves nothing");
    EXPECT_EQ(errorsOfMove(update, install, platform::TransferMode::Foresee), expected);
    EXPECT_TRUE(fs::exists(update / "Exec" / "a.txt"));
    EXPECT_EQ(namesIn(planted), std::vector<std::string>{"Sub"});
    EXPECT_EQ(namesIn(planted / "Sub"), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("the run");
    EXPECT_EQ(errorsOfMove(update, install, platform::TransferMode::Apply), expected);
    EXPECT_EQ(test_support::readFile(ours / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(update / "Exec" / "a.txt"));
    EXPECT_EQ(test_support::readFile(install / "Deep" / "e.txt"), "e");
    EXPECT_EQ(namesIn(planted), std::vector<std::string>{"Sub"});
    EXPECT_EQ(namesIn(planted / "Sub"), std::vector<std::string>{});
    EXPECT_EQ(test_support::readFile(update / "Shared" / "b.txt"), "b");
    EXPECT_EQ(test_support::readFile(update / "Shared" / "Sub" / "c.txt"), "c");
    EXPECT_EQ(test_support::readFile(update / "Deep" / "Inner" / "d.txt"), "d");
  }
  {
    SCOPED_TRACE("a file sent straight into the planted link's folder");
    platform::Transfers transfers = platform::startTransfers(textOf(update), textOf(install));
    const std::optional<platform::Failure> failure =
        platform::transferFile(transfers, textOf(update / "Shared" / "b.txt"),
                               textOf(install / "Shared" / "b.txt"), platform::AfterCopy::RemoveSource);
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(platform::render(*failure),
              u"enter(" + textOf(install / "Shared") + u"): the folder is a link; it is left where it is");
    EXPECT_EQ(namesIn(planted), std::vector<std::string>{"Sub"});
    EXPECT_EQ(namesIn(planted / "Sub"), std::vector<std::string>{});
    EXPECT_EQ(test_support::readFile(update / "Shared" / "b.txt"), "b");
  }
  {
    SCOPED_TRACE("a file sent into a folder below the planted link");
    platform::Transfers transfers = platform::startTransfers(textOf(update), textOf(install));
    const std::optional<platform::Failure> failure = platform::transferFile(
        transfers, textOf(update / "Shared" / "Sub" / "c.txt"),
        textOf(install / "Shared" / "Sub" / "c.txt"), platform::AfterCopy::RemoveSource);
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(platform::render(*failure), u"enter(" + textOf(install / "Shared" / "Sub") +
                                              u"): the folder is a link; it is left where it is");
    EXPECT_EQ(namesIn(planted / "Sub"), std::vector<std::string>{});
    EXPECT_EQ(test_support::readFile(update / "Shared" / "Sub" / "c.txt"), "c");
  }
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
