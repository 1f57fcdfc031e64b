#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "store/root_dir.h"

namespace corvane::store {

// Reads of project content: each file is opened beneath the project's folder (see RootDir), with
// O_NONBLOCK so that a FIFO cannot stall the program, and what was opened is checked on its
// descriptor: anything that is not a regular file (a FIFO, a device such as /dev/zero) is refused
// with the cause "not a regular file", so a received project can neither stall the program nor
// fill its memory; a folder stays the "Is a directory" error. A path or link leading out of the
// folder is escapes_root.

// The whole content of the file at `path` beneath the folder; a failure is Fs with the path.
[[nodiscard]] Result<std::string> read_bytes(const RootDir& dir, const std::filesystem::path& path);
// read_bytes as UTF-8 text; content that is not valid UTF-8 is an Fs error of kind InvalidData.
[[nodiscard]] Result<std::string> read_text(const RootDir& dir, const std::filesystem::path& path);

// read_bytes of the entry `name` directly in the folder (one that a listing of it gave: no "."
// or "..", no '/'), reached by that name alone and never through a link there, which is Fs
// ELOOP; `path` is the name errors give it, the folder's path and `name`.
[[nodiscard]] Result<std::string> read_entry(const RootDir& folder, std::string_view name,
                                             const std::filesystem::path& path);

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

// By-path access, for files that are no project content: the user's settings and plugins, a
// file the user names outside the project, the source workspace of the schema files, the folder a
// new project is made in, and the index's own folder and bookkeeping files. Project content is
// reached beneath its root (RootDir) instead, so that a link swapped in on the way cannot lead a
// read or a write out of the project.
namespace outside {

// The whole content of the file at the path, checked as the reads beneath a folder check it.
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path);
// read_bytes as UTF-8 text; content that is not valid UTF-8 is an Fs error of kind InvalidData.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

// Whether the path's metadata can be read, following links (a dangling link does not exist).
bool exists(const std::filesystem::path& path);

// Creates the directory and all missing parents; a failure is Fs with the directory's path.
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir);

}  // namespace outside

}  // namespace corvane::store
