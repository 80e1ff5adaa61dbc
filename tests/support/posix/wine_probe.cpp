// wine_probe.cpp - a Windows probe program run under Wine from the Linux tests.
#include "support/posix/wine_probe.h"

#include <cstdio>
#include <cstdlib>

#include "support/hex_units.h"
#include "support/temp_folder.h"
#include "text/utf8.h"

namespace test_support {

namespace {

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string toHex(const text::Text& text) { return unitsToHex(text); }

text::Text fromHex(const std::string& hex) { return unitsFromHex<text::Text>(hex); }

text::Text windowsPath(const std::filesystem::path& path) {
  text::Text result = u"Z:";
  result += text::fromUtf8(path.string());
  for (char16_t& c : result) {
    if (c == u'/') c = u'\\';
  }
  return result;
}

std::string readable(const text::Text& text) {
  std::string shown;
  char unit[8];
  for (const char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != u'\\') {
      shown += static_cast<char>(c);
    } else {
      std::snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(c));
      shown += unit;
    }
  }
  return shown;
}

ProbeRun runProbe(const std::string& wine, const std::string& wineserver, const std::string& probe,
                  const std::vector<std::string>& arguments, const std::filesystem::path& scratch) {
  const std::string ownPrefix = (scratch / "wine-prefix").string();
  const std::string environment = "WINEPREFIX=" + shellQuoted(ownPrefix) +
                                  " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
  std::system((environment + shellQuoted(wineserver) + " -k 2>/dev/null").c_str());
  std::filesystem::remove_all(ownPrefix);
  const std::filesystem::path output = scratch / "probe-output.txt";
  const std::filesystem::path log = scratch / "probe-wine.log";
  std::string command = environment + shellQuoted(wine) + " " + shellQuoted(probe);
  for (const std::string& argument : arguments) {
    command += ' ';
    command += shellQuoted(argument);
  }
  command += " >" + shellQuoted(output.string()) + " 2>" + shellQuoted(log.string());
  ProbeRun run;
  run.succeeded = std::system(command.c_str()) == 0;
  std::system((environment + shellQuoted(wineserver) + " -k 2>/dev/null").c_str());
  std::filesystem::remove_all(ownPrefix);
  run.log = readFile(log);
  const std::string text = readFile(output);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run.lines.push_back(std::move(line));
    start = end + 1;
  }
  return run;
}

}  // namespace test_support
