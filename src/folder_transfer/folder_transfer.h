// folder_transfer.h - moves the content of one folder tree into a destination tree.
#pragma once

#include "platform/platform.h"

namespace folder_transfer {

using text::Text;

// Brings every file of `source` and of its sub-folders into the same relative place under
// `destination`, creating the destination folders as it goes and replacing files already there.
// Prints "Moving: <destination><name>\r\n" for each file before handling it; file names are
// folded to lower case on the way. With `move`, each file whose copy succeeded is removed from
// `source`; folders of the source are never removed. A file named "qorvel.ini" (in any case)
// is never touched. Linked folders are never entered.
//
// Does nothing when `source` or `destination` is empty. When the destination cannot be created,
// the source is not looked at. Failures go to standard error, one line each, and never stop the
// walk; a missing source folder is normal and silent.
void moveFolderTree(Text source, Text destination, bool move);

// Writes the standard-error line for a linked folder that is left where it is, not entered.
void reportLinkedFolder(const Text& folder);

// True when a listing of the folder `path` can be started.
bool folderExists(Text path);

}  // namespace folder_transfer
