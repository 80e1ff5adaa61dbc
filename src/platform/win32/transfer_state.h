// transfer_state.h - what the Windows layer holds for the work of one folder move (the definition
// of platform::TransferState), and the steps its files share: entries as their folder lists them,
// the state of an open file, and where a file lies. Internal to src/platform/win32.
//
// The Windows layer copies, flushes and renames each file at once (transfer.cpp), so its state
// holds only what the walk of the folders (listing.cpp) needs across calls.
#pragma once

#include <windows.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/files.h"
#include "platform/win32/rules.h"
#include "text/text.h"

namespace platform {

namespace win32 {

// A handle that closes itself; INVALID_HANDLE_VALUE for none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { close(); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A folder below the destination root that the work has looked at.
struct DestinationFolder {
  bool untrustedLink = false;  // a link whose owner the run may not follow
  // The folder's own entry, held without sharing its deletion: no other program can rename it
  // and put a link in its place while the walk is inside it.
  OwnedHandle held;
};

}  // namespace win32

struct TransferState {
  text::Text sourceRoot;  // without the separator at its end
  TransferMode mode = TransferMode::Apply;
  // Foresee: the missing destination folders counted as made, with their separator.
  std::unordered_set<text::Text> foreseenFolders;
  // Folders at or below the source root already looked at: true when the folder is a link.
  std::unordered_map<text::Text, bool> checkedFolders;
  text::Text destinationRoot;  // without the separator at its end; empty when the work has none
  // Folders below the destination root looked at on the way to a destination, without their
  // separator; each goes when the walk leaves it.
  std::unordered_map<text::Text, win32::DestinationFolder> destinationFolders;
  // The run's user (its token's SID), as an owner of links the run follows; empty until needed,
  // and when the system does not tell.
  std::optional<std::vector<BYTE>> userSid;
  // Destination folders whose leftovers of earlier runs have been removed, with their separator.
  std::unordered_set<text::Text> sweptFolders;
  // The source root's own final path (every link on its way resolved) in each form that was
  // asked for (place.cpp's kFinalPathForms); empty where the system gave none.
  std::array<std::optional<text::Text>, 4> rootFinalPaths;
  // The lines of moved files' copies and removals, handed out once the move is done
  // (settleTransfers), as the Linux build reports those of files it decides when it settles them:
  // the copies' lines, a kept read-only source's among them, then the removals refused after
  // copies that succeeded.
  std::vector<Failure> copyFailures;
  std::vector<Failure> removalFailures;
};

}  // namespace platform

namespace platform::win32 {

// A failure the program's own rules decide, with no system text.
inline Failure ruleFailure(std::u16string_view operation, const text::Text& path,
                           FailureKind kind) {
  return {operation, path, kind, {}};
}

// A copy left behind by a run that was cut off is never taken for a file of the update.
bool isTemporaryName(const text::Text& name);

// Whether an entry as FindFirstFileW lists it is a link (a symbolic link, a junction).
bool isLinkEntry(const WIN32_FIND_DATAW& found);

// The entry `path` names, as the file system stores it; false, with the error, when there is none.
bool findEntry(const text::Text& path, WIN32_FIND_DATAW& found, DWORD& error);

// Whether the entry `path` (no separator at its end), which carries a reparse point, is a link;
// an entry that cannot be looked at is taken for one.
bool isLinkedEntry(const text::Text& path);

// The entry `path` itself, never what a link leads to, opened for `access` and sharing with
// everyone. INVALID_HANDLE_VALUE with the error in GetLastError when it cannot be opened.
HANDLE openEntry(const text::Text& path, DWORD access);

// The state of the open `file` (see FileState); false with the error in GetLastError.
bool stateOf(HANDLE file, FileState& state);

// Which file `path` names, never following a link; nothing when it cannot be opened.
std::optional<FileId> identify(const text::Text& path);

// How the folder `folder` (with or without its separator) below the destination root is reached:
// through folders and trusted links alone (Open), through a link the run may not follow
// (Untrusted: see isTrustedLinkOwner), or not at all, as a folder on the way is missing (Missing).
// The destination root itself, and any folder not below it, is Open: the settings or the
// program's place name it, and a link there is the choice of whoever set them. Each folder on
// the way is looked at once and held until leaveFolders lets it go.
enum class DestinationWay { Open, Untrusted, Missing };
DestinationWay destinationWay(TransferState& state, const text::Text& folder);

// Where the file `source`, opened as `file`, lies: in the source tree itself when no folder
// between the source root and it is a link (see place.cpp).
TreePlace placeOf(TransferState& state, const text::Text& source, HANDLE file);

}  // namespace platform::win32
