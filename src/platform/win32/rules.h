// rules.h - the Win32 layer's decisions that depend on nothing but their arguments, apart from the
// calls that carry them out, so that tests can check each with a table of cases.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// The path to give the profile service for the settings file `given`, whose short (8.3) form is
// `shortForm` (as GetShortPathNameW gives it, possibly with "\\?\"). The service takes no path of
// MAX_PATH (260) characters or more, and no "\\?\" form: a shorter path is given as it is, a
// longer one by its short form when that fits. Returns nothing when neither fits, as on a volume
// that keeps no short names, where the short form is the long path itself.
std::optional<std::wstring> profilePathFor(const std::wstring& given, const std::wstring& shortForm);

// True when a link below a destination folder whose owner is `owner` may be followed by a run of
// the user `user`: the link belongs to that user, to the system (SYSTEM) or to the Administrators
// group, which owns what an elevated administrator creates. Anyone else who may write a shared
// folder could otherwise steer the run, elevated or not, into a folder of theirs. A missing
// owner is no one's; a missing user trusts only the system and the administrators.
bool isTrustedLinkOwner(PSID owner, PSID user);

// True when an entry carrying a reparse point with the tag `tag` is a link, never to be followed
// or entered: a name surrogate (a symbolic link, a junction), which stands for another entry. Other
// reparse points (cloud files such as OneDrive's, Projected FS, container and deduplicated files)
// are ordinary files and folders to a reader. A tag of 0 means the system did not tell (Wine gives
// it for a link); the entry is then taken for a link, the safe side.
bool isLinkTag(DWORD tag);

// True when `target` is a file that Windows may hold as a loader image (a running program or a
// loaded library), which can be renamed while in use but not replaced or deleted: the running
// program's own file `programPath`, and every file named with the extension .exe, .dll, .ocx,
// .wll, .xll or .cpl. Names and extensions are compared without regard to case.
bool isLoaderImage(std::wstring_view target, std::wstring_view programPath);

// True when `error`, from a replacing rename, is how Windows refuses to replace a file in use:
// access denied (a running program, a loaded library), a sharing violation or a user-mapped file.
bool isInUseRefusal(DWORD error);

// True when a replacing rename by FileRenameInfoEx failed with `error` because the system or the
// file system does not offer it: Windows before Windows 10, version 1607 and Wine 8 refuse the
// information class as an invalid parameter, FAT and exFAT volumes answer that the request is not
// supported. The rename is then made the way every version takes.
bool isUnsupportedRename(DWORD error);

// True when a replace that failed with `error` was refused because another program holds the
// target, `targetHeld` telling whether it does (see targetIsHeld in replace.h): a sharing violation
// always is; access denied is when the target is held, since Windows without POSIX semantics
// (and Wine) refuses to replace a file that is merely open with access denied. Any other refusal,
// access denied for a file no one holds among them, is the system's own and keeps its reason.
bool isHeldRefusal(DWORD error, bool targetHeld);

// True when a copy renamed onto its target must be flushed again, after the rename, before the
// update's file it came from is removed: only when that file is removed (`sourceRemoved`) and it
// lies on another volume than the target (volume serial numbers `sourceVolume`, `targetVolume`).
// On one volume the file system's log keeps its changes in order, so the removal never reaches
// the disk before the rename; two volumes' logs keep no order between them. Neither a rename by
// FileRenameInfoEx nor one by MoveFileExW (whose MOVEFILE_WRITE_THROUGH waits only for a move
// made as a copy) waits for the disk.
bool renameMustBeFlushed(bool sourceRemoved, ULONGLONG sourceVolume, ULONGLONG targetVolume);

// Which file a handle is open on: the volume's serial number and the file's 128-bit ID, as
// GetFileInformationByHandleEx gives them for FileIdInfo ("FILE_ID_INFO structure").
struct FileId {
  ULONGLONG volume = 0;
  std::array<BYTE, 16> id{};
};

// The ID of a file as FileIdInfo gives it: its volume's serial number with its 128-bit ID. A file
// is known by both: NTFS numbers every volume's files alike, so the same ID on two volumes is two
// files (a copy from C: onto a fresh D: must not be taken for a copy onto itself).
FileId fileIdFrom(const FILE_ID_INFO& info);

// The 128-bit form of the 64-bit index that GetFileInformationByHandle gives where FileIdInfo is
// not offered: the index in the low bytes, as FILE_ID_128 holds an NTFS ID. An index of all ones
// (which ReFS reports when its ID does not fit in 64 bits) stays all ones, so it stays unknown.
FileId fileIdFromIndex(DWORD volume, DWORD indexHigh, DWORD indexLow);

// False for an ID of 0 (a file system without such IDs) or of all ones (one whose ID does not fit
// in what it reports), which names no file for certain.
bool isKnownFileId(const FileId& file);

// Whether two IDs name the same file. An ID of 0 (a file system without such IDs) or of all ones
// (one whose ID does not fit) is unknown: never the same file, never a different one.
enum class Sameness { Same, Different, Unknown };
Sameness compareFileIds(const FileId& a, const FileId& b);

// A file as it stands: which file it is, its size and its times.
struct FileState {
  FileId identity;
  DWORD sizeHigh = 0;
  DWORD sizeLow = 0;
  FILETIME created{};
  FILETIME lastWrite{};
};

// True when `now` is the file `then` was, unchanged: a source whose state differs between its
// copy and its removal is neither put in place nor removed. Only two known IDs that differ tell
// another file; where the file system gives no usable ID (ReFS beyond 64 bits, FAT under some
// drivers), the size and the times alone tell, or every copy there would count as changed.
bool isUnchanged(const FileState& then, const FileState& now);

// True when FindFirstFileW, asked for the exact name `requested`, found the entry `found` through
// its short (8.3) alias: the two names differ other than in case ("LETTER~1.DOT" found
// "Letterhead.dot").
bool foundThroughShortName(std::wstring_view requested, std::wstring_view found);

}  // namespace platform::win32
