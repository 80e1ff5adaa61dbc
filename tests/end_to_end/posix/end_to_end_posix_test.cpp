// end_to_end_posix_test.cpp - end-to-end scenarios that only a POSIX file system can set up: file
// names that are not valid UTF-8 are moved under their own bytes, case twins stay; and every scenario again with
// the update on a file system of its own, where every file is copied instead of renamed.
#include <gtest/gtest.h>

#include "end_to_end/scenario.h"

namespace end_to_end {
namespace {

using test_support::Hive;

std::vector<Scenario> posixScenarios() {
  return {
      {
          .name = "NamesNotValidUtf8",
          .story = "A file name that is not valid UTF-8 (Latin-1 bytes) is moved under its own "
                   "bytes, and its line shows them; only the ASCII letters are folded.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"),
                     file("{P}UpdateDL/Spell/CAF\xC9.DIC", "latin-1 name"),
                     file("{P}UpdateDL/Spell/Gr\xFC\xDF" "e/Stra\xDF" "e.dic", "latin-1 folder"),
                     file("{P}Spell/caf\xC9.dic", "old content")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/caf\xC9.dic\r\n"
                 "Moving: {P}Spell/Gr\xFC\xDF" "e/stra\xDF" "e.dic\r\n",
          .moved = {{"{P}UpdateDL/Spell/CAF\xC9.DIC", "{P}Spell/caf\xC9.dic"},
                    {"{P}UpdateDL/Spell/Gr\xFC\xDF" "e/Stra\xDF" "e.dic",
                     "{P}Spell/Gr\xFC\xDF" "e/stra\xDF" "e.dic"}},
      },
      {
          .name = "CaseTwinsStay",
          .story = "Of two update files whose names differ only in case, the first in listing "
                   "order is moved and the other stays, with its line; a dry run foresees it.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"),
                     file("{P}UpdateDL/Spell/WORDS.dic", "upper"),
                     file("{P}UpdateDL/Spell/words.dic", "lower")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/words.dic\r\n"
                 "Moving: {P}Spell/words.dic\r\n",
          .err = {"copy({P}UpdateDL/Spell/words.dic)"},
          .moved = {{"{P}UpdateDL/Spell/WORDS.dic", "{P}Spell/words.dic"}},
      },
      {
          .name = "CaseTwinFoldersShareOnePlace",
          .story = "Two update folders whose names differ only in case lead to one folder: their "
                   "files arrive there, but the second one's file of a name the first one's took "
                   "stays, with its line; a dry run foresees it.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"),
                     file("{P}UpdateDL/Spell/EN/words.dic", "upper"),
                     file("{P}UpdateDL/Spell/en/words.dic", "lower"),
                     file("{P}UpdateDL/Spell/en/extra.dic", "extra")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/EN/words.dic\r\n"
                 "Moving: {P}Spell/en/extra.dic\r\n"
                 "Moving: {P}Spell/en/words.dic\r\n",
          .err = {"copy({P}UpdateDL/Spell/en/words.dic)"},
          .moved = {{"{P}UpdateDL/Spell/EN/words.dic", "{P}Spell/EN/words.dic"},
                    {"{P}UpdateDL/Spell/en/extra.dic", "{P}Spell/EN/extra.dic"}},
      },
      {
          .name = "AFileWhereItsFolderTwinIsMadeAfterIt",
          .story = "An update file Sub and an update folder sub: the file waits to be put in place "
                   "while the folder of its name is made for the folder's files, so the file "
                   "finds a folder there, stays, and gets its line at the end of the job; a dry "
                   "run foresees it.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"), folder("{P}Spell"),
                     file("{P}UpdateDL/Spell/Sub", "a file"),
                     file("{P}UpdateDL/Spell/sub/words.dic", "words")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/sub\r\n"
                 "Moving: {P}Spell/sub/words.dic\r\n",
          .err = {"copy({P}Spell/sub)"},
          .moved = {{"{P}UpdateDL/Spell/sub/words.dic", "{P}Spell/sub/words.dic"}},
      },
      {
          .name = "AFileWhereItsFolderTwinWasMadeBeforeIt",
          .story = "An update folder Sub and an update file sub: the folder is made first, so the "
                   "file finds it in its place and stays, with its line; a dry run foresees it.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"), folder("{P}Spell"),
                     file("{P}UpdateDL/Spell/Sub/words.dic", "words"),
                     file("{P}UpdateDL/Spell/sub", "a file"),
                     file("{P}UpdateDL/Spell/zz.dic", "after")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/Sub/words.dic\r\n"
                 "Moving: {P}Spell/sub\r\n"
                 "Moving: {P}Spell/zz.dic\r\n",
          // Named as on disk: the folder Sub stands where sub would go.
          .err = {"copy({P}Spell/Sub)"},
          .moved = {{"{P}UpdateDL/Spell/Sub/words.dic", "{P}Spell/Sub/words.dic"},
                    {"{P}UpdateDL/Spell/zz.dic", "{P}Spell/zz.dic"}},
      },
      {
          .name = "AFileWhereAFolderOfItsFolderTwinWasMade",
          .story = "Update folders Sub and sub, the first with a folder X, the second with a file "
                   "x: both lead to one new folder, where X is made before x comes, so x stays, "
                   "with its line; a dry run, which makes no folder, foresees it.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"),
                     file("{P}UpdateDL/Spell/Sub/X/words.dic", "words"),
                     file("{P}UpdateDL/Spell/sub/x", "a file")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/Sub/X/words.dic\r\n"
                 "Moving: {P}Spell/sub/x\r\n",
          .err = {"copy({P}Spell/Sub/X)"},
          .moved = {{"{P}UpdateDL/Spell/Sub/X/words.dic", "{P}Spell/Sub/X/words.dic"}},
      },
      {
          .name = "FilesWhoseFolderTwinsAreMadeInTheOtherOrder",
          .story = "Two files of an update folder SUB wait to be put in place while folders of "
                   "their names are made, for the second file first (SUB/Sub/) and then for the "
                   "first (its twin Sub/'s B.dic/): both stay, with their lines in the order of "
                   "the files; a dry run foresees them in that order.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\n"), folder("{P}Spell"),
                     file("{P}UpdateDL/Spell/SUB/B.dic", "a file"),
                     file("{P}UpdateDL/Spell/SUB/SUB", "a file"),
                     file("{P}UpdateDL/Spell/SUB/Sub/x.dic", "x"),
                     file("{P}UpdateDL/Spell/Sub/B.dic/y.dic", "y")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/SUB/b.dic\r\n"
                 "Moving: {P}Spell/SUB/sub\r\n"
                 "Moving: {P}Spell/SUB/Sub/x.dic\r\n"
                 "Moving: {P}Spell/Sub/B.dic/y.dic\r\n",
          .err = {"copy({P}Spell/SUB/b.dic)", "copy({P}Spell/SUB/sub)"},
          // The folders take the names the waiting files were to have.
          .moved = {{"{P}UpdateDL/Spell/SUB/Sub/x.dic", "{P}Spell/SUB/sub/x.dic"},
                    {"{P}UpdateDL/Spell/Sub/B.dic/y.dic", "{P}Spell/SUB/b.dic/y.dic"}},
      },
  };
}

std::vector<Scenario> allScenarios() {
  std::vector<Scenario> all = sharedScenarios();
  for (Scenario& scenario : posixScenarios()) all.push_back(std::move(scenario));
  return all;
}

std::string nameOf(const ::testing::TestParamInfo<Scenario>& row) { return row.param.name; }

class EndToEndPosix : public ::testing::TestWithParam<Scenario> {};

TEST_P(EndToEndPosix, Run) { runScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEndPosix, ::testing::ValuesIn(posixScenarios()), nameOf);

class EndToEndAcrossFileSystems : public ::testing::TestWithParam<Scenario> {};

TEST_P(EndToEndAcrossFileSystems, Run) {
  runScenario(GetParam(), Layout::UpdateOnItsOwnFileSystem);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEndAcrossFileSystems, ::testing::ValuesIn(allScenarios()),
                         nameOf);

}  // namespace
}  // namespace end_to_end
