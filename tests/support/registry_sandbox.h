// registry_sandbox.h - a registry of a test's own: while a sandbox lives, the program's registry
// reads see the values the test put into it and nothing of the machine's own registry.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/platform.h"

namespace test_support {

// The code units a string value occupies beyond its text. Windows keeps a string value's
// terminating NUL with its data, and the NUL counts towards the registry's 65,534-byte limit, so
// there a value holds one character less than in the POSIX stand-in, whose files hold the text alone.
extern const std::size_t kStoredTerminatorUnits;

class RegistrySandbox {
 public:
  // `scratch` is a temporary folder of the test that the sandbox may fill (the POSIX hives).
  explicit RegistrySandbox(const std::filesystem::path& scratch);
  ~RegistrySandbox();
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  // Stores the string `data` (NULs inside it are kept) as value `valueName` of the key `keyPath`
  // (backslash-separated, created as needed) under `root`, replacing what was there.
  void setValue(platform::RegistryRoot root, const text::Text& keyPath, const text::Text& valueName,
                const text::Text& data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace test_support
