// rules_test.cpp - the Win32 layer's decisions, case by case, including the cases Wine cannot
// set up: volumes without short names, reparse points of cloud and container file systems.
#include "platform/win32/rules.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

using platform::win32::compareFileIds;
using platform::win32::FileId;
using platform::win32::fileIdFromIndex;
using platform::win32::foundThroughShortName;
using platform::win32::Sameness;
using platform::win32::isHeldRefusal;
using platform::win32::isInUseRefusal;
using platform::win32::isUnsupportedRename;
using platform::win32::isLinkTag;
using platform::win32::isTrustedLinkOwner;
using platform::win32::isLoaderImage;
using platform::win32::profilePathFor;

// A drive path of exactly `length` characters, ending with "\qorvel.ini".
std::wstring pathOfLength(std::size_t length) {
  const std::wstring start = L"C:\\Data\\";
  const std::wstring end = L"\\qorvel.ini";
  return start + std::wstring(length - start.size() - end.size(), L'x') + end;
}

TEST(Win32Rules, TheProfileServiceGetsAPathBelowMaxPath) {
  const std::wstring shortName = L"C:\\Data\\XXXXXX~1\\qorvel.ini";
  const struct {
    std::size_t length;
    const wchar_t* shortForm;  // as GetShortPathNameW gives it; nullptr: the long path itself
    const char* expected;      // "given", "short" or "none"
  } cases[] = {
      // Below MAX_PATH the path is given as it is, never in the "\\?\" form, whatever the short form.
      {255, nullptr, "given"},
      {256, nullptr, "given"},
      {258, L"\\\\?\\C:\\Data\\XXXXXX~1\\qorvel.ini", "given"},
      {259, nullptr, "given"},
      // From MAX_PATH on, the short form, without "\\?\" ...
      {260, L"\\\\?\\C:\\Data\\XXXXXX~1\\qorvel.ini", "short"},
      {260, L"C:\\Data\\XXXXXX~1\\qorvel.ini", "short"},
      {261, L"\\\\?\\C:\\Data\\XXXXXX~1\\qorvel.ini", "short"},
      // ... and nothing where the volume keeps no short names: the short form is the long path.
      {260, nullptr, "none"},
      {261, nullptr, "none"},
      {261, L"", "none"},
  };
  for (const auto& c : cases) {
    const std::wstring given = pathOfLength(c.length);
    ASSERT_EQ(given.size(), c.length);
    const std::wstring shortForm =
        c.shortForm == nullptr ? L"\\\\?\\" + given : std::wstring(c.shortForm);
    SCOPED_TRACE(std::to_string(c.length) + " characters, expected " + c.expected);
    const std::optional<std::wstring> chosen = profilePathFor(given, shortForm);
    if (std::string(c.expected) == "given") {
      EXPECT_EQ(chosen, given);
    } else if (std::string(c.expected) == "short") {
      EXPECT_EQ(chosen, shortName);
    } else {
      EXPECT_EQ(chosen, std::nullopt);
    }
  }
}

TEST(Win32Rules, AShortFormOnAShareLosesItsExtendedPrefix) {
  const std::wstring given = L"\\\\server\\share\\" + std::wstring(300, L'x') + L"\\qorvel.ini";
  EXPECT_EQ(profilePathFor(given, L"\\\\?\\UNC\\server\\share\\XXXXXX~1\\qorvel.ini"),
            L"\\\\server\\share\\XXXXXX~1\\qorvel.ini");
  EXPECT_EQ(profilePathFor(given, L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'x') +
                                      L"\\qorvel.ini"),
            std::nullopt);
}

