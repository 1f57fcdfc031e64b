#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/io_error.h"

namespace corvane::store {

// The name of the temporary file that process `pid` writes for a target named `target`, with
// `random` making it its own: the target's name, ".corvane-tmp-", the process id in decimal, "-"
// and `random` as 16 lowercase hexadecimal digits. When that passes the 255 bytes a file name may
// have while the target's name fits in them, the target's name is cut to a head of at most 182
// bytes (never within a character) and the first 32 hexadecimal digits of the BLAKE3 hash of the
// whole name follow ".corvane-tmp-": "<head>.corvane-tmp-<hash>-<pid>-<random>". The hash tells
// the temporaries of long names that begin alike apart.
std::string temporary_name(std::string_view target, std::uint32_t pid, std::uint64_t random);

// Whether `name` is the name of a temporary file that temporary_name gives for a target named
// `target`, in either form and for any process id and random number.
bool is_temporary_name(std::string_view name, std::string_view target);

// The file that a write replacing a file takes its new content in before it is renamed over the
// target. Whichever way the write ends, an early return or an exception, the descriptor is closed
// and then the file is removed, unless it was renamed; only a killed process leaves it behind.
class TemporaryFile {
 public:
  // A fresh path for a temporary file of a target named `target` in the folder `dir`:
  // `temporary_name` with this process's id and a random number.
  static std::filesystem::path new_path(const std::filesystem::path& dir, std::string_view target);
  // Creates the file at `path` (from `new_path`), open for writing. A path that is taken already
  // is never written through.
  [[nodiscard]] static std::expected<TemporaryFile, IoError> create(std::filesystem::path path);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor; invalid after `sync_and_close`.
  int fd() const { return fd_.get(); }

  // Forces the content to disk and closes the descriptor: 0, or the errno value of the step that
  // failed. A file system may report a failed write only at close, so a rename must wait for
  // both.
  [[nodiscard]] int sync_and_close();

  // Tells that the file now stands in the target's place: there is nothing to remove.
  void renamed() { remove_ = false; }

 private:
  TemporaryFile(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  Fd fd_;
  bool remove_ = true;
};

// Where the tests make closing a temporary file fail, as a file system that reports a failed
// write only at close would: the errno with which closing the file at `path` fails, 0 for none.
// Only the test program defines it; in the programs it is absent and nothing fails.
[[gnu::weak]] int temporary_close_fault(const std::filesystem::path& path);

}  // namespace corvane::store
