// files.h - parts of the Win32 file layer that its tests reach directly.
#pragma once

#include <windows.h>

#include "text/text.h"

namespace platform::win32 {

// Writes the content of the file `path` through to the disk, so that a rename that follows never
// makes a file visible whose data is still only in the cache. The file is opened with full
// sharing, so that another program holding it open (a virus scanner, an indexer, a sync client)
// does not make the flush fail, and a sharing violation is waited out a few times. A read-only
// file has the attribute lifted for the flush and put back. Returns ERROR_SUCCESS or the error.
DWORD flushToDisk(const text::Text& path);

// Where a file of the update lies, as far as the program can tell.
enum class TreePlace { InTree, Outside, Unknown };

// Where the file `source`, opened as `file`, lies relative to the update's folder `root` (`source`
// lies below `root` by its path; neither ends with a separator), told without final paths: each
// folder from `root` down is held open without sharing its deletion and must be no link, and the
// entry at `source` must then be the file `file` is open on. Unknown when a folder or the entry
// cannot be opened, or the file system gives no usable file ID.
TreePlace placeByHandles(const text::Text& root, const text::Text& source, HANDLE file);

}  // namespace platform::win32
