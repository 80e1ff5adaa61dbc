// update_run_test.cpp - what the arguments ask for, the program's own folder and the plan of nine
// moves.
#include "update_run/update_run.h"

#include <gtest/gtest.h>

#include "expected_usage.h"
#include "text/utf8.h"

namespace update_run {

// Checks what the update runner derives from its inputs: the program folder cut from its own path,
// the nine source and destination folders of the update plan built from install settings, and the
// request read from the arguments under POSIX and Windows path styles. It also checks the usage
// and version texts: usage lines fit in 80 columns, the usage matches the checked-in text and
// names both registry locations, and the version line carries the project version. This PrintTo
// overload lets gtest print a Request when an EXPECT_EQ on requests fails.
void PrintTo(const Request& request, std::ostream* out) {
  *out << "{kind " << static_cast<int>(request.kind) << ", folder \""
       << text::toUtf8(request.installFolder) << "\", \"" << text::toUtf8(request.complaint)
       << "\"}";
}

}  // namespace update_run

namespace {

using text::kSeparator;
using text::Text;
using update_run::MoveJob;

// Paths are built from this system's own separator, so each case holds on both systems.
const Text sep(1, kSeparator);

TEST(ProgramFolder, CutJustAfterTheLastSeparator) {
  // The slash that is not this system's separator; the case with it shows that no cut happens
  // there.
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
    // The cut keeps the last separator: "/Opt/App/apply-update" gives "/Opt/App/", and a path with
    // no separator comes back whole.
    EXPECT_EQ(update_run::programFolderFromPath(c.path), c.expected);
  }
}

TEST(UpdatePlan, NineMovesInTheirOrder) {
  const Text program = sep + u"Install" + sep;
  install_settings::InstallSettings settings;
  // Only this folder and the word template folder end in a separator; the expected destinations
  // repeat them exactly, so the plan must pass settings folders through unchanged.
  settings.settingsFolder = u"settings" + sep;
  settings.formatTemplatesFolder = u"format";
  settings.headerFooterFolder = u"hf";
  settings.exchangeFolder = u"exchange";
  settings.macroSourceFolder = text::joinFolders({u"UpdateDL", u"Macro", u"Word12"});
  settings.wordTemplateFolder = u"templates" + sep;
  // Builds a source under the program folder, e.g. program + joinFolders({UpdateDL, Spell}).
  const auto under = [&](std::initializer_list<std::u16string_view> names) {
    return program + text::joinFolders(names);
  };

  // Four AppData folders go to folders from the settings, three go to same-named folders under the
  // program, Macro/Word12 goes to the word template folder, and Exec's binaries go to the program
  // folder itself.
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
  // Stops the test on a wrong count, so the loop below never indexes past either vector.
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE("job " + std::to_string(i + 1));
    EXPECT_EQ(plan[i].source, expected[i].source);
    EXPECT_EQ(plan[i].destination, expected[i].destination);
  }

  // The 64-bit flag changes job nine's source from x86 to x64.
  settings.is64BitWord = true;
  EXPECT_EQ(update_run::updatePlan(program, settings)[8].source, under({u"UpdateDL", u"Exec", u"x64"}));
}

TEST(UpdatePlan, NoWordVersionLeavesJobEightWithoutDestination) {
  const Text program = sep + u"Install" + sep;
  // Empty settings give empty destinations to every job fed from them, while jobs aimed at the
  // program folder keep theirs.
  const std::vector<MoveJob> plan = update_run::updatePlan(program, {});
  ASSERT_EQ(plan.size(), 9u);
  EXPECT_EQ(plan[7].destination, u"");
  // Jobs whose folders come from the settings have nowhere to go; the program's own stay.
  for (const std::size_t job : {0u, 1u, 2u, 3u}) EXPECT_EQ(plan[job].destination, u"") << job;
  EXPECT_EQ(plan[4].destination, program + u"Orvanta");
  EXPECT_EQ(plan[8].destination, program);
}

