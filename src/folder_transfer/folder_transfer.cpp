// folder_transfer.cpp - the folder tree move.
#include "folder_transfer/folder_transfer.h"

#include <set>
#include <vector>

#include "install_settings/settings_file_name.h"
#include "platform/lock_wait.h"
#include "platform/platform.h"
#include "text/names.h"
#include "text/windows_names.h"

namespace folder_transfer {

namespace {

// One move's walk: the "Moving: " lines wait in `output` until a failure line is written or the
// work settles a batch (see platform::startTransfers), so each line is out before its file's
// outcome, and a file made durable never lacks its line.
struct Walk {
  platform::OutputBuffer output;
  platform::Transfers transfers;
  // Folders of one folder whose names differ only in case (an update unpacked on Linux) all lead
  // to one destination folder. While the walk is inside such a group, the destinations its files
  // were given (upper-cased, the key of names that match), so that a file of a later folder of
  // the group never takes the place of an earlier one's: it stays in the update. Empty elsewhere,
  // so memory stays bounded by the group.
  std::set<Text> claimed;
  int insideCaseTwins = 0;
  // A file's destination path, source path and line, rewritten whole for each file: held here so
  // that, once the longest has been seen, a file costs the walk no allocation of its own.
  Text target;
  Text from;
  Text line;
};

// A failure names its path as it is found on disk, which may differ in case from the folded one
// on standard output, and with a line break (a Linux name may hold one) shown as "?", so that each
// failure stays one line.
void report(Walk& walk, const platform::Failure& failure) {
  platform::writeError(walk.output, platform::renderAsFound(failure));
}

void reportLinkedFolder(Walk& walk, const Text& folder) {
  report(walk, {u"enter", folder, platform::FailureKind::LinkedFolder, {}});
}

// A name that Windows path handling rewrites would open another entry or a device, never the
// one listed: it is left where it is, with a line of its own. Linux keeps every name.
bool refuseRewrittenName(Walk& walk, std::u16string_view operation, const Text& path,
                         const Text& name) {
  // Windows refuses such a name on every path; Linux would take it. Both leave it alone.
  if (text::holdsControlCharacter(name)) {
    report(walk, {operation, path, platform::FailureKind::ControlCharacter, {}});
    return true;
  }
  const text::RewrittenName rewritten = text::rewrittenName(name);
  if (rewritten == text::RewrittenName::Kept) return false;
  report(walk, {operation, path,
                rewritten == text::RewrittenName::DeviceName ? platform::FailureKind::DeviceName
                                                             : platform::FailureKind::TrailingSpaceOrDot,
                {}});
  return true;
}

// The destination gets the folded name; the source is opened under the name the listing gave,
// which on Windows is the same file and on a case-sensitive file system is the only right one
// (a folder may hold both A.txt and a.txt there). Such files, `caseTwin` after the first, would
// each take the first one's place, and its content would be lost: they stay in the update.
void moveFile(Walk& walk, const Text& source, const Text& destination, const Text& name,
              bool move, bool caseTwin) {
  // The same rule as every name lookup: a name that would find the settings file is never moved,
  // nor one that Windows would open as the settings file ("qorvel.ini.").
  if (text::equalIgnoringCase(text::openedPart(name), install_settings::kSettingsFileName)) {
    return;
  }

  Text& target = walk.target;
  target.assign(destination);
  text::appendFoldedToLower(target, name);
  // A control character in the name is shown as "?" in every line: a line break would split
  // them, an escape would be acted on by a terminal. Such a file stays in the update.
  const bool controlCharacter = text::holdsControlCharacter(name);
  const bool breaksLine = controlCharacter && text::breaksLine(name);
  // Appended in two branches: one conditional expression would copy `target` into a temporary.
  walk.line.assign(u"Moving: ");
  if (controlCharacter) {
    walk.line.append(text::onOneLine(target));
  } else {
    walk.line.append(target);
  }
  walk.line.append(u"\r\n");
  platform::bufferOutput(walk.output, walk.line);
  Text& from = walk.from;
  from.assign(source).append(name);
  if (breaksLine) {
    report(walk, {u"copy", from, platform::FailureKind::LineBreakInName, {}});
    return;
  }
  if (refuseRewrittenName(walk, u"copy", from, name)) return;
  // Moved into the program folder it would take the place of the lock a run holds there, and
  // go with that lock when the run ends: no update file bears that name.
  if (text::equalIgnoringCase(name, platform::kRunLockFileName)) {
    report(walk, {u"copy", from, platform::FailureKind::RunLockName, {}});
    return;
  }
  if (caseTwin) {
    report(walk, {u"copy", from, platform::FailureKind::CaseTwin, {}});
    return;
  }
  if (walk.insideCaseTwins > 0 && !walk.claimed.insert(text::upperCase(target)).second) {
    report(walk, {u"copy", from, platform::FailureKind::CaseTwinFolder, {}});
    return;
  }
  const platform::AfterCopy after =
      move ? platform::AfterCopy::RemoveSource : platform::AfterCopy::KeepSource;
  if (const auto failure = platform::transferFile(walk.transfers, from, target, after)) {
    report(walk, *failure);
  }
}

// Moves the listed folder `source` (both folders end with the separator) into `destination`,
// which exists.
void moveEntries(Walk& walk, const Text& source, const Text& destination,
                 const platform::FolderListing& listing, bool move);

// Creates `destination` when it is missing, then lists and moves `source` into it.
void moveFolderEntries(Walk& walk, const Text& source, const Text& destination, bool move) {
  // A destination that a setting names with a control character in it is no folder on Windows;
  // on Linux it would be made. Neither build makes it.
  if (text::holdsControlCharacter(destination)) {
    report(walk, {u"create", destination, platform::FailureKind::ControlCharacter, {}});
    return;
  }
  if (!platform::folderExists(walk.transfers, destination)) {
    if (const auto failure = platform::createFolder(walk.transfers, destination)) {
      report(walk, *failure);
      return;
    }
  }
  const platform::FolderListing listing = platform::listFolder(walk.transfers, source);
  switch (listing.status) {
    case platform::ListingStatus::Listed:
      moveEntries(walk, source, destination, listing, move);
      return;
    case platform::ListingStatus::Missing:
      return;
    case platform::ListingStatus::Linked:
      reportLinkedFolder(walk, listing.linkedFolder);
      return;
    case platform::ListingStatus::Failed:
      report(walk, *listing.failure);
      return;
  }
}

// The same, after which the walk never comes back to these two folders (but through another
// name in another case), so the work may let go of what it keeps for them: its memory stays
// bounded by the folders on the way down, not by the whole tree.
void moveFolder(Walk& walk, const Text& source, const Text& destination, bool move) {
  moveFolderEntries(walk, source, destination, move);
  platform::leaveFolders(walk.transfers, source, destination);
}

// For each entry of a listing: whether it is a folder whose name differs only in case from
// another folder of the listing (which keeps such names side by side), and if so whether it is
// the first of them.
enum class CaseTwins { None, First, Later };

std::vector<CaseTwins> caseTwinFolders(const std::vector<platform::FolderEntry>& entries) {
  std::vector<CaseTwins> twins(entries.size(), CaseTwins::None);
  const platform::FolderEntry* previous = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isFolder || entries[i].isLink) continue;
    if (previous != nullptr && text::equalIgnoringCase(previous->name, entries[i].name)) {
      CaseTwins& first = twins[static_cast<std::size_t>(previous - entries.data())];
      if (first == CaseTwins::None) first = CaseTwins::First;
      twins[i] = CaseTwins::Later;
    }
    previous = &entries[i];
  }
  return twins;
}

