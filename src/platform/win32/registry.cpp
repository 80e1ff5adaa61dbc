// registry.cpp - reading one registry value on Windows.
#include <windows.h>

#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide_paths.h"

namespace platform {

namespace {

// Most values fit the first read; a larger one says its size and is read again.
constexpr std::size_t kFirstReadBytes = 512;

// The value's data in one view of the registry (`view` is 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY).
std::optional<Text> readValue(HKEY rootKey, REGSAM view, const Text& keyPath, const Text& valueName) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(rootKey, win32::toWide(keyPath).c_str(), 0, KEY_QUERY_VALUE | view, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }

  // The value may grow between the size query and the read; ERROR_MORE_DATA says so and gives
  // the new size, so read again until the whole data has been read.
  const std::wstring name = win32::toWide(valueName);
  std::vector<BYTE> data(kFirstReadBytes);
  LSTATUS status = ERROR_MORE_DATA;
  DWORD size = 0;
  while (status == ERROR_MORE_DATA) {
    size = static_cast<DWORD>(data.size());
    status = ::RegQueryValueExW(key, name.c_str(), nullptr, nullptr, data.data(), &size);
    if (status == ERROR_MORE_DATA) data.resize(size > data.size() ? size : data.size() * 2);
  }
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;

  // An odd byte count leaves half a code unit; it is kept, padded with a zero byte.
  Text value((size + 1) / 2, u'\0');
  for (DWORD i = 0; i < size; ++i) {
    value[i / 2] = static_cast<char16_t>(value[i / 2] | (data[i] << (8 * (i % 2))));
  }
  return value;
}

// A value left blank in one view does not hide the other view's value: the program reads the
// data up to its first NUL and trimmed, so such data would name no settings folder.
bool namesSomething(const std::optional<Text>& data) {
  return data && !text::trimWhiteSpace(data->substr(0, data->find(u'\0'))).empty();
}

}  // namespace

std::optional<Text> readRegistryValue(RegistryRoot root, const Text& keyPath, const Text& valueName) {
  if (root == RegistryRoot::CurrentUser) {
    // The current user's software key is one key for 32-bit and 64-bit programs alike.
    return readValue(HKEY_CURRENT_USER, 0, keyPath, valueName);
  }
  // A 64-bit program opening HKEY_LOCAL_MACHINE\Software sees the 64-bit view only, while a
  // 32-bit installer writes into the 32-bit view (Software\WOW6432Node). The 32-bit view is what
  // a 32-bit build of this program would read, so it comes first.
  std::optional<Text> value = readValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, keyPath, valueName);
  if (namesSomething(value)) return value;
  return readValue(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, keyPath, valueName);
}

Text registryValuePlace(RegistryRoot root, const Text& keyPath, const Text& valueName) {
  Text key = keyPath;
  if (!key.empty() && key.back() != u'\\') key += u'\\';
  return (root == RegistryRoot::CurrentUser ? u"HKEY_CURRENT_USER\\" : u"HKEY_LOCAL_MACHINE\\") +
         key + valueName;
}

}  // namespace platform
