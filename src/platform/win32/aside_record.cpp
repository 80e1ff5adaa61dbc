// aside_record.cpp - the record of aside files, kept beside the program.
#include "platform/win32/aside_record.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/wide_paths.h"

namespace platform::win32 {

namespace {

// The paths the record holds; none when it is missing or unreadable.
std::vector<text::Text> readRecord(const std::wstring& record) {
  const HANDLE file = ::CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  text::Text content;
  char16_t buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    content.append(buffer, read / sizeof(char16_t));
  }
  ::CloseHandle(file);
  std::vector<text::Text> paths;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find(u'\n', start);
    if (end == text::Text::npos) end = content.size();
    if (end > start) paths.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

bool writeLines(HANDLE file, const std::vector<text::Text>& paths) {
  for (const text::Text& path : paths) {
    const text::Text line = path + u'\n';
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(line.size() * sizeof(char16_t));
    if (!::WriteFile(file, line.data(), size, &written, nullptr) || written != size) return false;
  }
  return true;
}

}  // namespace

void recordAside(const text::Text& record, const text::Text& aside) {
  const HANDLE file = ::CreateFileW(osPath(record).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  writeLines(file, {aside});
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
}

void sweepRecordedAsides(const text::Text& record, bool (*isTemporary)(const text::Text& name)) {
  const std::wstring wide = osPath(record);
  const std::vector<text::Text> paths = readRecord(wide);
  if (paths.empty()) {
    ::DeleteFileW(wide.c_str());
    return;
  }
  std::vector<text::Text> held;
  for (const text::Text& path : paths) {
    if (text::folderPrefixOf(path).empty() || !isTemporary(text::splitPath(path).name)) continue;
    const std::wstring aside = osPath(path);
    ::SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::DeleteFileW(aside.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
        ::GetLastError() != ERROR_PATH_NOT_FOUND) {
      held.push_back(path);
    }
  }
  if (held.size() == paths.size()) return;
  if (held.empty()) {
    ::DeleteFileW(wide.c_str());
    return;
  }
  // Written in place: the run lock keeps any other run away meanwhile, and a record cut short
  // by a crash loses only entries the folders' own sweeps still find.
  const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  writeLines(file, held);
  ::FlushFileBuffers(file);
  ::CloseHandle(file);
}

}  // namespace platform::win32
