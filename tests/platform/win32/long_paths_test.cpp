// long_paths_test.cpp - folders and files far beyond MAX_PATH (260 characters) are created,
// listed, copied over and read, as a long path from the settings must not stop the update.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/file_tree.h"
#include "support/temp_folder.h"

namespace {

using text::Text;

Text fromPath(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  return Text(wide.begin(), wide.end());
}

TEST(Win32LongPaths, FoldersAndFilesBeyondMaxPathWorkAsShortOnes) {
  const test_support::TempFolder temp;
  const Text root = fromPath(temp.path()) + u"\\";

  // Four levels of 100 characters each: the deepest folder lies past 400 characters.
  Text deep = root;
  for (const char16_t level : {u'1', u'2', u'3', u'4'}) {
    deep += Text(1, level) + Text(99, u'x') + u"\\";
    ASSERT_EQ(test_support::createFolderOnce(deep), std::nullopt);
    EXPECT_TRUE(test_support::folderExistsOnce(deep));
  }
  ASSERT_GT(deep.size(), 400u);

  test_support::writeFile(temp.path() / "source.txt", "new content");
  test_support::writeFile(temp.path() / "qorvel.ini", "[SETTINGS]\r\nEditHFPath=C:\\HF\r\n");
  // Once as a new file, once over the file the first copy made, with another case.
  platform::Transfers transfers = test_support::testTransfers();
  EXPECT_EQ(platform::transferFile(transfers, root + u"source.txt", deep + u"Normal.dot",
                                   platform::AfterCopy::KeepSource),
            std::nullopt);
  EXPECT_EQ(platform::transferFile(transfers, root + u"source.txt", deep + u"normal.dot",
                                   platform::AfterCopy::RemoveSource),
            std::nullopt);
  EXPECT_EQ(platform::transferFile(transfers, root + u"qorvel.ini", deep + u"qorvel.ini",
                                   platform::AfterCopy::KeepSource),
            std::nullopt);
  EXPECT_TRUE(platform::settleTransfers(transfers).empty());

  const platform::FolderListing listing = test_support::listOnce(deep);
  ASSERT_EQ(listing.status, platform::ListingStatus::Listed);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].name, u"Normal.dot");
  EXPECT_EQ(listing.entries[1].name, u"qorvel.ini");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "source.txt"));

  EXPECT_EQ(platform::readProfileString(deep + u"qorvel.ini", u"SETTINGS", u"EditHFPath", u""),
            u"C:\\HF");

  // A missing parent still fails, and the failure names the path as it was given.
  const Text missing = deep + u"missing\\" + Text(100, u'y');
  const Text failure = test_support::lineOf(test_support::createFolderOnce(missing));
  EXPECT_TRUE(failure.starts_with(u"create(" + missing + u"): ")) << test_support::utf8Of(failure);
}

TEST(Win32LongPaths, SettingsFilesOf255To261CharactersAreRead) {
  const test_support::TempFolder temp;
  const Text root = fromPath(temp.path()) + u"\\";
  const Text name = u"\\qorvel.ini";
  for (std::size_t length = 255; length <= 261; ++length) {
    SCOPED_TRACE(std::to_string(length) + " characters");
    // One folder per length, named so that the settings file's path has exactly that length.
    const Text folder = root + Text(1, u'a' + static_cast<char16_t>(length - 255)) +
                        Text(length - root.size() - 1 - name.size(), u'x');
    ASSERT_EQ(test_support::createFolderOnce(folder), std::nullopt);
    const Text file = folder + name;
    ASSERT_EQ(file.size(), length);
    // Written through the "\\?\" form, which no length limit applies to.
    test_support::writeFile(std::filesystem::path(L"\\\\?\\" + std::wstring(file.begin(), file.end())),
                            "[SETTINGS]\r\nIs64BitWord=1\r\n");
    EXPECT_EQ(platform::readProfileString(file, u"SETTINGS", u"Is64BitWord", u"0"), u"1");
    // Wine keeps short names, as NTFS system volumes do. Where a volume keeps none, a path of
    // 260 characters or more cannot be given to the service; Win32Rules has those cases.
    EXPECT_EQ(platform::checkSettingsFile(file), std::nullopt);
  }
  // A missing file is reported, however long its path, by the folder that is missing: the caller
  // says why every value takes its default.
  const Text missingFolder = root + Text(200, u'm') + u"\\" + Text(100, u'n') + u"\\";
  EXPECT_EQ(platform::checkSettingsFile(missingFolder + u"qorvel.ini"),
            (platform::Failure{u"read", missingFolder, platform::FailureKind::NotFound, {}}));
}

}  // namespace
