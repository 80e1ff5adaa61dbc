// files.cpp - folders and files on POSIX, matching names without regard to case as Windows does.
#include "platform/platform.h"

namespace platform {

FolderListing listFolder(const Text&) { return {}; }
bool folderExists(const Text&) { return false; }
Failure createFolder(const Text& folder) { return u"create(" + folder + u"): not implemented"; }
Failure transferFile(const Text& source, const Text&, AfterCopy) {
  return u"copy(" + source + u"): not implemented";
}
std::vector<Text> finishTransfers() { return {}; }

}  // namespace platform
