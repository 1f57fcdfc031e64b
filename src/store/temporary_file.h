#pragma once

#include <sys/types.h>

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

// The mode a file written in place of another takes from it: the permission bits alone (0777).
// The new file belongs to the writer, so set-user-ID and set-group-ID would hand the writer's
// identity and group to whoever runs it; the sticky bit means nothing on a file and goes too.
constexpr mode_t kept_mode(mode_t old) { return old & 0777; }

// The file that a write replacing a file takes its new content in before it is renamed over the
// target, in the target's folder. Whichever way the write ends, an early return or an exception,
// the descriptor is closed and then the file is removed from that folder, unless it was renamed;
// only a killed process leaves it behind.
class TemporaryFile {
 public:
  // A fresh name for a temporary file of a target named `target`: `temporary_name` with this
  // process's id and a random number.
  static std::string new_name(std::string_view target);
  // Creates the file `name` (from `new_name`) in the folder open at `folder`, named `dir` in
  // errors, open for writing, with 0666 less the umask. An entry that is there already (a link
  // included) is never written through. `folder` must stay open while the file lives.
  [[nodiscard]] static std::expected<TemporaryFile, IoError> create(int folder,
                                                                     const std::filesystem::path& dir,
                                                                     std::string name);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // The file's path, for errors: the folder's name joined with the file's.
  const std::filesystem::path& path() const { return path_; }
  // The file's name in its folder.
  const std::string& name() const { return name_; }
  // The open descriptor; invalid after `sync_and_close`.
  int fd() const { return fd_.get(); }

  // Forces the content to disk and closes the descriptor: 0, or the errno value of the step that
  // failed. A file system may report a failed write only at close, so a rename must wait for
  // both.
  [[nodiscard]] int sync_and_close();

  // Tells that the file now stands in the target's place: there is nothing to remove.
  void renamed() { remove_ = false; }

 private:
  TemporaryFile(int folder, std::string name, std::filesystem::path path, Fd fd)
      : folder_(folder), name_(std::move(name)), path_(std::move(path)), fd_(std::move(fd)) {}

  int folder_ = -1;
  std::string name_;
  std::filesystem::path path_;
  Fd fd_;
  bool remove_ = true;
};

// Where the tests make closing a temporary file fail, as a file system that reports a failed
// write only at close would: the errno with which closing the file at `path` fails, 0 for none.
// Only the test program defines it; in the programs it is absent and nothing fails.
[[gnu::weak]] int temporary_close_fault(const std::filesystem::path& path);

}  // namespace corvane::store
