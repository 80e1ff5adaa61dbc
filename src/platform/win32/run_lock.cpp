// run_lock.cpp - the run lock on Windows: a lock file in the program folder, held without sharing
// and with a byte-range lock, and a named mutex per folder where the folder cannot be written.
#include <windows.h>

#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/lock_wait.h"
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

// How often a waiting run looks at the lock again.
constexpr DWORD kPollMs = 200;

// One try at the lock file `path`: the handle that holds it, or why there is none.
struct Attempt {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool unwritableFolder = false;  // no lock file to be had: the mutex stands in
  bool again = false;             // the file changed under the try: try again at once
  bool held = false;              // another run holds it (rather than an entry that is no lock)
  Text why;                       // why the lock is not this run's, for the line
};

Attempt tryAgain() {
  Attempt attempt;
  attempt.again = true;
  attempt.why = u"replaced while it was being taken";
  return attempt;
}

Attempt refused(Text why, bool held) {
  Attempt attempt;
  attempt.why = std::move(why);
  attempt.held = held;
  return attempt;
}

// The volume and index of the open file `file`, as GetFileInformationByHandle gives them.
std::optional<win32::FileId> identityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) == 0) return std::nullopt;
  return win32::fileIdFromIndex(info.dwVolumeSerialNumber, info.nFileIndexHigh,
                                info.nFileIndexLow);
}

// Whether `path` still names the open file `file`. Opened for its attributes alone, which no
// share mode refuses, so the run's own lock does not shut this look out.
bool stillNamed(const std::wstring& path, HANDLE file) {
  const HANDLE named = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const std::optional<win32::FileId> a = identityOf(named);
  const std::optional<win32::FileId> b = identityOf(file);
  ::CloseHandle(named);
  // Where the file system gives no usable ID, the name is taken at its word.
  return !a || !b || win32::compareFileIds(*a, *b) != win32::Sameness::Different;
}

Attempt noLockFile() {
  Attempt none;
  none.unwritableFolder = true;
  return none;
}

Attempt tryLockFile(const std::wstring& path, const Text& shownPath, TransferMode mode) {
  // Share mode 0 keeps every other open out, on this machine and, enforced by the SMB server,
  // from other machines on a share; the byte-range lock below also reaches runs that do not see
  // this machine's share modes (two Wine prefixes, which share only the Linux file's locks). A
  // link planted in the file's place is opened itself, never followed.
  const HANDLE file = ::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
      mode == TransferMode::Apply ? OPEN_ALWAYS : OPEN_EXISTING,
      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return refused(heldBy(0), true);
    // A dry run finds no run holding the lock file; the mutex is free wherever a file can be.
    if (error != ERROR_ACCESS_DENIED) return noLockFile();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (::GetLastError() != ERROR_FILE_NOT_FOUND) return tryAgain();  // gone meanwhile
      return noLockFile();  // a folder this user may not write
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return refused(reasonOf(Failure{u"lock", shownPath, FailureKind::IsAFolder, {}}), false);
    }
    // A file whose deletion is pending refuses every open, even one for its attributes alone,
    // which no other refusal touches: a run is letting the lock go. It is gone in a moment.
    const HANDLE looked = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (looked == INVALID_HANDLE_VALUE) return refused(heldBy(0), false);
    ::CloseHandle(looked);
    if (mode == TransferMode::Foresee) {
      return refused(reasonOf(win32::failureOf(u"lock", shownPath, ERROR_ACCESS_DENIED)), false);
    }
    // A lock file this user may not open: another user's, held or left behind. The folder's
    // right to delete what it holds removes a stale one; a run that holds it shares no deletion,
    // so a live lock is never removed this way, and is told apart by that refusal. A user who
    // may delete neither (one who may only read the folder) waits on the mutex, as where the
    // folder cannot be written.
    if (::DeleteFileW(path.c_str()) != 0) return tryAgain();
    if (::GetLastError() == ERROR_SHARING_VIOLATION) return refused(heldBy(0), true);
    return noLockFile();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) == 0 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(file);
    return refused(reasonOf(Failure{u"lock", shownPath, FailureKind::NotRegular, {}}), false);
  }
  OVERLAPPED whole{};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole) == 0) {
    ::CloseHandle(file);
    return refused(heldBy(0), true);
  }
  // A run that held the lock has its file deleted as it lets the lock go: a lock taken on a file
  // that no longer has this name is no lock, and is tried again on the file that has it.
  if (!stillNamed(path, file)) {
    ::CloseHandle(file);
    return tryAgain();
  }
  Attempt taken;
  taken.file = file;
  return taken;
}

