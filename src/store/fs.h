#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace corvane::store {

// The whole content of a file; a failure is Fs with the path. Every read of a project or user
// file goes through here: the file is opened without blocking and anything that is not a regular
// file once opened (a FIFO, a device such as /dev/zero) is refused with the cause
// "not a regular file", so a received project can neither stall the program nor fill its memory;
// a directory stays the "Is a directory" error.
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path);

// The whole content of a file as UTF-8 text; content that is not valid UTF-8 is an Fs error of
// kind InvalidData.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

// Whether the path's metadata can be read, following links (a dangling link does not exist).
bool exists(const std::filesystem::path& path);

// Whether the path itself is a symbolic link.
bool is_symlink(const std::filesystem::path& path);

// Whether the path, following links, is a regular file.
bool is_regular_file(const std::filesystem::path& path);

// Whether the path, following links, exists and is neither a regular file nor a directory: a FIFO,
// a socket or a device.
bool is_special_file(const std::filesystem::path& path);

// Creates the directory and all missing parents; a failure is Fs with the directory's path.
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir);

}  // namespace corvane::store
