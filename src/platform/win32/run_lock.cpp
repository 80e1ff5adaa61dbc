// run_lock.cpp - the run lock on Windows: a named mutex per program folder that every user's run
// can wait on, and a lock file in the folder where no such mutex can be had.
#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform {

namespace win32 {

std::wstring mutexNameFor(const std::optional<FileId>& folder, const Text& programFolder) {
  wchar_t name[96];
  if (folder && isKnownFileId(*folder)) {
    int at = std::swprintf(name, 96, L"Global\\apply-update-%016llx-",
                           static_cast<unsigned long long>(folder->volume));
    for (const BYTE unit : folder->id) {
      at += std::swprintf(name + at, static_cast<std::size_t>(96 - at), L"%02x", unsigned{unit});
    }
    return name;
  }
  // A folder whose identity the system does not give is named by a hash of its upper-cased
  // path, so at least the spellings that differ only in case meet. FNV-1a, 64 bits.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char16_t unit : text::upperCase(programFolder)) {
    hash = (hash ^ unit) * 1099511628211ULL;
  }
  std::swprintf(name, 96, L"Global\\apply-update-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace win32

namespace {

// The program folder's identity: the same for every spelling of the folder (8.3 or long, a drive
// letter or a share, another case), unlike its path.
std::optional<win32::FileId> folderIdentity(const Text& programFolder) {
  const HANDLE folder = ::CreateFileW(win32::osPath(programFolder).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_ID_INFO info{};
  const bool known = ::GetFileInformationByHandleEx(folder, FileIdInfo, &info, sizeof info) != 0;
  ::CloseHandle(folder);
  if (!known) return std::nullopt;
  return win32::fileIdFrom(info);
}

// The rights a run needs on the mutex, and no more: to wait on it and to give it up.
constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The mutex `name`, created with a descriptor that lets every user's run wait on it, elevated or
// not: the rights above for authenticated users, the local system and administrators, and a low
// mandatory label, so that no run's integrity level keeps it out ("Mandatory Integrity
// Control"). Without it, the mutex would carry its creator's default DACL, and a run of another
// user, or an unelevated run beside an elevated one, could not open it.
HANDLE openRunMutex(const std::wstring& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;0x00100001;;;AU)(A;;0x00100001;;;SY)(A;;0x00100001;;;BA)S:(ML;;NW;;;LW)",
      SDDL_REVISION_1, &descriptor, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE mutex = ::CreateMutexExW(descriptor != nullptr ? &attributes : nullptr, name.c_str(), 0,
                                  kMutexRights);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  if (mutex == nullptr) mutex = ::OpenMutexW(kMutexRights, FALSE, name.c_str());
  return mutex;
}

// How often a run that waits on another run's lock file looks again.
constexpr DWORD kLockFilePollMs = 200;

// The lock file in the program folder, held without sharing and deleted when its last handle
// closes: the system closes it when the run ends, even when it is killed. Waits, printing
// nothing, while another run holds it. INVALID_HANDLE_VALUE when it cannot be made at all (a
// folder the user may not write, where job 9 cannot write either).
HANDLE openLockFile(const Text& programFolder) {
  const std::wstring path = win32::osPath(text::terminateFolder(programFolder) +
                                          Text(win32::kRunLockFileName));
  for (;;) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                      nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = ::GetLastError();
    // Another run holds it; or it is being deleted as that run ends.
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return file;
    if (error == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return file;
    }
    ::Sleep(kLockFilePollMs);
  }
}

}  // namespace

std::wstring win32::runMutexName(const Text& programFolder) {
  return mutexNameFor(folderIdentity(programFolder), programFolder);
}

RunLock lockRun(const Text& programFolder) {
  // A mutex of this name may exist that this run may not open (one made by an older version, or
  // by another program, with a DACL that shuts this user out): the lock file then takes its
  // place, and two runs of the same kind still never work at once.
  if (const HANDLE mutex = openRunMutex(win32::runMutexName(programFolder)); mutex != nullptr) {
    // WAIT_ABANDONED: the run that held it ended without giving it up (it was killed); the lock
    // is ours now all the same.
    const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      return {.handle = reinterpret_cast<std::intptr_t>(mutex)};
    }
    ::CloseHandle(mutex);
  }
  const HANDLE file = openLockFile(programFolder);
  if (file == INVALID_HANDLE_VALUE) return {};
  return {.handle = -1, .programFile = reinterpret_cast<std::intptr_t>(file)};
}

void unlockRun(RunLock& lock) {
  if (lock.handle != -1) {
    const HANDLE mutex = reinterpret_cast<HANDLE>(lock.handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
    lock.handle = -1;
  }
  if (lock.programFile != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(lock.programFile));
    lock.programFile = -1;
  }
}

}  // namespace platform
