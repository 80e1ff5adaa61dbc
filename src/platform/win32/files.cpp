// files.cpp - folders and files on Windows, whose file systems match names without regard to case:
// the listing, where a file lies, and the transfer of one file. How a copy is put in place is in
// replace.cpp.
#include <windows.h>

#include <algorithm>
#include <array>
#include <iterator>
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
#include "platform/win32/replace.h"
#include "platform/win32/rules.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform {

// The Windows layer copies, flushes and renames each file at once, so its work holds only what
// the walk needs across calls.
struct TransferState {
  Text sourceRoot;  // without the separator at its end
  TransferMode mode = TransferMode::Apply;
  // Foresee: the missing destination folders counted as made, with their separator.
  std::unordered_set<Text> foreseenFolders;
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
using win32::folderOf;
using win32::kTemporaryPrefix;
using win32::nameOf;
using win32::osPath;
using win32::removeTemporary;
using win32::replaceByRename;
using win32::replaceInUse;
using win32::temporaryName;
using win32::terminated;
using win32::unterminated;

Failure ruleFailure(std::u16string_view operation, const Text& path, FailureKind kind) {
  return {operation, path, kind, {}};
}

// A copy left behind by a run that was cut off is never taken for a file of the update.
bool isTemporaryName(const Text& name) {
  return temporary_names::isTemporaryName(kTemporaryPrefix, name);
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

// Foresee: why CreateDirectoryW would refuse `folder`, as far as that can be known without
// trying: an entry of that name, or no parent (one counted as made is there). The folder's rights
// are not looked at.
DWORD foreseeFolder(const TransferState& state, const Text& folder) {
  const Text parent = folderOf(unterminated(terminated(folder)));
  if (state.foreseenFolders.contains(parent)) return ERROR_SUCCESS;
  if (::GetFileAttributesW(osPath(unterminated(terminated(folder))).c_str()) !=
      INVALID_FILE_ATTRIBUTES) {
    return ERROR_ALREADY_EXISTS;
  }
  const DWORD parentAttributes = ::GetFileAttributesW(osPath(parent).c_str());
  if (parentAttributes == INVALID_FILE_ATTRIBUTES ||
      (parentAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

// Foresee: what the copy and the removal of a source that passed every check would report, as
// far as that can be known without trying: a source no copy can open (CopyFileW shares it for
// reading only, so a writer holding it refuses), and a read-only source, which is not removed.
std::optional<Failure> foreseeCopy(const Text& source, const Text& destination, AfterCopy after,
                                   DWORD sourceAttributes) {
  const HANDLE file = ::CreateFileW(osPath(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return failureOf(u"copy", sourceIsLocked(source, error) ? source : destination, error);
  }
  ::CloseHandle(file);
  if (after == AfterCopy::RemoveSource && (sourceAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return ruleFailure(u"remove", source, FailureKind::ReadOnly);
  }
  return std::nullopt;
}

}  // namespace

void TransferStateDeleter::operator()(TransferState* state) const noexcept { delete state; }

Transfers startTransfers(const Text& sourceRoot, const Text& destinationRoot,
                         OutputBuffer* /*output*/, TransferMode mode) {
  Transfers transfers{std::unique_ptr<TransferState, TransferStateDeleter>(new TransferState)};
  transfers.state->mode = mode;
  if (!sourceRoot.empty()) transfers.state->sourceRoot = unterminated(terminated(sourceRoot));
  if (mode == TransferMode::Foresee) return transfers;  // nothing is swept
  // A program or library set aside by an earlier run is removed even when no update comes for
  // its folder: the program's own folder keeps the updater's old file after it updated itself.
  if (!destinationRoot.empty()) sweepOnce(*transfers.state, terminated(destinationRoot));
  // Those set aside in other folders are found through the record, once a run, by the move into
  // the program's own folder.
  if (!destinationRoot.empty() &&
      text::equalIgnoringCase(terminated(destinationRoot), folderOf(programPath()))) {
    win32::sweepRecordedAsides(win32::asideRecord(), isTemporaryName);
  }
  return transfers;
}

// Every transfer is complete, flushed and renamed, when transferFile returns: nothing ever waits.
void overlapTransfers() {}

void finishTransfers() {}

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

std::optional<Failure> createFolder(Transfers& transfers, const Text& folder) {
  TransferState& state = *transfers.state;
  DWORD error = ERROR_SUCCESS;
  if (state.mode == TransferMode::Foresee) {
    error = foreseeFolder(state, folder);
    if (error == ERROR_SUCCESS) {
      state.foreseenFolders.insert(terminated(folder));
      return std::nullopt;
    }
  } else if (::CreateDirectoryW(osPath(folder).c_str(), nullptr)) {
    return std::nullopt;
  } else {
    error = ::GetLastError();
  }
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
  if (transfers.state->mode == TransferMode::Foresee) {
    return foreseeCopy(source, destination, after, sourceEntry.dwFileAttributes);
  }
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
