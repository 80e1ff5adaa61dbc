// failure.h - a failed file operation as a value, and the one way it is written out. OS-free: the
// OS layers only say which kind a failure is (and, for an uncommon one, the OS's own text), so a
// failure reads the same on every OS and in English whatever the system's language.
#pragma once

#include <optional>
#include <string_view>

#include "text/text.h"

namespace platform {

using text::Text;

enum class FailureKind {
  // Reasons the OS reports, worded the same on every OS.
  AccessDenied,        // "Permission denied"
  NotFound,            // "No such file or directory"
  InUse,               // "the file is in use"
  DiskFull,            // "No space left on device"
  ReadOnlyFileSystem,  // "Read-only file system"
  Exists,              // "File exists"
  NotAFolder,          // "Not a directory"
  IsAFolder,           // "Is a directory"
  // Reasons the program's own rules decide.
  ReadOnly,    // "the file is read-only"
  Hidden,      // "the file is hidden"
  Link,        // "the file is a link; it is left where it is"
  LinkedFolder,  // "the folder is a link; it is left where it is"
  NotRegular,  // "not a regular file"
  SameFile,    // "the source and the destination are the same file"
  Changed,     // "the file changed while it was copied; it is kept for the next run"
  ShortNameOfOther,  // "the name is the short (8.3) name of another file, which is left as it
                     // is" (Windows only)
  TrailingSpaceOrDot,  // "the name ends in a space or a dot, which Windows drops; it is left
                       // where it is" (Windows only)
  DeviceName,  // "the name is a DOS device name on Windows; it is left where it is" (Windows only)
  ControlCharacter,  // "the name holds a control character, which Windows does not allow; it is
                     // left where it is"
  PlaceUnknown,  // "the file's place in the update could not be checked; it is left where it is"
                 // (Windows only)
  NoShortName,  // "the path is too long for the settings reader, and its volume keeps no short
                // (8.3) name for it" (Windows only)
  PinnedFolder,  // "the folder is append-only or immutable" (POSIX only)
  UnreadableEncoding,  // "the file is UTF-16 without a byte-order mark, which the settings reader
                       // cannot read"
  LineBreakInName,  // "the name holds a line break, written here as \"?\"; it is left where it
                    // is"
  RunLockName,  // "the name is that of the run's lock file; it is left where it is"
  WritersUnknown,  // "whether another process is writing the file cannot be told; it is kept for
                   // the next run" (POSIX only)
  CaseTwin,  // "another file of this folder has the same name in another case; it stays in the
             // update"
  CaseTwinFolder,  // "a file of a folder whose name differs from this one's only in case goes
                   // to the same place; it stays in the update"
  // Anything else: the OS's own text says why.
  Other,
};

struct Failure {
  std::u16string_view operation;  // "create", "open", "list", "copy", "flush", "remove", "enter", "read"
  Text path;                      // as the caller gave it
  FailureKind kind = FailureKind::Other;
  Text osText;  // the OS's own text; used only for FailureKind::Other
  bool operator==(const Failure&) const = default;
};

// The reason part of a failure line.
Text reasonOf(const Failure& failure);

// The one line a failure is reported as: "operation(path): reason".
Text render(const Failure& failure);

// The facts about a copy's source and its existing target that decide whether the copy may go on.
struct CopyTarget {
  bool sameFile = false;  // the target is the source itself (a hard link, another case, ...)
  bool isFolder = false;
  bool isLink = false;  // a link is replaced, never written through, whatever it leads to
  bool readOnly = false;
  bool hidden = false;  // Windows only; Linux has no hidden attribute
};

// The one check order both OSes apply to an existing target: the same file (named under the
// source), a folder, read-only, hidden (named under the destination). Nothing when the copy may go.
std::optional<Failure> refuseCopy(const Text& source, const Text& destination,
                                  const CopyTarget& target);

}  // namespace platform
