// platform.h - the operating-system services the updater needs, as tasks. One implementation per OS
// (src/platform/posix, src/platform/win32), chosen by CMake. No OS header is included here.
//
// Every path is UTF-16 text with the OS separator (text::kSeparator); conversions to the OS's own
// encoding happen inside the implementation. Failures come back as values (platform/failure.h),
// written "operation(path): reason" the same on every OS; soft cases that are not failures (a
// missing registry value, a missing settings key) are absorbed and give the documented fallback.
// Nothing here keeps state between calls: the work of one folder move is a Transfers value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "text/text.h"

namespace platform {

using text::Text;

// ---- Start-up and the program itself --------------------------------------------------------

// The one-time start-up the program needs before anything else (console, locale, error mode).
// Returns false only when that start-up really fails; the caller then ends the run.
bool startUp();

// The full path of the running program's file, read whole (never cut at a fixed length).
// Returns an empty text when the OS cannot tell.
Text programPath();

// `path` made absolute from the current folder, spelt as programPath spells the program's own
// path: on POSIX with every link resolved (the kernel gives the program's path so), on Windows
// as GetFullPathNameW gives it. A POSIX path that cannot be resolved (it does not exist) is
// joined to the current folder as it is. Returns `path` unchanged when the OS cannot tell.
Text absolutePath(const Text& path);

// The arguments after the program's own name, as UTF-16 text, each whole. Each OS's entry point
// hands over the form its C runtime gives, and only that OS's form is defined: on POSIX `main`'s
// bytes, read as UTF-8 (bytes that are not UTF-8 are kept as text::fromUtf8 keeps them); on
// Windows `wmain`'s UTF-16, as the C runtime split the command line.
std::vector<Text> programArguments(int argc, const char* const argv[]);
std::vector<Text> programArguments(int argc, const wchar_t* const argv[]);

// ---- Registry ---------------------------------------------------------------------------------

enum class RegistryRoot { CurrentUser, LocalMachine };

// The data of value `valueName` of key `keyPath` under `root`, as UTF-16 code units, whole and
// uninterpreted (its type is not looked at, NULs are kept). The key is opened for querying only
// and closed before returning. Returns nothing when the key or the value is missing or unreadable.
// Key and value names match without regard to case.
// On Windows the local machine's value is looked for in the registry's 32-bit view first (where a
// 32-bit installer writes) and, when the key or the value is missing there or its data up to the
// first NUL is nothing but white space, in the 64-bit view. The current user's key is the same in
// both views. Other systems have one view.
std::optional<Text> readRegistryValue(RegistryRoot root, const Text& keyPath, const Text& valueName);

// Where readRegistryValue looks for the value `valueName` of the key `keyPath` under `root`,
// written for a person reading the program's usage: on Windows the hive and the key (for the local
// machine with its views in the order they are read), on POSIX the file that stands for the value
// and the environment variable its folder comes from. Lines after the first, if any, are
// separated by "\n". Reads neither the registry nor the environment, so the text is the same on
// every machine.
Text registryValueLocation(RegistryRoot root, const Text& keyPath, const Text& valueName);

// Where readRegistryValue looks for the value `valueName` of the key `keyPath` under `root` on
// this machine now, as one path for a failure line: on POSIX the file that stands for the value
// (its folder from the environment, each name in the case found on disk where it exists; the
// variable's name where the environment gives no folder); on Windows the hive, the key and the
// value name, "\"-separated.
Text registryValuePlace(RegistryRoot root, const Text& keyPath, const Text& valueName);

// ---- Settings (profile) files ----------------------------------------------------------------

// The value of `key` in section `section` of the INI file `file`, read whole, as the Windows
// profile service gives it. Returns `fallback` when the file, the section or the key is missing
// or unreadable. Section and key names match without regard to case.
Text readProfileString(const Text& file, const Text& section, const Text& key, const Text& fallback);

// Whether the settings file `file` can be read, so that the caller can say why every value takes
// its default. Returns nothing when it can. Otherwise a failure of the operation "read": of the
// kind NotFound naming the file's folder (ending with the separator) when that folder is missing,
// or naming the file when only the file is; NotRegular when something else stands in its place;
// UnreadableEncoding when its bytes are UTF-16 without a byte-order mark (text::isUtf16WithoutMark),
// which the profile service reads as single bytes; NoShortName (Windows) when the file may be
// there but the service cannot be given its path (a path of MAX_PATH characters or more whose
// volume keeps no short name for it); else why the system could not open or read it. On POSIX
// the path named is the one found on disk, in the case the entries have there.
std::optional<Failure> checkSettingsFile(const Text& file);

// ---- Folders and files -----------------------------------------------------------------------
// File and folder names match without regard to case, as on Windows: a name that does not exist
// as given finds an existing entry whose name differs only in case (the exact name first, then the
// first variant in listing order). New entries get the name given.

// The work of one folder move: the folders it holds open, the names it has looked up, the copies
// waiting to be put in place and the sources waiting to be removed. Made by startTransfers, passed
// to every call below, and settled by settleTransfers; the OS layer defines what it holds.
struct TransferState;
struct TransferStateDeleter {
  // Drops whatever was not settled: copies waiting are removed, their sources kept.
  void operator()(TransferState* state) const noexcept;
};
struct Transfers {
  std::unique_ptr<TransferState, TransferStateDeleter> state;
};

struct OutputBuffer;

// The moves of one run, made one after another, held by the caller (see startMoveSequence).
struct MoveSequenceState;
struct MoveSequenceDeleter {
  // Completes whatever still waits, as finishMoveSequence does.
  void operator()(MoveSequenceState* state) const noexcept;
};
struct MoveSequence {
  std::unique_ptr<MoveSequenceState, MoveSequenceDeleter> state;
};

// What the work of a move does. Foresee walks the same calls with every check a move makes, and
// reports the failures it can know without trying (the same values a move returns), but creates,
// writes, renames, removes and flushes nothing, and sweeps no temporary file: createFolder then
// counts a folder it could create as made, and transferFile a file into it as going there.
enum class TransferMode { Apply, Foresee };

// Starts the work of one move from the tree `sourceRoot` into the folder `destinationRoot`.
// `sourceRoot` is opened once; every folder at or below it is opened relative to its already open
// parent and never through a link, so a link anywhere below `sourceRoot` is seen as a link (the
// root itself is found as any path is). A folder outside `sourceRoot` is opened by its path, its
// last name never through a link. Every folder below `destinationRoot` is opened and created
// relative to its open parent, and through a link only when the link belongs to the user the
// work runs as or to root (POSIX); `destinationRoot` itself is found as any path is. The program's own temporary files that an earlier run left in a
// destination folder are removed when the move first uses the folder (on Windows, `destinationRoot`
// at once, even when nothing comes for it); one still in use stays for a later run.
// Whatever waits in `output` (when given) is written out before the work puts any file whose line
// it holds in place or removes that file's source, so no line is lost for a file the work has made
// durable, and before it copies a file of 1 MiB or more, so the output shows which large file the
// time goes to.
// Given a `sequence`, the move belongs to it (see startMoveSequence); else it is complete when
// settleTransfers returns.
Transfers startTransfers(const Text& sourceRoot, const Text& destinationRoot,
                         OutputBuffer* output = nullptr, TransferMode mode = TransferMode::Apply,
                         MoveSequence* sequence = nullptr);

// Completes every transfer still pending (flushes, renames, removals) and returns the failures
// found while doing so, in the order of the transfers. The value may be used again afterwards.
// In a move sequence the last flushes and source removals may wait (see startMoveSequence).
std::vector<Failure> settleTransfers(Transfers& transfers);

// A sequence of moves that may overlap: a move with no failure to hand out settles with its files
// in place (each after its line and the flush of its data), while the flushes that make them
// durable and the removal of its copies' sources wait for the next move's first flush of each
// file system, which commits both at once. What waits is completed, and its failures are written
// to standard error, before the next move writes anything (its lines wait for it; see
// writeError(OutputBuffer&, ...)), when a later move needs its files, or by finishMoveSequence.
// A crash meanwhile keeps every source whose copy is not durable, as ever. On a Linux file system
// that records changes to names in order (ext4 with a journal, XFS), a later move relies on an
// earlier move's flush for the data of files written before it, and the folders of a move with no
// copy's source to remove are flushed when the sequence ends: their failure lines come then, after
// every move's lines. On Windows, where each file is complete when transferFile returns, nothing
// ever waits.
MoveSequence startMoveSequence();

// Completes whatever waits, writing its failures.
void finishMoveSequence(MoveSequence& sequence);

struct FolderEntry {
  Text name;        // the entry's own name, without any path
  bool isFolder;    // a folder, or a link to one (the directory attribute)
  bool isLink;      // a symbolic link, junction or other name surrogate; never followed
};

enum class ListingStatus {
  Listed,   // `entries` holds the folder's entries
  Missing,  // there is no such folder, or a file stands in its place (not a failure: most update
            // folders are absent)
  Linked,   // the folder, or one above it at or below the source root, is a link; not opened
  Failed,   // the folder exists but could not be listed; `failure` says why
};

struct FolderListing {
  ListingStatus status = ListingStatus::Missing;
  std::vector<FolderEntry> entries;
  Text linkedFolder;  // Linked: the folder that is a link (`folder` itself as given, or a
                      // folder above it written without a separator at its end)
  std::optional<Failure> failure;  // Failed: why
};

// Lists the entries of `folder` without "." and "..", and without the program's own temporary
// files, sorted by text::comesBefore (the order NTFS keeps a folder), so the order is the same on
// every run and on every OS.
FolderListing listFolder(Transfers& transfers, const Text& folder);

// Tells the work that the walk is done with the source folder `source` and the destination
// folder `destination`: what the work keeps for them alone (open folders, names looked up) may go,
// once no transfer waiting in the work needs it any more. Either may be empty. A folder used again
// afterwards is found anew, with the same results.
void leaveFolders(Transfers& transfers, const Text& source, const Text& destination);

// `path` as a person finds it on disk, for a failure line: on POSIX each name that does not exist
// as written is replaced by the entry found for it in another case, as every lookup here finds it
// (the settings and template folders are folded to lower case, the disk may spell them otherwise);
// names without any such entry, and a separator at the end, stay as written. On Windows, where
// every name matches in any case, `path` itself.
Text pathAsFound(const Text& path);

// The line a failure is reported as, its path as found on disk (pathAsFound) and with any line
// break in it shown as "?", so that every failure line is one line that names a real path.
Text renderAsFound(const Failure& failure);

// What stands at the update folder `folder` (with or without a separator at its end), looked at
// once before the moves from it: nothing when it is a folder, or missing (the ordinary start
// without an update). Otherwise the one failure of the operation "enter" that each move from it
// would meet: LinkedFolder for a link, which no move follows, and NotAFolder for anything else.
// On POSIX the path named is the one found on disk, in the case its entries have there.
std::optional<Failure> checkUpdateFolder(const Text& folder);

// True when a listing of `folder`'s contents can be started. On Windows the root of a drive
// that holds nothing counts as existing. A folder that a link not to be followed (see
// startTransfers) stands for, or lies below, does not exist.
bool folderExists(Transfers& transfers, const Text& folder);

// Creates the folder `folder`, one level only. Fails when its parent is missing, or when
// an entry of that name exists already; with an "enter" failure of the kind LinkedFolder when
// that entry is a link not to be followed (see startTransfers).
std::optional<Failure> createFolder(Transfers& transfers, const Text& folder);

enum class AfterCopy { KeepSource, RemoveSource };

// Copies the file `source` over `destination`, replacing an existing file of that name (which
// keeps its own name when it differs in case). The replacement is atomic: `destination` is never
// seen truncated or half-written. Refuses, in this order (platform::refuseCopy): both naming the
// same file, a folder, a read-only or (Windows) hidden destination; and a source that is not a
// regular file (a link is never followed). With RemoveSource, `source` is removed once the copy,
// its name and every folder above it up to the destination root's own entry are durable on disk,
// and only while it is the very file that was copied, in the folder that was listed; a read-only
// source is not removed and that is reported. A file is read-only when it has no write bit at all
// (Windows: the read-only attribute). A source that changed after it was opened (size, times,
// another file in its place) is neither put in place nor removed, and that is reported. Work may
// wait until settleTransfers(), which reports its failures. With RemoveSource, what the copy and
// the removal report (a source that cannot be opened or is in use, one that changed, a read-only
// source kept, a removal refused) is always among settleTransfers' failures, on every OS and
// whether the file is renamed or copied; the refusals above come from transferFile itself.
// On Windows: a destination that is the running program's file or a library (.exe, .dll, .ocx,
// .wll, .xll, .cpl) that Windows refuses to replace because it is in use is renamed aside and
// replaced; any other file in use is reported and kept. A destination name that finds another
// file through its short (8.3) name is refused.
std::optional<Failure> transferFile(Transfers& transfers, const Text& source,
                                    const Text& destination, AfterCopy after);

// ---- The run lock ------------------------------------------------------------------------------

// The lock that keeps two runs of the program on one install from working at once, whichever
// machine or user runs them, and that only those who may write the install can hold. Holds the
// OS handle of the lock; a default value holds none.
struct RunLock {
  std::intptr_t handle = -1;
  // Windows: the handle is the run mutex, taken where the program folder cannot be written.
  bool isMutex = false;
  // The lock file, removed as the lock is given up; empty for a dry run's lock and the mutex.
  Text file;
  // The wait for the lock reached its bound: the run must end at once, reading nothing.
  bool timedOut = false;
};

// Takes the lock of the install in `programFolder`: the lock file kRunLockFileName in it
// (lock_wait.h), made if missing. While another run holds the lock, or its entry cannot be
// opened (a folder in its place, a link, a file its user may not write), waits, writing one
// lockWaitLine to standard error, until the lock is free, for at most lockWaitBound of the
// environment's APPLY_UPDATE_LOCK_TIMEOUT_SECONDS; at the bound writes a lockGaveUpLine and
// returns a lock that holds nothing with `timedOut` set. The OS gives the lock up when the
// process ends however it ends, so a killed run never keeps it. Where this user may not write the
// program folder, Windows takes a mutex named after the folder instead, and POSIX returns a lock
// that holds nothing: such a run can change neither the program folder nor the update in it.
// With `mode` Foresee (a dry run) the lock file is neither made nor removed: a dry run waits for
// the run that holds it, and goes on without the lock where there is none.
RunLock lockRun(const Text& programFolder, TransferMode mode = TransferMode::Apply);

// Gives the lock up and removes its file; does nothing for a lock that holds nothing.
void unlockRun(RunLock& lock);

// ---- Console ---------------------------------------------------------------------------------

// Writes `text` to standard output exactly as given (no line end is added, none is translated).
// Returns false when standard output is missing or did not take all of it (a full disk, a
// closed pipe).
bool writeOutput(const Text& text);

// Standard output text that waits to be written with the next, so that many short lines take
// one write. Held by the caller; whatever it holds when it goes is lost, so flush it first.
struct OutputBuffer {
  Text pending;
  // The move sequence of the move given this buffer (startTransfers), if any: what an earlier
  // move of it left waiting is completed, and its failures written, before this buffer writes.
  MoveSequenceState* sequence = nullptr;
};

// Adds `text` to `buffer`, to be written as writeOutput would write it: by flushOutput, by the
// work of a move given the buffer (see startTransfers), or at once when enough waits. On Windows
// it is written at once: the work there completes each file before transferFile returns.
void bufferOutput(OutputBuffer& buffer, std::u16string_view text);

// Writes what waits in `buffer` to standard output and empties it.
void flushOutput(OutputBuffer& buffer);

// Writes `line` and a line end to standard error: "\r\n" on Windows, as standard output's lines
// end there, "\n" elsewhere.
void writeError(const Text& line);

// A failure line of the move given `buffer`: after anything an earlier move of its sequence has
// to say and after the lines waiting in `buffer`, so each line keeps its place.
void writeError(OutputBuffer& buffer, const Text& line);

}  // namespace platform
