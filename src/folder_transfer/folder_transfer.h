// folder_transfer.h - moves the content of one folder tree into a destination tree.
#pragma once

#include "platform/platform.h"
#include "text/text.h"

namespace folder_transfer {

using text::Text;

// Brings every file of `source` and of its sub-folders into the same relative place under
// `destination`, creating the destination folders as it goes and replacing files already there.
// Prints "Moving: <destination><name>\r\n" for each file, file names folded to lower case; the
// lines may wait to be written together, but each is out before any failure line about its file
// and before the file is put in place, and all are out when the move returns. With `move`, each file whose copy succeeded is removed from
// `source` once the copy is durable; folders of the source are never removed. A file named
// "qorvel.ini" (in any case) is never touched. Linked folders are never entered. Of the files of
// one source folder whose names differ only in case, the first in listing order is transferred;
// each of the others stays where it is, with its "Moving: " line and a "copy(...)" line.
//
// Does nothing when `source` or `destination` is empty. When the destination cannot be created,
// the source is not looked at. Every copy, rename, flush and removal is complete, and every
// failure written to standard error (one line each, never stopping the walk), when it returns;
// a missing source folder is normal and silent.
void moveFolderTree(Text source, Text destination, bool move);

// The same, for a `source` at or below the folder `sourceRoot`: every folder from `sourceRoot`
// down is opened relative to its parent and never through a link, so a link anywhere between
// `sourceRoot` and the files (`sourceRoot` itself excepted) is reported with an "enter(...)" line
// and not followed. A link above `source` skips the whole move, destination folder included.
// With `mode` Foresee it walks the same way and prints the same lines, standard output and the
// failures that can be known without trying, and changes nothing (platform::TransferMode).
// Given a `sequence`, the move is one of it: its files are in place when it returns, and its
// last flushes and source removals may wait for the sequence's next move or its end
// (platform::startMoveSequence).
void moveFolderTree(Text source, Text destination, bool move, const Text& sourceRoot,
                    platform::TransferMode mode = platform::TransferMode::Apply,
                    platform::MoveSequence* sequence = nullptr);

}  // namespace folder_transfer
