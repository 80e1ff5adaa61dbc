// case_names.cpp - entries of POSIX folders found by names given without regard to case.
#include "platform/posix/case_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/io.h"
#include "platform/temporary_names.h"
#include "text/names.h"
#include "text/utf8.h"

namespace platform::posix {

namespace {

// A dot first: the copies waiting beside their targets stay out of ordinary listings.
constexpr std::string_view kTemporaryPrefix = ".apply-update-";
constexpr std::u16string_view kTemporaryPrefixText = u".apply-update-";

// The key of a name in a folder index: its upper-cased form, as UTF-8 bytes.
std::string indexKey(std::string_view name) {
  // One pass, with no branch the compiler cannot turn into a select: ASCII upper-cases within
  // ASCII, and a name with any other byte is converted whole.
  std::string key(name);
  unsigned any = 0;
  for (char& c : key) {
    any |= static_cast<unsigned char>(c);
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  }
  if (any >= 0x80) return text::toUtf8(text::upperCase(text::fromUtf8(name)));
  return key;
}

}  // namespace

FolderIndex indexFolder(int folderFd, bool removeTemporaryFiles) {
  FolderIndex index;
  index.swept = removeTemporaryFiles;
  // The listing gets a descriptor of its own: closedir closes it, and the folder's stays open.
  const int listingFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return index;
  DIR* const dir = ::fdopendir(listingFd);
  if (dir == nullptr) {
    ::close(listingFd);
    return index;  // an unreadable folder matches nothing but exact names
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      index.complete = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A temporary file here was left by a run that was interrupted before it could rename it;
    // its content is incomplete, and nothing else would ever remove it.
    if (removeTemporaryFiles && isTemporaryName(name) &&
        (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
      if (::unlinkat(folderFd, entry->d_name, 0) != 0 && errno != ENOENT) {
        index.unremoved.emplace_back(std::string(name), errno);
      }
      continue;
    }
    noteNameAdded(index, std::string(name));
  }
  ::closedir(dir);
  return index;
}

std::optional<std::string> findVariant(const FolderIndex& index, std::u16string_view name) {
  const auto it = index.byUpper.find(text::toUtf8(text::upperCase(name)));
  if (it == index.byUpper.end()) return std::nullopt;
  return it->second.name;
}

const std::string* findVariant(const FolderIndex& index, std::u16string_view name,
                               std::string_view bytes) {
  bool ascii = true;
  for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII text upper-cases within ASCII, so the bytes give the key without a second conversion.
  const auto it = index.byUpper.find(ascii ? indexKey(bytes) : text::toUtf8(text::upperCase(name)));
  return it == index.byUpper.end() ? nullptr : &it->second.name;
}

void noteNameAdded(FolderIndex& index, const std::string& name) {
  const auto [it, added] = index.byUpper.try_emplace(indexKey(name), NameVariant{name});
  if (added || it->second.name == name) return;
  it->second.others = true;
  if (text::comesBefore(text::fromUtf8(name), text::fromUtf8(it->second.name))) {
    it->second.name = name;
  }
}

bool noteNameRemoved(FolderIndex& index, const std::string& name) {
  const auto it = index.byUpper.find(indexKey(name));
  if (it == index.byUpper.end() || it->second.name != name) return true;
  // The other names of that form were not kept; the folder is read again when next needed.
  if (it->second.others) return false;
  index.byUpper.erase(it);
  return true;
}

std::optional<std::string> findEntry(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstatat(folderFd.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return name;
  if (errno != ENOENT) return std::nullopt;
  return findVariant(indexFolder(folderFd.fd, false), text::fromUtf8(name));
}

std::string resolvePath(std::string_view path) {
  std::string resolved = path.starts_with('/') ? "/" : "";
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string component(path.substr(at, end - at));
    at = end + 1;
    if (component.empty()) continue;
    const std::optional<std::string> found =
        findEntry(resolved.empty() ? "." : resolved, component);
    if (!resolved.empty() && resolved.back() != '/') resolved.push_back('/');
    resolved += found ? *found : component;
  }
  return resolved;
}

bool isTemporaryName(std::string_view name) {
  return name.starts_with(kTemporaryPrefix) &&
         temporary_names::isTemporaryName(kTemporaryPrefixText, text::fromUtf8(name));
}

std::string newTemporaryName() {
  temporary_names::RandomBytes random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // Without the random source the name still has to be new: the caller creates it exclusively
    // and asks again for a name that is taken.
    if (n < 0 && errno != EINTR) break;
  }
  return text::toUtf8(temporary_names::temporaryName(kTemporaryPrefixText, random));
}

}  // namespace platform::posix
