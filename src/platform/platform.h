// platform.h - the operating-system services the updater needs, as tasks. One implementation per OS
// (src/platform/posix, src/platform/win32), chosen by CMake. No OS header is included here.
//
// Every path is UTF-16 text with the OS separator (text::kSeparator); conversions to the OS's own
// encoding happen inside the implementation. Failures come back as one line of text of the form
// "operation(path): reason", worded the same on every OS; soft cases that are not failures (a
// missing registry value, a missing settings key) are absorbed and give the documented fallback.
#pragma once

#include <optional>
#include <vector>

#include "platform/text.h"

namespace platform {

using text::Text;

// A failed operation's one-line description, "operation(path): reason"; empty on success.
using Failure = std::optional<Text>;

// ---- Start-up and the program itself --------------------------------------------------------

// The one-time start-up the program needs before anything else (console, locale, error mode).
// Returns false only when that start-up really fails; the caller then ends the run.
bool startUp();

// The full path of the running program's file, read whole (never cut at a fixed length).
// Returns an empty text when the OS cannot tell.
Text programPath();

// ---- Registry ---------------------------------------------------------------------------------

enum class RegistryRoot { CurrentUser, LocalMachine };

// The data of value `valueName` of key `keyPath` under `root`, as UTF-16 code units, whole and
// uninterpreted (its type is not looked at, NULs are kept). The key is opened for querying only
// and closed before returning. Returns nothing when the key or the value is missing or unreadable.
// Key and value names match without regard to case.
std::optional<Text> readRegistryValue(RegistryRoot root, const Text& keyPath, const Text& valueName);

// ---- Settings (profile) files ----------------------------------------------------------------

// The value of `key` in section `section` of the INI file `file`, read whole, as the Windows
// profile service gives it. Returns `fallback` when the file, the section or the key is missing
// or unreadable. Section and key names match without regard to case.
Text readProfileString(const Text& file, const Text& section, const Text& key, const Text& fallback);

// ---- Folders and files -----------------------------------------------------------------------
// File and folder names match without regard to case, as on Windows: a name that does not exist
// as given finds an existing entry whose name differs only in case. New entries get the name given.

struct FolderEntry {
  Text name;        // the entry's own name, without any path
  bool isFolder;    // a folder, or a link to one (the directory attribute)
  bool isLink;      // a symbolic link, junction or other link; never followed by the walk
};

enum class ListingStatus {
  Listed,   // `entries` holds the folder's entries
  Missing,  // there is no such folder (not a failure: most update folders are absent)
  Linked,   // the folder itself is a link; it was not opened
  Failed,   // the folder exists but could not be listed; `failure` says why
};

struct FolderListing {
  ListingStatus status = ListingStatus::Missing;
  std::vector<FolderEntry> entries;
  Text failure;
};

// Lists the entries of `folder` (without "." and ".."), sorted as NTFS keeps a folder: names
// compared after upper-casing, ties broken by the exact names, so the order is the same on
// every run and on every OS.
FolderListing listFolder(const Text& folder);

// True when a listing of `folder`'s contents can be started.
bool folderExists(const Text& folder);

// Creates the folder `folder`, one level only. Fails when its parent is missing, or when
// an entry of that name exists already.
Failure createFolder(const Text& folder);

enum class AfterCopy { KeepSource, RemoveSource };

// Copies the file `source` over `destination`, replacing an existing file of that name (which
// keeps its own name when it differs in case). The replacement is atomic: `destination` is never
// seen truncated or half-written. Fails for a read-only destination, for a source that is not a
// regular file (a link is never followed), and when both name the same file.
// With RemoveSource, `source` is removed once the copy is durable on disk; a read-only source
// (no owner write bit) is not removed and that is reported. Work may be deferred until
// finishTransfers(); its failures are reported there.
Failure transferFile(const Text& source, const Text& destination, AfterCopy after);

// Completes every transfer still pending (flushes, renames, removals) and returns the failures
// found while doing so, one line each, in the order of the transfers.
std::vector<Text> finishTransfers();

// ---- Console ---------------------------------------------------------------------------------

// Writes `text` to standard output exactly as given (no line end is added, none is translated).
void writeOutput(const Text& text);

// Writes `line` and a line end to standard error.
void writeError(const Text& line);

}  // namespace platform
