// replace.cpp - putting a copy in place on Windows: the replacing rename, the aside rename of a
// file in use, temporary names, and the flush.
#include "platform/win32/replace.h"

#include <windows.h>

#include <ntsecapi.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_names.h"
#include "platform/win32/aside_record.h"
#include "platform/win32/files.h"
#include "platform/win32/rules.h"
#include "platform/win32/wide_paths.h"

namespace platform::win32 {

using text::Text;

// A name beside the file it replaces, from the system's random source: never the name of a file
// an earlier run left (the process number, which Wine gives every run alike, is no part of it),
// and one that no other program can guess.
Text temporaryName(const Text& folder) {
  temporary_names::RandomBytes random{};
  // RtlGenRandom (advapi32's SystemFunction036): the system's random source, without a DLL the
  // program would not import anyway.
  ::RtlGenRandom(random.data(), static_cast<ULONG>(random.size()));
  return folder + temporary_names::temporaryName(kTemporaryPrefix, random);
}

// Removes a file even when the copy carried the read-only attribute onto it.
void removeTemporary(const Text& path) {
  const std::wstring wide = osPath(path);
  ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(wide.c_str());
}

namespace {

// Virus scanners, search indexers and sync clients open a fresh file for a moment, some without
// sharing it for writing or deletion. A call refused with a sharing violation is tried again a
// few times, with growing pauses (a second and a half in all), before the failure counts.
constexpr int kSharingRetries = 5;
constexpr DWORD kSharingPauseStepMs = 100;

// True when another call is to be made after `attempt` calls; pauses before it is.
bool pauseForRetry(int& attempt) {
  if (attempt >= kSharingRetries) return false;
  ++attempt;
  ::Sleep(kSharingPauseStepMs * static_cast<DWORD>(attempt));
  return true;
}

}  // namespace

bool retryAfter(DWORD error, int& attempt) {
  return error == ERROR_SHARING_VIOLATION && pauseForRetry(attempt);
}

// Whether another program holds the existing file `target`: it has it open (an open asking to
// delete, sharing nothing, meets a sharing violation while any other handle reads, writes or
// deletes it), or the loader maps it as a running program or a loaded library (an open for
// writing meets one, as under Wine). The probes ask for no more than an open; neither changes
// the file.
bool targetIsHeld(const Text& target) {
  const std::wstring wide = osPath(target);
  for (const auto& [access, share] :
       {std::pair<DWORD, DWORD>{DELETE, 0},
        {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    const HANDLE probe = ::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
    } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
      return true;
    }
  }
  return false;
}

namespace {

// FileRenameInfoEx and the layout of its FILE_RENAME_INFO, with the flags as a DWORD: mingw-w64's
// headers declare them only for a _WIN32_WINNT that no build reaches, so they are declared here
// with the values of Microsoft's "FILE_INFO_BY_HANDLE_CLASS enumeration" and "FILE_RENAME_INFO
// structure" pages.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
static_assert(offsetof(RenameInfoEx, rootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, fileName) == offsetof(FILE_RENAME_INFO, FileName));

}  // namespace

std::vector<std::byte> posixRenameRequest(const std::wstring& to) {
  const std::size_t nameBytes = to.size() * sizeof(WCHAR);
  // The structure holds room for one character; the rest of the name and its null follow it.
  std::vector<std::byte> request(sizeof(RenameInfoEx) + nameBytes);
  const RenameInfoEx head{kRenameReplaceIfExists | kRenamePosixSemantics, nullptr,
                          static_cast<DWORD>(nameBytes), {}};
  std::memcpy(request.data(), &head, offsetof(RenameInfoEx, fileName));
  std::memcpy(request.data() + offsetof(RenameInfoEx, fileName), to.c_str(),
              nameBytes + sizeof(WCHAR));
  return request;
}

namespace {

// Renames `from` onto `to` with POSIX semantics: the target goes even while others hold it open
// sharing its deletion (their handles keep the old file), as a scanner or an indexer does.
DWORD posixReplace(const Text& from, const Text& to, SetFileInformation setInformation) {
  const HANDLE file = ::CreateFileW(osPath(from).c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  std::vector<std::byte> request = posixRenameRequest(osPath(to));
  const DWORD error = setInformation(file, kFileRenameInfoEx, request.data(),
                                     static_cast<DWORD>(request.size()))
                          ? ERROR_SUCCESS
                          : ::GetLastError();
  ::CloseHandle(file);
  return error;
}

// Renames `from` onto `to`, replacing it: with POSIX semantics where the system offers them, else
// as every version of Windows renames.
DWORD renameOnto(const Text& from, const Text& to, SetFileInformation setInformation) {
  const DWORD error = posixReplace(from, to, setInformation);
  if (!isUnsupportedRename(error)) return error;
  if (::MoveFileExW(osPath(from).c_str(), osPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

}  // namespace

// Renames `from` onto `to`, replacing it, and waits out a scanner that holds either. A refusal
// that is a holder's (the target held, whatever the error says) comes back as a sharing
// violation, so that the line says the file is in use; any other keeps its error.
DWORD replaceByRename(const Text& from, const Text& to, SetFileInformation setInformation) {
  for (int attempt = 0;;) {
    const DWORD error = renameOnto(from, to, setInformation);
    if (error == ERROR_SUCCESS) return error;
    const bool held = error == ERROR_ACCESS_DENIED && targetIsHeld(to);
    if (!isHeldRefusal(error, held)) return error;
    if (!pauseForRetry(attempt)) return ERROR_SHARING_VIOLATION;
  }
}

// The record of aside files, in the program's own folder.
Text asideRecord() { return text::folderPrefixOf(programPath()) + Text(kAsideRecordName); }

// Windows refuses to replace or delete the file of a running program or a loaded library, but
// lets it be renamed: the program goes on running from the renamed file. So the file in use is
// renamed aside under one of the program's own temporary names, the copy takes its name, and the
// aside file goes as soon as nothing maps it: at once, or by a later run's sweep, or at the next
// restart (which only an administrator's run may ask for). Should the copy not take the name, the
// file in use gets its own name back.
DWORD replaceInUse(const Text& copy, const Text& target) {
  const Text aside = temporaryName(text::folderPrefixOf(target));
  if (!::MoveFileExW(osPath(target).c_str(), osPath(aside).c_str(), 0)) return ::GetLastError();
  if (!::MoveFileExW(osPath(copy).c_str(), osPath(target).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::MoveFileExW(osPath(aside).c_str(), osPath(target).c_str(), 0);
    return error;
  }
  if (!::DeleteFileW(osPath(aside).c_str())) {
    // Only an administrator's run may queue the deletion at restart, and the folder's sweep finds
    // the file only when an update next moves a file into that folder: the record beside the
    // program lets the next run find it wherever it lies.
    ::MoveFileExW(osPath(aside).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    recordAside(asideRecord(), aside);
  }
  return ERROR_SUCCESS;
}

DWORD flushToDisk(const Text& path) {
  const std::wstring wide = osPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly &&
      !::SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return ::GetLastError();
  }
  // Full sharing: a scanner that already has the copy open, sharing everything, must not make the
  // flush fail; one that shares less is waited for.
  DWORD error = ERROR_SUCCESS;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0;;) {
    file = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || !retryAfter(::GetLastError(), attempt)) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
  } else {
    if (!::FlushFileBuffers(file)) error = ::GetLastError();
    ::CloseHandle(file);
  }
  if (readOnly && !::SetFileAttributesW(wide.c_str(), attributes) && error == ERROR_SUCCESS) {
    error = ::GetLastError();
  }
  return error;
}

}  // namespace platform::win32