TEST(Request, OnlyKnownOptionsDoAnythingButTheUpdate) {
  using update_run::Request;
  using update_run::RequestKind;
  using text::PathStyle;
  // A value-initialised Request is the result expected for a plain update run.
  const Request update{};
  const Request help{RequestKind::Help, {}, {}};
  const Request version{RequestKind::Version, {}, {}};
  const Request dryRun{RequestKind::DryRun, {}, {}};
  const auto dryRunIn = [](Text folder) { return Request{RequestKind::DryRun, folder, {}}; };
  // The complaint names the offending argument after the program's name.
  const auto unknown = [](Text option) {
    return Request{RequestKind::UsageError, {}, u"apply-update: unknown option " + option};
  };
  const Request twoRequests{RequestKind::UsageError, {},
                            u"apply-update: give --version or --dry-run, once"};
  // Each argument list is checked under both path styles, since a leading slash means a path on
  // POSIX but a switch on Windows: "/opt/host" after --dry-run is a folder on POSIX and an unknown
  // option on Windows, and "/h" is ignored on POSIX.
  const struct {
    const char* name;
    std::vector<Text> arguments;
    Request posix;
    Request windows;
  } cases[] = {
      {"no arguments, as the host starts it", {}, update, update},
      {"words of the host's own", {u"x", u"", u"C:\\Data"}, update, update},
      {"--help", {u"--help"}, help, help},
      {"--version", {u"--version"}, version, version},
      {"--dry-run", {u"--dry-run"}, dryRun, dryRun},
      {"a dry run of another install", {u"--dry-run", u"/opt/host"}, dryRunIn(u"/opt/host"),
       unknown(u"/opt/host")},
      {"a dry run of a Windows folder", {u"--dry-run", u"C:\\Host"}, dryRunIn(u"C:\\Host"),
       dryRunIn(u"C:\\Host")},
      {"a folder after other words", {u"x", u"--dry-run", u"dir", u"y"}, dryRunIn(u"dir"),
       dryRunIn(u"dir")},
      {"an option is no folder", {u"--dry-run", u"-v"}, unknown(u"-v"), unknown(u"-v")},
      {"a folder first, then the dry run", {u"dir", u"--dry-run"}, dryRun, dryRun},
      {"/? is Windows's own", {u"/?"}, update, help},
      {"other words beside a request", {u"x", u"--help", u"y"}, help, help},
      {"help wins", {u"--version", u"--help", u"--dry-run"}, help, help},
      {"a typo of the dry run", {u"--dryrun"}, unknown(u"--dryrun"), unknown(u"--dryrun")},
      {"another case", {u"--HELP"}, unknown(u"--HELP"), unknown(u"--HELP")},
      {"a short form", {u"-h"}, unknown(u"-h"), unknown(u"-h")},
      {"-? is not /?", {u"-?"}, unknown(u"-?"), unknown(u"-?")},
      {"a Windows switch", {u"/h"}, update, unknown(u"/h")},
      {"a lone dash", {u"-"}, unknown(u"-"), unknown(u"-")},
      {"the end of options", {u"--"}, unknown(u"--"), unknown(u"--")},
      {"with a value", {u"--version=1"}, unknown(u"--version=1"), unknown(u"--version=1")},
      {"with white space", {u"--help "}, unknown(u"--help "), unknown(u"--help ")},
      {"an unknown option wins over help", {u"--help", u"-v"}, unknown(u"-v"), unknown(u"-v")},
      {"the first unknown option is named", {u"-a", u"-b"}, unknown(u"-a"), unknown(u"-a")},
      {"the version and a dry run", {u"--version", u"--dry-run"}, twoRequests, twoRequests},
      {"two dry runs", {u"--dry-run", u"a", u"--dry-run", u"b"}, twoRequests, twoRequests},
  };
  // The same arguments are read twice, once per path style.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_run::requestOf(c.arguments, PathStyle::Posix), c.posix);
    EXPECT_EQ(update_run::requestOf(c.arguments, PathStyle::Windows), c.windows);
  }
}

TEST(Request, TheUsageFitsEightyColumns) {
  const Text usage = update_run::usageText();
  // Walks the usage one line at a time; e.g. "ab\ncd\n" gives lines of length 2 and 2, and text
  // after the last line end fails the ASSERT, which also ends the loop.
  for (std::size_t at = 0; at < usage.size();) {
    const std::size_t end = usage.find(u'\n', at);
    ASSERT_NE(end, Text::npos) << "the usage ends with a line end";
    EXPECT_LE(end - at, 80u) << text::toUtf8(usage.substr(at, end - at));
    at = end + 1;
  }
}

TEST(Request, TheVersionComesFromTheProject) {
  // Only the text before the first line end is compared; the rest of the version text may hold
  // anything.
  const Text first = update_run::versionText().substr(0, update_run::versionText().find(u'\n'));
  // The project version macro is a string literal joined to "apply-update " at compile time.
  EXPECT_EQ(text::toUtf8(first), "apply-update " APPLY_UPDATE_PROJECT_VERSION);
}

TEST(Request, TheUsageIsTheTextCheckedInForThisSystem) {
  // kExpectedUsage comes from expected_usage.h.
  EXPECT_EQ(text::toUtf8(update_run::usageText()), kExpectedUsage);
}

TEST(Request, TheUsageNamesBothRegistryLocationsOfThisSystem) {
  const Text usage = update_run::usageText();
  for (const platform::RegistryRoot root :
       {platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine}) {
    // A location may span several lines, so each of its lines is looked up on its own.
    const Text location = platform::registryValueLocation(
        root, Text(install_settings::kRegistryKeyPath), Text(install_settings::kRegistryValueName));
    // Each line of it, indented under its heading.
    for (std::size_t at = 0; at <= location.size();) {
      std::size_t end = location.find(u'\n', at);
      // The last line has no line end of its own and runs to the end of the text.
      if (end == Text::npos) end = location.size();
      // Requiring the line end before the indent and after the line stops a match on part of a
      // longer line.
      const Text line = u"\n    " + location.substr(at, end - at) + u"\n";
      EXPECT_NE(usage.find(line), Text::npos) << text::toUtf8(line);
      at = end + 1;
    }
  }
  // The usage must quote this error message in full, quotes included.
  EXPECT_NE(usage.find(u"\"Fatal Error: MFC initialization failed\""), Text::npos);
}

}  // namespace
