// registry_sandbox.cpp - the test registry on POSIX: both hives in the test's own folder, found
// through XDG_CONFIG_HOME and XDG_CONFIG_DIRS, which are restored afterwards.
#include "support/registry_sandbox.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/posix/unicode.h"
#include "support/temp_folder.h"

namespace test_support {

const std::size_t kStoredTerminatorUnits = 0;

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* const value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnvironmentValue(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

struct RegistrySandbox::State {
  std::filesystem::path currentUser;
  std::filesystem::path localMachine;
  std::optional<std::string> savedConfigHome;
  std::optional<std::string> savedConfigDirs;
};

RegistrySandbox::RegistrySandbox(const std::filesystem::path& scratch)
    : state_(std::make_unique<State>()) {
  state_->currentUser = scratch / "user-config" / "registry" / "HKEY_CURRENT_USER";
  state_->localMachine = scratch / "machine-config" / "registry" / "HKEY_LOCAL_MACHINE";
  state_->savedConfigHome = environmentValue("XDG_CONFIG_HOME");
  state_->savedConfigDirs = environmentValue("XDG_CONFIG_DIRS");
  ::setenv("XDG_CONFIG_HOME", (scratch / "user-config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (scratch / "machine-config").c_str(), 1);
}

RegistrySandbox::~RegistrySandbox() {
  restoreEnvironmentValue("XDG_CONFIG_HOME", state_->savedConfigHome);
  restoreEnvironmentValue("XDG_CONFIG_DIRS", state_->savedConfigDirs);
}

void RegistrySandbox::setValue(platform::RegistryRoot root, const text::Text& keyPath,
                               const text::Text& valueName, const text::Text& data) {
  std::filesystem::path folder =
      root == platform::RegistryRoot::CurrentUser ? state_->currentUser : state_->localMachine;
  std::size_t at = 0;
  while (at < keyPath.size()) {
    std::size_t end = keyPath.find(u'\\', at);
    if (end == text::Text::npos) end = keyPath.size();
    if (end > at) folder /= platform::posix::toUtf8(keyPath.substr(at, end - at));
    at = end + 1;
  }
  writeFile(folder / platform::posix::toUtf8(valueName), platform::posix::toUtf8(data));
}

}  // namespace test_support
