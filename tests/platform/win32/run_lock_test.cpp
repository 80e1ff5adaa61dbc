// run_lock_test.cpp - the Windows run lock: one mutex for every spelling of the program folder,
// open to every user's run, and the lock file where a mutex of that name shuts a run out.
#include "platform/win32/run_lock.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::FileId;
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

TEST(Win32RunLock, TheMutexLetsEveryUsersRunWaitAndNothingMore) {
  const test_support::TempFolder temp;
  platform::RunLock lock = platform::lockRun(textOf(temp.path()));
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

TEST(Win32RunLock, AKilledRunsMutexIsTakenOver) {
  SCOPED_TRACE("A run took the lock and ended without giving it up, as a killed run does.");
  const test_support::TempFolder temp;
  const std::wstring name = runMutexName(textOf(temp.path()));
  HANDLE mutex = nullptr;
  // The thread ends holding it: the mutex is abandoned, not released.
  std::thread killed([&name, &mutex] { mutex = ::CreateMutexW(nullptr, TRUE, name.c_str()); });
  killed.join();
  ASSERT_NE(mutex, nullptr);
  platform::RunLock lock = platform::lockRun(textOf(temp.path()));
  // The abandoned mutex itself is the lock now: no lock file stands in for it.
  EXPECT_NE(lock.handle, -1);
  EXPECT_FALSE(fs::exists(temp.path() / "~apply-update.lock"));
  platform::unlockRun(lock);
  ::CloseHandle(mutex);
}

TEST(Win32RunLock, AMutexThatShutsTheRunOutGivesWayToALockFile) {
  SCOPED_TRACE("Another program made the run mutex with a DACL that denies everyone everything.");
  const test_support::TempFolder temp;
  const fs::path lockFile = temp.path() / "~apply-update.lock";
  PSECURITY_DESCRIPTOR denying = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &denying, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, denying, FALSE};
  const HANDLE squatter =
      ::CreateMutexW(&attributes, FALSE, runMutexName(textOf(temp.path())).c_str());
  ::LocalFree(denying);
  ASSERT_NE(squatter, nullptr);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the first run" : "a later run");
    platform::RunLock lock = platform::lockRun(textOf(temp.path()));
    EXPECT_TRUE(fs::exists(lockFile));
    // A second run can no more open the lock file than take the lock: it waits.
    const HANDLE second = ::CreateFileW(lockFile.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_ALWAYS, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
    if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
    platform::unlockRun(lock);
    // The lock goes with the run, and leaves nothing in the program folder.
    EXPECT_FALSE(fs::exists(lockFile));
  }
  ::CloseHandle(squatter);
}

}  // namespace
