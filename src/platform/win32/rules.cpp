// rules.cpp - the Win32 layer's decisions over plain values.
#include "platform/win32/rules.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace platform::win32 {

namespace {

// Ordinal comparison that ignores case and does not depend on the user's locale; each view's
// length is passed, so neither needs a terminating null.
bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<std::wstring> profilePathFor(const std::wstring& given, const std::wstring& shortForm) {
  if (given.size() < MAX_PATH) return given;
  std::wstring path = shortForm;
  // The service cannot take the "\\?\" form, which GetShortPathNameW keeps when it was given one.
  constexpr std::wstring_view kExtended = L"\\\\?\\";
  // Checked before the plain prefix, which it also begins with: "\\?\UNC\srv\share\a.ini" becomes
  // "\\srv\share\a.ini", while "\\?\C:\a.ini" just loses its first four characters.
  constexpr std::wstring_view kExtendedUnc = L"\\\\?\\UNC\\";
  if (path.starts_with(kExtendedUnc)) {
    path = L"\\\\" + path.substr(kExtendedUnc.size());
  } else if (path.starts_with(kExtended)) {
    path.erase(0, kExtended.size());
  }
  // An empty short form, as when no short name could be had, also gives nothing.
  if (path.empty() || path.size() >= MAX_PATH) return std::nullopt;
  return path;
}

bool isTrustedLinkOwner(PSID owner, PSID user) {
  if (owner == nullptr || !::IsValidSid(owner)) return false;
  // The user is compared only when it is present and valid, so a null user still lets SYSTEM and
  // Administrators through.
  return (user != nullptr && ::IsValidSid(user) && ::EqualSid(owner, user)) ||
         ::IsWellKnownSid(owner, WinLocalSystemSid) ||
         ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

bool isLinkTag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

bool isLoaderImage(std::wstring_view target, std::wstring_view programPath) {
  if (equalIgnoringCase(target, programPath)) return true;
  // The last dot or separator: when a separator comes last the name has no extension, so
  // "C:\a.b\lib" gives false, while "C:\x\LIB.DLL" yields ".DLL", which matches ".dll".
  const std::size_t dot = target.find_last_of(L".\\/");
  if (dot == std::wstring_view::npos || target[dot] != L'.') return false;
  constexpr std::array<std::wstring_view, 6> kImageExtensions = {L".exe", L".dll", L".ocx",
                                                                  L".wll", L".xll", L".cpl"};
  const std::wstring_view extension = target.substr(dot);
  for (const std::wstring_view image : kImageExtensions) {
    if (equalIgnoringCase(extension, image)) return true;
  }
  return false;
}

bool isInUseRefusal(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

bool isUnsupportedRename(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

bool isHeldRefusal(DWORD error, bool targetHeld) {
  if (error == ERROR_SHARING_VIOLATION) return true;
  return error == ERROR_ACCESS_DENIED && targetHeld;
}

bool renameMustBeFlushed(bool sourceRemoved, ULONGLONG sourceVolume, ULONGLONG targetVolume) {
  return sourceRemoved && sourceVolume != targetVolume;
}

FileId fileIdFrom(const FILE_ID_INFO& info) {
  FileId file{info.VolumeSerialNumber, {}};
  std::copy(std::begin(info.FileId.Identifier), std::end(info.FileId.Identifier), file.id.begin());
  return file;
}

FileId fileIdFromIndex(DWORD volume, DWORD indexHigh, DWORD indexLow) {
  FileId file{volume, {}};
  // All 16 bytes are set, not just the low eight, so isKnownFileId sees all ones; spread like any
  // other index, it would leave the upper bytes zero and pass as known.
  if (indexHigh == MAXDWORD && indexLow == MAXDWORD) {
    file.id.fill(0xFF);
    return file;
  }
  // Stored lowest byte first: high 0x1, low 0x2 gives id[0] = 0x02, id[4] = 0x01, and bytes 8 to
  // 15 stay zero.
  const ULONGLONG index = (ULONGLONG{indexHigh} << 32) | indexLow;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    file.id[byte] = static_cast<BYTE>(index >> (8 * byte));
  }
  return file;
}

bool isKnownFileId(const FileId& file) {
  const auto allAre = [&file](BYTE value) {
    return std::all_of(file.id.begin(), file.id.end(), [value](BYTE unit) { return unit == value; });
  };
  return !allAre(0) && !allAre(0xFF);
}

Sameness compareFileIds(const FileId& a, const FileId& b) {
  // Volumes are compared only once both IDs are known.
  if (!isKnownFileId(a) || !isKnownFileId(b)) return Sameness::Unknown;
  return a.volume == b.volume && a.id == b.id ? Sameness::Same : Sameness::Different;
}

namespace {

bool sameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

bool isUnchanged(const FileState& then, const FileState& now) {
  // An Unknown identity passes this test, leaving size and times to decide.
  return compareFileIds(then.identity, now.identity) != Sameness::Different &&
         then.sizeHigh == now.sizeHigh && then.sizeLow == now.sizeLow &&
         sameTime(then.created, now.created) && sameTime(then.lastWrite, now.lastWrite);
}

bool foundThroughShortName(std::wstring_view requested, std::wstring_view found) {
  // Names differing only in case count as the same entry, so "normal.dot" finding "Normal.dot" is
  // not a short-name match.
  return !equalIgnoringCase(requested, found);
}

}  // namespace platform::win32
