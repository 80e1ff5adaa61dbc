// update_run_test.cpp - what the arguments ask for, the program's own folder and the plan of nine
// moves.
#include "update_run/update_run.h"

#include <gtest/gtest.h>

#include "expected_usage.h"
#include "text/utf8.h"

namespace {

using text::kSeparator;
using text::Text;
using update_run::MoveJob;

const Text sep(1, kSeparator);

TEST(ProgramFolder, CutJustAfterTheLastSeparator) {
  const Text other = kSeparator == u'/' ? u"\\" : u"/";
  const struct {
    const char* name;
    Text path;
    Text expected;
  } cases[] = {
      {"program in a folder", sep + u"Opt" + sep + u"App" + sep + u"apply-update",
       sep + u"Opt" + sep + u"App" + sep},
      {"program in the root", sep + u"apply-update", sep},
      {"no separator at all: kept whole", u"apply-update", u"apply-update"},
      {"the other slash is no separator", u"App" + other + u"apply-update",
       u"App" + other + u"apply-update"},
      {"a path of 300 characters", sep + Text(290, u'd') + sep + u"prog.exe",
       sep + Text(290, u'd') + sep},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_run::programFolderFromPath(c.path), c.expected);
  }
}

TEST(UpdatePlan, NineMovesInTheirOrder) {
  const Text program = sep + u"Install" + sep;
  install_settings::InstallSettings settings;
  settings.settingsFolder = u"settings" + sep;
  settings.formatTemplatesFolder = u"format";
  settings.headerFooterFolder = u"hf";
  settings.exchangeFolder = u"exchange";
  settings.macroSourceFolder = text::joinFolders({u"UpdateDL", u"Macro", u"Word12"});
  settings.wordTemplateFolder = u"templates" + sep;
  const auto under = [&](std::initializer_list<std::u16string_view> names) {
    return program + text::joinFolders(names);
  };

  const std::vector<MoveJob> expected = {
      {under({u"UpdateDL", u"AppData", u"Config"}), u"settings" + sep},
      {under({u"UpdateDL", u"AppData", u"FormatTemplates"}), u"format"},
      {under({u"UpdateDL", u"AppData", u"HF_Files"}), u"hf"},
      {under({u"UpdateDL", u"AppData", u"TextMerge"}), u"exchange"},
      {under({u"UpdateDL", u"Orvanta"}), program + u"Orvanta"},
      {under({u"UpdateDL", u"Spell"}), program + u"Spell"},
      {under({u"UpdateDL", u"Templates"}), program + u"Templates"},
      {under({u"UpdateDL", u"Macro", u"Word12"}), u"templates" + sep},
      {under({u"UpdateDL", u"Exec", u"x86"}), program},
  };
  const std::vector<MoveJob> plan = update_run::updatePlan(program, settings);
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i + 1));
    EXPECT_EQ(plan[i].source, expected[i].source);
    EXPECT_EQ(plan[i].destination, expected[i].destination);
  }

  settings.is64BitWord = true;
  EXPECT_EQ(update_run::updatePlan(program, settings)[8].source, under({u"UpdateDL", u"Exec", u"x64"}));
}

TEST(UpdatePlan, NoWordVersionLeavesJobEightWithoutDestination) {
  const Text program = sep + u"Install" + sep;
  const std::vector<MoveJob> plan = update_run::updatePlan(program, {});
  ASSERT_EQ(plan.size(), 9u);
  EXPECT_EQ(plan[7].destination, u"");
  // Jobs whose folders come from the settings have nowhere to go; the program's own stay.
  for (const std::size_t job : {0u, 1u, 2u, 3u}) EXPECT_EQ(plan[job].destination, u"") << job;
  EXPECT_EQ(plan[4].destination, program + u"Orvanta");
  EXPECT_EQ(plan[8].destination, program);
}

TEST(Request, OnlyALoneExactRequestAsksForText) {
  using update_run::Request;
  using text::PathStyle;
  const struct {
    const char* name;
    std::vector<Text> arguments;
    Request posix;
    Request windows;
  } cases[] = {
      {"no arguments, as the host starts it", {}, Request::Update, Request::Update},
      {"--help", {u"--help"}, Request::Help, Request::Help},
      {"--version", {u"--version"}, Request::Version, Request::Version},
      {"--dry-run", {u"--dry-run"}, Request::DryRun, Request::DryRun},
      {"a dry run in another case", {u"--Dry-Run"}, Request::Update, Request::Update},
      {"a dry run and more", {u"--dry-run", u"x"}, Request::Update, Request::Update},
      {"/? is Windows's own", {u"/?"}, Request::Update, Request::Help},
      {"another case", {u"--HELP"}, Request::Update, Request::Update},
      {"a short form", {u"-h"}, Request::Update, Request::Update},
      {"-? is not /?", {u"-?"}, Request::Update, Request::Update},
      {"with a value", {u"--version=1"}, Request::Update, Request::Update},
      {"with white space", {u"--help "}, Request::Update, Request::Update},
      {"an empty argument", {u""}, Request::Update, Request::Update},
      {"two requests", {u"--help", u"--version"}, Request::Update, Request::Update},
      {"a request and more", {u"--version", u"x"}, Request::Update, Request::Update},
      {"something else first", {u"x", u"--help"}, Request::Update, Request::Update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_run::requestOf(c.arguments, PathStyle::Posix), c.posix);
    EXPECT_EQ(update_run::requestOf(c.arguments, PathStyle::Windows), c.windows);
  }
}

TEST(Request, TheVersionComesFromTheProject) {
  const Text first = update_run::versionText().substr(0, update_run::versionText().find(u'\n'));
  EXPECT_EQ(text::toUtf8(first), "apply-update " APPLY_UPDATE_PROJECT_VERSION);
}

TEST(Request, TheUsageIsTheTextCheckedInForThisSystem) {
  EXPECT_EQ(text::toUtf8(update_run::usageText()), kExpectedUsage);
}

TEST(Request, TheUsageNamesBothRegistryLocationsOfThisSystem) {
  const Text usage = update_run::usageText();
  for (const platform::RegistryRoot root :
       {platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine}) {
    const Text location = platform::registryValueLocation(
        root, Text(install_settings::kRegistryKeyPath), Text(install_settings::kRegistryValueName));
    // Each line of it, indented under its heading.
    for (std::size_t at = 0; at <= location.size();) {
      std::size_t end = location.find(u'\n', at);
      if (end == Text::npos) end = location.size();
      const Text line = u"\n    " + location.substr(at, end - at) + u"\n";
      EXPECT_NE(usage.find(line), Text::npos) << text::toUtf8(line);
      at = end + 1;
    }
  }
  EXPECT_NE(usage.find(u"\"Fatal Error: MFC initialization failed\""), Text::npos);
}

}  // namespace
