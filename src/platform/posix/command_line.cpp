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
  // must not depend on who runs the program, nor read anything. The folder stands on a line of
  // its own, whole, so that a copied path is right.
  const bool user = root == RegistryRoot::CurrentUser;
  Text folder = user ? u"$XDG_CONFIG_HOME/registry/HKEY_CURRENT_USER"
                     : u"$XDG_CONFIG_DIRS/registry/HKEY_LOCAL_MACHINE";
  for (const Text& name : text::splitKeyPath(keyPath).value_or(std::vector<Text>{})) {
    folder += u"/" + name;
  }
  return u"the file " + valueName + u", holding the path, in the folder\n" + folder +
         (user ? u"\n($XDG_CONFIG_HOME is ~/.config when unset)"
               : u"\n($XDG_CONFIG_DIRS stands for its first entry, /etc/xdg when unset)");
}

}  // namespace platform
