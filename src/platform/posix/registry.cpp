// registry.cpp - the registry on POSIX: one folder per hive, one folder per key, one file per value.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/case_names.h"
#include "platform/posix/io.h"
#include "text/utf8.h"

namespace platform {

namespace {

// The registry hands out at most 65,534 bytes of UTF-16 to the program. Every UTF-8 byte becomes
// at least two thirds of a UTF-16 byte, so data beyond this many bytes can never fit: it is
// refused before it is read, which gives the same answer as reading and refusing it.
constexpr std::size_t kLargestValueUtf16Bytes = 0xFFFE;
constexpr std::size_t kLargestValueUtf8Bytes = kLargestValueUtf16Bytes / 2 * 3;

// An environment variable's value, when it is set to an absolute path. Relative paths in the XDG
// variables are invalid and are ignored, as the XDG base directory rules ask.
std::optional<std::string> absolutePathFromEnvironment(const char* name) {
  const char* const value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> hiveFolder(RegistryRoot root) {
  if (root == RegistryRoot::CurrentUser) {
    std::optional<std::string> config = absolutePathFromEnvironment("XDG_CONFIG_HOME");
    if (!config) {
      const std::optional<std::string> home = absolutePathFromEnvironment("HOME");
      if (!home) return std::nullopt;
      config = *home + "/.config";
    }
    return *config + "/registry/HKEY_CURRENT_USER";
  }
  // The local machine's hive lies under the first valid entry of the system configuration list.
  std::string machine = "/etc/xdg";
  if (const char* const dirs = std::getenv("XDG_CONFIG_DIRS")) {
    const std::string_view list = dirs;
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t end = list.find(':', at);
      if (end == std::string_view::npos) end = list.size();
      const std::string_view entry = list.substr(at, end - at);
      if (entry.starts_with('/')) {
        machine = std::string(entry);
        break;
      }
      at = end + 1;
    }
  }
  return machine + "/registry/HKEY_LOCAL_MACHINE";
}

}  // namespace

std::optional<Text> readRegistryValue(RegistryRoot root, const Text& keyPath,
                                      const Text& valueName) {
  std::optional<std::string> folder = hiveFolder(root);
  const std::optional<std::vector<Text>> components = text::splitKeyPath(keyPath);
  if (!folder || !components) return std::nullopt;
  for (const Text& component : *components) {
    const std::optional<std::string> entry = posix::findEntry(*folder, text::toUtf8(component));
    if (!entry) return std::nullopt;
    *folder += "/" + *entry;
  }
  // A key's unnamed default value has no file of its own in this layout: it is never found.
  const std::optional<std::string> value = posix::findEntry(*folder, text::toUtf8(valueName));
  if (!value) return std::nullopt;
  const std::optional<std::string> data =
      posix::readRegularFile(*folder + "/" + *value, kLargestValueUtf8Bytes);
  if (!data) return std::nullopt;
  return text::fromUtf8(*data);
}

Text registryValuePlace(RegistryRoot root, const Text& keyPath, const Text& valueName) {
  std::optional<std::string> folder = hiveFolder(root);
  if (!folder) folder = "$XDG_CONFIG_HOME/registry/HKEY_CURRENT_USER";
  std::vector<Text> names = text::splitKeyPath(keyPath).value_or(std::vector<Text>{});
  names.push_back(valueName);
  bool found = true;
  for (const Text& name : names) {
    std::optional<std::string> entry;
    if (found) entry = posix::findEntry(*folder, text::toUtf8(name));
    found = entry.has_value();
    folder->push_back('/');
    folder->append(found ? *entry : text::toUtf8(name));
  }
  return text::fromUtf8(*folder);
}

}  // namespace platform
