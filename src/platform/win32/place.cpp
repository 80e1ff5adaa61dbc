// place.cpp - where a file of the update lies on Windows: in the update's own tree, or reached
// through a folder that became a link since the listing. Told by final paths where the system
// gives them, else by walking the folders by handle.
#include <windows.h>

#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/win32/transfer_state.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform::win32 {

using text::Text;

namespace {

// The path the system reaches `file` by, in the form `flags` asks for.
std::optional<Text> finalPathOf(HANDLE file, DWORD flags) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(),
                                                     static_cast<DWORD>(buffer.size()), flags);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return fromWide(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

// The forms of a final path, the usual one first. GetFinalPathNameByHandleW fails on a share
// where the user may not open a folder on the way to normalize the name, and with a DOS volume
// name on a volume without a drive letter; the opened name and the NT volume name ask neither.
// Only the comparison of two paths in one form matters, never a usable path.
constexpr std::array<DWORD, 4> kFinalPathForms = {
    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, FILE_NAME_OPENED | VOLUME_NAME_DOS,
    FILE_NAME_NORMALIZED | VOLUME_NAME_NT, FILE_NAME_OPENED | VOLUME_NAME_NT};
static_assert(kFinalPathForms.size() == std::tuple_size_v<decltype(TransferState::rootFinalPaths)>);

// Folders held open without sharing their deletion, so that none can be renamed or swapped for a
// link while the path through them is followed; closed when the walk ends.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders() {
    for (const HANDLE folder : held_) ::CloseHandle(folder);
  }
  HANDLE hold(const Text& path, DWORD flags) {
    const HANDLE folder = ::CreateFileW(osPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (folder != INVALID_HANDLE_VALUE) held_.push_back(folder);
    return folder;
  }

 private:
  std::vector<HANDLE> held_;
};

// Whether the folder `path`, held open as `folder` on its own entry, is a link; nothing when the
// handle tells nothing. Wine 8 opens a Linux link's target even when asked for the link itself,
// and shows the link only in its parent's listing, so both are asked.
std::optional<bool> isLinkFolder(HANDLE folder, const Text& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::nullopt;
  }
  WIN32_FIND_DATAW listed{};
  DWORD error = ERROR_SUCCESS;
  return ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag.ReparseTag)) ||
         !findEntry(path, listed, error) || isLinkEntry(listed);
}

// Whether the entry at `source` is the very file `file` is open on.
TreePlace entryPlace(const Text& source, HANDLE file) {
  const HANDLE entry = openEntry(source, 0);
  if (entry == INVALID_HANDLE_VALUE) return TreePlace::Unknown;
  TreePlace place = TreePlace::Unknown;
  FileState found;
  FileState listed;
  if (stateOf(entry, found) && stateOf(file, listed)) {
    const Sameness same = compareFileIds(found.identity, listed.identity);
    if (same != Sameness::Unknown) {
      place = same == Sameness::Same ? TreePlace::InTree : TreePlace::Outside;
    }
  }
  ::CloseHandle(entry);
  return place;
}

}  // namespace

TreePlace placeByHandles(const Text& root, const Text& source, HANDLE file) {
  HeldFolders held;
  // The root itself is found as any path is; every folder below it is asked of its own entry.
  if (held.hold(root, 0) == INVALID_HANDLE_VALUE) return TreePlace::Unknown;
  for (std::size_t at = root.size() + 1;;) {
    const std::size_t next = source.find(text::kSeparator, at);
    if (next == Text::npos) return entryPlace(source, file);
    const Text path = source.substr(0, next);
    at = next + 1;
    const HANDLE folder = held.hold(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (folder == INVALID_HANDLE_VALUE) return TreePlace::Unknown;
    const std::optional<bool> link = isLinkFolder(folder, path);
    if (!link) return TreePlace::Unknown;
    if (*link) return TreePlace::Outside;
  }
}

// Names compare without regard to case, as the file system finds them. The final paths of the
// root and the file are compared in the first form the system gives both in; where it gives
// neither in any, the folders on the way are walked by handle.
TreePlace placeOf(TransferState& state, const Text& source, HANDLE file) {
  if (state.sourceRoot.empty() || !text::isAtOrBelow(source, state.sourceRoot)) {
    return TreePlace::InTree;
  }
  for (std::size_t form = 0; form < kFinalPathForms.size(); ++form) {
    std::optional<Text>& root = state.rootFinalPaths[form];
    if (!root) {
      const HANDLE folder = openEntry(state.sourceRoot, 0);
      if (folder == INVALID_HANDLE_VALUE) return TreePlace::Unknown;
      root = finalPathOf(folder, kFinalPathForms[form]).value_or(Text());
      ::CloseHandle(folder);
    }
    const std::optional<Text> final = finalPathOf(file, kFinalPathForms[form]);
    if (!final || root->empty()) continue;
    const Text expected = text::joinPath(*root, source.substr(state.sourceRoot.size() + 1));
    return text::equalIgnoringCase(*final, expected) ? TreePlace::InTree : TreePlace::Outside;
  }
  return placeByHandles(state.sourceRoot, source, file);
}

}  // namespace platform::win32
