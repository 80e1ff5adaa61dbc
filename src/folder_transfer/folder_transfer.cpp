// folder_transfer.cpp - the folder tree move.
#include "folder_transfer/folder_transfer.h"

#include "install_settings/install_settings.h"

namespace folder_transfer {

namespace {

void report(const Text& line) { platform::writeError(line); }

// The destination gets the folded name; the source is opened under the name the listing gave,
// which on Windows is the same file and on a case-sensitive file system is the only right one
// (a folder may hold both A.txt and a.txt there).
void moveFile(const Text& source, const Text& destination, const Text& name, bool move) {
  const Text folded = text::foldToLower(name);
  if (folded == install_settings::kSettingsFileName) return;

  const Text target = destination + folded;
  platform::writeOutput(u"Moving: " + target + u"\r\n");
  const platform::AfterCopy after =
      move ? platform::AfterCopy::RemoveSource : platform::AfterCopy::KeepSource;
  if (const platform::Failure failure = platform::transferFile(source + name, target, after)) {
    report(*failure);
  }
}

}  // namespace

void reportLinkedFolder(const Text& folder) {
  report(u"enter(" + folder + u"): the folder is a link; it is left where it is");
}

bool folderExists(Text path) { return platform::folderExists(path); }

void moveFolderTree(Text source, Text destination, bool move) {
  if (source.empty() || destination.empty()) return;
  destination = text::terminateFolder(std::move(destination));
  source = text::terminateFolder(std::move(source));

  if (!folderExists(destination)) {
    if (const platform::Failure failure = platform::createFolder(destination)) {
      report(*failure);
      return;
    }
  }

  const platform::FolderListing listing = platform::listFolder(source);
  switch (listing.status) {
    case platform::ListingStatus::Listed:
      break;
    case platform::ListingStatus::Missing:
      return;
    case platform::ListingStatus::Linked:
      reportLinkedFolder(source);
      return;
    case platform::ListingStatus::Failed:
      report(listing.failure);
      return;
  }

  for (const platform::FolderEntry& entry : listing.entries) {
    if (entry.name == u"." || entry.name == u"..") continue;
    if (!entry.isFolder) {
      moveFile(source, destination, entry.name, move);
    } else if (entry.isLink) {
      reportLinkedFolder(source + entry.name);
    } else {
      moveFolderTree(source + entry.name, destination + entry.name, move);
    }
  }
}

}  // namespace folder_transfer