// The SID written as `text` ("S-1-5-18"), held for the test.
struct Sid {
  explicit Sid(const wchar_t* text) { ::ConvertStringSidToSidW(text, &sid); }
  ~Sid() { ::LocalFree(sid); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
};

TEST(Win32Rules, ALinkIsTrustedOnlyFromTheRunsUserTheSystemOrTheAdministrators) {
  const Sid user(L"S-1-5-21-1004336348-1177238915-682003330-1001");
  const struct {
    const char* owner;
    const wchar_t* sid;  // nullptr: no owner
    bool trusted;
  } cases[] = {
      {"the run's user", L"S-1-5-21-1004336348-1177238915-682003330-1001", true},
      {"SYSTEM", L"S-1-5-18", true},
      {"the Administrators group", L"S-1-5-32-544", true},
      {"another user of the domain", L"S-1-5-21-1004336348-1177238915-682003330-1002", false},
      {"the same number in another domain", L"S-1-5-21-1-2-3-1001", false},
      {"the Users group", L"S-1-5-32-545", false},
      {"Authenticated Users", L"S-1-5-11", false},
      {"Everyone", L"S-1-1-0", false},
      {"LOCAL SERVICE", L"S-1-5-19", false},
      {"a standard user's process (Interactive)", L"S-1-5-4", false},
      {"no owner", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    if (c.sid == nullptr) {
      EXPECT_EQ(isTrustedLinkOwner(nullptr, user.sid), c.trusted);
      continue;
    }
    const Sid owner(c.sid);
    ASSERT_NE(owner.sid, nullptr);
    EXPECT_EQ(isTrustedLinkOwner(owner.sid, user.sid), c.trusted);
  }
  SCOPED_TRACE("a run whose user is not known");
  const Sid system(L"S-1-5-18");
  const Sid someone(L"S-1-5-21-1004336348-1177238915-682003330-1001");
  EXPECT_TRUE(isTrustedLinkOwner(system.sid, nullptr));
  EXPECT_FALSE(isTrustedLinkOwner(someone.sid, nullptr));
}

TEST(Win32Rules, OnlyNameSurrogatesAreLinks) {
  const struct {
    const char* name;
    DWORD tag;
    bool isLink;
  } cases[] = {
      {"symbolic link", IO_REPARSE_TAG_SYMLINK, true},
      {"junction (mount point)", IO_REPARSE_TAG_MOUNT_POINT, true},
      {"WSL symbolic link", 0xA000001D, true},
      {"container (WCI) link", 0xA0000027, true},
      {"no tag given (Wine's links)", 0, true},
      {"OneDrive folder (cloud files)", IO_REPARSE_TAG_CLOUD, false},
      {"OneDrive folder, cloud files with a sub-tag", IO_REPARSE_TAG_CLOUD_3, false},
      {"OneDrive, older tag", IO_REPARSE_TAG_ONEDRIVE, false},
      {"Azure file sync", IO_REPARSE_TAG_STORAGE_SYNC, false},
      {"Projected FS placeholder", IO_REPARSE_TAG_PROJFS, false},
      {"container (WCI) placeholder", IO_REPARSE_TAG_WCI, false},
      {"deduplicated file", IO_REPARSE_TAG_DEDUP, false},
      {"compressed (WOF) file", IO_REPARSE_TAG_WOF, false},
      {"app execution alias", IO_REPARSE_TAG_APPEXECLINK, false},
      {"Unix domain socket", IO_REPARSE_TAG_AF_UNIX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLinkTag(c.tag), c.isLink);
  }
}

TEST(Win32Rules, OnlyLoaderImagesAreRenamedAsideWhenInUse) {
  const std::wstring program = L"C:\\Qorvel\\apply-update.exe";
  const struct {
    const wchar_t* target;
    bool isImage;
  } cases[] = {
      {L"C:\\Qorvel\\apply-update.exe", true},
      {L"c:\\qorvel\\APPLY-UPDATE.EXE", true},
      {L"C:\\Qorvel\\Host.exe", true},
      {L"C:\\Qorvel\\helper.DLL", true},
      {L"C:\\Qorvel\\Plugins\\grid.ocx", true},
      {L"C:\\Word\\Startup\\qorvel.wll", true},
      {L"C:\\Excel\\addin.XLL", true},
      {L"C:\\Qorvel\\settings.cpl", true},
      // Data files keep their writers' work: never renamed while someone holds them.
      {L"C:\\Qorvel\\Spell\\custom.dic", false},
      {L"C:\\Word\\Startup\\qorvel11.dot", false},
      {L"C:\\Qorvel\\helper.dll.bak", false},
      {L"C:\\Qorvel\\exe", false},
      {L"C:\\Qorvel.dll\\readme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target, c.target + std::wcslen(c.target)));
    EXPECT_EQ(isLoaderImage(c.target, program), c.isImage);
  }
}

TEST(Win32Rules, InUseRefusalsAreAccessSharingAndMapping) {
  for (const DWORD error : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION},
                            DWORD{ERROR_USER_MAPPED_FILE}}) {
    EXPECT_TRUE(isInUseRefusal(error)) << error;
  }
  for (const DWORD error : {DWORD{ERROR_SUCCESS}, DWORD{ERROR_DISK_FULL}, DWORD{ERROR_PATH_NOT_FOUND},
                            DWORD{ERROR_WRITE_PROTECT}, DWORD{ERROR_NOT_SAME_DEVICE}}) {
    EXPECT_FALSE(isInUseRefusal(error)) << error;
  }
}

TEST(Win32Rules, APosixRenameRefusedAsUnsupportedFallsBack) {
  // Older Windows and Wine 8 refuse the information class, FAT and exFAT the request.
  for (const DWORD error : {DWORD{ERROR_INVALID_PARAMETER}, DWORD{ERROR_NOT_SUPPORTED},
                            DWORD{ERROR_INVALID_FUNCTION}}) {
    EXPECT_TRUE(isUnsupportedRename(error)) << error;
  }
  // A refusal of the rename itself is the answer: a fallback would only repeat it.
  for (const DWORD error : {DWORD{ERROR_SUCCESS}, DWORD{ERROR_ACCESS_DENIED},
                            DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_FILE_NOT_FOUND},
                            DWORD{ERROR_DISK_FULL}, DWORD{ERROR_WRITE_PROTECT}}) {
    EXPECT_FALSE(isUnsupportedRename(error)) << error;
  }
}

