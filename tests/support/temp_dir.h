#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace corvane::testing {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes a file below the directory, creating its parent folders.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; fails the current test when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// The regular files under `dir` (none when it is empty or missing), each with a hash of its
// content: compared before and after, it shows whether anything there changed.
std::map<std::string, std::size_t> files_in(const std::filesystem::path& dir);

}  // namespace corvane::testing
