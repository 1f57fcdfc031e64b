#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "index/index_db.h"
#include "index/sqlite.h"
#include "parser/doc_file.h"
#include "parser/planning_file.h"
#include "parser/task_records.h"
#include "project/project.h"
#include "store/root_dir.h"

// Keeps the derived index in step with the project's files, one file at a time.
//
// The functions taking a connection run on a connection that the caller has locked and put inside
// a transaction; they take neither. The functions taking an `IndexHandle` lock it and run one
// "BEGIN IMMEDIATE" transaction each.
namespace corvane::index {

using index::IndexHandle;

// BLAKE3 of the raw bytes as 64 lowercase hexadecimal digits.
std::string content_hash(std::string_view bytes);

// What the bookkeeping row keeps of a file as it was read: its size in bytes and its modification
// time (see mtime_ns_or_now), both from the descriptor its bytes were read through.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The project's folder under the name the index keys its files by, the project's root:
// `project.dir` itself, or, when that was opened by another spelling of the root (a relative
// path, a link to it), the same folder opened again beneath it under the root's name; a project
// without an open folder has its root opened.
[[nodiscard]] Result<store::RootDir> keyed_folder(const Project& project);

// Whether the path's bookkeeping row holds this hash and records a successful parse.
[[nodiscard]] Result<bool> file_unchanged(sqlite::Connection& conn,
                                          const std::filesystem::path& path, std::string_view hash);

// Inserts or fully replaces the bookkeeping row of the path.
[[nodiscard]] Status upsert_files_meta(sqlite::Connection& conn, const std::filesystem::path& path,
                                       std::string_view kind, const FileStamp& file,
                                       std::string_view hash, bool parsed_ok,
                                       std::optional<std::string_view> parse_error,
                                       std::string_view last_indexed_at);

// Brings the bookkeeping row of a file whose content is unchanged up to date: `last_indexed_at`,
// and the modification time and size, so a rewrite of the same bytes does not read as stale; no
// row is no error.
[[nodiscard]] Status touch_last_indexed(sqlite::Connection& conn, const std::filesystem::path& path,
                                        const FileStamp& file, std::string_view last_indexed_at);

// What the bookkeeping keeps of a failed parse: the detail of a `Parse` error (without the path),
// otherwise the display text.
std::string parse_error_message(const OpError& err);

// An `Index` error with SQLite's message for the connection's most recent failure.
using sqlite::index_error;

// The task's rows: `tasks` (and through its trigger the full-text entry), assignees, checklist,
// tags, dependencies, wikilinks and the bookkeeping row. Replaces whatever the index held for the
// task's identifier and for the path.
[[nodiscard]] Status write_task_rows(sqlite::Connection& conn, std::string_view project_name,
                                     const std::filesystem::path& path, const TaskFile& task,
                                     const FileStamp& file, std::string_view hash,
                                     std::string_view now);

// write_task_rows in its two steps: deleting the rows held for the identifier and for the path,
// then inserting the task's rows. Where no such rows can exist, the second step alone does.
[[nodiscard]] Status clear_task_rows(sqlite::Connection& conn, std::string_view id,
                                     const std::filesystem::path& path);
[[nodiscard]] Status insert_task_rows(sqlite::Connection& conn, std::string_view project_name,
                                      const std::filesystem::path& path, const TaskFile& task,
                                      const FileStamp& file, std::string_view hash,
                                      std::string_view now);

// A document's row and bookkeeping row. `project` is the document's own task-style front-matter
// project, else the project name.
[[nodiscard]] Status write_doc_rows(sqlite::Connection& conn, std::string_view project_name,
                                    const std::filesystem::path& path, const DocFile& doc,
                                    const FileStamp& file, std::string_view hash,
                                    std::string_view now);

// The planning files' rows and bookkeeping rows. Each replaces the rows held for the entity's
// identifier and for the path.
[[nodiscard]] Status write_epic_rows(sqlite::Connection& conn, const std::filesystem::path& path,
                                     const EpicFile& epic, const FileStamp& file,
                                     std::string_view hash, std::string_view now);
[[nodiscard]] Status write_sprint_rows(sqlite::Connection& conn, const std::filesystem::path& path,
                                       const SprintFile& sprint, const FileStamp& file,
                                       std::string_view hash, std::string_view now);
[[nodiscard]] Status write_milestone_rows(sqlite::Connection& conn,
                                          const std::filesystem::path& path,
                                          const MilestoneFile& milestone, const FileStamp& file,
                                          std::string_view hash, std::string_view now);

// Reindexes one file after it was written, in one transaction under the handle's lock: an
// unchanged file (same hash, parsed last time) only has its `last_indexed_at` touched and gives
// false; otherwise the file is parsed and its rows rewritten, or its parse failure recorded in
// `files_meta` with its entity row removed, and the result is true. A parse failure is not an
// error; an unreadable file is `Fs`, and a failing statement `Index`, with the index unchanged.
[[nodiscard]] Result<bool> reindex_doc_file(const IndexHandle& handle, const Project& project,
                                            const std::filesystem::path& path);
[[nodiscard]] Result<bool> reindex_epic_file(const IndexHandle& handle, const Project& project,
                                             const std::filesystem::path& path);
[[nodiscard]] Result<bool> reindex_task_file(const IndexHandle& handle, const Project& project,
                                             const std::filesystem::path& path);
[[nodiscard]] Result<bool> reindex_sprint_file(const IndexHandle& handle, const Project& project,
                                               const std::filesystem::path& path);
[[nodiscard]] Result<bool> reindex_milestone_file(const IndexHandle& handle, const Project& project,
                                                  const std::filesystem::path& path);

// Finds the next wikilink at or after `pos`: two opening square brackets, 1 to 64 ASCII letters,
// digits, '_' or '-', two closing square brackets. Returns the target (a view into `text`) and
// moves `pos` past the link, or returns nothing when there is no further link.
std::optional<std::string_view> next_wikilink(std::string_view text, std::size_t& pos);

// Deletes every index row of the path: the entity row of whatever kind, a task's outgoing
// wikilinks and child rows, and the bookkeeping row. A path that was never indexed is no error.
[[nodiscard]] Status remove_path(const IndexHandle& handle, const std::filesystem::path& path);

// The current time as the index writes it: RFC 3339 with +00:00.
std::string now_text();

// A modification time in nanoseconds since the UNIX epoch, or the current time when it lies before
// the epoch.
std::int64_t mtime_ns_or_now(const struct timespec& mtime);

}  // namespace corvane::index