void moveEntries(Walk& walk, const Text& source, const Text& destination,
                 const platform::FolderListing& listing, bool move) {
  const std::vector<CaseTwins> twins = caseTwinFolders(listing.entries);
  const Text* previousFile = nullptr;
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    const platform::FolderEntry& entry = listing.entries[i];
    if (!entry.isFolder) {
      const bool caseTwin =
          previousFile != nullptr && text::equalIgnoringCase(*previousFile, entry.name);
      moveFile(walk, source, destination, entry.name, move, caseTwin);
      previousFile = &entry.name;
    } else if (entry.isLink) {
      reportLinkedFolder(walk, source + entry.name);
    } else if (text::breaksLine(entry.name)) {
      report(walk, {u"enter", source + entry.name, platform::FailureKind::LineBreakInName, {}});
    } else if (!refuseRewrittenName(walk, u"enter", source + entry.name, entry.name)) {
      const bool twin = twins[i] != CaseTwins::None;
      // A new group outside any other: what an earlier group's files claimed is needed no more.
      if (twins[i] == CaseTwins::First && walk.insideCaseTwins == 0) walk.claimed.clear();
      walk.insideCaseTwins += twin ? 1 : 0;
      moveFolder(walk, text::terminateFolder(source + entry.name),
                 text::terminateFolder(destination + entry.name), move);
      walk.insideCaseTwins -= twin ? 1 : 0;
    }
  }
}

}  // namespace

void moveFolderTree(Text source, Text destination, bool move) {
  const Text root = source;
  moveFolderTree(std::move(source), std::move(destination), move, root);
}

void moveFolderTree(Text source, Text destination, bool move, const Text& sourceRoot,
                    platform::TransferMode mode, platform::MoveSequence* sequence) {
  if (source.empty() || destination.empty()) return;
  destination = text::terminateFolder(std::move(destination));
  source = text::terminateFolder(std::move(source));

  Walk walk;
  walk.transfers = platform::startTransfers(sourceRoot, destination, &walk.output, mode, sequence);
  // A link between the root and the source skips the whole move, before the destination is made.
  const platform::FolderListing first = platform::listFolder(walk.transfers, source);
  if (first.status == platform::ListingStatus::Linked && first.linkedFolder != source) {
    reportLinkedFolder(walk, first.linkedFolder);
  } else {
    moveFolder(walk, source, destination, move);
  }
  for (const platform::Failure& failure : platform::settleTransfers(walk.transfers)) {
    report(walk, failure);
  }
  platform::flushOutput(walk.output);
}

}  // namespace folder_transfer
