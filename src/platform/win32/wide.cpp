// wide.cpp - conversion between program text and wchar_t, UTF-8 output and failure lines on Windows.
#include "platform/win32/wide.h"

#include "platform/failure_text.h"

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

text::Text failureLine(std::u16string_view operation, const text::Text& path, DWORD error) {
  wchar_t* message = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER takes the address of the pointer in place of the buffer.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  text::Text reason = fromWide(message, length);
  if (message != nullptr) ::LocalFree(message);
  while (!reason.empty() && (reason.back() == u'\r' || reason.back() == u'\n' || reason.back() == u' ')) {
    reason.pop_back();
  }
  if (reason.empty()) {
    const std::string code = std::to_string(error);
    reason = u"error " + text::Text(code.begin(), code.end());
  }
  return failure_text::line(operation, path, reason);
}

std::string toUtf8(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xE0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (c >> 18));
      bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return bytes;
}

}  // namespace platform::win32