TEST(Win32Rules, ARefusedReplaceIsTheHoldersOnlyWhileTheTargetIsHeld) {
  const struct {
    DWORD error;
    bool held;
    bool holders;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, false, true},
      {ERROR_SHARING_VIOLATION, true, true},
      // Windows without POSIX semantics, and Wine, refuse to replace an open file so.
      {ERROR_ACCESS_DENIED, true, true},
      // No one holds it: the user may not replace it, and the line says so.
      {ERROR_ACCESS_DENIED, false, false},
      {ERROR_DISK_FULL, true, false},
      {ERROR_WRITE_PROTECT, true, false},
      {ERROR_SUCCESS, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHeldRefusal(c.error, c.held), c.holders) << c.error << (c.held ? " held" : " free");
  }
}

TEST(Win32Rules, ARenameIsFlushedBeforeItsSourceGoesOnlyAcrossVolumes) {
  const struct {
    const char* transfer;
    bool sourceRemoved;
    ULONGLONG sourceVolume;
    ULONGLONG targetVolume;
    bool flushed;
  } cases[] = {
      {"a move within one volume", true, 0x1234ABCD, 0x1234ABCD, false},
      {"a move from the update's volume onto another", true, 0x1234ABCD, 0x5678EF01, true},
      {"volumes that differ only in their high half", true, 0x1'1234ABCD, 0x2'1234ABCD, true},
      {"a copy that keeps its source, across volumes", false, 0x1234ABCD, 0x5678EF01, false},
      {"a copy that keeps its source, on one volume", false, 0x1234ABCD, 0x1234ABCD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer);
    EXPECT_EQ(platform::win32::renameMustBeFlushed(c.sourceRemoved, c.sourceVolume, c.targetVolume),
              c.flushed);
  }
}

TEST(Win32Rules, FileIdsOfZeroOrAllOnesNeverMakeTwoFilesTheSame) {
  FileId ntfs{0x5A, {0x52, 0x21, 0xA7}};
  FileId other = ntfs;
  other.id[15] = 0x01;  // differs only in the high bytes that 64 bits would lose
  FileId zero{0x5A, {}};
  FileId ones{0x5A, {}};
  ones.id.fill(0xFF);
  FileId otherVolume = ntfs;
  otherVolume.volume = 0x5B;
  const struct {
    const char* name;
    FileId a;
    FileId b;
    Sameness expected;
  } cases[] = {
      {"one file", ntfs, ntfs, Sameness::Same},
      {"IDs differing beyond 64 bits", ntfs, other, Sameness::Different},
      {"one ID on two volumes", ntfs, otherVolume, Sameness::Different},
      {"two files without IDs", zero, zero, Sameness::Unknown},
      {"two files whose IDs do not fit", ones, ones, Sameness::Unknown},
      {"a file without an ID beside one with", zero, ntfs, Sameness::Unknown},
      {"an ID that does not fit beside one", ntfs, ones, Sameness::Unknown},
      {"a 64-bit index of all ones", fileIdFromIndex(0x5A, MAXDWORD, MAXDWORD),
       fileIdFromIndex(0x5A, MAXDWORD, MAXDWORD), Sameness::Unknown},
      {"a 64-bit index of 0", fileIdFromIndex(0x5A, 0, 0), fileIdFromIndex(0x5A, 0, 0),
       Sameness::Unknown},
      {"one 64-bit index", fileIdFromIndex(0x5A, 0xA, 0x72152), fileIdFromIndex(0x5A, 0xA, 0x72152),
       Sameness::Same},
      {"64-bit indexes differing in their high half", fileIdFromIndex(0x5A, 0xA, 0x72152),
       fileIdFromIndex(0x5A, 0xB, 0x72152), Sameness::Different},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareFileIds(c.a, c.b), c.expected);
    EXPECT_EQ(compareFileIds(c.b, c.a), c.expected);
  }
  // FileIdInfo's ID names a file together with its volume: NTFS numbers every volume's files
  // alike, so a fresh volume's first files share their IDs with files on the system drive.
  FILE_ID_INFO onC{};
  onC.VolumeSerialNumber = 0x5A;
  onC.FileId.Identifier[0] = 0x52;
  FILE_ID_INFO onD = onC;
  onD.VolumeSerialNumber = 0x5B;
  EXPECT_EQ(compareFileIds(platform::win32::fileIdFrom(onC), platform::win32::fileIdFrom(onC)),
            Sameness::Same);
  EXPECT_EQ(compareFileIds(platform::win32::fileIdFrom(onC), platform::win32::fileIdFrom(onD)),
            Sameness::Different);
  onD.VolumeSerialNumber = 0x5A;
  onD.FileId.Identifier[15] = 0x01;
  EXPECT_EQ(compareFileIds(platform::win32::fileIdFrom(onC), platform::win32::fileIdFrom(onD)),
            Sameness::Different);
  // The 64-bit index lies in the low bytes, as an NTFS file's 128-bit ID holds it.
  const FileId index = fileIdFromIndex(0x5A, 0xA, 0x72152);
  EXPECT_EQ(index.id[0], 0x52);
  EXPECT_EQ(index.id[4], 0x0A);
  EXPECT_EQ(index.id[8], 0x00);
}

