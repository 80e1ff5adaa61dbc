// command_line.cpp - the command line on POSIX: the arguments as text, and where the usage says
// the registry's stand-in lies.
#include "platform/platform.h"
#include "text/utf8.h"

namespace platform {

std::vector<Text> programArguments(int argc, const char* const argv[]) {
  std::vector<Text> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(text::fromUtf8(argv[i]));
  return arguments;
}

Text registryValueLocation(RegistryRoot root, const Text& keyPath, const Text& valueName) {
  // The names of the variables, not their values: the usage (and the manual page made from it)
  // must not depend on who runs the program, nor read anything.
  Text location = root == RegistryRoot::CurrentUser
                      ? u"$XDG_CONFIG_HOME/registry/HKEY_CURRENT_USER"
                      : u"$XDG_CONFIG_DIRS/registry/HKEY_LOCAL_MACHINE";
  for (const Text& name : text::splitKeyPath(keyPath).value_or(std::vector<Text>{})) {
    location += u"/" + name;
  }
  location += u"/" + valueName;
  return location + (root == RegistryRoot::CurrentUser
                         ? u"\n(a file holding the path; $XDG_CONFIG_HOME is ~/.config when unset)"
                         : u"\n(a file holding the path; $XDG_CONFIG_DIRS stands for its first "
                           u"entry,\n/etc/xdg when unset)");
}

}  // namespace platform
