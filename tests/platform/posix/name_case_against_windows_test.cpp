// name_case_against_windows_test.cpp - the name-matching rule against Windows itself: a probe
// program, run under Wine, prints the upper-case form Windows gives every UTF-16 code unit and
// whether its file system takes each pair of tricky names for the same file; the rule must agree
// on all of them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/posix/wine_probe.h"
#include "support/temp_folder.h"
#include "text/names.h"
#include "text/tricky_names.h"
#include "text/utf8.h"

namespace {

using test_support::toHex;

TEST(NameCaseAgainstWindows, EveryCodeUnitAndEveryTrickyNameMatchAsOnWindows) {
  if (std::string(APPLY_UPDATE_CASE_PROBE).empty()) {
    GTEST_SKIP() << "mingw-w64 or Wine is not installed: the name rule is not compared with Windows";
  }
  const test_support::TempFolder temp;
  std::string questions;
  for (const test_support::NamePair& pair : test_support::kTrickyNames) {
    questions += toHex(pair.a) + " " + toHex(pair.b) + "\n";
  }
  test_support::writeFile(temp.path() / "questions.txt", questions);
  std::filesystem::create_directory(temp.path() / "names");

  const test_support::ProbeRun probe = test_support::runProbe(
      APPLY_UPDATE_WINE, APPLY_UPDATE_WINESERVER, APPLY_UPDATE_CASE_PROBE,
      {text::toUtf8(test_support::windowsPath(temp.path() / "names")),
       text::toUtf8(test_support::windowsPath(temp.path() / "questions.txt"))},
      temp.path());
  ASSERT_TRUE(probe.succeeded) << "the probe failed under Wine: " << probe.log;

  std::map<unsigned, unsigned> windowsUpper;
  std::size_t line = 0;
  for (; line < probe.lines.size() && probe.lines[line] != "names"; ++line) {
    const std::string& mapping = probe.lines[line];
    windowsUpper[static_cast<unsigned>(std::stoul(mapping.substr(0, 4), nullptr, 16))] =
        static_cast<unsigned>(std::stoul(mapping.substr(5, 4), nullptr, 16));
  }
  ASSERT_GT(windowsUpper.size(), 1000U) << probe.log;
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const auto it = windowsUpper.find(unit);
    const unsigned expected = it == windowsUpper.end() ? unit : it->second;
    EXPECT_EQ(text::upcase(static_cast<char16_t>(unit)), expected) << "code unit " << std::hex << unit;
  }

  ASSERT_EQ(probe.lines.size() - line - 1, std::size(test_support::kTrickyNames)) << probe.log;
  for (const test_support::NamePair& pair : test_support::kTrickyNames) {
    SCOPED_TRACE(pair.name);
    const bool sameOnWindows = probe.lines[++line] == "1";
    EXPECT_EQ(sameOnWindows, pair.same) << "the table says otherwise than Windows";
    EXPECT_EQ(text::equalIgnoringCase(pair.a, pair.b), sameOnWindows);
  }
}

}  // namespace
