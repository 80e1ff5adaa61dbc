// lookup.cpp - finding files and folders by name without regard to case, and reading them.
#include "platform/posix/lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>

#include "platform/posix/unicode.h"

namespace platform::posix {

namespace {

// The program runs in the C locale, whose towupper() knows only ASCII; Windows compares names
// by the full upper-case table. glibc's built-in C.UTF-8 locale carries the Unicode mappings.
locale_t unicodeLocale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

}  // namespace

char16_t upcase(char16_t unit) {
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const locale_t locale = unicodeLocale();
  if (locale == nullptr) return unit;
  const wint_t upper = ::towupper_l(static_cast<wint_t>(unit), locale);
  // A mapping that leaves the Basic Multilingual Plane cannot stand for one code unit.
  return upper > 0xFFFF ? unit : static_cast<char16_t>(upper);
}

bool equalIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && upcase(a[i]) != upcase(b[i])) return false;
  }
  return true;
}

std::optional<std::string> findEntry(const std::string& folder, const std::string& name) {
  // A name holding a NUL or a slash is no single entry name; the OS would read something else.
  if (name.empty() || name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  struct stat info {};
  if (::lstat((folder + "/" + name).c_str(), &info) == 0) return name;
  if (errno != ENOENT) return std::nullopt;

  DIR* const listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::nullopt;
  const text::Text wanted = fromUtf8(name);
  std::optional<std::string> best;
  text::Text bestText;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    text::Text candidate = fromUtf8(entryName);
    if (!equalIgnoringCase(candidate, wanted)) continue;
    if (!best || candidate < bestText) {
      best = std::string(entryName);
      bestText = std::move(candidate);
    }
  }
  ::closedir(listing);
  return best;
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
    const std::optional<std::string> found = findEntry(resolved.empty() ? "." : resolved, component);
    if (!resolved.empty() && resolved.back() != '/') resolved.push_back('/');
    resolved += found ? *found : component;
  }
  return resolved;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  // Opened without blocking, so a pipe named like the file cannot stall the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::string data;
    bool failed = false;
    while (data.size() <= limit) {
      const std::size_t before = data.size();
      const std::size_t room = limit - before;
      const std::size_t want = room < kChunk ? room + 1 : kChunk;
      data.resize(before + want);
      const ssize_t got = ::read(fd, data.data() + before, want);
      data.resize(before + static_cast<std::size_t>(got > 0 ? got : 0));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
    }
    if (!failed && data.size() <= limit) content = std::move(data);
  }
  ::close(fd);
  return content;
}

}  // namespace platform::posix
