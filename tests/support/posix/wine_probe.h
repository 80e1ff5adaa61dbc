// wine_probe.h - runs a small Windows probe program under Wine, so that the Linux build can be
// compared with what Windows answers, and the text forms both sides exchange.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "text/text.h"

namespace test_support {

// `text` as the hexadecimal digits of its UTF-16 code units, four per unit; "-" when empty.
std::string toHex(const text::Text& text);

// The inverse of toHex(): "-" gives an empty text.
text::Text fromHex(const std::string& hex);

// The Windows name Wine gives a Linux path: drive Z: is the root of the Linux file system.
text::Text windowsPath(const std::filesystem::path& path);

// `text` for a failure message: printable ASCII as it is, everything else as \uXXXX.
std::string readable(const text::Text& text);

struct ProbeRun {
  std::vector<std::string> lines;  // standard output, one entry per line, without line ends
  std::string log;                 // Wine's standard error, for a failure message
  bool succeeded = false;          // the probe ran and ended with exit code 0
};

// Runs `probe` under `wine` with `arguments` (Linux paths among them already turned into
// windowsPath() text, as UTF-8) in a fresh Wine prefix inside `scratch`, which Wine fills on first
// use and which is removed, its server ended, afterwards. `scratch` is the test's own folder: Wine
// takes only a prefix that the user running it owns, and the same test may run at once in the
// whole test program. `scratch` also holds the output files.
ProbeRun runProbe(const std::string& wine, const std::string& wineserver, const std::string& probe,
                  const std::vector<std::string>& arguments, const std::filesystem::path& scratch);

}  // namespace test_support
