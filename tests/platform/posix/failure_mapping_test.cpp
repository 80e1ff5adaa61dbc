// failure_mapping_test.cpp - the errno values the POSIX layer meets, through its one mapping, as
// the failure lines a user reads. tests/platform/win32/failure_mapping_test.cpp holds the same
// lines for the Windows codes: the common reasons read the same on both systems.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/io.h"
#include "support/file_tree.h"

namespace {

TEST(FailureMapping, EveryCommonErrnoReadsAsOnWindows) {
  const struct {
    const char* name;
    int error;
    const char* line;
  } cases[] = {
      {"ENOENT", ENOENT, "copy(/u/a.txt): No such file or directory"},
      {"EACCES", EACCES, "copy(/u/a.txt): Permission denied"},
      {"EPERM", EPERM, "copy(/u/a.txt): Permission denied"},
      {"ENOSPC", ENOSPC, "copy(/u/a.txt): No space left on device"},
      {"EDQUOT", EDQUOT, "copy(/u/a.txt): No space left on device"},
      {"EROFS", EROFS, "copy(/u/a.txt): Read-only file system"},
      {"EEXIST", EEXIST, "copy(/u/a.txt): File exists"},
      {"ENOTDIR", ENOTDIR, "copy(/u/a.txt): Not a directory"},
      {"EISDIR", EISDIR, "copy(/u/a.txt): Is a directory"},
      {"EBUSY", EBUSY, "copy(/u/a.txt): the file is in use"},
      {"ETXTBSY", ETXTBSY, "copy(/u/a.txt): the file is in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Failure failure = platform::posix::failureOf(u"copy", u"/u/a.txt", c.error);
    EXPECT_EQ(test_support::utf8Of(platform::render(failure)), c.line);
  }
}

TEST(FailureMapping, AnUncommonErrnoReadsAsTheSystemWords) {
  const platform::Failure failure = platform::posix::failureOf(u"flush", u"/u/", EIO);
  EXPECT_EQ(test_support::utf8Of(platform::render(failure)),
            std::string("flush(/u/): ") + std::strerror(EIO));
}

}  // namespace
