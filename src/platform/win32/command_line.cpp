// command_line.cpp - the command line on Windows: the arguments as text, and where the usage says
// the registry value lies.
#include "platform/platform.h"
#include "platform/win32/wide_paths.h"

namespace platform {

std::vector<Text> programArguments(int argc, const wchar_t* const argv[]) {
  std::vector<Text> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(win32::fromWide(argv[i]));
  return arguments;
}

Text registryValueLocation(RegistryRoot root, const Text& keyPath, const Text& valueName) {
  if (root == RegistryRoot::CurrentUser) {
    return u"HKEY_CURRENT_USER\\" + keyPath + u", value " + valueName;
  }
  // The order readRegistryValue reads the two views in (see registry.cpp).
  return u"HKEY_LOCAL_MACHINE\\" + keyPath + u", value " + valueName +
         u"\n(in the 32-bit view, then in the 64-bit view)";
}

}  // namespace platform