// Writes the line of a wait once: at once for a lock that another run holds; for an entry that
// refuses the run, only when it refuses it twice (a file in its last moments refuses too).
class WaitLine {
 public:
  WaitLine(Text lock, std::chrono::seconds bound) : lock_(std::move(lock)), bound_(bound) {}
  void refused(const Text& why, bool held, bool last) {
    ++refusals_;
    if (told_ || !(held || refusals_ > 1 || last)) return;
    writeError(lockWaitLine(lock_, why, bound_));
    told_ = true;
  }
  void gaveUp() const { writeError(lockGaveUpLine(lock_, bound_)); }

 private:
  Text lock_;
  std::chrono::seconds bound_;
  int refusals_ = 0;
  bool told_ = false;
};

RunLock timedOut() {
  RunLock none;
  none.timedOut = true;
  return none;
}

}  // namespace

std::wstring win32::runMutexName(const Text& programFolder) {
  return mutexNameFor(folderIdentity(programFolder), programFolder);
}

RunLock win32::lockRunMutex(const Text& programFolder,
                            std::chrono::steady_clock::time_point deadline,
                            std::chrono::seconds bound) {
  const std::wstring name = runMutexName(programFolder);
  const HANDLE mutex = openRunMutex(name);
  // A mutex of this name that shuts this user out: the run goes on without the lock, as it can
  // change neither the program folder nor, beside it, the update.
  if (mutex == nullptr) return {};
  WaitLine line(fromWide(name.c_str()), bound);
  DWORD waited = ::WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    line.refused(heldBy(0), true, false);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    waited = ::WaitForSingleObject(mutex, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0);
  }
  // WAIT_ABANDONED: the run that held it ended without giving it up (it was killed); the lock
  // is this run's now all the same.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    RunLock lock;
    lock.handle = reinterpret_cast<std::intptr_t>(mutex);
    lock.isMutex = true;
    return lock;
  }
  ::CloseHandle(mutex);
  if (waited != WAIT_TIMEOUT) return {};
  line.gaveUp();
  return timedOut();
}

RunLock lockRun(const Text& programFolder, TransferMode mode) {
  const std::chrono::seconds bound = lockWaitBound(std::getenv("APPLY_UPDATE_LOCK_TIMEOUT_SECONDS"));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const Text shownPath = text::terminateFolder(programFolder) + Text(kRunLockFileName);
  const std::wstring path = win32::osPath(shownPath);
  WaitLine line(shownPath, bound);
  for (;;) {
    const Attempt attempt = tryLockFile(path, shownPath, mode);
    if (attempt.file != INVALID_HANDLE_VALUE) {
      RunLock lock;
      lock.handle = reinterpret_cast<std::intptr_t>(attempt.file);
      if (mode == TransferMode::Apply) lock.file = shownPath;
      return lock;
    }
    if (attempt.unwritableFolder) return win32::lockRunMutex(programFolder, deadline, bound);
    // Tried again at once, but within the bound too: a name that keeps changing under the run
    // must not keep it.
    if (attempt.again && std::chrono::steady_clock::now() < deadline) continue;
    const bool last = std::chrono::steady_clock::now() >= deadline;
    line.refused(attempt.why, attempt.held, last);
    if (last) {
      line.gaveUp();
      return timedOut();
    }
    ::Sleep(kPollMs);
  }
}

void unlockRun(RunLock& lock) {
  if (lock.handle == -1) return;
  const HANDLE handle = reinterpret_cast<HANDLE>(lock.handle);
  if (lock.isMutex) ::ReleaseMutex(handle);
  // The file is deleted as its handle closes, and its lock goes with it. Marked only now: from
  // the mark on, every other open of the file is refused as access denied, not as a sharing
  // violation, which a run could not tell from a file it may not open. A killed run leaves the
  // file, which the next run takes over.
  if (!lock.file.empty()) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  }
  ::CloseHandle(handle);
  lock.handle = -1;
}

}  // namespace platform
