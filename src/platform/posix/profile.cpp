// profile.cpp - the settings (INI) file reader on POSIX, answering as the Windows profile service does.
#include "platform/posix/profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "platform/platform.h"
#include "platform/posix/case_names.h"
#include "platform/posix/io.h"
#include "text/utf8.h"

namespace platform {

namespace posix {

namespace {

// The profile service trims lines and names of these, ^Z (0x1A) among them: files copied from
// DOS media end with one.
bool isProfileSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' ||
         c == u'\x1A';
}

std::u16string_view trim(std::u16string_view value) {
  while (!value.empty() && isProfileSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isProfileSpace(value.back())) value.remove_suffix(1);
  return value;
}

// The service keeps names and values as NUL-terminated strings, so each ends at its first NUL.
std::u16string_view upToNul(std::u16string_view value) {
  return value.substr(0, value.find(u'\0'));
}

// The profile service compares section and key names with only the ASCII letters folded: "[Ärger]"
// is not found as "ärger". (File names, unlike these, are compared with all of Unicode's cases.)
bool equalIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

text::Text fromUtf16(std::string_view bytes, bool bigEndian) {
  text::Text out;
  out.reserve(bytes.size() / 2);
  // A last odd byte is no code unit and is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    out.push_back(static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  return out;
}

// Windows reads a file without a byte-order mark in the ANSI code page; here it is UTF-8, so
// settings written on Linux read as they were written.
text::Text decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::fromUtf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), true);
  return text::fromUtf8(bytes);
}

}  // namespace

std::optional<text::Text> profileValue(std::string_view bytes, const text::Text& section,
                                       const text::Text& key) {
  const text::Text content = decode(bytes);
  // The service trims the names it is asked for as it trims the file's lines.
  const std::u16string_view wantedSection = trim(upToNul(section));
  const std::u16string_view wantedKey = trim(upToNul(key));

  // Lines before the first section header form a section without a name, which is the one found
  // when the section asked for is empty; a later "[]" is then never looked at.
  bool inWantedSection = wantedSection.empty();
  std::u16string_view rest = content;
  while (!rest.empty()) {
    // A line ends at any run of CR and LF, so CR-only and LF-only files read like CR LF ones.
    const std::size_t end = rest.find_first_of(u"\r\n");
    const std::u16string_view line = trim(rest.substr(0, end));
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    if (line.empty()) continue;

    if (line.front() == u'[') {
      // The name runs to the last ']', so "[A]B]" is section "A]B". A line without ']' names no
      // section: Windows reads it as an ordinary line of the section it stands in.
      const std::size_t close = line.rfind(u']');
      if (close != std::u16string_view::npos) {
        // Only the first section of the wanted name is searched; a later one is never looked at.
        if (inWantedSection) return std::nullopt;
        inWantedSection =
            equalIgnoringAsciiCase(upToNul(trim(line.substr(1, close - 1))), wantedSection);
        continue;
      }
    }
    // A line starting with ';' is a comment only by convention: the service keeps it as a key
    // whose name starts with ';', which no ordinary name matches.
    if (!inWantedSection) continue;

    const std::size_t equals = line.find(u'=');
    if (!equalIgnoringAsciiCase(upToNul(trim(line.substr(0, equals))), wantedKey)) continue;
    // The first line of the key's name decides, even when it has no '=' and so no value.
    if (equals == std::u16string_view::npos) return std::nullopt;
    std::u16string_view value = upToNul(trim(line.substr(equals + 1)));
    // "key=" is an empty value, not a missing one. Matching quotes around a value of two or more
    // characters are taken off; a lone quote character stays.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return text::Text(value);
  }
  return std::nullopt;
}

}  // namespace posix

// The reader opens a path of any length the system can open.
std::optional<Failure> checkSettingsFile(const Text& file) {
  if (file.empty() || file.find(u'\0') != Text::npos) {
    return Failure{u"read", file, FailureKind::NotFound, {}};
  }
  const std::string path = posix::resolvePath(text::toUtf8(file));
  errno = 0;
  const std::optional<std::string> bytes =
      posix::readRegularFile(path, std::numeric_limits<std::size_t>::max());
  if (bytes) {
    if (text::isUtf16WithoutMark(*bytes)) {
      return Failure{u"read", text::fromUtf8(path), FailureKind::UnreadableEncoding, {}};
    }
    return std::nullopt;
  }
  const int error = errno;
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return Failure{u"read", text::fromUtf8(path), FailureKind::NotRegular, {}};
  }
  if (error == ENOENT || error == ENOTDIR) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
    if (!folder.empty() && (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
      return Failure{u"read", text::fromUtf8(folder), FailureKind::NotFound, {}};
    }
  }
  return posix::failureOf(u"read", text::fromUtf8(path), error != 0 ? error : EIO);
}

Text readProfileString(const Text& file, const Text& section, const Text& key,
                       const Text& fallback) {
  // Windows also takes trailing spaces and matching quotes off the default; the program's
  // defaults ("0" and empty) have neither, so the default is given back as it is.
  if (file.empty() || file.find(u'\0') != Text::npos) return fallback;
  const std::optional<std::string> bytes = posix::readRegularFile(
      posix::resolvePath(text::toUtf8(file)), std::numeric_limits<std::size_t>::max());
  if (!bytes) return fallback;
  std::optional<Text> value = posix::profileValue(*bytes, section, key);
  return value ? std::move(*value) : fallback;
}

}  // namespace platform
