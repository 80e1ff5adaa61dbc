// transfer.cpp - the work of one move on Windows and one file's transfer: look at the source, find
// the target, apply the checks, copy beside the target, and put the copy in place (replace.cpp).
#include <windows.h>

#include <memory>
#include <utility>

#include "platform/win32/aside_record.h"
#include "platform/win32/replace.h"
#include "platform/win32/transfer_state.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform {

using text::Text;
using win32::failureOf;
using win32::FileState;
using win32::osPath;
using win32::ruleFailure;
using win32::TreePlace;

namespace {

// Removes the program's own temporary files that earlier runs left in `folder` (with its
// separator), once per move: copies a run cut off never renamed, and replaced programs and
// libraries that were still in use. One still in use stays for a later run.
void sweepOnce(TransferState& state, const Text& folder) {
  if (!state.sweptFolders.insert(folder).second) return;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(
      osPath(folder + Text(win32::kTemporaryPrefix) + u"*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const Text name = win32::fromWide(found.cFileName);
    if (win32::isTemporaryName(name) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      win32::removeTemporary(folder + name);
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// The state of the source at `path`, opened without following a link, and where it lies; the
// error, or 0 (the state then holds only when it lies in the tree).
DWORD sourceStateAt(TransferState& state, const Text& path, FileState& fileState,
                    TreePlace& place) {
  const HANDLE file = win32::openEntry(path, 0);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  const DWORD error = win32::stateOf(file, fileState) ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_SUCCESS) place = win32::placeOf(state, path, file);
  ::CloseHandle(file);
  return error;
}

// The failure of `operation` on `path` for a source that lies outside the tree (a folder on the
// way became a link) or whose place could not be told.
Failure misplaced(std::u16string_view operation, const Text& path, TreePlace place) {
  return ruleFailure(operation, path,
                     place == TreePlace::Outside ? FailureKind::LinkedFolder
                                                 : FailureKind::PlaceUnknown);
}

// Deletes the open `file` at `source`; Windows refuses to delete a read-only file with "access
// denied", so the line then names the attribute.
std::optional<Failure> deleteOpen(HANDLE file, const Text& source, bool readOnly) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
    return std::nullopt;
  }
  const DWORD error = ::GetLastError();
  return readOnly ? ruleFailure(u"remove", source, FailureKind::ReadOnly)
                  : failureOf(u"remove", source, error);
}

// Removes the source only when the entry at its path is the very file that was copied, as it was
// copied, in the source tree itself: checked and deleted through one handle, opened without
// following a link.
std::optional<Failure> removeSource(TransferState& state, const Text& source,
                                    const FileState& copied, bool readOnly) {
  // A scanner, an editor or a sync client that holds the source without sharing its deletion is
  // waited for as one that holds the target is.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0;;) {
    file = win32::openEntry(source, DELETE);
    if (file != INVALID_HANDLE_VALUE || !win32::retryAfter(::GetLastError(), attempt)) break;
  }
  if (file == INVALID_HANDLE_VALUE) return failureOf(u"remove", source, ::GetLastError());
  FileState now;
  std::optional<Failure> failure;
  TreePlace place = TreePlace::InTree;
  if (!win32::stateOf(file, now) || !win32::isUnchanged(copied, now)) {
    failure = ruleFailure(u"remove", source, FailureKind::Changed);
  } else if ((place = win32::placeOf(state, source, file)) != TreePlace::InTree) {
    failure = misplaced(u"remove", source, place);
  } else {
    failure = deleteOpen(file, source, readOnly);
  }
  ::CloseHandle(file);
  return failure;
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

// The file a transfer replaces: `destination` under the name its folder holds it by, when there.
struct Target {
  Text path;
  bool exists = false;
};

// Finds the existing target of `destination` and refuses what a plain copy would refuse.
std::optional<Failure> findTarget(const Text& source, const Text& destination, Target& target) {
  // An existing target keeps its own name: renaming the copy onto the name as given would give
  // "normal.dot" where the folder held "Normal.dot".
  target = {destination, false};
  WIN32_FIND_DATAW found{};
  DWORD error = ERROR_SUCCESS;
  if (!win32::findEntry(destination, found, error)) return std::nullopt;
  target.exists = true;
  const Text foundName = win32::fromWide(found.cFileName);
  // FindFirstFileW also matches a short (8.3) alias: "LETTER~1.DOT" finds "Letterhead.dot",
  // another file, which the update must not replace.
  if (win32::foundThroughShortName(win32::toWide(text::splitPath(destination).name),
                                   win32::toWide(foundName))) {
    return ruleFailure(u"copy", destination, FailureKind::ShortNameOfOther);
  }
  target.path = text::folderPrefixOf(destination) + foundName;
  // CopyFileW refuses to overwrite a read-only or hidden file, and a rename onto a hidden file
  // would succeed: refuse both here, as a plain copy would, in the order every OS keeps.
  const std::optional<win32::FileId> sourceId = win32::identify(source);
  const std::optional<win32::FileId> targetId = win32::identify(target.path);
  const DWORD attributes = found.dwFileAttributes;
  const CopyTarget facts{
      .sameFile = sourceId && targetId &&
                  win32::compareFileIds(*sourceId, *targetId) == win32::Sameness::Same,
      .isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
      .isLink = false,
      .readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0,
      .hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0};
  return refuseCopy(source, destination, facts);
}

// Copies `source` to a new name beside the target and renames the copy onto it. A copy straight
// over the target would truncate it first; a copy that then fails (a full disk, a scanner holding
// the source) would leave the installed file destroyed.
std::optional<Failure> copyIntoPlace(TransferState& state, const Text& source,
                                     const Text& destination, const Target& target,
                                     const FileState& before, AfterCopy after) {
  sweepOnce(state, text::folderPrefixOf(target.path));
  const Text temporary = win32::temporaryName(text::folderPrefixOf(target.path));
  // A source that another program holds without sharing its reading is waited for as a target
  // is; a refusal that is the target folder's is not.
  for (int attempt = 0;;) {
    if (::CopyFileW(osPath(source).c_str(), osPath(temporary).c_str(), TRUE)) break;
    const DWORD error = ::GetLastError();
    win32::removeTemporary(temporary);
    const bool locked = sourceIsLocked(source, error);
    if (!locked || !win32::retryAfter(error, attempt)) {
      return failureOf(u"copy", locked ? source : destination, error);
    }
  }
  // A source that changed while it was copied (a download still being written), or was replaced,
  // gave a copy of no version of it: the copy goes, the source stays for the next run.
  FileState copied;
  TreePlace place = TreePlace::Unknown;
  if (sourceStateAt(state, source, copied, place) != ERROR_SUCCESS || place != TreePlace::InTree ||
      !win32::isUnchanged(before, copied)) {
    win32::removeTemporary(temporary);
    return ruleFailure(u"copy", source, FailureKind::Changed);
  }
  DWORD error = win32::flushToDisk(temporary);
  if (error == ERROR_SUCCESS) error = win32::replaceByRename(temporary, target.path);
  if (target.exists && win32::isInUseRefusal(error) &&
      win32::isLoaderImage(win32::toWide(target.path), win32::toWide(programPath()))) {
    error = win32::replaceInUse(temporary, target.path);
  }
  if (error != ERROR_SUCCESS) {
    win32::removeTemporary(temporary);
    return failureOf(u"copy", destination, error);
  }
  // The file in place is flushed by its own name, its data and its metadata (the name it now has)
  // with it; a target whose volume cannot be told is flushed too.
  const std::optional<win32::FileId> placed = win32::identify(target.path);
  if (win32::renameMustBeFlushed(after == AfterCopy::RemoveSource, before.identity.volume,
                                 placed ? placed->volume : ~before.identity.volume)) {
    error = win32::flushToDisk(target.path);
    if (error != ERROR_SUCCESS) return failureOf(u"flush", destination, error);
  }
  return std::nullopt;
}

}  // namespace

void TransferStateDeleter::operator()(TransferState* state) const noexcept { delete state; }

// Every transfer is complete, flushed and renamed, when transferFile returns: a sequence of
// moves never has anything waiting.
struct MoveSequenceState {};

void MoveSequenceDeleter::operator()(MoveSequenceState* sequence) const noexcept { delete sequence; }

MoveSequence startMoveSequence() { return MoveSequence{{new MoveSequenceState, {}}}; }

void finishMoveSequence(MoveSequence& /*sequence*/) {}

Transfers startTransfers(const Text& sourceRoot, const Text& destinationRoot,
                         OutputBuffer* /*output*/, TransferMode mode,
                         MoveSequence* /*sequence*/) {
  Transfers transfers{std::unique_ptr<TransferState, TransferStateDeleter>(new TransferState)};
  transfers.state->mode = mode;
  if (!sourceRoot.empty()) {
    transfers.state->sourceRoot = text::withoutTrailingSeparators(sourceRoot);
  }
  if (!destinationRoot.empty()) {
    transfers.state->destinationRoot = text::withoutTrailingSeparators(destinationRoot);
  }
  if (mode == TransferMode::Foresee) return transfers;  // nothing is swept
  // A program or library set aside by an earlier run is removed even when no update comes for
  // its folder: the program's own folder keeps the updater's old file after it updated itself.
  if (destinationRoot.empty()) return transfers;
  const Text destinationFolder = text::terminateFolder(destinationRoot);
  sweepOnce(*transfers.state, destinationFolder);
  // Those set aside in other folders are found through the record, once a run, by the move into
  // the program's own folder.
  if (text::equalIgnoringCase(destinationFolder, text::folderPrefixOf(programPath()))) {
    win32::sweepRecordedAsides(win32::asideRecord(), win32::isTemporaryName);
  }
  return transfers;
}

std::vector<Failure> settleTransfers(Transfers& transfers) {
  // Every transfer is complete, flushed and renamed, when transferFile returns.
  TransferState& state = *transfers.state;
  state.checkedFolders.clear();
  std::vector<Failure> failures = std::exchange(state.copyFailures, {});
  for (Failure& failure : std::exchange(state.removalFailures, {})) {
    failures.push_back(std::move(failure));
  }
  return failures;
}

std::optional<Failure> transferFile(Transfers& transfers, const Text& source,
                                    const Text& destination, AfterCopy after) {
  WIN32_FIND_DATAW sourceEntry{};
  DWORD error = ERROR_SUCCESS;
  if (!win32::findEntry(source, sourceEntry, error)) return failureOf(u"copy", source, error);
  if ((sourceEntry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ruleFailure(u"copy", source, FailureKind::IsAFolder);
  }
  if (win32::isLinkEntry(sourceEntry)) return ruleFailure(u"copy", source, FailureKind::Link);
  TransferState& state = *transfers.state;
  const Text destinationFolder = text::splitPath(destination).folder;
  if (win32::destinationWay(state, destinationFolder) == win32::DestinationWay::Untrusted) {
    return ruleFailure(u"enter", destinationFolder, FailureKind::LinkedFolder);
  }
  Target target;
  if (auto refused = findTarget(source, destination, target)) return refused;

  FileState before;
  TreePlace place = TreePlace::Unknown;
  if (const DWORD stateError = sourceStateAt(state, source, before, place)) {
    return failureOf(u"copy", source, stateError);
  }
  if (place != TreePlace::InTree) return misplaced(u"copy", source, place);
  const bool readOnly = (sourceEntry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  std::optional<Failure> failed =
      state.mode == TransferMode::Foresee
          ? foreseeCopy(source, destination, after, sourceEntry.dwFileAttributes)
          : copyIntoPlace(state, source, destination, target, before, after);
  if (after == AfterCopy::KeepSource) return failed;
  if (!failed && state.mode == TransferMode::Apply) {
    failed = removeSource(state, source, before, readOnly);
    if (failed && failed->kind != FailureKind::ReadOnly) {
      state.removalFailures.push_back(std::move(*failed));
      return std::nullopt;
    }
  }
  if (failed) state.copyFailures.push_back(std::move(*failed));
  return std::nullopt;
}

}  // namespace platform
