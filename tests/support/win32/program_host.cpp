// program_host.cpp - the end-to-end tests' OS services on Windows: the program's registry values in
// the real registry, the program run through CreateProcessW with its output read from pipes.
#include "support/program_host.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "support/win32/process_start.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

std::wstring wideFromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

HKEY rootKey(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

REGSAM viewFlag(View view) { return view == View::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

std::wstring keyWithoutTrailingSeparator(const std::string& keyPath) {
  std::wstring key = wideFromUtf8(keyPath);
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  return key;
}

std::string lastErrorText(const char* operation) {
  return std::string(operation) + ": error " + std::to_string(::GetLastError());
}

// Reads `pipe` to its end. Each pipe has a thread of its own, so neither can fill up and stall
// the program while the other is being read.
void readAll(HANDLE pipe, std::string& sink) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    sink.append(buffer, got);
  }
}

// The argument `text` quoted for a command line as the C runtime splits it.
std::wstring quoted(const std::wstring& text) {
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

}  // namespace

fs::path builtProgram() { return fs::path(APPLY_UPDATE_EXE); }

// The program reports the path it was started under, so the folder is reported as given.
fs::path reportedFolder(const fs::path& folder) { return fs::absolute(folder); }

TestRegistry::TestRegistry(fs::path scratch) : scratch_(std::move(scratch)) {}

namespace {

void deleteValue(Hive hive, View view, const std::string& keyPath, const std::string& valueName) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(rootKey(hive), keyWithoutTrailingSeparator(keyPath).c_str(), 0,
                      KEY_SET_VALUE | viewFlag(view), &key) == ERROR_SUCCESS) {
    ::RegDeleteValueW(key, wideFromUtf8(valueName).c_str());
    ::RegCloseKey(key);
  }
}

}  // namespace

TestRegistry::~TestRegistry() {
  for (const auto& [hive, view, keyPath, valueName] : values_) {
    deleteValue(hive, view, keyPath, valueName);
  }
}

void TestRegistry::startWithout(const std::string& keyPath, const std::string& valueName) {
  for (const Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    for (const View view : {View::Bits64, View::Bits32}) deleteValue(hive, view, keyPath, valueName);
  }
}

std::string TestRegistry::valuePlace(Hive hive, const std::string& keyPath,
                                     const std::string& valueName) const {
  std::string key = keyPath;
  if (!key.empty() && key.back() != '\\') key += '\\';
  return (hive == Hive::CurrentUser ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + key +
         valueName;
}

void TestRegistry::setValue(Hive hive, View view, const std::string& keyPath,
                            const std::string& valueName, const std::string& data) {
  HKEY key = nullptr;
  const LSTATUS created =
      ::RegCreateKeyExW(rootKey(hive), keyWithoutTrailingSeparator(keyPath).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | viewFlag(view), nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) {
    ADD_FAILURE() << "RegCreateKeyExW(" << keyPath << "): error " << created;
    return;
  }
  // A string value is stored with its terminating NUL, as every Windows tool stores it.
  const std::wstring text = wideFromUtf8(data);
  const LSTATUS set = ::RegSetValueExW(key, wideFromUtf8(valueName).c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(text.c_str()),
                                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (set != ERROR_SUCCESS) {
    ADD_FAILURE() << "RegSetValueExW(" << valueName << "): error " << set;
    return;
  }
  values_.emplace_back(hive, view, keyPath, valueName);
}

ProgramRun runProgram(const fs::path& program, const TestRegistry&,
                      const std::vector<std::string>& arguments, Streams streams) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
      !::CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    ADD_FAILURE() << lastErrorText("CreatePipe");
    return run;
  }
  // Only the program's ends are inherited; the test keeps the reading ends to itself.
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = streams == Streams::Together ? outWrite : errWrite;
  PROCESS_INFORMATION process{};
  const std::wstring path = program.wstring();
  std::wstring commandLine = quoted(path);
  for (const std::string& argument : arguments) commandLine += L" " + quoted(wideFromUtf8(argument));
  const bool started =
      startProcess(path.c_str(), commandLine, true, CREATE_NO_WINDOW, startup, process);
  const DWORD startError = ::GetLastError();
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  if (started) {
    std::thread errReader(readAll, errRead, std::ref(run.err));
    readAll(outRead, run.out);
    errReader.join();
  }
  ::CloseHandle(outRead);
  ::CloseHandle(errRead);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW(" << program.string() << "): error " << startError;
    return run;
  }

  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  // An exit code of an exception (0xC0000005 and the like) means the program crashed.
  if (::GetExitCodeProcess(process.hProcess, &exitCode) && exitCode < 0xC0000000u) {
    run.exitCode = static_cast<int>(exitCode);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return run;
}

bool makeLink(const fs::path& link, const fs::path& target, LinkKind kind) {
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (kind == LinkKind::File) {
    // Unprivileged symbolic links need developer mode; without it, the test is skipped.
    ::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  } else {
    // A junction, which any user may make: an empty folder given a mount-point reparse point.
    if (!::CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    const std::size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> buffer(16 + pathBytes);
    const auto put16 = [&](std::size_t at, std::size_t value) {
      const auto word = static_cast<WORD>(value);
      std::memcpy(buffer.data() + at, &word, sizeof word);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    put16(4, 8 + pathBytes);                                     // length of what follows the header
    put16(8, 0);                                                 // substitute name offset
    put16(10, substitute.size() * sizeof(wchar_t));              // substitute name length
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));        // print name offset
    put16(14, print.size() * sizeof(wchar_t));                   // print name length
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    const HANDLE folder =
        ::CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
      DWORD returned = 0;
      ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
      ::CloseHandle(folder);
    }
  }
  // Wine, for one, answers some of these calls with success and makes no link; only an entry
  // that now carries the reparse-point attribute is a link.
  const DWORD attributes = ::GetFileAttributesW(link.wstring().c_str());
  const bool linked =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!linked) fs::remove(link, error);
  return linked;
}

void setPermissionBits(const fs::path& file, unsigned mode) {
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << file;
  const DWORD readOnly = (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) |
                                                     readOnly))
      << file;
}

std::uint64_t fileIdentity(const fs::path&) { return 0; }

std::string mountOwnFileSystem(const fs::path&) {
  return "the tests mount no file system of their own on Windows";
}

void unmountFolder(const fs::path&) {}

}  // namespace test_support
