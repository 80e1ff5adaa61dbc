// replace.h - how the Windows layer puts a copy in place: the program's temporary names, the
// replacing rename that waits out holders, the aside rename of files in use, and the flush.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace platform::win32 {

// The program's own temporary files: "~apply-update-<32 random hexadecimal digits>.tmp". Not a
// name starting with a dot: Wine shows such files as hidden, and the copy would carry that
// attribute.
inline constexpr std::u16string_view kTemporaryPrefix = u"~apply-update-";

// A new temporary name in `folder` (with its separator), from the system's random source.
text::Text temporaryName(const text::Text& folder);

// Removes a file even when the copy carried the read-only attribute onto it.
void removeTemporary(const text::Text& path);

// True when a call that failed with `error` is to be tried again (a sharing violation, a few
// times, with growing pauses); pauses before it is.
bool retryAfter(DWORD error, int& attempt);

// Whether another program holds the existing file `target`: it has it open, or the loader maps
// it as a running program or a loaded library. A replace refused with "access denied" is waited
// out only while the target is held, so that a loaded library is set aside only once its holder
// has had the time a scanner gets to let go.
bool targetIsHeld(const text::Text& target);

// The request FileRenameInfoEx takes to rename a file onto `to` (a path as osPath gives it),
// replacing it with POSIX semantics: a FILE_RENAME_INFO with the flags to replace an existing file
// and to use POSIX semantics, no root folder, the name's length in bytes without its terminating
// null, and the name with that null.
std::vector<std::byte> posixRenameRequest(const std::wstring& to);

// SetFileInformationByHandle, or a stand-in that tests give in its place.
using SetFileInformation = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// Renames `from` onto `to`, replacing it: with POSIX semantics (FileRenameInfoEx through
// `setInformation`) where the system offers them, else as every version renames; waits out
// holders, and gives a holder's refusal back as a sharing violation. ERROR_SUCCESS or the error;
// on an error other than the system's refusal of the POSIX request, nothing was renamed.
DWORD replaceByRename(const text::Text& from, const text::Text& to,
                      SetFileInformation setInformation = ::SetFileInformationByHandle);

// Replaces `target`, a program or library in use, by `copy`: the target renamed aside under a
// temporary name, the copy renamed onto its name, the aside file deleted or recorded for a later
// run. ERROR_SUCCESS or the error; the target keeps its name when the copy cannot take it.
DWORD replaceInUse(const text::Text& copy, const text::Text& target);

// The record of aside files, in the program's own folder.
text::Text asideRecord();

}  // namespace platform::win32
