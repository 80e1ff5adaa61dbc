// file_tree.h - a whole folder tree as a value, and paths as the program's text, for tests that
// check what a move left on disk.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <vector>

#include "platform/platform.h"
#include "platform/text.h"

namespace test_support {

// Every entry under `root`, by its path relative to `root` (generic form, "/" between names):
// a file maps to its content, a folder to "<folder>", a link to "<link to TARGET>", anything else
// (a FIFO) to "<not a regular file>". Links are not followed and FIFOs are never opened.
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root);

// `path` as the program's UTF-16 text.
text::Text textOf(const std::filesystem::path& path);

// `path` as the program's text with one separator at its end, as a folder is passed.
text::Text folderTextOf(const std::filesystem::path& path);

// Every failure line of one platform::transferFile() call, whether reported at once or when the
// pending work is finished.
std::vector<text::Text> transferAndFinish(const text::Text& source, const text::Text& destination,
                                          platform::AfterCopy after);

// `value` as UTF-8 bytes, for comparing with what the program printed.
std::string utf8Of(const text::Text& value);

}  // namespace test_support
