#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "store/root_dir.h"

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

// read_bytes and read_text of a file beneath the folder (see RootDir): the same errors, and
// escapes_root for a path or link leading out of it.
[[nodiscard]] Result<std::string> read_bytes(const RootDir& dir, const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_text(const RootDir& dir, const std::filesystem::path& path);

// The content of the file at `path` beneath the folder, read through no link that leads out of
// the project on any name of the path; what was opened is checked on its descriptor. Nothing when
// there is no file to read there: no entry, a link that dangles, loops or leads outside, or
// something that is not a regular file once opened (a folder, a FIFO, a device). Any other
// failure is Fs on the path.
[[nodiscard]] Result<std::optional<std::string>> read_project_file(
    const RootDir& dir, const std::filesystem::path& path);
// read_project_file as UTF-8 text; content that is not valid UTF-8 is an Fs error of kind
// InvalidData.
[[nodiscard]] Result<std::optional<std::string>> read_project_text(
    const RootDir& dir, const std::filesystem::path& path);

// Where the tests make opening a file for reading here fail, or change the file just before:
// called with the path before each such open (those beneath a project folder included), it
// returns the errno with which the open fails (a transient EMFILE or EIO, say), 0 for none. Only
// the test program defines it; in the programs it is absent and every open goes ahead.
[[gnu::weak]] int read_open_fault(const std::filesystem::path& path);

// Whether the path's metadata can be read, following links (a dangling link does not exist).
bool exists(const std::filesystem::path& path);

// Creates the directory and all missing parents; a failure is Fs with the directory's path.
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir);

}  // namespace corvane::store
