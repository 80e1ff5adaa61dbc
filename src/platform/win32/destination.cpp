// destination.cpp - the way to a destination folder on Windows: below a job's destination folder a
// junction or a symbolic link is followed only when its owner is one the run trusts, and every
// folder on the way is held while the walk is inside it.
#include <windows.h>

#include <aclapi.h>

#include <optional>
#include <vector>

#include "platform/win32/transfer_state.h"
#include "platform/win32/wide_paths.h"
#include "text/names.h"

namespace platform::win32 {

using text::Text;

namespace {

// The SID of the user the process runs as; nothing when the token does not tell.
std::vector<BYTE> processUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::vector<BYTE> sid;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (::IsValidSid(user)) {
      const auto* bytes = static_cast<const BYTE*>(user);
      sid.assign(bytes, bytes + ::GetLengthSid(user));
    }
  }
  ::CloseHandle(token);
  return sid;
}

// Whether the run may follow the link held open as `link`: its owner is trusted. A link whose
// owner cannot be read is not followed.
bool mayFollow(TransferState& state, HANDLE link) {
  if (!state.userSid) state.userSid = processUserSid();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = isTrustedLinkOwner(
      owner, state.userSid->empty() ? nullptr : static_cast<PSID>(state.userSid->data()));
  ::LocalFree(descriptor);
  return trusted;
}

// Looks at the folder `path` on the way below the destination root: nothing when it is missing
// or no folder. Its own entry is opened, never what a link leads to, and held without sharing its
// deletion; a folder another program holds so that it cannot be held is looked at unheld.
std::optional<DestinationFolder> lookAtFolder(TransferState& state, const Text& path) {
  const std::wstring wide = osPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkedEntry(path);
  if (!link && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  DestinationFolder folder;
  folder.held = OwnedHandle(::CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, kFlags, nullptr));
  if (!link) return folder;
  OwnedHandle looked;
  HANDLE entry = folder.held.get();
  if (entry == INVALID_HANDLE_VALUE) {
    looked = OwnedHandle(::CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, kFlags, nullptr));
    entry = looked.get();
  }
  folder.untrustedLink = entry == INVALID_HANDLE_VALUE || !mayFollow(state, entry);
  return folder;
}

}  // namespace

DestinationWay destinationWay(TransferState& state, const Text& folder) {
  const Text target = text::withoutTrailingSeparators(folder);
  const Text& root = state.destinationRoot;
  if (root.empty() || target == root || !text::isAtOrBelow(target, root)) {
    return DestinationWay::Open;
  }
  for (std::size_t at = target.find(text::kSeparator, root.size() + 1);;
       at = target.find(text::kSeparator, at + 1)) {
    const Text step = target.substr(0, at);
    auto looked = state.destinationFolders.find(step);
    if (looked == state.destinationFolders.end()) {
      std::optional<DestinationFolder> found = lookAtFolder(state, step);
      if (!found) return DestinationWay::Missing;
      looked = state.destinationFolders.emplace(step, std::move(*found)).first;
    }
    if (looked->second.untrustedLink) return DestinationWay::Untrusted;
    if (at == Text::npos) return DestinationWay::Open;
  }
}

}  // namespace platform::win32
