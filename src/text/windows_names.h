// windows_names.h - the file names that Win32 path handling rewrites before a file system sees
// them. Pure rules over names, in either OS's style, so that the Linux tests check them too.
#pragma once

#include <string_view>

#include "text/text.h"

namespace text {

// What Win32 path handling does to a name given as the last part of a path (every path the
// program gives, since it never uses the "\\?\" form below MAX_PATH): "Naming Files, Paths, and
// Namespaces" has names end in neither a space nor a period, and reserves the DOS device names.
enum class RewrittenName {
  Kept,                // the name opens the entry of that name
  TrailingSpaceOrDot,  // the spaces and dots at its end are dropped: another entry opens
  DeviceName,          // a DOS device opens: CON PRN AUX NUL COM1-COM9 LPT1-LPT9 (also with the
                       // superscript digits 1 to 3) CONIN$ CONOUT$, in any case, also followed by
                       // spaces or by an extension ("aux.txt", "NUL .tar.gz")
};

// How Windows-style path handling rewrites `name`; in the POSIX style every name is kept. A name
// that is both (say "CON.") is a device name.
RewrittenName rewrittenName(std::u16string_view name, PathStyle style = kNativeStyle);

// True when `path` holds a character that Windows allows in no file or folder name: a control
// character, U+0001 to U+001F ("Naming Files, Paths, and Namespaces"). Both builds leave a file
// or folder whose path holds one where it is, so that such a name (a registry or settings value
// ending in U+001C, say) gives the same result on both.
bool holdsControlCharacter(std::u16string_view path);

// The name of the entry Windows-style path handling opens for `name`: `name` without the spaces
// and dots at its end ("qorvel.ini. " opens "qorvel.ini"). In the POSIX style, `name` itself.
Text nameAsOpened(std::u16string_view name, PathStyle style = kNativeStyle);

// The same as a view of `name`, for a caller that only compares it.
std::u16string_view openedPart(std::u16string_view name, PathStyle style = kNativeStyle);

}  // namespace text
