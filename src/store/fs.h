#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace corvane::store {

// The whole content of a file; a failure is Fs with the path. Every read of a project or user
// file goes through here: the file is opened without blocking and anything that is not a regular
// file once opened (a FIFO, a device such as /dev/zero) is refused with the cause
// "not a regular file", so a received project can neither stall the program nor fill its memory;
// a directory stays the "Is a directory" error.
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path);

// read_bytes of the file at the path itself: a link there is not followed but fails with ELOOP.
[[nodiscard]] Result<std::string> read_bytes_no_follow(const std::filesystem::path& path);

// The whole content of a file as UTF-8 text; content that is not valid UTF-8 is an Fs error of
// kind InvalidData.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

// The content of the file at `path` in the project `root`, read through no link that leads out of
// the project: the path is opened without following a link in its place, and a link there is
// resolved once under the root and its target opened the same way, so a link swapped in meanwhile
// is never followed; what was opened is checked on its descriptor. Nothing when there is no file
// to read there: no entry, a link that dangles or leads outside, or something that is not a
// regular file once opened (a folder, a FIFO, a device). Any other failure is Fs on the path.
[[nodiscard]] Result<std::optional<std::string>> read_project_file(
    const std::filesystem::path& root, const std::filesystem::path& path);

// read_project_file as UTF-8 text; content that is not valid UTF-8 is an Fs error of kind
// InvalidData.
[[nodiscard]] Result<std::optional<std::string>> read_project_text(
    const std::filesystem::path& root, const std::filesystem::path& path);

// Where the tests make opening a file for reading here fail, or change the file just before:
// called with the path before each such open, it returns the errno with which the open fails (a
// transient EMFILE or EIO, say), 0 for none. Only the test program defines it; in the programs it
// is absent and every open goes ahead.
[[gnu::weak]] int read_open_fault(const std::filesystem::path& path);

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
