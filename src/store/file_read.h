#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "common/error.h"

namespace corvane::store {

// The content of an open file from its position to its end, or its first `limit` bytes; a
// failure is Fs with the path. The descriptor stays open.
[[nodiscard]] Result<std::string> read_open_file(
    int fd, const std::filesystem::path& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// A regular file's whole content, and its metadata taken before the bytes were read (a write
// meanwhile leaves the metadata older than the content, never newer).
struct RegularFile {
  std::string bytes;
  struct stat st {};
};

// The content of the file open at `fd`, provided it is a regular file: a folder is Fs EISDIR (what
// reading one has always answered), anything else (a FIFO, a device such as /dev/zero) is Fs with
// the cause "not a regular file", so that a file no one chose to give the program can neither
// stall it nor fill its memory. Other failures are Fs with the path.
[[nodiscard]] Result<RegularFile> read_regular_file(int fd, const std::filesystem::path& path);

}  // namespace corvane::store
