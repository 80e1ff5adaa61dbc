// process_start.h - starting a Windows process from the tests, again where only Wine's start of
// it failed.
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

// CreateProcessW(application, commandLine, ..., inheritHandles, flags, ..., startup, process),
// with no environment or folder of its own. Under Wine a start sometimes fails with
// ERROR_INTERNAL_ERROR before the new process has run any of the program, so nothing was read
// or changed: such a start is made again, up to three times in all, each time with a line on
// stderr that says so. Returns false, with GetLastError() set, when the last start failed.
bool startProcess(const wchar_t* application, std::wstring& commandLine, bool inheritHandles,
                  DWORD flags, STARTUPINFOW& startup, PROCESS_INFORMATION& process);

}  // namespace test_support
