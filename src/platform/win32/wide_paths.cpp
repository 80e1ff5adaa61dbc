// wide_paths.cpp - program text as wchar_t, long paths, and GetLastError codes as failures.
#include "platform/win32/wide_paths.h"


namespace platform::win32 {

std::wstring toWide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::wstring osPath(std::u16string_view path) {
  // Most file calls refuse paths of MAX_PATH (260) characters or more unless the machine has long
  // paths switched on; CreateDirectoryW already refuses 248, keeping room for an 8.3 name. The
  // "\\?\" form lifts the limit, but is taken literally (no "..", no forward slashes), so the path
  // is made full and normal first.
  constexpr std::size_t kLongPath = 248;
  std::wstring wide = toWide(path);
  if (wide.size() < kLongPath || wide.starts_with(L"\\\\?\\")) return wide;
  const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.starts_with(L"\\\\") && !full.starts_with(L"\\\\.\\")) {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return wide;
}

text::Text fromWide(const wchar_t* wide, std::size_t length) {
  if (wide == nullptr) return text::Text();
  return text::Text(wide, wide + length);
}

text::Text fromWide(const wchar_t* wide) {
  return wide == nullptr ? text::Text() : fromWide(wide, std::wcslen(wide));
}

namespace {

// The system's own text for `error`, in English where the system has it, without its line end.
text::Text systemText(DWORD error) {
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* message = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER takes the address of the pointer in place of the buffer.
  DWORD length = ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0) {
    length = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0,
                              nullptr);
  }
  text::Text reason = fromWide(message, length);
  if (message != nullptr) ::LocalFree(message);
  while (!reason.empty() && (reason.back() == u'\r' || reason.back() == u'\n' || reason.back() == u' ')) {
    reason.pop_back();
  }
  if (reason.empty()) {
    const std::string code = std::to_string(error);
    reason = u"error " + text::Text(code.begin(), code.end());
  }
  return reason;
}

FailureKind kindOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED: return FailureKind::AccessDenied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return FailureKind::NotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return FailureKind::InUse;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FailureKind::DiskFull;
    case ERROR_WRITE_PROTECT: return FailureKind::ReadOnlyFileSystem;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return FailureKind::Exists;
    case ERROR_DIRECTORY: return FailureKind::NotAFolder;
    default: return FailureKind::Other;
  }
}

}  // namespace

Failure failureOf(std::u16string_view operation, const text::Text& path, DWORD error) {
  const FailureKind kind = kindOf(error);
  return {operation, path, kind, kind == FailureKind::Other ? systemText(error) : text::Text()};
}

}  // namespace platform::win32
