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

// Opens what is at `path` (absolute, or relative to the root) in the project `root` with the
// open(2) `flags` (O_CLOEXEC added), through no link that leads out of the project on any name
// of the path: the path is resolved beneath the root (open_beneath), so that a file or a folder
// on the way swapped for a link meanwhile is never followed out. A link that stays inside works;
// one with an absolute target, or a path that reaches the root in another spelling, is resolved
// once under the root and what it leads to opened beneath the root in the same way. A path or
// link leading out of the project is escapes_root on the path, a path holding U+0000 is refused
// as refuse_nul says, and any other failure is Fs on the path with the open's cause.
[[nodiscard]] Result<Fd> open_in_project(const std::filesystem::path& root,
                                         const std::filesystem::path& path, int flags);

// The content of the file at `path` in the project `root`, opened with open_in_project, so read
// through no link that leads out of the project on any name of the path; what was opened is
// checked on its descriptor. Nothing when there is no file to read there: no entry, a link that
// dangles, loops or leads outside, or something that is not a regular file once opened (a
// folder, a FIFO, a device). Any other failure is Fs on the path.
[[nodiscard]] Result<std::optional<std::string>> read_project_file(
    const std::filesystem::path& root, const std::filesystem::path& path);

// read_project_file as UTF-8 text; content that is not valid UTF-8 is an Fs error of kind
// InvalidData.
[[nodiscard]] Result<std::optional<std::string>> read_project_text(
    const std::filesystem::path& root, const std::filesystem::path& path);

// read_bytes and read_text of a file beneath the folder (see RootDir): the same errors, and
// escapes_root for a path or link leading out of it.
[[nodiscard]] Result<std::string> read_bytes(const RootDir& dir, const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_text(const RootDir& dir, const std::filesystem::path& path);

// read_project_file and read_project_text of a file beneath the folder.
[[nodiscard]] Result<std::optional<std::string>> read_project_file(
    const RootDir& dir, const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<std::string>> read_project_text(
    const RootDir& dir, const std::filesystem::path& path);

// Where the tests make opening a file for reading here fail, or change the file just before:
// called with the path before each such open (open_in_project's included), it returns the errno
// with which the open fails (a transient EMFILE or EIO, say), 0 for none. Only the test program
// defines it; in the programs it is absent and every open goes ahead.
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
