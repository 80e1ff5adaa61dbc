// failure_mapping_test.cpp - the Windows error codes the Win32 layer meets, through its one
// mapping, as the failure lines a user reads: the same lines as the POSIX layer's table
// (tests/platform/posix/failure_mapping_test.cpp) for the common reasons.
#include <gtest/gtest.h>

#include "platform/win32/wide_paths.h"
#include "support/file_tree.h"

namespace {

TEST(FailureMapping, EveryCommonCodeReadsAsOnLinux) {
  const struct {
    const char* name;
    DWORD error;
    const char* line;
  } cases[] = {
      {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, "copy(C:\\u\\a.txt): No such file or directory"},
      {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, "copy(C:\\u\\a.txt): No such file or directory"},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, "copy(C:\\u\\a.txt): Permission denied"},
      {"ERROR_DISK_FULL", ERROR_DISK_FULL, "copy(C:\\u\\a.txt): No space left on device"},
      {"ERROR_HANDLE_DISK_FULL", ERROR_HANDLE_DISK_FULL,
       "copy(C:\\u\\a.txt): No space left on device"},
      {"ERROR_WRITE_PROTECT", ERROR_WRITE_PROTECT, "copy(C:\\u\\a.txt): Read-only file system"},
      {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS, "copy(C:\\u\\a.txt): File exists"},
      {"ERROR_FILE_EXISTS", ERROR_FILE_EXISTS, "copy(C:\\u\\a.txt): File exists"},
      {"ERROR_DIRECTORY", ERROR_DIRECTORY, "copy(C:\\u\\a.txt): Not a directory"},
      {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, "copy(C:\\u\\a.txt): the file is in use"},
      {"ERROR_LOCK_VIOLATION", ERROR_LOCK_VIOLATION, "copy(C:\\u\\a.txt): the file is in use"},
      {"ERROR_USER_MAPPED_FILE", ERROR_USER_MAPPED_FILE, "copy(C:\\u\\a.txt): the file is in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Failure failure =
        platform::win32::failureOf(u"copy", u"C:\\u\\a.txt", c.error);
    EXPECT_EQ(test_support::utf8Of(platform::render(failure)), c.line);
  }
}

}  // namespace
