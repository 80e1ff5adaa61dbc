// temp_folder.h - a unique temporary folder per test, removed when the test passes and kept,
// with its path printed, when it fails.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& content);

// The whole content of `file`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace test_support
