// lookup.h - finding files and folders by name without regard to case, as Windows does, and
// reading a file so found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::posix {

// The upper-case form of one UTF-16 code unit as Windows compares names: the simple Unicode
// upper-case mapping within the Basic Multilingual Plane. Surrogates and code units without an
// upper-case form are returned unchanged.
char16_t upcase(char16_t unit);

// True when `a` and `b` are equal after upcase() of every code unit.
bool equalIgnoringCase(std::u16string_view a, std::u16string_view b);

// The name under which `name` is found in the folder `folder` (UTF-8 bytes, as the OS spells them):
// `name` itself when an entry of exactly that name exists, else the entry whose name differs from
// it only in case (the smallest such name when there are several, so every run picks the same one).
// Returns nothing when there is no such entry or `folder` cannot be listed.
std::optional<std::string> findEntry(const std::string& folder, const std::string& name);

// `path` with each component that does not exist under its own name replaced by the entry that
// findEntry() finds for it. Components without any match are kept as given, so opening the
// result fails just as opening `path` would.
std::string resolvePath(std::string_view path);

// The whole content of the regular file `path`, following links. Returns nothing when `path` is
// missing, is not a regular file (a folder, a pipe, a device), cannot be read, or holds more than
// `limit` bytes (the excess is never read).
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit);

}  // namespace platform::posix
