// end_to_end_test.cpp - the built program run in temporary installs: what it prints, the exit code
// it returns and the files it leaves, one scenario per row.
#include <gtest/gtest.h>

#include <filesystem>

#include "end_to_end/scenario.h"
#include "text/utf8.h"
#include "update_run/update_run.h"

namespace end_to_end {
namespace {

namespace fs = std::filesystem;
using test_support::Hive;

// The settings of a typical install: all three data folders, and two Word versions enabled, of
// which the later one decides the template folder.
const std::string kTypicalSettings =
    "[SETTINGS]\n"
    "Is64BitWord=0\n"
    "EditHFPath={R}Data/HF\n"
    "ExchangePath={R}Data/Exchange\n"
    "FormatWizardPath={R}Data/Formats\n"
    "\n"
    "[WORD PROCESSOR]\n"
    "Word11=1\n"
    "Word11TemplatePath={R}Word/Old/qorvel11.dot\n"
    "Word12=1\n"
    "Word12TemplatePath={R}Word/Startup/QORVEL11.DOT\n";

// Settings that name no folder and enable no Word version: only jobs 5 to 7 and 9 have a
// destination.
const std::string kBareSettings = "[SETTINGS]\nIs64BitWord=0\n";

// A folder name of 100 characters, so that three of them make a path longer than 259.
std::string longName(char digit) {
  // The prefix is "Long Folder ", the digit and a space, 14 characters in all, so the padding
  // below adds 86 'X' characters and the name is exactly 100 long. The digit keeps the three names
  // of kLongPath apart, so each level of the long path is a different folder.
  const std::string name = std::string("Long Folder ") + digit + " ";
  // The count of 'X' is computed from the prefix's length, which must stay under 100. Because
  // size() is unsigned, a longer prefix would make the subtraction wrap rather than go negative.
  return name + std::string(100 - name.size(), 'X');
}

// Three 100-character names and two '/' make 302 characters, already past 259 before any install
// part such as "Data/" or "Word/" is put in front. The long-path scenarios therefore cross that
// limit at more than one level.
const std::string kLongPath = longName('1') + "/" + longName('2') + "/" + longName('3');

// Folds only the ASCII letters A to Z, which is enough for kLongPath, the one text it is given
// here. The expected template and macro lines show that path folded to lower case. Every other
// byte, UTF-8 sequences included, passes through unchanged. The text is taken by value, so the
// caller's string is left as it was.
std::string foldToLower(std::string text) {
  for (char& c : text) {
    // The fold is plain arithmetic on the character codes, so it does not depend on the test
    // machine's locale. For example, 'L' (76) minus 'A' (65) plus 'a' (97) gives 108, which is
    // 'l'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Returns the folded copy; for "Long Folder 1 XX" the result is "long folder 1 xx".
  return text;
}

// Files in all nine update folders of a full install, with the registry naming its settings.
Scenario typicalUpdate() {
  // This is the base row that the argument rows and DryRunOfAnotherInstall copy and alter. The
  // current user's value names the settings file in upper case while the file on disk is lower
  // case, and the local machine's value points elsewhere. Within a job, the expected lines follow
  // names compared in upper case. For example, "AB.TXT" comes before "A_B.TXT" because 'B' (66) is
  // less than '_' (95); compared in lower case, '_' (95) would come before 'b' (98) and the order
  // would flip. With Is64BitWord=0 the Exec/x64 helper stays. Only Word12's macros move, so the
  // Word11 folder stays in the update.
  return {
      .name = "TypicalUpdate",
      .story = "Files in all nine update folders are moved into place, job by job, in the "
               "order the folders list them (names compared in upper case), with one line "
               "each; the current user's registry value wins over the local machine's.",
      .registry = {{Hive::CurrentUser, "{R}Data/Config/QORVEL.INI"},
                   {Hive::LocalMachine, "{R}Elsewhere"}},
      .before =
          {
              file("Data/Config/qorvel.ini", kTypicalSettings),
              file("Data/Exchange/merge.xml", "old merge fields"),
              file("Word/Startup/Qorvel11.dot", "old macros"),
              file("{P}UpdateDL/AppData/Config/Defaults.cfg", "defaults"),
              file("{P}UpdateDL/AppData/FormatTemplates/Invoice.fmt", "invoice"),
              file("{P}UpdateDL/AppData/FormatTemplates/Legal/Contract.fmt", "contract"),
              file("{P}UpdateDL/AppData/HF_Files/Header.hf", "header"),
              file("{P}UpdateDL/AppData/HF_Files/footer.hf", "footer"),
              file("{P}UpdateDL/AppData/TextMerge/merge.xml", "new merge fields"),
              file("{P}UpdateDL/Orvanta/ab.txt", "ab"),
              file("{P}UpdateDL/Orvanta/a_b.txt", "a_b"),
              file("{P}UpdateDL/Spell/custom.dic", "custom words"),
              file("{P}UpdateDL/Spell/CAF\xC3\x89.DIC", "caf\xC3\xA9 words"),
              file("{P}UpdateDL/Templates/Letter.DOT", "letter"),
              file("{P}UpdateDL/Templates/memo.dot", "memo"),
              file("{P}UpdateDL/Templates/Styles/Fax.dot", "fax"),
              file("{P}UpdateDL/Macro/Word12/Qorvel11.dot", "new macros"),
              file("{P}UpdateDL/Macro/Word11/Qorvel11.dot", "macros for Word 11"),
              file("{P}UpdateDL/Exec/x86/Helper.DLL", "32-bit helper"),
              file("{P}UpdateDL/Exec/x64/Helper.DLL", "64-bit helper"),
          },
      .out = "macro: {r}word/startup/\r\n"
             "Moving: {r}data/config/defaults.cfg\r\n"
             "Moving: {R}Data/Formats/invoice.fmt\r\n"
             "Moving: {R}Data/Formats/Legal/contract.fmt\r\n"
             "Moving: {R}Data/HF/footer.hf\r\n"
             "Moving: {R}Data/HF/header.hf\r\n"
             "Moving: {R}Data/Exchange/merge.xml\r\n"
             "Moving: {P}Orvanta/ab.txt\r\n"
             "Moving: {P}Orvanta/a_b.txt\r\n"
             "Moving: {P}Spell/caf\xC3\x89.dic\r\n"
             "Moving: {P}Spell/custom.dic\r\n"
             "Moving: {P}Templates/letter.dot\r\n"
             "Moving: {P}Templates/memo.dot\r\n"
             "Moving: {P}Templates/Styles/fax.dot\r\n"
             "Moving: {r}word/startup/qorvel11.dot\r\n"
             "Moving: {P}helper.dll\r\n",
      .moved =
          {
              {"{P}UpdateDL/AppData/Config/Defaults.cfg", "Data/Config/defaults.cfg"},
              {"{P}UpdateDL/AppData/FormatTemplates/Invoice.fmt", "Data/Formats/invoice.fmt"},
              {"{P}UpdateDL/AppData/FormatTemplates/Legal/Contract.fmt",
               "Data/Formats/Legal/contract.fmt"},
              {"{P}UpdateDL/AppData/HF_Files/Header.hf", "Data/HF/header.hf"},
              {"{P}UpdateDL/AppData/HF_Files/footer.hf", "Data/HF/footer.hf"},
              {"{P}UpdateDL/AppData/TextMerge/merge.xml", "Data/Exchange/merge.xml"},
              {"{P}UpdateDL/Orvanta/ab.txt", "{P}Orvanta/ab.txt"},
              {"{P}UpdateDL/Orvanta/a_b.txt", "{P}Orvanta/a_b.txt"},
              {"{P}UpdateDL/Spell/custom.dic", "{P}Spell/custom.dic"},
              {"{P}UpdateDL/Spell/CAF\xC3\x89.DIC", "{P}Spell/caf\xC3\x89.dic"},
              {"{P}UpdateDL/Templates/Letter.DOT", "{P}Templates/letter.dot"},
              {"{P}UpdateDL/Templates/memo.dot", "{P}Templates/memo.dot"},
              {"{P}UpdateDL/Templates/Styles/Fax.dot", "{P}Templates/Styles/fax.dot"},
              {"{P}UpdateDL/Macro/Word12/Qorvel11.dot", "Word/Startup/Qorvel11.dot"},
              {"{P}UpdateDL/Exec/x86/Helper.DLL", "{P}helper.dll"},
          },
  };
}

// The arguments a full install is run with in the scenarios below.
struct Arguments {
  const char* name;
  // The arguments after the program's own name. The stories built below quote front(), so each
  // list here holds at least one argument.
  std::vector<std::string> arguments;
};

// A full install run with arguments that ask only for text, or with an option the program does
// not know: the text is printed (a refused option's to standard error), the exit code is the
// request's, and nothing is moved or created, though the registry and UpdateDL are ready for a
// run.
std::vector<Scenario> textRequests() {
  // True where the native separator is a backslash. This decides whether the "/" forms join the
  // rows, since only the Windows style treats an argument starting with "/" as an option.
  const bool windows = fs::path::preferred_separator == '\\';
  // The expected usage is taken from usageText itself rather than spelt out here. These rows
  // therefore check which stream the text reaches and which exit code comes back, not the wording,
  // and a change to the usage needs no change here.
  const std::string usage = text::toUtf8(update_run::usageText());
  // Builds the whole expected standard error for a refused option: the complaint line, then the
  // full usage. For example, refused("-h") gives "apply-update: unknown option -h\n" followed by
  // the usage text.
  const auto refused = [&](const std::string& option) {
    return "apply-update: unknown option " + option + "\n" + usage;
  };
  // A local struct, apart from update_run::Request. It pairs one call with the exit code and the
  // exact texts expected on both streams.
  struct Request {
    Arguments call;
    int exitCode;
    // The exact standard output expected. It is empty for refused calls, whose complaint and usage
    // go to standard error.
    std::string out;
    // The exact standard error expected. It is empty for help and version, which print only to
    // standard output.
    std::string err;
  };
  // Help and version end with 0; every other call here ends with 64. "-h" is refused because only
  // "--help" is spelt. "--dryrun" is a typo. In {"--dry-run", "-v"}, "-v" looks like an option, so
  // it is not taken as the folder and spoils the call. A single option among words refuses
  // everything. "--version" together with "--dry-run" gets its own complaint rather than the
  // unknown-option one.
  std::vector<Request> requests = {
      {{"HelpChangesNothing", {"--help"}}, 0, usage, ""},
      {{"VersionChangesNothing", {"--version"}}, 0, text::toUtf8(update_run::versionText()), ""},
      {{"ShortHelpIsRefused", {"-h"}}, 64, "", refused("-h")},
      {{"DryRunTypoIsRefused", {"--dryrun"}}, 64, "", refused("--dryrun")},
      {{"UnknownOptionAfterDryRunIsRefused", {"--dry-run", "-v"}}, 64, "", refused("-v")},
      {{"UnknownOptionAmongWordsIsRefused", {"word", "--verbose"}}, 64, "", refused("--verbose")},
      {{"VersionAndDryRunAreRefused", {"--version", "--dry-run"}}, 64, "",
       "apply-update: give --version or --dry-run, once\n" + usage},
  };
  // In the Windows style "/?" asks for help and "/h" is an unknown option. On POSIX both are plain
  // words, and ignoredArguments covers "/?" there instead.
  if (windows) {
    requests.push_back({{"SlashQuestionMarkChangesNothing", {"/?"}}, 0, usage, ""});
    requests.push_back({{"SlashSwitchIsRefused", {"/h"}}, 64, "", refused("/h")});
  }
  // Each request becomes a full typical install, with the registry and UpdateDL ready. A call that
  // wrongly went on to run the update would then leave moved files for the row's check to see.
  std::vector<Scenario> rows;
  // The structured binding takes the four members of the local Request in declaration order: call,
  // exitCode, out, err.
  for (const auto& [call, exitCode, out, err] : requests) {
    // The copy keeps typicalUpdate's registry and its files in before. Only the expectations below
    // are replaced.
    Scenario row = typicalUpdate();
    row.name = call.name;
    // For the call {"--dry-run", "-v"}, which ends with 64, the story reads "Run with --dry-run...
    // in a full install, the program refuses the arguments and changes nothing."
    row.story = "Run with " + call.arguments.front() + "... in a full install, the program " +
                (exitCode == 0 ? "prints its text" : "refuses the arguments") +
                " and changes nothing.";
    row.arguments = call.arguments;
    // Together with the cleared moved list and the replaced out, this drops the typical row's
    // expectation of an update. Nothing is meant to be moved or printed as moving.
    row.runsUpdate = false;
    // Either 0 (kComplete, for help and version) or 64 (kUsageError, for a refused call).
    row.exitCode = exitCode;
    // Replaces the typical row's template and Moving lines with the requested text, or with
    // nothing for a refused call.
    row.out = out;
    row.errText = err;
    // With moved empty and before kept, the row expects every UpdateDL file still in place after
    // the run.
    row.moved.clear();
    rows.push_back(row);
  }
  // Seven rows on POSIX; nine where the Windows style adds the two "/" calls.
  return rows;
}

// A full install run with arguments that do not look like options: they are ignored and the
// update runs exactly as without them.
std::vector<Scenario> ignoredArguments() {
  // "C:\\Data" begins with neither "-" nor "/", so it is a word in both styles and is ignored. An
  // empty argument has no first character to look like an option, so it is ignored too.
  std::vector<Arguments> calls = {{"WordsAreIgnored", {"word", "C:\\Data"}},
                                  {"EmptyArgumentIsIgnored", {""}}};
  // Only on POSIX is "/?" an ordinary word. In the Windows style it is help, and textRequests
  // expects it there.
  if (fs::path::preferred_separator != '\\') {
    calls.push_back({"SlashQuestionMarkIsIgnoredOnPosix", {"/?"}});
  }
  std::vector<Scenario> rows;
  for (const Arguments& call : calls) {
    // Only the name, the story and the arguments change. The out and moved lists stay
    // typicalUpdate's, so these rows demand exactly the run made without arguments.
    Scenario row = typicalUpdate();
    row.name = call.name;
    // For the empty argument the story reads: Run with the arguments ""..., the program ignores
    // them and runs the update.
    row.story = "Run with the arguments \"" + call.arguments.front() + "\"..., the program " +
                "ignores them and runs the update.";
    // The whole list is passed, not just front(), so every word in it must be ignored for the row
    // to pass.
    row.arguments = call.arguments;
    rows.push_back(row);
  }
  // Two rows on Windows; three on POSIX, where the "/?" row is added.
  return rows;
}

}  // namespace

// Declared outside the anonymous namespace, so the function has external linkage and can be named
// from other files. The rows come in a fixed order: the argument rows, the typical update, the dry
// run of another install, then the fixed list below. All their names have to stay distinct for
// gtest.
std::vector<Scenario> sharedScenarios() {
  std::vector<Scenario> rows = textRequests();
  // The range-for binds to the vector returned by ignoredArguments, whose lifetime is extended for
  // the loop. Moving each row out of it is therefore fine, as the vector is discarded afterwards.
  for (Scenario& row : ignoredArguments()) rows.push_back(std::move(row));
  // The typical update itself, with no arguments: the reference run that the ignored-argument rows
  // must match.
  rows.push_back(typicalUpdate());
  // Keeps the typical install, its expected lines and its moved list. Per the story, a dry run
  // from elsewhere must print what the program in the install prints while changing nothing.
  Scenario elsewhere = typicalUpdate();
  elsewhere.name = "DryRunOfAnotherInstall";
  elsewhere.story = "The program where it was built, given the install folder with --dry-run, "
                    "prints what the program in the install prints and changes nothing.";
  // Set only on this row; every other row here leaves the flag at its default.
  elsewhere.dryRunFromElsewhere = true;
  rows.push_back(elsewhere);
  // The loop runs over a braced temporary vector of rows written with designated initializers.
  // C++20 requires these fields to appear in Scenario's declaration order, and any field a row
  // omits takes its default. For example, NoRegistryValue sets no out and no moved, so it expects
  // neither a line nor a moved file. Rows whose error lines name a path in the settings folder, or
  // a destination whose case differs, pick the text by separator, because the expected line names
  // the path as found on disk.
  for (Scenario& row : std::vector<Scenario>{
      {
          .name = "NoRegistryValue",
          .story = "Neither hive names the settings location: exit code 2, no output, nothing "
                   "created, nothing moved.",
          .before = {file("Data/Config/qorvel.ini", kTypicalSettings),
                     file("{P}UpdateDL/Spell/custom.dic", "custom words"),
                     file("{P}UpdateDL/Exec/x86/Helper.DLL", "32-bit helper")},
          .exitCode = 2,
          .dryRunSaysWhereItLooked = true,
      },
      {
          .name = "OnlyWhiteSpaceInRegistry",
          .story = "Values of nothing but white space in both hives count as absent: exit code 2, "
                   "no output, nothing created.",
          .registry = {{Hive::CurrentUser, " \t "}, {Hive::LocalMachine, "  "}},
          .before = {file("Data/Config/qorvel.ini", kTypicalSettings),
                     file("{P}UpdateDL/Spell/custom.dic", "custom words")},
          .exitCode = 2,
          .dryRunSaysWhereItLooked = true,
      },
      {
          .name = "LocalMachineWhenUserValueIsBlank",
          .story = "A current user's value of white space gives way to the local machine's value.",
          .registry = {{Hive::CurrentUser, "  \t  "}, {Hive::LocalMachine, "{R}Machine Data/"}},
          .before = {file("Machine Data/qorvel.ini", "[SETTINGS]\nEditHFPath={R}Machine Data/HF\n"),
                     file("{P}UpdateDL/AppData/HF_Files/Header.hf", "header")},
          .out = "macro: \r\n"
                 "Moving: {R}Machine Data/HF/header.hf\r\n",
          .moved = {{"{P}UpdateDL/AppData/HF_Files/Header.hf", "Machine Data/HF/header.hf"}},
      },
      {
          .name = "LocalMachineOnly",
          .story = "With no value for the current user, the local machine's value names the "
                   "settings file.",
          .registry = {{Hive::LocalMachine, "{R}Machine Data/Qorvel.ini"}},
          .before = {file("Machine Data/qorvel.ini", "[SETTINGS]\nEditHFPath={R}Machine Data/HF\n"),
                     file("{P}UpdateDL/AppData/HF_Files/Header.hf", "header")},
          .out = "macro: \r\n"
                 "Moving: {R}Machine Data/HF/header.hf\r\n",
          .moved = {{"{P}UpdateDL/AppData/HF_Files/Header.hf", "Machine Data/HF/header.hf"}},
      },
      {
          .name = "SettingsFileNeverMoved",
          .story = "A file named like the settings file, in any case and at any depth, is neither "
                   "printed nor moved; names that only contain it are moved.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("{P}UpdateDL/AppData/Config/QORVEL.INI", "[SETTINGS]\nIs64BitWord=1\n"),
                     file("{P}UpdateDL/AppData/Config/qorvel.ini.bak", "backup"),
                     file("{P}UpdateDL/Templates/Styles/Old/Qorvel.ini", "deep"),
                     file("{P}UpdateDL/Templates/Styles/Old/old-qorvel.ini", "renamed"),
                     file("{P}UpdateDL/Exec/x86/qorvel.INI", "beside the program")},
          .out = "macro: \r\n"
                 "Moving: {r}data/config/qorvel.ini.bak\r\n"
                 "Moving: {P}Templates/Styles/Old/old-qorvel.ini\r\n",
          .moved = {{"{P}UpdateDL/AppData/Config/qorvel.ini.bak", "Data/Config/qorvel.ini.bak"},
                    {"{P}UpdateDL/Templates/Styles/Old/old-qorvel.ini",
                     "{P}Templates/Styles/Old/old-qorvel.ini"}},
      },
      {
          .name = "NamesMatchWithoutRegardToCase",
          .story = "Lines show file names folded to lower case; a file that exists under another "
                   "case is replaced and keeps its name, a new file gets the folded name, and a "
                   "sub-folder keeps its case and is created even when empty.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini",
                          "[WORD PROCESSOR]\nWord12=1\nWord12TemplatePath={R}Word/Startup/"
                          "qorvel11.dot\n"),
                     file("Word/Startup/Normal.dot", "old normal"),
                     file("{P}TEMPLATES/STYLES/FAX.DOT", "old fax"),
                     file("{P}UpdateDL/Macro/Word12/Normal.DOT", "new normal"),
                     file("{P}UpdateDL/Macro/Word12/Letter.DOT", "new letter"),
                     file("{P}UpdateDL/Templates/Styles/Fax.dot", "new fax"),
                     file("{P}UpdateDL/Templates/Styles/Memo.DOT", "new memo"),
                     folder("{P}UpdateDL/Templates/Empty Styles")},
          .out = "macro: {r}word/startup/\r\n"
                 "Moving: {P}Templates/Styles/fax.dot\r\n"
                 "Moving: {P}Templates/Styles/memo.dot\r\n"
                 "Moving: {r}word/startup/letter.dot\r\n"
                 "Moving: {r}word/startup/normal.dot\r\n",
          .moved = {{"{P}UpdateDL/Templates/Styles/Fax.dot", "{P}TEMPLATES/STYLES/FAX.DOT"},
                    {"{P}UpdateDL/Templates/Styles/Memo.DOT", "{P}TEMPLATES/STYLES/memo.dot"},
                    {"{P}UpdateDL/Macro/Word12/Letter.DOT", "Word/Startup/letter.dot"},
                    {"{P}UpdateDL/Macro/Word12/Normal.DOT", "Word/Startup/Normal.dot"}},
          .created = {folder("{P}TEMPLATES/Empty Styles")},
      },
      {
          .name = "NoUpdateFolder",
          .story = "Without an UpdateDL folder nothing is printed after the template line, yet "
                   "the destination folders are created.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\nEditHFPath={R}Data/HF\n")},
          .out = "macro: \r\n",
          .created = {folder("Data/HF")},
      },
      {
          .name = "SettingsFileMissing",
          .story = "The registry names a folder without the settings file: one line names the "
                   "file, every value takes its default, and job 1 still fills the folder.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {folder("Data/Config"),
                     file("{P}UpdateDL/AppData/Config/defaults.cfg", "defaults"),
                     file("{P}UpdateDL/Spell/custom.dic", "custom words")},
          .out = "macro: \r\n"
                 "Moving: {r}data/config/defaults.cfg\r\n"
                 "Moving: {P}Spell/custom.dic\r\n",
          .err = {fs::path::preferred_separator == '\\'
                      ? "read({r}data/config/qorvel.ini): No such file or directory"
                      : "read({R}Data/Config/qorvel.ini): No such file or directory"},
          .moved = {{"{P}UpdateDL/AppData/Config/defaults.cfg", "Data/Config/defaults.cfg"},
                    {"{P}UpdateDL/Spell/custom.dic", "{P}Spell/custom.dic"}},
      },
      {
          .name = "SettingsFolderMissing",
          .story = "The registry names a settings file that is not there, read as a folder that "
                   "is not there either (a slip in the value): one line names that folder, "
                   "which is not made, and job 1's files stay in the update; the other jobs run.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/nothere.ini"}},
          .before = {file("Data/Config/qorvel.ini", kTypicalSettings),
                     file("{P}UpdateDL/AppData/Config/defaults.cfg", "defaults"),
                     file("{P}UpdateDL/Spell/custom.dic", "custom words")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/custom.dic\r\n",
          .err = {fs::path::preferred_separator == '\\'
                      ? "read({r}data/config/nothere.ini/): No such file or directory"
                      : "read({R}Data/Config/nothere.ini/): No such file or directory"},
          .moved = {{"{P}UpdateDL/Spell/custom.dic", "{P}Spell/custom.dic"}},
      },
      {
          .name = "SettingsFileInUtf16WithoutMark",
          .story = "A settings file in UTF-16 without a byte-order mark cannot be read: one line "
                   "says so, naming the file as it is on disk, and every value takes its default.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/Qorvel.ini",
                          std::string("[\0S\0E\0T\0T\0I\0N\0G\0S\0]\0\n\0E\0d\0i\0t\0"
                                      "H\0F\0P\0a\0t\0h\0=\0x\0\n\0",
                                      44)),
                     file("{P}UpdateDL/AppData/HF_Files/header.hf", "header")},
          .out = "macro: \r\n",
          .err = {fs::path::preferred_separator == '\\'
                      ? "read({r}data/config/qorvel.ini): the file is UTF-16 without a "
                        "byte-order mark, which the settings reader cannot read"
                      : "read({R}Data/Config/Qorvel.ini): the file is UTF-16 without a "
                        "byte-order mark, which the settings reader cannot read"},
      },
      {
          .name = "LineBreaksInNames",
          .story = "A file or folder whose name holds a CR or an LF stays in the update: its "
                   "lines show the break as ?, so that each stays one line, and the other "
                   "files move.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("{P}UpdateDL/Spell/Cr\rName.dic", "carriage return"),
                     file("{P}UpdateDL/Spell/plain.dic", "plain words"),
                     file("{P}UpdateDL/Spell/Sub\nFolder/inner.dic", "inner words"),
                     file("{P}UpdateDL/Spell/two\nlines.dic", "line feed")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/cr?name.dic\r\n"
                 "Moving: {P}Spell/plain.dic\r\n"
                 "Moving: {P}Spell/two?lines.dic\r\n",
          .err = {"copy({P}UpdateDL/Spell/Cr?Name.dic): the name holds a line break, written "
                  "here as \"?\"; it is left where it is",
                  "enter({P}UpdateDL/Spell/Sub?Folder)",
                  "copy({P}UpdateDL/Spell/two?lines.dic)"},
          .moved = {{"{P}UpdateDL/Spell/plain.dic", "{P}Spell/plain.dic"}},
          .notOnWindows = "Windows keeps CR and LF out of file names",
      },
      {
          .name = "MissingDestinationParents",
          .story = "A destination that cannot be created (its parent is missing, or a file has its "
                   "name) gets a line on standard error, and its job's files stay where they are; "
                   "a missing source folder is not a failure.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini",
                          "[SETTINGS]\nFormatWizardPath={R}Data/Formats\nEditHFPath={R}Data/HF\n"
                          "ExchangePath={R}Missing/Exchange\n"),
                     file("Data/Formats", "a file where a folder should be"),
                     file("{P}UpdateDL/AppData/FormatTemplates/Invoice.fmt", "invoice"),
                     file("{P}UpdateDL/AppData/TextMerge/merge.xml", "merge fields")},
          .out = "macro: \r\n",
          .err = {"create({R}Data/Formats/): File exists",
                  "create({R}Missing/Exchange/): No such file or directory"},
          .created = {folder("Data/HF")},
      },
      {
          .name = "ReadOnlyFiles",
          .story = "A read-only source is copied but stays; a read-only destination is not "
                   "replaced and its source stays; both failures are reported and the run ends "
                   "with 0.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     readOnlyFile("{P}UpdateDL/Spell/locked.dic", "locked words"),
                     file("{P}UpdateDL/Spell/plain.dic", "plain words"),
                     readOnlyFile("{P}Templates/Fixed.dot", "old fixed"),
                     file("{P}UpdateDL/Templates/fixed.dot", "new fixed"),
                     file("{P}UpdateDL/Templates/other.dot", "other")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/locked.dic\r\n"
                 "Moving: {P}Spell/plain.dic\r\n"
                 "Moving: {P}Templates/fixed.dot\r\n"
                 "Moving: {P}Templates/other.dot\r\n",
          .err = {"remove({P}UpdateDL/Spell/locked.dic): the file is read-only",
                  // As on disk: Linux finds Fixed.dot for fixed.dot.
                  fs::path::preferred_separator == '\\'
                      ? "copy({P}Templates/fixed.dot): the file is read-only"
                      : "copy({P}Templates/Fixed.dot): the file is read-only"},
          .moved = {{"{P}UpdateDL/Spell/plain.dic", "{P}Spell/plain.dic"},
                    {"{P}UpdateDL/Templates/other.dot", "{P}Templates/other.dot"}},
          .copied = {{"{P}UpdateDL/Spell/locked.dic", "{P}Spell/locked.dic"}},
      },
      {
          .name = "FailureLinesFollowTheirFileInOnePipe",
          .story = "With standard output and standard error in one pipe, each failure line comes "
                   "after the line of its file, one found as the file is taken right after it and "
                   "before the lines of the files after it, and every line of a job before the "
                   "next job's. (A file to be moved by rename is decided when its batch is "
                   "settled: its line may come after the lines of the files after it, so the "
                   "read-only update file is the last of its job.)",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("{P}UpdateDL/Orvanta/a.dat", "a"),
                     readOnlyFile("{P}UpdateDL/Orvanta/z.dat", "z"),
                     file("{P}UpdateDL/Orvanta/Sub/c.dat", "c"),
                     readOnlyFile("{P}Spell/Fixed.dic", "old fixed"),
                     file("{P}UpdateDL/Spell/fixed.dic", "new fixed"),
                     file("{P}UpdateDL/Spell/more.dic", "more")},
          .together = {"macro: ",
                       "Moving: {P}Orvanta/a.dat",
                       "Moving: {P}Orvanta/Sub/c.dat",
                       "Moving: {P}Orvanta/z.dat",
                       "remove({P}UpdateDL/Orvanta/z.dat): the file is read-only",
                       "Moving: {P}Spell/fixed.dic",
                       fs::path::preferred_separator == '\\'
                           ? "copy({P}Spell/fixed.dic): the file is read-only"
                           : "copy({P}Spell/Fixed.dic): the file is read-only",
                       "Moving: {P}Spell/more.dic"},
          .moved = {{"{P}UpdateDL/Orvanta/a.dat", "{P}Orvanta/a.dat"},
                    {"{P}UpdateDL/Orvanta/Sub/c.dat", "{P}Orvanta/Sub/c.dat"},
                    {"{P}UpdateDL/Spell/more.dic", "{P}Spell/more.dic"}},
          .copied = {{"{P}UpdateDL/Orvanta/z.dat", "{P}Orvanta/z.dat"}},
      },
      {
          .name = "AKeptSourcesLineComesAtTheEndOfItsJob",
          .story = "A read-only update file is copied and kept: its line comes with the lines "
                   "found as the job's files are put in place, after the line of a later file "
                   "refused as it was taken, with the update on any file system and on both "
                   "systems.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     readOnlyFile("{P}UpdateDL/Orvanta/a.dat", "a"),
                     file("{P}UpdateDL/Orvanta/b.dat", "new b"),
                     readOnlyFile("{P}Orvanta/B.dat", "old b"),
                     file("{P}UpdateDL/Spell/c.dic", "c")},
          .out = "macro: \r\n"
                 "Moving: {P}Orvanta/a.dat\r\n"
                 "Moving: {P}Orvanta/b.dat\r\n"
                 "Moving: {P}Spell/c.dic\r\n",
          // As on disk: Linux finds B.dat for b.dat.
          .err = {fs::path::preferred_separator == '\\' ? "copy({P}Orvanta/b.dat)"
                                                         : "copy({P}Orvanta/B.dat)",
                  "remove({P}UpdateDL/Orvanta/a.dat)"},
          .moved = {{"{P}UpdateDL/Spell/c.dic", "{P}Spell/c.dic"}},
          .copied = {{"{P}UpdateDL/Orvanta/a.dat", "{P}Orvanta/a.dat"}},
      },
      {
          .name = "SixtyFourBitWord",
          .story = "With 64-bit Word, job 8 takes the Word14x64 macros and job 9 takes Exec/x64, "
                   "whose sub-folders become sub-folders of the program's folder.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini",
                          "[SETTINGS]\nIs64BitWord=1\n[WORD PROCESSOR]\nWord12=1\n"
                          "Word12TemplatePath={R}Word/Office12/qorvel11.dot\nWord14=1\n"
                          "Word14TemplatePath={R}Word/Office14/Startup/Qorvel11.dot\n"),
                     folder("Word/Office14"),
                     file("{P}UpdateDL/Macro/Word14x64/Qorvel11.dot", "64-bit macros"),
                     file("{P}UpdateDL/Macro/Word14/Qorvel11.dot", "32-bit macros"),
                     file("{P}UpdateDL/Macro/Word12/Qorvel11.dot", "Word 12 macros"),
                     file("{P}UpdateDL/Exec/x64/Helper.DLL", "64-bit helper"),
                     file("{P}UpdateDL/Exec/x64/Plugins/PDF/Export.DLL", "64-bit export"),
                     file("{P}UpdateDL/Exec/x86/Helper.DLL", "32-bit helper")},
          .out = "macro: {r}word/office14/startup/\r\n"
                 "Moving: {r}word/office14/startup/qorvel11.dot\r\n"
                 "Moving: {P}helper.dll\r\n"
                 "Moving: {P}Plugins/PDF/export.dll\r\n",
          .moved = {{"{P}UpdateDL/Macro/Word14x64/Qorvel11.dot",
                     "Word/Office14/startup/qorvel11.dot"},
                    {"{P}UpdateDL/Exec/x64/Helper.DLL", "{P}helper.dll"},
                    {"{P}UpdateDL/Exec/x64/Plugins/PDF/Export.DLL", "{P}Plugins/PDF/export.dll"}},
      },
      {
          .name = "NoWordVersionEnabled",
          .story = "Word versions are enabled only by exactly 1; with none enabled the template "
                   "line is empty and no macro folder is moved.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini",
                          "[WORD PROCESSOR]\nWord90=yes\nWord10=01\nWord11=1.0\nWord12=0\n"
                          "Word12TemplatePath={R}Word/Startup/qorvel11.dot\nWord14=true\n"),
                     folder("Word/Startup"),
                     file("{P}UpdateDL/Macro/Word9/Normal.dot", "Word 9 macros"),
                     file("{P}UpdateDL/Macro/Word12/Normal.dot", "Word 12 macros")},
          .out = "macro: \r\n",
      },
      {
          .name = "LongSettingsValues",
          .story = "Settings values longer than 259 characters are read whole.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini",
                          "[SETTINGS]\nExchangePath={R}Data/" + kLongPath +
                              "\n[WORD PROCESSOR]\nWord12=1\nWord12TemplatePath={R}Word/" +
                              kLongPath + "/QORVEL11.DOT\n"),
                     folder("Data/" + longName('1') + "/" + longName('2')),
                     folder("Word/" + kLongPath),
                     file("{P}UpdateDL/AppData/TextMerge/merge.xml", "merge fields"),
                     file("{P}UpdateDL/Macro/Word12/Normal.dot", "macros")},
          .out = "macro: {r}word/" + foldToLower(kLongPath) + "/\r\n" +
                 "Moving: {R}Data/" + kLongPath + "/merge.xml\r\n" +
                 "Moving: {r}word/" + foldToLower(kLongPath) + "/normal.dot\r\n",
          .moved = {{"{P}UpdateDL/AppData/TextMerge/merge.xml", "Data/" + kLongPath + "/merge.xml"},
                    {"{P}UpdateDL/Macro/Word12/Normal.dot", "Word/" + kLongPath + "/normal.dot"}},
          .notOnWindows = "the tests' own tree listing (std::filesystem of mingw-w64) stops at "
                          "260 characters; Win32LongPaths covers the program's long paths",
      },
      {
          .name = "LongProgramPath",
          .story = "The program's own path is read whole, however long.",
          .install = "Program Files/" + kLongPath,
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("{P}UpdateDL/Spell/custom.dic", "custom words")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/custom.dic\r\n",
          .moved = {{"{P}UpdateDL/Spell/custom.dic", "{P}Spell/custom.dic"}},
          .notOnWindows = "Windows starts no program from a path of 260 characters or more",
      },
      {
          .name = "LinkedFoldersNotEntered",
          .story = "A linked folder, in the tree or as a job's own source, is not entered: the "
                   "files it leads to stay where they are and the link is reported.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("Outside/Shared/common.dot", "shared template"),
                     file("Outside/Dictionaries/words.dic", "words from elsewhere"),
                     folderLink("{P}UpdateDL/Templates/Shared", "{R}Outside/Shared"),
                     file("{P}UpdateDL/Templates/own.dot", "own template"),
                     folderLink("{P}UpdateDL/Spell", "{R}Outside/Dictionaries")},
          .out = "macro: \r\n"
                 "Moving: {P}Templates/own.dot\r\n",
          .err = {"enter({P}UpdateDL/Spell/): the folder is a link; it is left where it is",
                  "enter({P}UpdateDL/Templates/Shared): the folder is a link; it is left where it is"},
          .moved = {{"{P}UpdateDL/Templates/own.dot", "{P}Templates/own.dot"}},
      },
      {
          .name = "LinkAboveSourceFolder",
          .story = "A linked folder between UpdateDL and a job's source stops every job whose "
                   "source lies under it; the files it leads to stay and each job reports it.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", "[SETTINGS]\nEditHFPath={R}Data/HF\n"),
                     file("Outside/AppData/Config/Defaults.cfg", "defaults from elsewhere"),
                     file("Outside/AppData/HF_Files/Header.hf", "header from elsewhere"),
                     folderLink("{P}UpdateDL/AppData", "{R}Outside/AppData"),
                     file("{P}UpdateDL/Spell/custom.dic", "custom words")},
          .out = "macro: \r\n"
                 "Moving: {P}Spell/custom.dic\r\n",
          .err = {"enter({P}UpdateDL/AppData): the folder is a link; it is left where it is",
                  "enter({P}UpdateDL/AppData): the folder is a link; it is left where it is"},
          .moved = {{"{P}UpdateDL/Spell/custom.dic", "{P}Spell/custom.dic"}},
      },
      {
          .name = "UpdateFolderIsALink",
          .story = "An update folder that is a link is not entered: one line says so, not one "
                   "per job, and no job moves or creates anything.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/QORVEL.INI"}},
          .before = {file("Data/Config/qorvel.ini", kTypicalSettings),
                     file("Outside/Spell/custom.dic", "words from elsewhere"),
                     file("Outside/AppData/Config/defaults.cfg", "defaults from elsewhere"),
                     folderLink("{P}UpdateDL", "{R}Outside"),
                     folder("{P}Orvanta"), folder("{P}Spell"), folder("{P}Templates")},
          .out = "macro: {r}word/startup/\r\n",
          .err = {"enter({P}UpdateDL): the folder is a link; it is left where it is"},
      },
      {
          .name = "UpdateFolderIsAFile",
          .story = "A file where the update folder should be gets one line, named as it is on "
                   "disk, and the jobs run as without an update.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("{P}Updatedl", "not a folder")},
          .out = "macro: \r\n",
          .err = {fs::path::preferred_separator == '\\' ? "enter({P}UpdateDL): Not a directory"
                                                         : "enter({P}Updatedl): Not a directory"},
      },
      {
          .name = "FailureNamesThePathAsOnDisk",
          .story = "A failure in the settings folder, which standard output names folded to lower "
                   "case, names the file as it is found on disk.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     readOnlyFile("Data/Config/Fixed.CFG", "old fixed"),
                     file("{P}UpdateDL/AppData/Config/fixed.cfg", "new fixed"),
                     file("{P}UpdateDL/AppData/Config/other.cfg", "other")},
          .out = "macro: \r\n"
                 "Moving: {r}data/config/fixed.cfg\r\n"
                 "Moving: {r}data/config/other.cfg\r\n",
          .err = {fs::path::preferred_separator == '\\'
                      ? "copy({r}data/config/fixed.cfg): the file is read-only"
                      : "copy({R}Data/Config/Fixed.CFG): the file is read-only"},
          .moved = {{"{P}UpdateDL/AppData/Config/other.cfg", "Data/Config/other.cfg"}},
      },
      {
          .name = "LinksAsFilesNotFollowed",
          .story = "A link found as a file is printed like any file but neither followed nor "
                   "moved; the failure is reported and the file it leads to stays.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini", kBareSettings),
                     file("Outside/secret.txt", "secret"),
                     fileLink("{P}UpdateDL/Templates/readme.txt", "{R}Outside/secret.txt"),
                     fileLink("{P}UpdateDL/Templates/dangling.txt", "{R}Outside/missing.txt")},
          .out = "macro: \r\n"
                 "Moving: {P}Templates/dangling.txt\r\n"
                 "Moving: {P}Templates/readme.txt\r\n",
          .err = {"copy({P}UpdateDL/Templates/dangling.txt)",
                  "copy({P}UpdateDL/Templates/readme.txt)"},
      },
      {
          .name = "CopyOntoItself",
          .story = "A job whose destination is its own source copies nothing onto itself: the "
                   "files keep their content, stay, and each failure is reported.",
          .registry = {{Hive::CurrentUser, "{R}Data/Config/"}},
          .before = {file("Data/Config/qorvel.ini",
                          "[SETTINGS]\nFormatWizardPath={P}UpdateDL/AppData/FormatTemplates\n"),
                     file("{P}UpdateDL/AppData/FormatTemplates/Invoice.fmt", "invoice"),
                     file("{P}UpdateDL/AppData/FormatTemplates/Legal/contract.fmt", "contract")},
          .out = "macro: \r\n"
                 "Moving: {P}UpdateDL/AppData/FormatTemplates/invoice.fmt\r\n"
                 "Moving: {P}UpdateDL/AppData/FormatTemplates/Legal/contract.fmt\r\n",
          .err = {"copy({P}UpdateDL/AppData/FormatTemplates/Invoice.fmt): the source and the "
                  "destination are the same file",
                  "copy({P}UpdateDL/AppData/FormatTemplates/Legal/contract.fmt): the source and "
                  "the destination are the same file"},
      },
       }) {
    // Moving out of the temporary's elements is fine, since the temporary ends with the loop.
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The fixture adds no setup or state of its own. Each Scenario row becomes one test case.
class EndToEnd : public ::testing::TestWithParam<Scenario> {};

// The whole row is given to runScenario, which does all of the work for that case.
TEST_P(EndToEnd, Run) { runScenario(GetParam()); }

// sharedScenarios runs once, when gtest instantiates the suite. A row added there becomes a new
// test with no other change to this file.
INSTANTIATE_TEST_SUITE_P(Scenarios, EndToEnd, ::testing::ValuesIn(sharedScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                           // gtest takes the row's name as the test's suffix, so tests are listed
                           // as Scenarios/EndToEnd.Run/TypicalUpdate and so on.
                           return row.param.name;
                         });

}  // namespace
}  // namespace end_to_end
