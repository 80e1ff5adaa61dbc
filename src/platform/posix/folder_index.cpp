// folder_index.cpp - names matched without regard to case, from one listing per folder.
#include "platform/posix/folder_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

#include "platform/posix/lookup.h"
#include "platform/posix/unicode.h"

namespace platform::posix {

namespace {

using text::Text;

constexpr std::string_view kTemporaryPrefix = ".apply-update-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// One name per upper-cased form: the first in listing order, and whether others exist.
struct NameVariant {
  std::string name;
  bool others = false;
};

using FolderIndex = std::unordered_map<std::string, NameVariant>;

// Both caches live for one run of transfers (until forgetFolders), which is what keeps name
// matching linear: each folder is listed once, however many files go into it.
std::unordered_map<Text, std::string>& resolvedFolders() {
  static std::unordered_map<Text, std::string> folders;
  return folders;
}

std::unordered_map<std::string, FolderIndex>& folderIndexes() {
  static std::unordered_map<std::string, FolderIndex> indexes;
  return indexes;
}

// The key of a name in a folder index: its upper-cased form, as UTF-8 bytes.
std::string indexKey(std::string_view name) {
  bool ascii = true;
  for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return toUtf8(upperCase(fromUtf8(name)));
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return key;
}

void addName(FolderIndex& index, const std::string& name) {
  const auto [it, added] = index.try_emplace(indexKey(name), NameVariant{name});
  if (added || it->second.name == name) return;
  it->second.others = true;
  if (comesBefore(fromUtf8(name), fromUtf8(it->second.name))) it->second.name = name;
}

FolderIndex listIndex(const std::string& folderPath) {
  FolderIndex index;
  DIR* const dir = ::opendir(folderPath.c_str());
  if (dir == nullptr) return index;  // an unreadable folder matches nothing but exact names
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A temporary file here was left by a run that was interrupted before it could rename it;
    // its content is incomplete, and nothing else would ever remove it.
    if (isTemporaryName(name) && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
      continue;
    }
    addName(index, std::string(name));
  }
  ::closedir(dir);
  return index;
}

FolderIndex& indexOf(const std::string& folderPath) {
  auto& indexes = folderIndexes();
  auto it = indexes.find(folderPath);
  if (it == indexes.end()) it = indexes.emplace(folderPath, listIndex(folderPath)).first;
  return it->second;
}

Text withoutTrailingSeparators(const Text& folder) {
  std::size_t end = folder.size();
  while (end > 1 && folder[end - 1] == text::kSeparator) --end;
  return folder.substr(0, end);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool isFolder(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

Text upperCase(std::u16string_view name) {
  Text upper(name);
  for (char16_t& unit : upper) unit = upcase(unit);
  return upper;
}

bool comesBefore(const Text& a, const Text& b) {
  const Text upperA = upperCase(a);
  const Text upperB = upperCase(b);
  if (upperA != upperB) return upperA < upperB;
  return a < b;
}

bool isTemporaryName(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
         name.starts_with(kTemporaryPrefix) && name.ends_with(kTemporarySuffix);
}

std::string newTemporaryName() {
  static const std::string process = std::to_string(::getpid());
  static unsigned long counter = 0;
  return std::string(kTemporaryPrefix) + process + "-" +
         std::to_string(++counter) + std::string(kTemporarySuffix);
}

ResolvedFolder resolveFolder(const Text& folder) {
  const Text given = folder.empty() ? Text(u".") : withoutTrailingSeparators(folder);
  auto& resolved = resolvedFolders();
  if (const auto it = resolved.find(given); it != resolved.end()) return {it->second, true};

  // The exact path is tried first: when it exists, every component exists under its own name.
  const std::string exact = toUtf8(given);
  struct stat status{};
  if (::stat(exact.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) return {exact, false};
    resolved.emplace(given, exact);
    return {exact, true};
  }

  const std::size_t last = given.rfind(text::kSeparator);
  const Text parentFolder = last == Text::npos ? Text(u".") : given.substr(0, last == 0 ? 1 : last);
  const Text name = last == Text::npos ? given : given.substr(last + 1);
  if (parentFolder == given) return {exact, false};  // "." or "/" itself is gone
  const ResolvedFolder parent = resolveFolder(parentFolder);
  if (!parent.exists) return {joinPath(parent.path, toUtf8(name)), false};

  const std::optional<std::string> variant = findNameVariant(parent.path, name);
  if (!variant) return {joinPath(parent.path, toUtf8(name)), false};
  const std::string path = joinPath(parent.path, *variant);
  if (!isFolder(path)) return {path, false};
  resolved.emplace(given, path);
  return {path, true};
}

std::optional<std::string> findNameVariant(const std::string& folderPath,
                                           std::u16string_view name) {
  const FolderIndex& index = indexOf(folderPath);
  const auto it = index.find(toUtf8(upperCase(name)));
  if (it == index.end()) return std::nullopt;
  return it->second.name;
}

void indexFolder(const std::string& folderPath) { indexOf(folderPath); }

void noteNameAdded(const std::string& folderPath, const std::string& name) {
  auto& indexes = folderIndexes();
  if (const auto it = indexes.find(folderPath); it != indexes.end()) addName(it->second, name);
}

void noteNameRemoved(const std::string& folderPath, const std::string& name) {
  auto& indexes = folderIndexes();
  const auto folder = indexes.find(folderPath);
  if (folder == indexes.end()) return;
  const auto it = folder->second.find(indexKey(name));
  if (it == folder->second.end() || it->second.name != name) return;
  // The other names of that form were not kept; the folder is listed again when next needed.
  if (it->second.others) {
    indexes.erase(folder);
  } else {
    folder->second.erase(it);
  }
}

void noteFolderCreated(const Text& folder, const std::string& path) {
  resolvedFolders()[folder.empty() ? Text(u".") : withoutTrailingSeparators(folder)] = path;
}

void forgetFolders() {
  resolvedFolders().clear();
  folderIndexes().clear();
}

}  // namespace platform::posix
