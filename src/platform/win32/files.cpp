// files.cpp - folders and files on Windows, whose file systems match names without regard to case.
#include <windows.h>

#include <ntsecapi.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/temporary_names.h"
#include "platform/win32/aside_record.h"
#include "platform/win32/files.h"
#include "platform/win32/rules.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform {

// The Windows layer copies, flushes and renames each file at once, so its work holds only what
// the walk needs across calls.
struct TransferState {
  Text sourceRoot;  // without the separator at its end
  // Folders at or below the source root already looked at: true when the folder is a link.
  std::unordered_map<Text, bool> checkedFolders;
  // Destination folders whose leftovers of earlier runs have been removed, with their separator.
  std::unordered_set<Text> sweptFolders;
  // The source root's own final path (every link on its way resolved) in each form that was
  // asked for (files.cpp's kFinalPathForms); empty where the system gave none.
  std::array<std::optional<Text>, 4> rootFinalPaths;
};

namespace {

using win32::failureOf;
using win32::osPath;

Failure ruleFailure(std::u16string_view operation, const Text& path, FailureKind kind) {
  return {operation, path, kind, {}};
}

// The program's own temporary files: "~apply-update-<32 random hexadecimal digits>.tmp". Not a
// name starting with a dot: Wine shows such files as hidden, and the copy would carry that
// attribute.
constexpr std::u16string_view kTemporaryPrefix = u"~apply-update-";

// A copy left behind by a run that was cut off is never taken for a file of the update.
bool isTemporaryName(const Text& name) {
  return temporary_names::isTemporaryName(kTemporaryPrefix, name);
}

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The folder part of `path`, with its separator ("C:\a\" for "C:\a\b.txt").
Text folderOf(const Text& path) {
  const std::size_t last = path.find_last_of(u"\\/");
  return last == Text::npos ? Text() : path.substr(0, last + 1);
}

// The last name of `path` ("b.txt" for "C:\a\b.txt").
Text nameOf(const Text& path) {
  const std::size_t last = path.find_last_of(u"\\/");
  return last == Text::npos ? path : path.substr(last + 1);
}

// Windows accepts both slashes as separators, so a folder written with a forward slash at its
// end is terminated already.
Text terminated(const Text& folder) {
  return !folder.empty() && isSeparator(folder.back()) ? folder : folder + u'\\';
}

// `path` without its last separator, unless that would turn a drive's root ("C:\") into the
// drive's current folder ("C:"). A file is not found under its name with a separator after it.
Text unterminated(const Text& path) {
  if (path.size() < 2 || !isSeparator(path.back())) return path;
  if (path.size() == 3 && path[1] == u':') return path;
  return path.substr(0, path.size() - 1);
}

// FindFirstFileW gives an entry's reparse tag in dwReserved0. A folder under OneDrive (or Projected
// FS, or a container) carries a reparse point too, yet holds its files like any folder.
bool isLinkEntry(const WIN32_FIND_DATAW& found) {
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         win32::isLinkTag(found.dwReserved0);
}

// The entry `path` names, as the file system stores it; false when there is none.
bool findEntry(const Text& path, WIN32_FIND_DATAW& found, DWORD& error) {
  const HANDLE search = ::FindFirstFileW(osPath(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  ::FindClose(search);
  return true;
}

// Whether the entry `path` (no separator at its end), which carries a reparse point, is a link.
// Only the entry as its parent folder lists it tells the reparse tag; an entry that cannot be
// looked at so is taken for a link.
bool isLinkedEntry(const Text& path) {
  WIN32_FIND_DATAW found{};
  DWORD error = ERROR_SUCCESS;
  return !findEntry(path, found, error) || isLinkEntry(found);
}

// A file as it stands: which file it is, its size and its times. A source whose state differs
// between its copy and its removal is neither put in place nor removed. Where the file system
// gives no usable ID, the size and the times alone tell.
struct FileState {
  win32::FileId identity;
  DWORD sizeHigh = 0;
  DWORD sizeLow = 0;
  FILETIME created{};
  FILETIME lastWrite{};
  bool operator==(const FileState& other) const {
    return win32::compareFileIds(identity, other.identity) != win32::Sameness::Different &&
           sizeHigh == other.sizeHigh && sizeLow == other.sizeLow &&
           ::CompareFileTime(&created, &other.created) == 0 &&
           ::CompareFileTime(&lastWrite, &other.lastWrite) == 0;
  }
};

// The entry `path` itself, never what a link leads to, opened for `access` and sharing with
// everyone. INVALID_HANDLE_VALUE with the error in GetLastError when it cannot be opened.
HANDLE openEntry(const Text& path, DWORD access) {
  return ::CreateFileW(osPath(path).c_str(), access | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// The state of the open `file`: its 128-bit ID where the system gives one (FileIdInfo, from
// Windows 8 and Server 2012), else the 64-bit index every version gives.
bool stateOf(HANDLE file, FileState& state) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    state.identity.volume = id.VolumeSerialNumber;
    std::copy(std::begin(id.FileId.Identifier), std::end(id.FileId.Identifier),
              state.identity.id.begin());
  } else {
    state.identity =
        win32::fileIdFromIndex(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  }
  state.sizeHigh = info.nFileSizeHigh;
  state.sizeLow = info.nFileSizeLow;
  state.created = info.ftCreationTime;
  state.lastWrite = info.ftLastWriteTime;
  return true;
}

// The path the system reaches `file` by, in the form `flags` asks for.
std::optional<Text> finalPathOf(HANDLE file, DWORD flags) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(),
                                                     static_cast<DWORD>(buffer.size()), flags);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return win32::fromWide(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

// The forms of a final path, the usual one first. GetFinalPathNameByHandleW fails on a share
// where the user may not open a folder on the way to normalize the name, and with a DOS volume
// name on a volume without a drive letter; the opened name and the NT volume name ask neither.
// Only the comparison of two paths in one form matters, never a usable path.
constexpr std::array<DWORD, 4> kFinalPathForms = {
    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, FILE_NAME_OPENED | VOLUME_NAME_DOS,
    FILE_NAME_NORMALIZED | VOLUME_NAME_NT, FILE_NAME_OPENED | VOLUME_NAME_NT};
static_assert(kFinalPathForms.size() == std::tuple_size_v<decltype(TransferState::rootFinalPaths)>);

}  // namespace

win32::TreePlace win32::placeByHandles(const Text& root, const Text& source, HANDLE file) {
  // Each folder from the root down is held open without sharing its deletion, so that none can
  // be renamed or swapped for a link while the path through them is followed.
  std::vector<HANDLE> held;
  const auto hold = [&held](const Text& path, DWORD flags) {
    const HANDLE folder =
        ::CreateFileW(osPath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (folder != INVALID_HANDLE_VALUE) held.push_back(folder);
    return folder;
  };
  TreePlace place = TreePlace::Unknown;
  Text path = root;
  // The root itself is found as any path is; every folder below it is asked of its own entry.
  HANDLE folder = hold(root, 0);
  std::size_t at = root.size() + 1;
  for (std::size_t next = source.find(text::kSeparator, at); folder != INVALID_HANDLE_VALUE;
       next = source.find(text::kSeparator, at)) {
    if (next == Text::npos) {
      FileState listed;
      FileState found;
      const HANDLE entry = openEntry(source, 0);
      if (entry == INVALID_HANDLE_VALUE) break;
      if (stateOf(entry, found) && stateOf(file, listed)) {
        const Sameness same = compareFileIds(found.identity, listed.identity);
        if (same != Sameness::Unknown) {
          place = same == Sameness::Same ? TreePlace::InTree : TreePlace::Outside;
        }
      }
      ::CloseHandle(entry);
      break;
    }
    path = source.substr(0, next);
    at = next + 1;
    folder = hold(path, FILE_FLAG_OPEN_REPARSE_POINT);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (folder == INVALID_HANDLE_VALUE ||
        !::GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag)) {
      break;
    }
    // Wine 8 opens a Linux link's target even when asked for the link itself, and shows the
    // link only in its parent's listing, so both are asked.
    WIN32_FIND_DATAW listed{};
    DWORD error = ERROR_SUCCESS;
    if (((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag.ReparseTag)) ||
        !findEntry(path, listed, error) || isLinkEntry(listed)) {
      place = TreePlace::Outside;
      break;
    }
  }
  for (const HANDLE h : held) ::CloseHandle(h);
  return place;
}

namespace {

// Where the file `source`, opened as `file`, lies: in the source tree itself when no folder
// between the source root and it is a link, whatever was swapped in since the listing. Names
// compare without regard to case, as the file system finds them. The final paths of the root and
// the file are compared in the first form the system gives both in; where it gives neither in
// any, the folders on the way are walked by handle.
win32::TreePlace placeOf(TransferState& state, const Text& source, HANDLE file) {
  if (state.sourceRoot.empty() || !text::isAtOrBelow(source, state.sourceRoot)) {
    return win32::TreePlace::InTree;
  }
  for (std::size_t form = 0; form < kFinalPathForms.size(); ++form) {
    std::optional<Text>& root = state.rootFinalPaths[form];
    if (!root) {
      const HANDLE folder = openEntry(state.sourceRoot, 0);
      if (folder == INVALID_HANDLE_VALUE) return win32::TreePlace::Unknown;
      root = finalPathOf(folder, kFinalPathForms[form]).value_or(Text());
      ::CloseHandle(folder);
    }
    const std::optional<Text> final = finalPathOf(file, kFinalPathForms[form]);
    if (!final || root->empty()) continue;
    const Text expected = text::joinPath(*root, source.substr(state.sourceRoot.size() + 1));
    return text::equalIgnoringCase(*final, expected) ? win32::TreePlace::InTree
                                                      : win32::TreePlace::Outside;
  }
  return win32::placeByHandles(state.sourceRoot, source, file);
}

// The state of the source at `path`, opened without following a link, and where it lies; the
// error, or 0 (the state then holds only when it lies in the tree).
DWORD sourceStateAt(TransferState& state, const Text& path, FileState& fileState,
                    win32::TreePlace& place) {
  const HANDLE file = openEntry(path, 0);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  const DWORD error = stateOf(file, fileState) ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_SUCCESS) place = placeOf(state, path, file);
  ::CloseHandle(file);
  return error;
}

// The failure of `operation` on `path` for a source that lies outside the tree (a folder on the
// way became a link) or whose place could not be told.
Failure misplaced(std::u16string_view operation, const Text& path, win32::TreePlace place) {
  return ruleFailure(operation, path,
                     place == win32::TreePlace::Outside ? FailureKind::LinkedFolder
                                                        : FailureKind::PlaceUnknown);
}

// Removes the source only when the entry at its path is the very file that was copied, as it was
// copied, in the source tree itself: checked and deleted through one handle, opened without
// following a link.
std::optional<Failure> removeSource(TransferState& state, const Text& source,
                                    const FileState& copied, bool readOnly) {
  const HANDLE file = openEntry(source, DELETE);
  if (file == INVALID_HANDLE_VALUE) return failureOf(u"remove", source, ::GetLastError());
  FileState now;
  std::optional<Failure> failure;
  win32::TreePlace place = win32::TreePlace::InTree;
  if (!stateOf(file, now) || !(now == copied)) {
    failure = Failure{u"remove", source, FailureKind::Changed, {}};
  } else if ((place = placeOf(state, source, file)) != win32::TreePlace::InTree) {
    failure = misplaced(u"remove", source, place);
  } else {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
      const DWORD error = ::GetLastError();
      // Windows refuses to delete a read-only file with "access denied"; name the attribute.
      failure = readOnly ? ruleFailure(u"remove", source, FailureKind::ReadOnly)
                         : failureOf(u"remove", source, error);
    }
  }
  ::CloseHandle(file);
  return failure;
}

// Which file `path` names, never following a link; nothing when it cannot be opened.
std::optional<win32::FileId> identify(const Text& path) {
  const HANDLE file = openEntry(path, 0);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  FileState state;
  const bool known = stateOf(file, state);
  ::CloseHandle(file);
  if (!known) return std::nullopt;
  return state.identity;
}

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

// True when a call that failed with `error` is to be tried again; pauses before it is.
bool retryAfter(DWORD error, int& attempt) {
  return error == ERROR_SHARING_VIOLATION && pauseForRetry(attempt);
}

// Whether another program holds the existing file `target`: it has it open without sharing its
// deletion (an open asking to delete, sharing nothing, meets a sharing violation), or the loader
// maps it as a running program or a loaded library (an open for writing meets one, as under
// Wine). The probes ask for no more than an open; neither changes the file.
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

// Renames `from` onto `to` with POSIX semantics: the target goes even while others hold it open
// sharing its deletion (their handles keep the old file), as a scanner or an indexer does.
DWORD posixReplace(const Text& from, const Text& to) {
  const HANDLE file = ::CreateFileW(osPath(from).c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  const std::wstring name = osPath(to);
  const std::size_t size = sizeof(RenameInfoEx) + name.size() * sizeof(WCHAR);
  std::vector<std::byte> buffer(size);
  RenameInfoEx info{kRenameReplaceIfExists | kRenamePosixSemantics, nullptr,
                    static_cast<DWORD>(name.size() * sizeof(WCHAR)), {}};
  std::memcpy(buffer.data(), &info, offsetof(RenameInfoEx, fileName));
  std::memcpy(buffer.data() + offsetof(RenameInfoEx, fileName), name.c_str(),
              (name.size() + 1) * sizeof(WCHAR));
  const DWORD error =
      ::SetFileInformationByHandle(file, kFileRenameInfoEx, buffer.data(), static_cast<DWORD>(size))
          ? ERROR_SUCCESS
          : ::GetLastError();
  ::CloseHandle(file);
  return error;
}

// Renames `from` onto `to`, replacing it: with POSIX semantics where the system offers them, else
// as every version of Windows renames.
DWORD renameOnto(const Text& from, const Text& to) {
  const DWORD error = posixReplace(from, to);
  if (!win32::isUnsupportedRename(error)) return error;
  if (::MoveFileExW(osPath(from).c_str(), osPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

// Renames `from` onto `to`, replacing it, and waits out a scanner that holds either. A refusal
// that is a holder's (the target held, whatever the error says) comes back as a sharing
// violation, so that the line says the file is in use; any other keeps its error.
DWORD replaceByRename(const Text& from, const Text& to) {
  for (int attempt = 0;;) {
    const DWORD error = renameOnto(from, to);
    if (error == ERROR_SUCCESS) return error;
    const bool held = error == ERROR_ACCESS_DENIED && targetIsHeld(to);
    if (!win32::isHeldRefusal(error, held)) return error;
    if (!pauseForRetry(attempt)) return ERROR_SHARING_VIOLATION;
  }
}

// The record of aside files, in the program's own folder.
Text asideRecord() { return folderOf(programPath()) + Text(win32::kAsideRecordName); }

// Windows refuses to replace or delete the file of a running program or a loaded library, but
// lets it be renamed: the program goes on running from the renamed file. So the file in use is
// renamed aside under one of the program's own temporary names, the copy takes its name, and the
// aside file goes as soon as nothing maps it: at once, or by a later run's sweep, or at the next
// restart (which only an administrator's run may ask for). Should the copy not take the name, the
// file in use gets its own name back.
DWORD replaceInUse(const Text& copy, const Text& target) {
  const Text aside = temporaryName(folderOf(target));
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
    win32::recordAside(asideRecord(), aside);
  }
  return ERROR_SUCCESS;
}

// Removes the program's own temporary files that earlier runs left in `folder` (with its
// separator), once per move: copies a run cut off never renamed, and replaced programs and
// libraries that were still in use. One still in use stays for a later run.
void sweepOnce(TransferState& state, const Text& folder) {
  if (!state.sweptFolders.insert(folder).second) return;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(
      osPath(folder + Text(kTemporaryPrefix) + u"*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const Text name = win32::fromWide(found.cFileName);
    if (isTemporaryName(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      removeTemporary(folder + name);
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

DWORD win32::flushToDisk(const Text& path) {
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

namespace {

// The folder `folder` (no separator at its end) is a link (a symbolic link or a junction),
// asked of its own entry: with a separator at its end Windows answers for the folder the link
// leads to.
enum class FolderKind { Folder, Link, Missing };
FolderKind folderKindOf(const Text& folder) {
  const DWORD attributes = ::GetFileAttributesW(osPath(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FolderKind::Missing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkedEntry(folder)) {
    return FolderKind::Link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FolderKind::Missing;
  return FolderKind::Folder;
}

// For a folder at or below the source root, the first folder from below the root down to
// `folder` that is a link or missing; the root itself is found as any path is.
struct FolderCheck {
  ListingStatus status = ListingStatus::Listed;
  Text linkedFolder;
};
FolderCheck checkFoldersOnTheWay(TransferState& state, const Text& folder) {
  const Text target = unterminated(terminated(folder));
  if (state.sourceRoot.empty() || !text::isAtOrBelow(target, state.sourceRoot) ||
      target == state.sourceRoot) {
    return {};
  }
  for (std::size_t at = target.find(text::kSeparator, state.sourceRoot.size() + 1);;
       at = target.find(text::kSeparator, at + 1)) {
    const Text step = target.substr(0, at);
    auto checked = state.checkedFolders.find(step);
    if (checked == state.checkedFolders.end()) {
      const FolderKind kind = folderKindOf(step);
      if (kind == FolderKind::Missing) return {ListingStatus::Missing, {}};
      checked = state.checkedFolders.emplace(step, kind == FolderKind::Link).first;
    }
    if (checked->second) return {ListingStatus::Linked, step};
    if (at == Text::npos) return {};
  }
}

// CopyFileW's failure does not say which of its two files it could not open. A sharing or lock
// violation is the source's when the source cannot even be opened for reading beside others (a
// program holds it without sharing); the line then names the file the user must close.
bool sourceIsLocked(const Text& source, DWORD error) {
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) return false;
  const HANDLE file = ::CreateFileW(osPath(source).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  ::CloseHandle(file);
  return false;
}

}  // namespace

void TransferStateDeleter::operator()(TransferState* state) const noexcept { delete state; }

Transfers startTransfers(const Text& sourceRoot, const Text& destinationRoot,
                         OutputBuffer* /*output*/) {
  Transfers transfers{std::unique_ptr<TransferState, TransferStateDeleter>(new TransferState)};
  if (!sourceRoot.empty()) transfers.state->sourceRoot = unterminated(terminated(sourceRoot));
  // A program or library set aside by an earlier run is removed even when no update comes for
  // its folder: the program's own folder keeps the updater's old file after it updated itself.
  if (!destinationRoot.empty()) sweepOnce(*transfers.state, terminated(destinationRoot));
  // Those set aside in other folders are found through the record, once a run, by the move into
  // the program's own folder.
  if (!destinationRoot.empty() &&
      text::equalIgnoringCase(terminated(destinationRoot), folderOf(programPath()))) {
    win32::sweepRecordedAsides(asideRecord(), isTemporaryName);
  }
  return transfers;
}

std::vector<Failure> settleTransfers(Transfers& transfers) {
  // Every transfer is complete, flushed and renamed, when transferFile returns.
  transfers.state->checkedFolders.clear();
  return {};
}

FolderListing listFolder(Transfers& transfers, const Text& folder) {
  FolderListing listing;
  const Text base = terminated(folder);

  const FolderCheck onTheWay = checkFoldersOnTheWay(*transfers.state, folder);
  if (onTheWay.status != ListingStatus::Listed) {
    listing.status = onTheWay.status;
    const bool itself = onTheWay.linkedFolder == unterminated(base);
    listing.linkedFolder = itself ? folder : onTheWay.linkedFolder;
    return listing;
  }
  // The folder itself may be a junction or a link to a folder: its content belongs elsewhere.
  // Asked with a separator at its end, Windows answers for the folder the link leads to, so the
  // folder's own entry is asked for without it (a drive's root keeps its separator).
  const DWORD attributes = ::GetFileAttributesW(osPath(unterminated(base)).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      isLinkedEntry(unterminated(base))) {
    listing.status = ListingStatus::Linked;
    listing.linkedFolder = folder;
    return listing;
  }

  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(osPath(base + u"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const DWORD attributesHere = ::GetFileAttributesW(osPath(unterminated(base)).c_str());
    if (error == ERROR_FILE_NOT_FOUND) {
      // The folder is there but holds nothing (a drive's root has no "." or "..").
      listing.status = ListingStatus::Listed;
    } else if ((attributesHere != INVALID_FILE_ATTRIBUTES &&
                (attributesHere & FILE_ATTRIBUTE_DIRECTORY) == 0) ||
               error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
               error == ERROR_INVALID_NAME) {
      // No such folder, or a file stands where it should be: no folder to move, as on Linux.
      listing.status = ListingStatus::Missing;
    } else {
      listing.status = ListingStatus::Failed;
      listing.failure = failureOf(u"list", base, error);
    }
    return listing;
  }

  std::vector<std::pair<text::SortName, FolderEntry>> sorted;
  do {
    Text name = win32::fromWide(found.cFileName);
    if (name == u"." || name == u".." || isTemporaryName(name)) continue;
    const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    sorted.emplace_back(text::sortNameOf(name), FolderEntry{name, isFolder, isLinkEntry(found)});
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);

  if (error != ERROR_NO_MORE_FILES) {
    listing.status = ListingStatus::Failed;
    listing.failure = failureOf(u"list", base, error);
    return listing;
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return text::comesBefore(a.first, b.first); });
  for (auto& [key, entry] : sorted) listing.entries.push_back(std::move(entry));
  listing.status = ListingStatus::Listed;
  return listing;
}

void leaveFolders(Transfers& transfers, const Text& source, const Text& destination) {
  // Nothing waits here for a folder once the walk has left it: a folder swept again when used
  // again loses only leftovers.
  if (!source.empty()) transfers.state->checkedFolders.erase(unterminated(terminated(source)));
  if (!destination.empty()) transfers.state->sweptFolders.erase(terminated(destination));
}

bool folderExists(Transfers& /*transfers*/, const Text& folder) {
  // A drive's root ("C:\") is listed as "C:\*"; so is any folder that ends with its separator.
  // A folder that exists but matches nothing (an empty drive root) can still be listed.
  WIN32_FIND_DATAW found{};
  DWORD error = ERROR_SUCCESS;
  if (findEntry(terminated(folder) + u"*", found, error)) return true;
  return error == ERROR_FILE_NOT_FOUND;
}

std::optional<Failure> createFolder(Transfers& /*transfers*/, const Text& folder) {
  if (::CreateDirectoryW(osPath(folder).c_str(), nullptr)) return std::nullopt;
  const DWORD error = ::GetLastError();
  // A folder that is there but cannot be listed (access denied, a link that leads nowhere) is
  // reported by what listing it says, not as a folder that could not be created.
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(osPath(unterminated(folder)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failureOf(u"open", folder, ::GetLastError());
    WIN32_FIND_DATAW found{};
    DWORD listError = ERROR_SUCCESS;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        !findEntry(terminated(folder) + u"*", found, listError)) {
      return failureOf(u"open", folder, listError);
    }
  }
  return failureOf(u"create", folder, error);
}

std::optional<Failure> transferFile(Transfers& transfers, const Text& source,
                                    const Text& destination, AfterCopy after) {
  WIN32_FIND_DATAW sourceEntry{};
  DWORD error = ERROR_SUCCESS;
  if (!findEntry(source, sourceEntry, error)) return failureOf(u"copy", source, error);
  if ((sourceEntry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ruleFailure(u"copy", source, FailureKind::IsAFolder);
  }
  if (isLinkEntry(sourceEntry)) return ruleFailure(u"copy", source, FailureKind::Link);

  // An existing target keeps its own name: renaming the copy onto the name as given would give
  // "normal.dot" where the folder held "Normal.dot".
  Text target = destination;
  WIN32_FIND_DATAW targetEntry{};
  const bool targetExists = findEntry(destination, targetEntry, error);
  if (targetExists) {
    const Text foundName = win32::fromWide(targetEntry.cFileName);
    // FindFirstFileW also matches a short (8.3) alias: "LETTER~1.DOT" finds "Letterhead.dot",
    // another file, which the update must not replace.
    if (win32::foundThroughShortName(win32::toWide(nameOf(destination)),
                                     win32::toWide(foundName))) {
      return ruleFailure(u"copy", destination, FailureKind::ShortNameOfOther);
    }
    target = folderOf(destination) + foundName;
    // CopyFileW refuses to overwrite a read-only or hidden file, and a rename onto a hidden
    // file would succeed: refuse both here, as a plain copy would, in the order every OS keeps.
    const std::optional<win32::FileId> sourceId = identify(source);
    const std::optional<win32::FileId> targetId = identify(target);
    const DWORD attributes = targetEntry.dwFileAttributes;
    const CopyTarget facts{
        .sameFile = sourceId && targetId &&
                    win32::compareFileIds(*sourceId, *targetId) == win32::Sameness::Same,
        .isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
        .isLink = false,
        .readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0,
        .hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0};
    if (auto refused = refuseCopy(source, destination, facts)) return refused;
  }

  // A copy straight over the target would truncate it first; a copy that then fails (a full
  // disk, a scanner holding the source) would leave the installed file destroyed. So the copy
  // goes to a new name beside the target and replaces it in one rename.
  FileState before;
  win32::TreePlace place = win32::TreePlace::Unknown;
  if (const DWORD stateError = sourceStateAt(*transfers.state, source, before, place)) {
    return failureOf(u"copy", source, stateError);
  }
  if (place != win32::TreePlace::InTree) return misplaced(u"copy", source, place);
  sweepOnce(*transfers.state, folderOf(target));
  const Text temporary = temporaryName(folderOf(target));
  if (!::CopyFileW(osPath(source).c_str(), osPath(temporary).c_str(), TRUE)) {
    error = ::GetLastError();
    removeTemporary(temporary);
    return failureOf(u"copy", sourceIsLocked(source, error) ? source : destination, error);
  }
  // A source that changed while it was copied (a download still being written), or was replaced,
  // gave a copy of no version of it: the copy goes, the source stays for the next run.
  FileState copied;
  if (sourceStateAt(*transfers.state, source, copied, place) != ERROR_SUCCESS ||
      place != win32::TreePlace::InTree || !(copied == before)) {
    removeTemporary(temporary);
    return ruleFailure(u"copy", source, FailureKind::Changed);
  }
  error = win32::flushToDisk(temporary);
  if (error == ERROR_SUCCESS) error = replaceByRename(temporary, target);
  if (targetExists && win32::isInUseRefusal(error) &&
      win32::isLoaderImage(win32::toWide(target), win32::toWide(programPath()))) {
    error = replaceInUse(temporary, target);
  }
  if (error != ERROR_SUCCESS) {
    removeTemporary(temporary);
    return failureOf(u"copy", destination, error);
  }

  if (after == AfterCopy::KeepSource) return std::nullopt;
  return removeSource(*transfers.state, source, before,
                      (sourceEntry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0);
}

}  // namespace platform
