// process.cpp - start-up, the program's own path and the console on Windows.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/wide_paths.h"
#include "text/utf8.h"

namespace platform {

namespace {

// Very large writes can fail on older consoles; a few thousand characters at a time is safe.
constexpr std::size_t kConsoleChunk = 8192;
// Files and pipes take the text in pieces of at most this many bytes.
constexpr std::size_t kFileChunk = std::size_t{1} << 20;
// The longest program path asked for, in characters, far beyond any the system makes.
constexpr std::size_t kLongestProgramPath = std::size_t{1} << 20;

// Writes `text` to the standard handle `which`. A console gets the wide text itself, so every
// character shows whatever the console's code page; a file or a pipe gets UTF-8 bytes, written
// as they are (no C runtime text mode, so no "\r" is ever added before a "\n"). Returns false
// when the handle is missing or did not take all of it.
bool writeStandard(DWORD which, const Text& text) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;

  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = win32::toWide(text);
    const wchar_t* next = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      const DWORD chunk = static_cast<DWORD>(left < kConsoleChunk ? left : kConsoleChunk);
      DWORD written = 0;
      if (!::WriteConsoleW(handle, next, chunk, &written, nullptr) || written == 0) return false;
      next += written;
      left -= written;
    }
    return true;
  }

  const std::string bytes = text::toUtf8(text, text::LoneSurrogates::AsGeneralised);
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(left < kFileChunk ? left : kFileChunk);
    DWORD written = 0;
    if (!::WriteFile(handle, next, chunk, &written, nullptr) || written == 0) return false;
    next += written;
    left -= written;
  }
  return true;
}

// Whether the process runs with an elevated token (an administrator's run, confirmed).
bool isElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

// Asks the system to follow no junction that a user who is no administrator created
// (ProcessRedirectionTrustPolicy with EnforceRedirectionTrust, "RedirectionGuard"), on top of the
// program's own rule for links below destination folders: it covers every path the run opens.
// The call is looked up rather than imported, so that a system without it (before Windows 8)
// still starts the program; a system that does not know the policy refuses it, and the run goes
// on under the program's own rule alone.
void enforceRedirectionTrust() {
  using SetPolicy = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC found = ::GetProcAddress(kernel, "SetProcessMitigationPolicy");
  if (found == nullptr) return;
  const auto setPolicy = reinterpret_cast<SetPolicy>(reinterpret_cast<void (*)()>(found));
  // PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY, whose first bit is EnforceRedirectionTrust, and
  // its number in PROCESS_MITIGATION_POLICY: mingw-w64's headers may not declare either.
  constexpr int kProcessRedirectionTrustPolicy = 16;
  DWORD flags = 0x1;
  setPolicy(kProcessRedirectionTrustPolicy, &flags, sizeof flags);
}

}  // namespace

bool startUp() {
  // The program must never wait for a person: a drive without a medium in a settings path
  // must fail the call, not open a "There is no disk in the drive" dialog, and a crash of an
  // unattended run must end the process, not leave the Windows Error Reporting dialog waiting.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (isElevated()) enforceRedirectionTrust();
  return true;
}

Text programPath() {
  // GetModuleFileNameW cuts the path to the buffer and returns the buffer's size when it did,
  // so grow the buffer until the path fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return Text();
    if (length < size) return win32::fromWide(buffer.data(), length);
    if (buffer.size() >= kLongestProgramPath) return Text();
    buffer.resize(buffer.size() * 2);
  }
}

Text absolutePath(const Text& path) {
  if (path.empty() || path.find(u'\0') != Text::npos) return path;
  const std::wstring given = win32::toWide(path);
  // The first call gives the size the path needs, its NUL included; the second the length.
  std::wstring buffer(::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr), L'\0');
  if (buffer.empty()) return path;
  const DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(buffer.size()),
                                          buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return path;
  return win32::fromWide(buffer.data(), length);
}

bool writeOutput(const Text& text) { return writeStandard(STD_OUTPUT_HANDLE, text); }

// Nothing waits: each file is copied, flushed and renamed within its transferFile call, so its
// line must be out before that call begins.
void bufferOutput(OutputBuffer& buffer, std::u16string_view text) {
  flushOutput(buffer);
  writeOutput(Text(text));
}

void flushOutput(OutputBuffer& buffer) {
  if (buffer.pending.empty()) return;
  writeOutput(buffer.pending);
  buffer.pending.clear();
}

// Both streams end their lines as Windows programs do, so a host that reads them line by line
// splits them alike.
void writeError(const Text& line) { writeStandard(STD_ERROR_HANDLE, line + u"\r\n"); }

void writeError(OutputBuffer& buffer, const Text& line) {
  flushOutput(buffer);
  writeError(line);
}

}  // namespace platform
