// run_lock_test.cpp - the Windows run lock: the lock file in the program folder, which shuts every
// other run out and goes with the run; and the mutex of a folder that cannot be written, one for
// every spelling of the folder, open to every user's run, its wait bounded.
#include "platform/win32/run_lock.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::FileId;
using platform::win32::lockRunMutex;
using platform::win32::mutexNameFor;
using platform::win32::runMutexName;
using text::Text;

Text textOf(const fs::path& path) {
  const std::wstring wide = path.wstring();
  return Text(wide.begin(), wide.end());
}

TEST(Win32RunLock, EverySpellingOfTheProgramFolderMeetsAtOneMutex) {
  const test_support::TempFolder temp;
  const fs::path folder = temp.path() / "Qorvel Program Folder";
  fs::create_directories(folder);
  fs::create_directories(temp.path() / "Another Folder");
  const std::wstring name = runMutexName(textOf(folder));
  EXPECT_TRUE(name.starts_with(L"Global\\apply-update-")) << name;
  wchar_t shortForm[MAX_PATH];
  const DWORD length = ::GetShortPathNameW(folder.wstring().c_str(), shortForm, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring upper = folder.wstring();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
  for (const std::wstring& spelling :
       {std::wstring(shortForm, length), upper, folder.wstring() + L"\\",
        (temp.path() / "Another Folder" / ".." / "Qorvel Program Folder").wstring()}) {
    EXPECT_EQ(runMutexName(Text(spelling.begin(), spelling.end())), name)
        << std::string(spelling.begin(), spelling.end());
  }
  EXPECT_NE(runMutexName(textOf(temp.path() / "Another Folder")), name);
}

TEST(Win32RunLock, AFolderWithoutAKnownIdIsNamedByItsPath) {
  FileId known{0x5A, {0x52, 0x21, 0xA7}};
  EXPECT_EQ(mutexNameFor(known, u"C:\\Qorvel"),
            L"Global\\apply-update-000000000000005a-5221a700000000000000000000000000");
  FileId none{0x5A, {}};
  FileId ones{0x5A, {}};
  ones.id.fill(0xFF);
  for (const std::optional<FileId>& unknown : {std::optional<FileId>(), std::optional(none),
                                               std::optional(ones)}) {
    const std::wstring name = mutexNameFor(unknown, u"C:\\Qorvel");
    EXPECT_EQ(name.size(), std::wstring(L"Global\\apply-update-").size() + 16) << name;
    EXPECT_EQ(mutexNameFor(unknown, u"c:\\QORVEL"), name);
    EXPECT_NE(mutexNameFor(unknown, u"C:\\Qorvel2"), name);
  }
}

// A wait that ends at once: the lock is the run's if it is free now.
platform::RunLock mutexNow(const Text& folder) {
  return lockRunMutex(folder, std::chrono::steady_clock::now(), std::chrono::seconds(0));
}

TEST(Win32RunLock, TheLockFileShutsEveryOtherOpenOutAndGoesWithTheRun) {
  const test_support::TempFolder temp;
  const fs::path lockFile = temp.path() / "~apply-update.lock";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the first run" : "a later run");
    platform::RunLock lock = platform::lockRun(textOf(temp.path()));
    ASSERT_NE(lock.handle, -1);
    EXPECT_FALSE(lock.isMutex);
    EXPECT_FALSE(lock.timedOut);
    const DWORD attributes = ::GetFileAttributesW(lockFile.wstring().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    // Even an open for reading alone, which is all a user who may only read the folder gets,
    // is refused: no one can open the file to hold it once the run is gone.
    const HANDLE reader = ::CreateFileW(lockFile.wstring().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
    platform::unlockRun(lock);
    EXPECT_EQ(lock.handle, -1);
    // The lock goes with the run, and leaves nothing in the program folder.
    EXPECT_FALSE(fs::exists(lockFile));
  }
}

TEST(Win32RunLock, AStaleLockFileIsTakenOverAndRemoved) {
  SCOPED_TRACE("A lock file a run left behind (a power cut), which no one holds.");
  const test_support::TempFolder temp;
  const fs::path lockFile = temp.path() / "~apply-update.lock";
  const HANDLE stale = ::CreateFileW(lockFile.wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(stale, INVALID_HANDLE_VALUE);
  ::CloseHandle(stale);
  platform::RunLock lock = platform::lockRun(textOf(temp.path()));
  EXPECT_NE(lock.handle, -1);
  EXPECT_FALSE(lock.timedOut);
  platform::unlockRun(lock);
  EXPECT_FALSE(fs::exists(lockFile));
}

// The wait's bound for the runs of one test, given back after it.
class ShortWait {
 public:
  ShortWait() { _putenv_s("APPLY_UPDATE_LOCK_TIMEOUT_SECONDS", "0"); }
  ~ShortWait() { _putenv_s("APPLY_UPDATE_LOCK_TIMEOUT_SECONDS", ""); }
};

TEST(Win32RunLock, ALockFileBeingLetGoIsWaitedForNeverPassedByOnTheMutex) {
  SCOPED_TRACE("Another run marked its lock file for deletion and has not closed it yet.");
  // Windows refuses such a file as access denied, before it looks at share modes; Wine answers
  // with a sharing violation. Either must make the run wait.
  const test_support::TempFolder temp;
  const fs::path lockFile = temp.path() / "~apply-update.lock";
  const HANDLE ending = ::CreateFileW(lockFile.wstring().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(ending, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO disposition{TRUE};
  ASSERT_TRUE(::SetFileInformationByHandle(ending, FileDispositionInfo, &disposition,
                                           sizeof disposition));
  const ShortWait shortWait;
  platform::RunLock lock = platform::lockRun(textOf(temp.path()));
  EXPECT_TRUE(lock.timedOut);
  EXPECT_EQ(lock.handle, -1);
  EXPECT_FALSE(lock.isMutex);
  ::CloseHandle(ending);
  EXPECT_FALSE(fs::exists(lockFile));
  lock = platform::lockRun(textOf(temp.path()));
  EXPECT_NE(lock.handle, -1);
  EXPECT_FALSE(lock.isMutex);
  platform::unlockRun(lock);
}

TEST(Win32RunLock, TheMutexLetsEveryUsersRunWaitAndNothingMore) {
  const test_support::TempFolder temp;
  platform::RunLock lock = mutexNow(textOf(temp.path()));
  ASSERT_TRUE(lock.isMutex);
  const std::wstring name = runMutexName(textOf(temp.path()));
  const HANDLE other = ::OpenMutexW(READ_CONTROL, FALSE, name.c_str());
  ASSERT_NE(other, nullptr) << ::GetLastError();
  char buffer[1024];
  DWORD needed = 0;
  ASSERT_TRUE(::GetKernelObjectSecurity(other, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                        buffer, sizeof buffer, &needed));
  wchar_t* sddl = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &sddl,
      nullptr));
  const std::wstring text = sddl;
  ::LocalFree(sddl);
  ::CloseHandle(other);
  platform::unlockRun(lock);
  EXPECT_NE(text.find(L"(A;;0x100001;;;AU)"), std::wstring::npos) << std::string(text.begin(), text.end());
  // Wine 8 gives no mandatory label back; Windows gives the low one the mutex was made with.
  if (text.find(L"S:") != std::wstring::npos) {
    EXPECT_NE(text.find(L"S:(ML;;NW;;;LW)"), std::wstring::npos) << std::string(text.begin(), text.end());
  }
}

TEST(Win32RunLock, TheMutexIsWaitedForUpToItsBoundAndTakenOverFromAKilledRun) {
  const test_support::TempFolder temp;
  const std::wstring name = runMutexName(textOf(temp.path()));
  HANDLE mutex = nullptr;
  {
    SCOPED_TRACE("Another run holds the mutex: the wait ends at its bound, holding nothing.");
    mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    platform::RunLock lock;
    // Mutexes belong to threads: another thread of this process stands for another run.
    std::thread([&lock, &temp] { lock = mutexNow(textOf(temp.path())); }).join();
    EXPECT_TRUE(lock.timedOut);
    EXPECT_EQ(lock.handle, -1);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }
  {
    SCOPED_TRACE("A run took the mutex and ended without giving it up, as a killed run does.");
    // The thread ends holding it: the mutex is abandoned, not released.
    std::thread killed([&name, &mutex] { mutex = ::CreateMutexW(nullptr, TRUE, name.c_str()); });
    killed.join();
    ASSERT_NE(mutex, nullptr);
    platform::RunLock lock = mutexNow(textOf(temp.path()));
    EXPECT_NE(lock.handle, -1);
    EXPECT_FALSE(lock.timedOut);
    platform::unlockRun(lock);
    ::CloseHandle(mutex);
  }
}

TEST(Win32RunLock, AMutexThatShutsTheRunOutLetsItGoOnWithoutTheLock) {
  SCOPED_TRACE("Another program made the run mutex with a DACL that denies everyone everything.");
  const test_support::TempFolder temp;
  PSECURITY_DESCRIPTOR denying = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &denying, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, denying, FALSE};
  const HANDLE squatter =
      ::CreateMutexW(&attributes, TRUE, runMutexName(textOf(temp.path())).c_str());
  ::LocalFree(denying);
  ASSERT_NE(squatter, nullptr);
  platform::RunLock lock;
  std::thread([&lock, &temp] { lock = mutexNow(textOf(temp.path())); }).join();
  EXPECT_EQ(lock.handle, -1);
  EXPECT_FALSE(lock.timedOut);
  ::CloseHandle(squatter);
}

}  // namespace
