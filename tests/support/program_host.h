// program_host.h - what the end-to-end tests need from the operating system: the built program,
// a registry of the test's own, links, and a run of the program with its output captured.
// One implementation per OS (tests/support/posix, tests/support/win32); no OS header here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace test_support {

// The program file the build produced; the tests copy it into their own install folders.
std::filesystem::path builtProgram();

// `folder` written as the program will report paths inside it when it runs from there. On POSIX
// the kernel gives the program's own path with every link resolved, so links in `folder` are
// resolved here too; `folder` must exist.
std::filesystem::path reportedFolder(const std::filesystem::path& folder);

enum class Hive { CurrentUser, LocalMachine };

// The view of the registry a value is written in, as a 64-bit or a 32-bit program sees the local
// machine's software key. The current user's key is the same in both; so are both on POSIX,
// whose stand-in registry has one folder per hive.
enum class View { Bits64, Bits32 };

// A registry for the program that a test starts, empty at first. (RegistrySandbox serves code
// running inside the test process; this one reaches a separate process.) On POSIX both hives are
// folders under `scratch`, shown to the program through its environment, so the user's own
// settings are never read or touched. On Windows the values go into the real registry and are
// removed again when this object is destroyed, so tests that use it must not run side by side.
class TestRegistry {
 public:
  explicit TestRegistry(std::filesystem::path scratch);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Sets the text value `valueName` of the key `keyPath` (its components separated by
  // backslashes, as Windows writes a key path) in `hive`, seen in `view`, to `data` (UTF-8),
  // creating the key and replacing an earlier value of that name.
  void setValue(Hive hive, View view, const std::string& keyPath, const std::string& valueName,
                const std::string& data);

  // Makes sure no hive and no view holds `valueName` of `keyPath` before a test sets the ones it
  // needs. On POSIX the stand-in starts empty anyway; on Windows a value that another run left in
  // the real registry would otherwise be read (the current user's before the machine's).
  void startWithout(const std::string& keyPath, const std::string& valueName);

  // How the program names the place it reads `valueName` of `keyPath` in `hive` from, when
  // neither the key nor the value exists there (platform::registryValuePlace).
  std::string valuePlace(Hive hive, const std::string& keyPath, const std::string& valueName) const;

  const std::filesystem::path& scratch() const { return scratch_; }

 private:
  std::filesystem::path scratch_;
  // Every value set so far, so that an implementation can remove them again.
  std::vector<std::tuple<Hive, View, std::string, std::string>> values_;
};

struct ProgramRun {
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error, byte for byte
  int exitCode = -1;  // -1 when the program did not end by itself (killed, crashed, not started)
};

// Where the program's standard error goes: a pipe of its own (ProgramRun::err), or the pipe of
// standard output, so that ProgramRun::out holds both in the order they were written.
enum class Streams { Apart, Together };

// Runs `program` with `arguments` (UTF-8; none, as the host starts it, unless given) and with
// empty standard input, reading `registry`, and waits for it to end. Everything else in the
// environment is the test's own.
ProgramRun runProgram(const std::filesystem::path& program, const TestRegistry& registry,
                      const std::vector<std::string>& arguments = {},
                      Streams streams = Streams::Apart);

enum class LinkKind { Folder, File };

// Makes `link` a link to `target` (a symbolic link; on Windows a junction for a folder). `target`
// need not exist. Returns false when the OS or the user running the tests cannot make such a
// link, so that the test can be skipped; fails the test on any other problem.
bool makeLink(const std::filesystem::path& link, const std::filesystem::path& target,
              LinkKind kind);

// Gives `file` the permission bits `mode` (POSIX), or on Windows the read-only attribute exactly
// when `mode` holds no write bit at all, which is how Wine shows the attribute on Linux files.
void setPermissionBits(const std::filesystem::path& file, unsigned mode);

// The identity of the file at `path` (POSIX: its inode number), which a rename keeps and a copy
// does not; 0 where the tests cannot tell (Windows).
std::uint64_t fileIdentity(const std::filesystem::path& path);

// Gives the empty folder `folder` a file system of its own (a tmpfs), seen by this process and
// the programs it starts, in a mount namespace of the process's own, until unmountFolder. Returns
// why it cannot (not root, no mount namespaces, Windows), or an empty text.
std::string mountOwnFileSystem(const std::filesystem::path& folder);
void unmountFolder(const std::filesystem::path& folder);

}  // namespace test_support
