// process_start.cpp - CreateProcessW for the tests, with Wine's failed starts made again.
#include "support/win32/process_start.h"

#include <cstdio>

namespace test_support {

namespace {

constexpr int kStartAttempts = 3;

// Windows gives ERROR_INTERNAL_ERROR for no ordinary failure to start, so only under Wine is it
// taken for one that starting again mends.
bool underWine() {
  static const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace

bool startProcess(const wchar_t* application, std::wstring& commandLine, bool inheritHandles,
                  DWORD flags, STARTUPINFOW& startup, PROCESS_INFORMATION& process) {
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(application, commandLine.data(), nullptr, nullptr,
                         inheritHandles ? TRUE : FALSE, flags, nullptr, nullptr, &startup,
                         &process)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || !underWine() || attempt == kStartAttempts) {
      ::SetLastError(error);
      return false;
    }
    std::fprintf(stderr,
                 "CreateProcessW(%ls): error %lu from Wine before the program ran; starting it "
                 "again (attempt %d of %d)\n",
                 application, static_cast<unsigned long>(error), attempt + 1, kStartAttempts);
  }
}

}  // namespace test_support
