// files_win32_test.cpp - the Win32 file layer where other programs hold the files it writes and
// the files it replaces.
#include "platform/win32/files.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/platform.h"

#include "support/temp_folder.h"

namespace {

using text::Text;

Text textOf(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  return Text(wide.begin(), wide.end());
}

// Another program's handle on `path`, sharing with others what `share` says.
HANDLE hold(const std::filesystem::path& path, DWORD share) {
  return ::CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(Win32Flush, AFreshCopyThatAScannerHoldsIsFlushed) {
  SCOPED_TRACE("A scanner opens the fresh copy, sharing everything, before the flush.");
  const test_support::TempFolder temp;
  const std::filesystem::path copy = temp.path() / "copy.tmp";
  test_support::writeFile(copy, "new content");
  const HANDLE scanner = hold(copy, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::win32::flushToDisk(textOf(copy)), DWORD{ERROR_SUCCESS});
  ::CloseHandle(scanner);
  EXPECT_EQ(test_support::readFile(copy), "new content");
}

TEST(Win32Flush, AHolderThatSharesNoWritingIsWaitedForThenReported) {
  SCOPED_TRACE("A program holds the copy without sharing it for writing and never lets go.");
  const test_support::TempFolder temp;
  const std::filesystem::path copy = temp.path() / "copy.tmp";
  test_support::writeFile(copy, "new content");
  const HANDLE holder = hold(copy, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::win32::flushToDisk(textOf(copy)), DWORD{ERROR_SHARING_VIOLATION});
  ::CloseHandle(holder);
}

// Whether this system and the temporary folder's volume rename by FileRenameInfoEx with POSIX
// semantics (Windows 10, version 1607 and later on NTFS; not Wine 8, not FAT).
bool offersPosixRename(const std::filesystem::path& folder) {
  const std::filesystem::path from = folder / "posix-from";
  const std::wstring to = (folder / "posix-to").wstring();
  test_support::writeFile(from, "from");
  test_support::writeFile(folder / "posix-to", "to");
  const HANDLE file = ::CreateFileW(from.wstring().c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  const DWORD flags = 0x1 | 0x2;  // replace if it exists, POSIX semantics
  std::memcpy(buffer.data(), &flags, sizeof flags);
  const DWORD length = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileNameLength), &length, sizeof length);
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), to.c_str(),
              (to.size() + 1) * sizeof(wchar_t));
  const bool renamed = ::SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22),
                                                    buffer.data(),
                                                    static_cast<DWORD>(buffer.size())) != 0;
  ::CloseHandle(file);
  std::filesystem::remove(from);
  std::filesystem::remove(folder / "posix-to");
  return renamed;
}

// An update file and the installed file it replaces, moved by the file layer itself.
struct Replacement {
  explicit Replacement(const test_support::TempFolder& temp)
      : source(temp.path() / "update" / "Custom.dic"), target(temp.path() / "install" / "custom.dic") {
    test_support::writeFile(source, "new words");
    test_support::writeFile(target, "old words");
  }
  std::optional<platform::Failure> move() const {
    platform::Transfers transfers = platform::startTransfers(Text(), Text());
    return platform::transferFile(transfers, textOf(source), textOf(target),
                                  platform::AfterCopy::RemoveSource);
  }
  // Nothing of the program's own is left beside the target: no copy waiting, no aside file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
      if (entry.path().filename() != target.filename()) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::filesystem::path source;
  std::filesystem::path target;
};

TEST(Win32Replace, AnInstalledFileThatAScannerHoldsIsReplacedOrReportedInUse) {
  SCOPED_TRACE("A scanner holds the installed file, sharing reading, writing and deletion.");
  const test_support::TempFolder temp;
  const Replacement files(temp);
  const bool posix = offersPosixRename(temp.path());
  const HANDLE scanner = hold(files.target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  const std::optional<platform::Failure> failure = files.move();
  ::CloseHandle(scanner);
  if (posix) {
    // The POSIX-semantics replace takes the name from under the scanner's handle.
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(test_support::readFile(files.target), "new words");
    EXPECT_FALSE(std::filesystem::exists(files.source));
  } else {
    // Where the system replaces no open file (Wine 8, FAT, Windows before 1607), the line says
    // why the user's file stayed: never "Permission denied".
    ASSERT_NE(failure, std::nullopt);
    EXPECT_EQ(platform::render(*failure), u"copy(" + textOf(files.target) + u"): the file is in use");
    EXPECT_EQ(test_support::readFile(files.target), "old words");
    EXPECT_EQ(test_support::readFile(files.source), "new words");
  }
  EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
}

TEST(Win32Replace, AHolderThatSharesNoDeletionIsWaitedForThenReportedInUse) {
  const test_support::TempFolder temp;
  const Replacement files(temp);
  const HANDLE holder = hold(files.target, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::optional<platform::Failure> failure = files.move();
  ::CloseHandle(holder);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(platform::render(*failure), u"copy(" + textOf(files.target) + u"): the file is in use");
  EXPECT_EQ(test_support::readFile(files.target), "old words");
  EXPECT_EQ(test_support::readFile(files.source), "new words");
  EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
}

TEST(Win32Replace, AHolderThatLetsGoWhileTheReplaceIsRetriedLosesNothing) {
  SCOPED_TRACE("The holder closes the installed file a moment after the first refusal.");
  const test_support::TempFolder temp;
  const Replacement files(temp);
  const HANDLE holder = hold(files.target, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::thread release([holder] {
    ::Sleep(250);
    ::CloseHandle(holder);
  });
  const std::optional<platform::Failure> failure = files.move();
  release.join();
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(test_support::readFile(files.target), "new words");
  EXPECT_FALSE(std::filesystem::exists(files.source));
  EXPECT_EQ(files.leftovers(), std::vector<std::string>{});
}

}  // namespace
