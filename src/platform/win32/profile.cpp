// profile.cpp - reading a settings (INI) file through the Windows profile service.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/rules.h"
#include "platform/win32/wide_paths.h"
#include "text/utf8.h"

namespace platform {

namespace {

// The first buffer a value is read into, and the largest the reader grows it to (64 Mi characters).
constexpr std::size_t kFirstValueBuffer = 256;
constexpr std::size_t kLargestValueBuffer = std::size_t{1} << 26;

// What the profile service can be given for `file`, or nothing, with `error` set to why:
// ERROR_FILENAME_EXCED_RANGE when the path is too long and has no short form that is shorter.
std::optional<std::wstring> servicePath(const Text& file, DWORD& error) {
  const std::wstring given = win32::toWide(file);
  std::wstring shortForm;
  if (given.size() >= MAX_PATH) {
    const std::wstring path = win32::osPath(file);
    const DWORD size = ::GetShortPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) {
      error = ::GetLastError();
      return std::nullopt;
    }
    shortForm.resize(size);
    const DWORD length = ::GetShortPathNameW(path.c_str(), shortForm.data(), size);
    if (length == 0 || length >= size) {
      error = length == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
      return std::nullopt;
    }
    shortForm.resize(length);
  }
  std::optional<std::wstring> result = win32::profilePathFor(given, shortForm);
  if (!result) error = ERROR_FILENAME_EXCED_RANGE;
  return result;
}

}  // namespace

std::optional<Failure> checkSettingsFile(const Text& file) {
  DWORD error = ERROR_SUCCESS;
  if (!servicePath(file, error) && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    // GetShortPathNameW is documented to fail with ERROR_INVALID_PARAMETER on a volume without
    // short names, where current versions give the long path back instead.
    if (error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_PARAMETER) {
      return Failure{u"read", file, FailureKind::NoShortName, {}};
    }
    return win32::failureOf(u"read", file, error);
  }
  const std::wstring path = win32::osPath(file);
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
      return Failure{u"read", text::terminateFolder(text::parentOf(file)), FailureKind::NotFound, {}};
    }
    return win32::failureOf(u"read", file, error);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool isFolder = ::GetFileInformationByHandle(handle, &information) &&
                        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The encoding shows in the first bytes; a settings file is read whole by the service anyway.
  std::string bytes(4096, '\0');
  DWORD got = 0;
  const bool read = !isFolder && ::ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                                            &got, nullptr);
  error = ::GetLastError();
  ::CloseHandle(handle);
  if (isFolder) return Failure{u"read", file, FailureKind::NotRegular, {}};
  if (!read) return win32::failureOf(u"read", file, error);
  bytes.resize(got);
  if (text::isUtf16WithoutMark(bytes)) return Failure{u"read", file, FailureKind::UnreadableEncoding, {}};
  return std::nullopt;
}

Text readProfileString(const Text& file, const Text& section, const Text& key, const Text& fallback) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::wstring> wideFile = servicePath(file, error);
  if (!wideFile) return fallback;
  const std::wstring wideSection = win32::toWide(section);
  const std::wstring wideKey = win32::toWide(key);
  const std::wstring wideFallback = win32::toWide(fallback);

  // The service cuts a value to the buffer and then returns the buffer's size less one, so a
  // return of that size may be a cut value: grow the buffer until the value fits with room left.
  std::wstring buffer(kFirstValueBuffer, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length =
        ::GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideFallback.c_str(),
                                   buffer.data(), size, wideFile->c_str());
    if (length + 1 < size || buffer.size() >= kLargestValueBuffer) {
      return win32::fromWide(buffer.data(), length < size ? length : size - 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