// The check that a source is still the file that was copied, between its copy and its removal.
// On ReFS (IDs beyond 64 bits as all ones) or a file system without IDs, an unknown ID on either
// side must leave the decision to the size and the times, or every copy there is "changed".
TEST(Win32Rules, ASourceChangedOnlyByAnotherIdOrItsSizeOrTimes) {
  using platform::win32::FileState;
  using platform::win32::isUnchanged;
  FileId ntfs{0x5A, {0x52, 0x21, 0xA7}};
  FileId zero{0x5A, {}};
  FileId ones{0x5A, {}};
  ones.id.fill(0xFF);
  const FileState copied{ntfs, 0, 4096, {0x10, 0x01D9}, {0x20, 0x01D9}};
  const auto with = [&copied](auto change) {
    FileState state = copied;
    change(state);
    return state;
  };
  const struct {
    const char* name;
    FileState then;
    FileState now;
    bool unchanged;
  } cases[] = {
      {"the same file as it was", copied, copied, true},
      {"both IDs unknown (0), same size and times", with([&](FileState& s) { s.identity = zero; }),
       with([&](FileState& s) { s.identity = zero; }), true},
      {"both IDs unknown (all ones), same size and times",
       with([&](FileState& s) { s.identity = ones; }), with([&](FileState& s) { s.identity = ones; }),
       true},
      {"one ID unknown", copied, with([&](FileState& s) { s.identity = ones; }), true},
      {"another file in its place", copied,
       with([&](FileState& s) { s.identity.id[15] = 1; }), false},
      {"unknown IDs, grown", with([&](FileState& s) { s.identity = zero; }),
       with([&](FileState& s) { s.identity = zero; s.sizeLow = 8192; }), false},
      {"grown past 4 GiB", copied, with([](FileState& s) { s.sizeHigh = 1; }), false},
      {"written again", copied, with([](FileState& s) { s.lastWrite.dwLowDateTime = 0x21; }),
       false},
      {"written again, high half", copied,
       with([](FileState& s) { s.lastWrite.dwHighDateTime = 0x01DA; }), false},
      {"made again under its name", copied,
       with([](FileState& s) { s.created.dwLowDateTime = 0x11; }), false},
      {"created, high half", copied,
       with([](FileState& s) { s.created.dwHighDateTime = 0x01DA; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUnchanged(c.then, c.now), c.unchanged);
  }
}

TEST(Win32Rules, ANameFoundOtherThanInCaseCameThroughTheShortAlias) {
  EXPECT_FALSE(foundThroughShortName(L"letter.dot", L"Letter.DOT"));
  EXPECT_FALSE(foundThroughShortName(L"caf\u00E9.dic", L"CAF\u00C9.DIC"));
  EXPECT_TRUE(foundThroughShortName(L"letter~1.dot", L"Letterhead Template.dot"));
  EXPECT_TRUE(foundThroughShortName(L"lett~otu.dot", L"LetterheadTemplate.dot"));
}

}  // namespace
