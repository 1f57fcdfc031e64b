#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "index/log_format.h"
#include "store/root_dir.h"

// The index's files in `.corvane`, reached by name beneath the folder's held descriptor (never
// through a link, never waiting on a special file), for the steps that replace the index file.
namespace corvane::index::recovery {

// The live index file, and the fresh file a rebuild fills beside it.
inline constexpr std::string_view kLive = "index.db";
inline constexpr std::string_view kFresh = "index.db.fresh";

// The files SQLite keeps beside a database by its name: its write-ahead log, the log's
// shared-memory map, and a rollback journal (looked for at every opening, even in WAL mode).
inline constexpr std::string_view kLog = wal::kLogSuffix;
inline constexpr std::string_view kMap = wal::kMapSuffix;
inline constexpr std::string_view kJournal = wal::kJournalSuffix;
inline constexpr std::string_view kSideFiles[] = {kLog, kMap, kJournal};

// `name` followed by `suffix`.
std::string with_suffix(std::string_view name, std::string_view suffix);

// The path a message names for `name` in the folder.
std::filesystem::path shown(const store::RootDir& data, std::string_view name);

// The entry `name` itself (lstat); nothing when there is none. Another failure is Fs.
[[nodiscard]] Result<std::optional<struct stat>> entry(const store::RootDir& data,
                                                       std::string_view name);

// Whether the entry `name` is there, a regular file or not; a failure to tell counts as there.
bool taken(const store::RootDir& data, std::string_view name);

// Renames `from` to `to` inside the folder, failing with EEXIST when `to` is there (checked by the
// kernel where the file system can, else just before). 0 or the errno value.
int rename_no_replace(const store::RootDir& data, std::string_view from, std::string_view to);

// Removes the entry `name` (a link itself, never what it leads to), which is never opened; nothing
// there is no error. A folder stays and is named in the error.
[[nodiscard]] Status remove_file(const store::RootDir& data, std::string_view name);

// What `remove_database` does with a folder at one of the names: refuses it (the error names it),
// or leaves it there, where it is nothing SQLite would read as the database or its side files.
enum class Folders { Refuse, Leave };

// Removes `name` and its -wal, -shm and -journal, the database last.
[[nodiscard]] Status remove_database(const store::RootDir& data, std::string_view name,
                                     Folders folders = Folders::Refuse);

// The content of the regular file `name` when it holds at most `limit` bytes; nothing when there is
// no such file, or it is larger, or it cannot be read.
std::optional<std::string> read_small(const store::RootDir& data, std::string_view name,
                                      std::size_t limit);

// The mode files the program makes in `.corvane` take: the live index file's permission bits,
// whatever the process's umask, so that a folder shared by a group stays usable by each member;
// 0644 when there is no index file.
mode_t index_mode(const store::RootDir& data);

// Writes `name` anew with `text`, atomically and durably, with the index file's mode. A folder at
// the name is refused, named in full, with "remove it"; errors name the file in full.
[[nodiscard]] Status write_small(const store::RootDir& data, std::string_view name,
                                 std::string_view text);

// Forces the folder's entries (the renames, creations and removals done in it) to the disk, through
// a descriptor of its own that can be synced, so that they are kept across a crash.
[[nodiscard]] Status sync_folder_entries(const store::RootDir& data);

}  // namespace corvane::index::recovery
