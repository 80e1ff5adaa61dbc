// listing.cpp - the folders of one move on Windows, whose file systems match names without regard
// to case: a folder's listing in the order NTFS keeps it, the links on the way to it, and the
// destination folders the move makes.
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win32/transfer_state.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform {

using text::Text;
using win32::failureOf;
using win32::osPath;

namespace {

// The folder `folder` (no separator at its end) is a link (a symbolic link or a junction),
// asked of its own entry: with a separator at its end Windows answers for the folder the link
// leads to.
enum class FolderKind { Folder, Link, Missing };
FolderKind folderKindOf(const Text& folder) {
  const DWORD attributes = ::GetFileAttributesW(osPath(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FolderKind::Missing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && win32::isLinkedEntry(folder)) {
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
  const Text target = text::withoutTrailingSeparators(folder);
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

// Why the folder `base` (with its separator) is not listed: a link on the way to it or the folder
// itself a link; nothing when it is to be listed.
std::optional<FolderListing> unlisted(TransferState& state, const Text& folder, const Text& base) {
  FolderListing listing;
  const FolderCheck onTheWay = checkFoldersOnTheWay(state, folder);
  if (onTheWay.status != ListingStatus::Listed) {
    listing.status = onTheWay.status;
    const bool itself = onTheWay.linkedFolder == text::withoutTrailingSeparators(base);
    listing.linkedFolder = itself ? folder : onTheWay.linkedFolder;
    return listing;
  }
  // The folder itself may be a junction or a link to a folder: its content belongs elsewhere.
  // Asked with a separator at its end, Windows answers for the folder the link leads to, so the
  // folder's own entry is asked for without it (a drive's root keeps its separator).
  const Text entry = text::withoutTrailingSeparators(base);
  const DWORD attributes = ::GetFileAttributesW(osPath(entry).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      win32::isLinkedEntry(entry)) {
    listing.status = ListingStatus::Linked;
    listing.linkedFolder = folder;
    return listing;
  }
  return std::nullopt;
}

// The listing of `base` (with its separator) whose search could not start with `error`.
FolderListing searchRefused(const Text& base, DWORD error) {
  FolderListing listing;
  const Text entry = text::withoutTrailingSeparators(base);
  const DWORD attributes = ::GetFileAttributesW(osPath(entry).c_str());
  if (error == ERROR_FILE_NOT_FOUND) {
    // The folder is there but holds nothing (a drive's root has no "." or "..").
    listing.status = ListingStatus::Listed;
  } else if ((attributes != INVALID_FILE_ATTRIBUTES &&
              (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) ||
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

// The entries of the search `search` has begun in `base`, in the order NTFS keeps a folder,
// without "." and ".." and without the program's own temporary files.
FolderListing listedEntries(const Text& base, HANDLE search, WIN32_FIND_DATAW& found) {
  FolderListing listing;
  std::vector<FolderEntry> sorted;
  do {
    Text name = win32::fromWide(found.cFileName);
    if (name == u"." || name == u".." || win32::isTemporaryName(name)) continue;
    const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    sorted.push_back(FolderEntry{std::move(name), isFolder, win32::isLinkEntry(found)});
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    listing.status = ListingStatus::Failed;
    listing.failure = failureOf(u"list", base, error);
    return listing;
  }
  // text::comesBefore upper-cases the names as it compares them: no copy of a name is made.
  text::sortByName(sorted, [](const FolderEntry& entry) -> const Text& { return entry.name; });
  listing.entries = std::move(sorted);
  listing.status = ListingStatus::Listed;
  return listing;
}

// Foresee: why CreateDirectoryW would refuse `folder`, as far as that can be known without
// trying: an entry of that name, or no parent (one counted as made is there). The folder's rights
// are not looked at.
DWORD foreseeFolder(const TransferState& state, const Text& folder) {
  const Text entry = text::withoutTrailingSeparators(folder);
  const Text parent = text::folderPrefixOf(entry);
  if (state.foreseenFolders.contains(parent)) return ERROR_SUCCESS;
  if (::GetFileAttributesW(osPath(entry).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return ERROR_ALREADY_EXISTS;
  }
  const DWORD parentAttributes = ::GetFileAttributesW(osPath(parent).c_str());
  if (parentAttributes == INVALID_FILE_ATTRIBUTES ||
      (parentAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

}  // namespace

FolderListing listFolder(Transfers& transfers, const Text& folder) {
  const Text base = text::terminateFolder(folder);
  if (std::optional<FolderListing> notListed = unlisted(*transfers.state, folder, base)) {
    return std::move(*notListed);
  }
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(osPath(base + u"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return searchRefused(base, ::GetLastError());
  FolderListing listing = listedEntries(base, search, found);
  ::FindClose(search);
  return listing;
}

void leaveFolders(Transfers& transfers, const Text& source, const Text& destination) {
  // Nothing waits here for a folder once the walk has left it: a folder swept again when used
  // again loses only leftovers.
  if (!source.empty()) {
    transfers.state->checkedFolders.erase(text::withoutTrailingSeparators(source));
  }
  if (!destination.empty()) {
    transfers.state->sweptFolders.erase(text::terminateFolder(destination));
    transfers.state->destinationFolders.erase(text::withoutTrailingSeparators(destination));
  }
}

bool folderExists(Transfers& transfers, const Text& folder) {
  if (win32::destinationWay(*transfers.state, folder) == win32::DestinationWay::Untrusted) {
    return false;
  }
  // A drive's root ("C:\") is listed as "C:\*"; so is any folder that ends with its separator.
  // A folder that exists but matches nothing (an empty drive root) can still be listed.
  WIN32_FIND_DATAW found{};
  DWORD error = ERROR_SUCCESS;
  if (win32::findEntry(text::terminateFolder(folder) + u"*", found, error)) return true;
  return error == ERROR_FILE_NOT_FOUND;
}

std::optional<Failure> createFolder(Transfers& transfers, const Text& folder) {
  TransferState& state = *transfers.state;
  // A link the run may not follow, in the folder's place or on the way to it, leaves the files
  // meant for the folder in the update.
  const Failure untrusted{u"enter", folder, FailureKind::LinkedFolder, {}};
  if (win32::destinationWay(state, folder) == win32::DestinationWay::Untrusted) return untrusted;
  DWORD error = ERROR_SUCCESS;
  if (state.mode == TransferMode::Foresee) {
    error = foreseeFolder(state, folder);
    if (error == ERROR_SUCCESS) {
      state.foreseenFolders.insert(text::terminateFolder(folder));
      return std::nullopt;
    }
  } else if (::CreateDirectoryW(osPath(folder).c_str(), nullptr)) {
    // The new folder is held from now on, as one found is; a link put in its place at once is
    // not entered.
    if (win32::destinationWay(state, folder) == win32::DestinationWay::Untrusted) return untrusted;
    return std::nullopt;
  } else {
    error = ::GetLastError();
  }
  // A folder that is there but cannot be listed (access denied, a link that leads nowhere) is
  // reported by what listing it says, not as a folder that could not be created.
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes =
        ::GetFileAttributesW(osPath(text::withoutTrailingSeparators(folder)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failureOf(u"open", folder, ::GetLastError());
    WIN32_FIND_DATAW found{};
    DWORD listError = ERROR_SUCCESS;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        !win32::findEntry(text::terminateFolder(folder) + u"*", found, listError)) {
      return failureOf(u"open", folder, listError);
    }
  }
  return failureOf(u"create", folder, error);
}

Text pathAsFound(const Text& path) { return path; }

std::optional<Failure> checkUpdateFolder(const Text& folder) {
  // Asked of the entry itself, without a separator at its end (see folderKindOf).
  const Text bare = text::withoutTrailingSeparators(folder);
  if (bare.empty()) return std::nullopt;
  const DWORD attributes = ::GetFileAttributesW(osPath(bare).c_str());
  // Anything that keeps the entry from being looked at is met, and reported, by the moves.
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && win32::isLinkedEntry(bare)) {
    return Failure{u"enter", bare, FailureKind::LinkedFolder, {}};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return Failure{u"enter", bare, FailureKind::NotAFolder, {}};
}

}  // namespace platform
