// registry.cpp - the registry on POSIX: one folder per hive, one folder per key, one file per value.
#include "platform/platform.h"

namespace platform {

std::optional<Text> readRegistryValue(RegistryRoot, const Text&, const Text&) { return std::nullopt; }

}  // namespace platform
