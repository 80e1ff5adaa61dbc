// program_host.cpp - the end-to-end tests' OS services on POSIX: the registry as folders named by
// XDG_CONFIG_HOME and XDG_CONFIG_DIRS, and the program run through posix_spawn.
#include "support/program_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "support/posix/xdg_registry.h"
#include "text/utf8.h"

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

namespace {

// The program looks for the current user's hive under $XDG_CONFIG_HOME and for the local
// machine's under the first entry of $XDG_CONFIG_DIRS; both point into the test's scratch folder.
using xdg_registry::configDir;
using xdg_registry::configHome;

// The test's environment with the variables that name the registry (and the home folder, which
// a missing XDG_CONFIG_HOME would fall back to) pointing into the scratch folder.
std::vector<std::string> programEnvironment(const fs::path& scratch) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  variables["HOME"] = (scratch / "home").string();
  variables["XDG_CONFIG_HOME"] = configHome(scratch).string();
  // A second entry, never consulted, so that the program has to take the first one.
  variables["XDG_CONFIG_DIRS"] = configDir(scratch).string() + ":" + (scratch / "unused").string();
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

std::string errnoText(const char* operation) {
  return std::string(operation) + ": " + std::strerror(errno);
}

// Reads both pipes until the program has closed them, so that neither can fill up and stall it.
void readBoth(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << errnoText("poll");
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

fs::path builtProgram() { return fs::path(APPLY_UPDATE_EXE); }

fs::path reportedFolder(const fs::path& folder) { return fs::canonical(folder); }

TestRegistry::TestRegistry(fs::path scratch) : scratch_(std::move(scratch)) {
  fs::create_directories(configHome(scratch_));
  fs::create_directories(configDir(scratch_));
  fs::create_directories(scratch_ / "home");
}

TestRegistry::~TestRegistry() = default;

void TestRegistry::startWithout(const std::string&, const std::string&) {}

std::string TestRegistry::valuePlace(Hive hive, const std::string& keyPath,
                                     const std::string& valueName) const {
  const platform::RegistryRoot root = hive == Hive::CurrentUser
                                          ? platform::RegistryRoot::CurrentUser
                                          : platform::RegistryRoot::LocalMachine;
  return (xdg_registry::keyFolder(scratch_, root, text::fromUtf8(keyPath)) / valueName).string();
}

void TestRegistry::setValue(Hive hive, View view, const std::string& keyPath,
                            const std::string& valueName, const std::string& data) {
  // One folder per hive, whatever the view. Each name of the key path is one folder level; the
  // value is a file holding the text.
  const platform::RegistryRoot root = hive == Hive::CurrentUser
                                          ? platform::RegistryRoot::CurrentUser
                                          : platform::RegistryRoot::LocalMachine;
  const fs::path key = xdg_registry::keyFolder(scratch_, root, text::fromUtf8(keyPath));
  fs::create_directories(key);
  std::ofstream(key / valueName, std::ios::binary | std::ios::trunc) << data;
  values_.emplace_back(hive, view, keyPath, valueName);
}

ProgramRun runProgram(const fs::path& program, const TestRegistry& registry,
                      const std::vector<std::string>& arguments, Streams streams) {
  ProgramRun run;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errnoText("pipe");
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      &actions, streams == Streams::Together ? outPipe[1] : errPipe[1], STDERR_FILENO);

  std::vector<std::string> environment = programEnvironment(registry.scratch());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  std::vector<std::string> words = arguments;
  std::vector<char*> argv = {path.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned == 0) readBoth(outPipe[0], errPipe[0], run.out, run.err);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn(" << path << "): " << std::strerror(spawned);
    return run;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << errnoText("waitpid");
      return run;
    }
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

bool makeLink(const fs::path& link, const fs::path& target, LinkKind kind) {
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (kind == LinkKind::Folder) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  if (error) ADD_FAILURE() << "symlink(" << link << "): " << error.message();
  return true;
}

void setPermissionBits(const fs::path& file, unsigned mode) {
  ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0) << file << ": " << std::strerror(errno);
}

std::uint64_t fileIdentity(const fs::path& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

std::string mountOwnFileSystem(const fs::path& folder) {
  // Each call makes a new namespace from the current one; nothing mounted here reaches the
  // machine's own mounts, even when the test dies before unmounting.
  if (::unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoText("mount --make-rprivate /");
  }
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0) return errnoText("mount tmpfs");
  return {};
}

void unmountFolder(const fs::path& folder) { ::umount2(folder.c_str(), MNT_DETACH); }

}  // namespace test_support
