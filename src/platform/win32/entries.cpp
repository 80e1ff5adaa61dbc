// entries.cpp - entries as their folder lists them and files as an open handle shows them, on
// Windows: whether an entry is a link, and which file a handle is open on, with its size and times.
#include <windows.h>

#include "platform/temporary_names.h"
#include "platform/win32/replace.h"
#include "platform/win32/transfer_state.h"
#include "platform/win32/wide_paths.h"

namespace platform::win32 {

using text::Text;

bool isTemporaryName(const Text& name) {
  return temporary_names::isTemporaryName(kTemporaryPrefix, name);
}

// FindFirstFileW gives an entry's reparse tag in dwReserved0. A folder under OneDrive (or Projected
// FS, or a container) carries a reparse point too, yet holds its files like any folder.
bool isLinkEntry(const WIN32_FIND_DATAW& found) {
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         isLinkTag(found.dwReserved0);
}

bool findEntry(const Text& path, WIN32_FIND_DATAW& found, DWORD& error) {
  const HANDLE search = ::FindFirstFileW(osPath(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return false;
  }
  ::FindClose(search);
  return true;
}

// Only the entry as its parent folder lists it tells the reparse tag.
bool isLinkedEntry(const Text& path) {
  WIN32_FIND_DATAW found{};
  DWORD error = ERROR_SUCCESS;
  return !findEntry(path, found, error) || isLinkEntry(found);
}

HANDLE openEntry(const Text& path, DWORD access) {
  return ::CreateFileW(osPath(path).c_str(), access | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// The file's 128-bit ID where the system gives one (FileIdInfo, from Windows 8 and Server 2012),
// else the 64-bit index every version gives.
bool stateOf(HANDLE file, FileState& state) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    state.identity = fileIdFrom(id);
  } else {
    state.identity =
        fileIdFromIndex(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  }
  state.sizeHigh = info.nFileSizeHigh;
  state.sizeLow = info.nFileSizeLow;
  state.created = info.ftCreationTime;
  state.lastWrite = info.ftLastWriteTime;
  return true;
}

std::optional<FileId> identify(const Text& path) {
  const HANDLE file = openEntry(path, 0);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  FileState state;
  const bool known = stateOf(file, state);
  ::CloseHandle(file);
  if (!known) return std::nullopt;
  return state.identity;
}

}  // namespace platform::win32
