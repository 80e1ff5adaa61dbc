// profile.cpp - reading a settings (INI) file through the Windows profile service.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace platform {

Text readProfileString(const Text& file, const Text& section, const Text& key, const Text& fallback) {
  const std::wstring wideFile = win32::toWide(file);
  const std::wstring wideSection = win32::toWide(section);
  const std::wstring wideKey = win32::toWide(key);
  const std::wstring wideFallback = win32::toWide(fallback);

  // The service cuts a value to the buffer and then returns the buffer's size less one, so a
  // return of that size may be a cut value: grow the buffer until the value fits with room left.
  std::wstring buffer(256, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length =
        ::GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideFallback.c_str(),
                                   buffer.data(), size, wideFile.c_str());
    if (length + 1 < size || buffer.size() >= (1u << 26)) {
      return win32::fromWide(buffer.data(), length < size ? length : size - 1);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
