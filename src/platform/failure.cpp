// failure.cpp - failure lines, worded once for every OS, and the one check order of a copy.
#include "platform/failure.h"

#include "platform/platform.h"
#include "text/names.h"

namespace platform {

Text reasonOf(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::AccessDenied: return u"Permission denied";
    case FailureKind::NotFound: return u"No such file or directory";
    case FailureKind::InUse: return u"the file is in use";
    case FailureKind::DiskFull: return u"No space left on device";
    case FailureKind::ReadOnlyFileSystem: return u"Read-only file system";
    case FailureKind::Exists: return u"File exists";
    case FailureKind::NotAFolder: return u"Not a directory";
    case FailureKind::IsAFolder: return u"Is a directory";
    case FailureKind::ReadOnly: return u"the file is read-only";
    case FailureKind::Hidden: return u"the file is hidden";
    case FailureKind::Link: return u"the file is a link; it is left where it is";
    case FailureKind::LinkedFolder: return u"the folder is a link; it is left where it is";
    case FailureKind::NotRegular: return u"not a regular file";
    case FailureKind::SameFile: return u"the source and the destination are the same file";
    case FailureKind::Changed:
      return u"the file changed while it was copied; it is kept for the next run";
    case FailureKind::ShortNameOfOther:
      return u"the name is the short (8.3) name of another file, which is left as it is";
    case FailureKind::TrailingSpaceOrDot:
      return u"the name ends in a space or a dot, which Windows drops; it is left where it is";
    case FailureKind::DeviceName:
      return u"the name is a DOS device name on Windows; it is left where it is";
    case FailureKind::ControlCharacter:
      return u"the name holds a control character, which Windows does not allow; it is left where "
             u"it is";
    case FailureKind::PlaceUnknown:
      return u"the file's place in the update could not be checked; it is left where it is";
    case FailureKind::NoShortName:
      return u"the path is too long for the settings reader, and its volume keeps no short (8.3) "
             u"name for it";
    case FailureKind::PinnedFolder: return u"the folder is append-only or immutable";
    case FailureKind::UnreadableEncoding:
      return u"the file is UTF-16 without a byte-order mark, which the settings reader cannot read";
    case FailureKind::LineBreakInName:
      return u"the name holds a line break, written here as \"?\"; it is left where it is";
    case FailureKind::RunLockName:
      return u"the name is that of the run's lock file; it is left where it is";
    case FailureKind::WritersUnknown:
      return u"whether another process is writing the file cannot be told; it is kept for the "
             u"next run";
    case FailureKind::CaseTwin:
      return u"another file of this folder has the same name in another case; it stays in the "
             u"update";
    case FailureKind::CaseTwinFolder:
      return u"a file of a folder whose name differs from this one's only in case goes to the same "
             u"place; it stays in the update";
    case FailureKind::Other: break;
  }
  return failure.osText.empty() ? Text(u"unknown error") : failure.osText;
}

Text render(const Failure& failure) {
  return Text(failure.operation) + u"(" + failure.path + u"): " + reasonOf(failure);
}

Text renderAsFound(const Failure& failure) {
  Failure shown = failure;
  shown.path = text::onOneLine(pathAsFound(failure.path));
  return render(shown);
}

std::optional<Failure> refuseCopy(const Text& source, const Text& destination,
                                  const CopyTarget& target) {
  // Replacing a file by a copy of itself would first truncate the only copy.
  if (target.sameFile) return Failure{u"copy", source, FailureKind::SameFile, {}};
  if (target.isLink) return std::nullopt;
  if (target.isFolder) return Failure{u"copy", destination, FailureKind::IsAFolder, {}};
  // Windows refuses to replace a read-only file, and a plain copy refuses a hidden one.
  if (target.readOnly) return Failure{u"copy", destination, FailureKind::ReadOnly, {}};
  if (target.hidden) return Failure{u"copy", destination, FailureKind::Hidden, {}};
  return std::nullopt;
}

}  // namespace platform
