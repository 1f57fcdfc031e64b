#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>

namespace corvane::testing {

// Makes a file unreadable while alive, also where the tests run as root, whom permission bits do
// not stop: the bits are cleared and, as root, the capabilities that override them leave this
// thread's effective set, while programs it starts get no capabilities at all. Everything is put
// back afterwards. A test skips when `holds()` is false (a sandbox that keeps its capabilities).
// Given other permission bits, such as 0444 or 0555, it makes a file or folder that can be read
// but not written instead.
class ScopedUnreadableFile {
 public:
  explicit ScopedUnreadableFile(std::filesystem::path path, mode_t bits = 0);
  ~ScopedUnreadableFile();
  ScopedUnreadableFile(const ScopedUnreadableFile&) = delete;
  ScopedUnreadableFile& operator=(const ScopedUnreadableFile&) = delete;

  // Whether opening the file for reading (for writing, when the bits let it be read) fails now,
  // and would in a program started now.
  bool holds() const;

 private:
  std::filesystem::path path_;
  mode_t bits_ = 0;
  mode_t mode_ = 0644;
  bool root_ = false;
  bool caps_dropped_ = false;
  std::array<std::uint32_t, 2> effective_{};
  bool securebits_set_ = false;
  int securebits_ = 0;
};

}  // namespace corvane::testing
