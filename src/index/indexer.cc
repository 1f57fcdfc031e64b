/*
 * Keeps the SQLite index in step with a project's files, one file per call. A reindex takes the
 * connection lock and an immediate transaction, reads and hashes the file, and either refreshes
 * its stamp or parses it and replaces its rows. What to parse with, which rows to delete and how
 * to write them come from a per-kind table entry, so tasks, docs, sprints, milestones and epics
 * share one path through the code. Rows and the file's `files_meta` entry commit together. Both
 * reindexing and removal are run through a wrapper that, when the full-text table proves damaged,
 * rebuilds it and runs the whole step again.
 */
#include "index/indexer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <type_traits>

#include "common/blake3.h"
#include "common/diag.h"
#include "common/time.h"
#include "common/unicode.h"
#include "index/file_kinds.h"
#include "index/full_text.h"
#include "index/rebuild.h"
#include "parser/task_file.h"
#include "store/file_read.h"
#include "store/paths.h"

namespace corvane::index {
namespace {

// Joins seconds and nanoseconds into one count, so 2 s and 5 ns give 2,000,000,005. A result past
// the 64-bit range, from about 9,223,372,036 seconds on, becomes the largest value instead of
// wrapping. Overflow downwards would also give the largest value, so callers pass seconds of zero
// or more.
std::int64_t to_ns(std::int64_t secs, std::int64_t nanos) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &out) ||
      __builtin_add_overflow(out, nanos, &out)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Keeps a missing time missing, where `instant_or_now` fills it in: use this one for a column that
// should tell that the file gave no time.
std::optional<std::string> instant_text(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return t->to_offset();
}

std::string instant_or_now(const std::optional<Instant>& t, std::string_view now) {
  return t ? t->to_offset() : std::string(now);
}

// The result is a view and owns no text, so the id passed in has to outlive every use of it.
std::optional<std::string_view> id_text(const std::optional<EntityId>& id) {
  if (!id) return std::nullopt;
  return std::string_view(id->str());
}

// One reindex call: steps shared by every kind.
template <class File>
Result<bool> reindex_file_once(const IndexHandle& handle, const store::RootDir& root,
                               std::string_view project_name, const std::filesystem::path& path,
                               const detail::FileKind<File>& kind) {
  // Taken once, so that every default time and the `last_indexed_at` written by this run agree.
  const std::string now = now_text();
  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  // Rolls back on every early return below.
  auto tx = sqlite::Transaction::begin_immediate(conn);
  // The write lock is taken before the file is read. Two processes indexing one path therefore
  // take turns, and the later one reads the file after the earlier one has committed; reading
  // first could let older bytes overwrite newer rows.
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto read = detail::read_file(root, nullptr, path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& bytes = read->bytes;
  const FileStamp& stamp = read->stamp;
  const std::string hash = content_hash(bytes);

  auto unchanged = file_unchanged(conn, path, hash);
  if (!unchanged) return std::unexpected(std::move(unchanged.error()));
  // The content is already indexed, so parsing is skipped and only the stamp and `last_indexed_at`
  // move. The commit is still needed, since leaving without it would roll those back. False tells
  // the caller that no content was replaced.
  if (*unchanged) {
    if (auto s = touch_last_indexed(conn, path, stamp, now); !s) return std::unexpected(s.error());
    if (auto s = tx->commit(); !s) return std::unexpected(s.error());
    return false;
  }

  // A task's rows carry its full-text entries (the triggers on `tasks` write them). The step of
  // merging comes first, while the full-text table lists only segments already committed.
  if constexpr (std::is_same_v<File, TaskFile>) {
    if (auto s = merge_full_text(conn); !s) return std::unexpected(s.error());
  }
  // Backs the text when it has to be repaired, so it must stay alive until the parser is done with
  // the view.
  std::string storage;
  auto parsed = kind.parse(detail::text_of(bytes, storage), path);
  // A file that does not parse is a recorded result, not a failure of the call. Its old rows go,
  // since they describe content the file no longer has, and `files_meta` keeps the message with
  // `parsed_ok` false. The transaction then commits and the call returns true like a successful
  // parse.
  if (!parsed) {
    const std::string key = path_text(path);
    if (auto s = conn.execute(kind.delete_by_path, key); !s) return std::unexpected(s.error());
    if (auto s = upsert_files_meta(conn, path, kind.kind, stamp, hash, false,
                                   parse_error_message(parsed.error()), now);
        !s) {
      return std::unexpected(s.error());
    }
  } else if (auto s = kind.write(conn, project_name, path, *parsed, stamp, hash, now); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = tx->commit(); !s) return std::unexpected(s.error());
  return true;
}

// Runs one write of a file's rows; when FTS5 finds its own records damaged meanwhile, rebuilds
// the full-text table from the tasks and writes once more, so that the change a command makes
// reaches the index, and its audit entry follows with the content it replaced. The first
// failure is returned when the rebuild fails.
template <class Write>
auto with_full_text_mended(const IndexHandle& handle, Write write) -> decltype(write()) {
  // The callables passed here take the lock and the transaction inside and drop both before
  // returning. A failed first try has thus been rolled back and has released the connection before
  // the rebuild, which is given the handle and not a held lock. A callable that kept the lock
  // across its return would break this.
  auto written = write();
  // Success and failures of other sorts go straight back; only damage to the full-text records is
  // worth a rebuild.
  if (written || !is_full_text_damage(written.error().sqlite_code())) return written;
  if (!rebuild_full_text_table(handle)) return written;
  diag::notice("corvane::index", full_text_rebuilt_text(handle.db_path(),
                                                        FullTextCheck{FullTextDamage::Unreadable}));
  // Runs the step from its start, so a reindex reads the file afresh. This result is final: a
  // second failure is returned without another rebuild.
  return write();
}

// Opens the folder once, outside the retried step, so that both tries read through the same one.
// The lock and transaction are left to `reindex_file_once`.
template <class File>
Result<bool> reindex_file(const IndexHandle& handle, const Project& project,
                          std::string_view project_name, const std::filesystem::path& path,
                          const detail::FileKind<File>& kind) {
  auto root = keyed_folder(project);
  if (!root) return std::unexpected(std::move(root.error()));
  return with_full_text_mended(
      handle, [&] { return reindex_file_once(handle, *root, project_name, path, kind); });
}

// Whether a failure is the refusal of a path or link leading out of the folder it was opened in.
bool leads_out(const OpError& error) {
  // Compares with the cause of a freshly made refusal, so the check follows whatever
  // `escapes_root` uses. That error is a temporary living to the end of the full expression, so
  // its cause must not be kept in a pointer for later.
  const IoError* cause = error.cause();
  return cause != nullptr && *cause == *store::escapes_root({}).cause();
}

Status remove_path_once(const IndexHandle& handle, const std::filesystem::path& path);

}  // namespace

namespace detail {

// `reindex_file_once` binds the path alone to the delete statement, so it may have no parameter
// but ?1.
const FileKind<TaskFile> kTaskKind{"task", "DELETE FROM tasks WHERE path = ?1",
                                   &parser::parse_taskfile, &write_task_rows};
// The kind's name is used when a parse fails, while `write_doc_rows` passes its own literal when
// one succeeds. The two must stay equal, or a doc's `files_meta.kind` would change with the
// outcome of its parse; the same holds for sprints, milestones and epics.
const FileKind<DocFile> kDocKind{"doc", "DELETE FROM docs WHERE path = ?1", &parser::parse_docfile,
                                 &write_doc_rows};
// The lambda only drops the project name, which sprint rows do not hold, to fit the signature
// shared by all kinds. Milestones and epics do the same.
const FileKind<SprintFile> kSprintKind{
    "sprint", "DELETE FROM sprints WHERE path = ?1", &parser::parse_sprintfile,
    [](sqlite::Connection& conn, std::string_view, const std::filesystem::path& path,
       const SprintFile& parsed, const FileStamp& file, std::string_view hash,
       std::string_view now) { return write_sprint_rows(conn, path, parsed, file, hash, now); }};
const FileKind<MilestoneFile> kMilestoneKind{
    "milestone", "DELETE FROM milestones WHERE path = ?1", &parser::parse_milestonefile,
    [](sqlite::Connection& conn, std::string_view, const std::filesystem::path& path,
       const MilestoneFile& parsed, const FileStamp& file, std::string_view hash,
       std::string_view now) { return write_milestone_rows(conn, path, parsed, file, hash, now); }};
const FileKind<EpicFile> kEpicKind{
    "epic", "DELETE FROM epics WHERE path = ?1", &parser::parse_epicfile,
    [](sqlite::Connection& conn, std::string_view, const std::filesystem::path& path,
       const EpicFile& parsed, const FileStamp& file, std::string_view hash,
       std::string_view now) { return write_epic_rows(conn, path, parsed, file, hash, now); }};

// `folder` is an already open folder to try first, and null means to go through `root` at once.
// Only a refusal for leading out of `folder` is tried again through `root`; other errors, such as
// a missing file, are returned from the first try.
Result<FileRead> read_file(const store::RootDir& root, const store::RootDir* folder,
                           const std::filesystem::path& path) {
  // Opening a FIFO for reading blocks until a writer comes; O_NONBLOCK returns at once, and on a
  // regular file it changes nothing.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK;
  auto fd = store::open_in(folder != nullptr ? *folder : root, path, kFlags);
  // A link in the folder that leads above it may still stay inside the project.
  if (!fd && folder != nullptr && leads_out(fd.error())) fd = store::open_in(root, path, kFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The time of the file the bytes come from, taken before they are read: a write meanwhile
  // leaves the row older than the file, so it reads as stale rather than as current.
  auto file = store::read_regular_file(fd->get(), path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The size counts the bytes really read, not what the file's status says, so it matches the
  // content that is hashed even when the file grows or shrinks meanwhile.
  const auto size = static_cast<std::int64_t>(file->bytes.size());
  return FileRead{std::move(file->bytes), FileStamp{size, mtime_ns_or_now(file->st.st_mtim)}};
}

// Valid UTF-8 is returned without a copy as a view of `bytes`; otherwise the view is of `storage`,
// which is overwritten. The caller keeps both alive and unchanged while it uses the result.
std::string_view text_of(const std::string& bytes, std::string& storage) {
  if (unicode::is_valid_utf8(bytes)) return bytes;
  storage = unicode::lossy_utf8(bytes);
  return storage;
}

}  // namespace detail

// Callers here hash the raw bytes, before `text_of` replaces invalid UTF-8. Files that differ only
// in invalid bytes thus count as different although their repaired text may be equal.
std::string content_hash(std::string_view bytes) { return blake3::hash_hex(bytes); }

std::string now_text() { return Instant::now().to_offset(); }

// Gives the open folder that stands for `project.root`. The paths are compared as text, so "/p"
// and "/p/" count as different, and the second form is then opened through the folder already
// held.
Result<store::RootDir> keyed_folder(const Project& project) {
  if (project.dir.path().native() == project.root.native()) return project.dir;
  // A project put together in memory rather than loaded has its root alone, which it trusts as
  // loading does.
  if (!project.dir.valid()) return store::RootDir::open(project.root);
  return project.dir.open_folder(project.root);
}

// Never gives a negative time. A file dated before 1970, such as one with seconds of -1, gets the
// current time instead, and 0 when the clock itself is before 1970.
std::int64_t mtime_ns_or_now(const struct timespec& mtime) {
  if (mtime.tv_sec >= 0) return to_ns(mtime.tv_sec, mtime.tv_nsec);
  Instant now = Instant::now();
  if (now.secs < 0) return 0;
  return to_ns(now.secs, now.nanos);
}

// True only when the path has a row whose hash matches and whose last parse succeeded. A path
// without a row is reported as changed, so it gets indexed. Must run in the same transaction as
// the write that depends on it, or another process could change the row in between.
Result<bool> file_unchanged(sqlite::Connection& conn, const std::filesystem::path& path,
                            std::string_view hash) {
  auto stmt = conn.prepare_cached("SELECT content_hash, parsed_ok FROM files_meta WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::string key = path_text(path);
  if (auto s = (*stmt)->bind_all(key); !s) return std::unexpected(std::move(s.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  // A stored value of the wrong type is reported as an error naming the table and path, rather
  // than taken to mean that the file changed.
  auto stored = (*stmt)->column_strict_text(0);
  if (!stored) return std::unexpected(sqlite::derived_row_error(stored.error(), "files_meta", key));
  auto parsed_ok = (*stmt)->column_strict_int64(1);
  if (!parsed_ok) {
    return std::unexpected(sqlite::derived_row_error(parsed_ok.error(), "files_meta", key));
  }
  // A file that failed to parse is tried again on each reindex even when its bytes are the same,
  // so a parser that has since learned to read it gets its chance.
  return *stored == hash && *parsed_ok == 1;
}

// Writes one row per path: an existing row has all its other columns replaced. Passing no
// `parse_error` after a good parse therefore clears the message an earlier failure left.
Status upsert_files_meta(sqlite::Connection& conn, const std::filesystem::path& path,
                         std::string_view kind, const FileStamp& file, std::string_view hash,
                         bool parsed_ok, std::optional<std::string_view> parse_error,
                         std::string_view last_indexed_at) {
  const std::string key = path_text(path);
  return conn.execute(
      "INSERT INTO files_meta (path, kind, mtime_ns, size_bytes, content_hash, parsed_ok, "
      "parse_error, last_indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(path) DO "
      "UPDATE SET kind = excluded.kind, mtime_ns = excluded.mtime_ns, size_bytes = "
      "excluded.size_bytes, content_hash = excluded.content_hash, parsed_ok = excluded.parsed_ok, "
      "parse_error = excluded.parse_error, last_indexed_at = excluded.last_indexed_at",
      key, kind, file.mtime_ns, file.size, hash, parsed_ok, parse_error, last_indexed_at);
}

// For a file whose content is already indexed. It stores the new time and size too, so a file
// rewritten with the same bytes does not go on looking newer than its row. A path without a row is
// left without one, and that is no error.
Status touch_last_indexed(sqlite::Connection& conn, const std::filesystem::path& path,
                          const FileStamp& file, std::string_view last_indexed_at) {
  const std::string key = path_text(path);
  return conn.execute(
      "UPDATE files_meta SET last_indexed_at = ?1, mtime_ns = ?2, size_bytes = ?3 WHERE path = ?4",
      last_indexed_at, file.mtime_ns, file.size, key);
}

std::string parse_error_message(const OpError& err) {
  if (err.kind() == OpError::Kind::Parse) return err.message();
  return err.to_string();
}

// Replaces the doc's row and records the file. The caller holds the transaction: without it, a
// failed insert would leave the doc deleted. A doc may have no metadata at all, so each value
// taken from it needs a fallback.
Status write_doc_rows(sqlite::Connection& conn, std::string_view project_name,
                      const std::filesystem::path& path, const DocFile& doc, const FileStamp& file,
                      std::string_view hash, std::string_view now) {
  const std::string key = path_text(path);
  const TaskMetadata* m = doc.metadata ? &*doc.metadata : nullptr;
  // A project named in the doc itself wins over the name the caller passes.
  const std::string_view project =
      m != nullptr && m->project ? std::string_view(*m->project) : project_name;
  // A missing creation time stays missing, while a missing update time below becomes the time of
  // indexing.
  const std::optional<std::string> created_at =
      m != nullptr ? instant_text(m->created_at) : std::nullopt;
  const std::string updated_at =
      m != nullptr ? instant_or_now(m->updated_at, now) : std::string(now);
  if (auto s = conn.execute("DELETE FROM docs WHERE path = ?1", key); !s) return s;
  if (auto s = conn.execute(
          "INSERT INTO docs (path, project, title, body, created_at, updated_at, content_hash) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          key, project, doc.title, doc.body, created_at, updated_at, hash);
      !s) {
    return s;
  }
  return upsert_files_meta(conn, path, "doc", file, hash, true, std::nullopt, now);
}

// Needs the caller's transaction, since it deletes before it inserts. Unlike a doc, an epic
// without a creation time gets the time of indexing, and gets a new one whenever its changed
// content is indexed again.
Status write_epic_rows(sqlite::Connection& conn, const std::filesystem::path& path,
                       const EpicFile& epic, const FileStamp& file, std::string_view hash,
                       std::string_view now) {
  const EpicMetadata& m = epic.metadata;
  const std::string key = path_text(path);
  // Two deletes, for two ways a row can be in the way. When epic E moves from a.md to b.md, the
  // delete by id removes the row still naming a.md; when the id inside a.md is edited, the delete
  // by path removes the row with the old id. When two files hold the same id, the one indexed last
  // has the row.
  if (auto s = conn.execute("DELETE FROM epics WHERE id = ?1", m.id.str()); !s) return s;
  if (auto s = conn.execute("DELETE FROM epics WHERE path = ?1", key); !s) return s;
  if (auto s = conn.execute(
          "INSERT INTO epics (id, path, name, code, status, color, created_at, updated_at, "
          "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          m.id.str(), key, m.name, m.code, m.status, m.color, instant_or_now(m.created_at, now),
          instant_or_now(m.updated_at, now), hash);
      !s) {
    return s;
  }
  return upsert_files_meta(conn, path, "epic", file, hash, true, std::nullopt, now);
}

Status write_sprint_rows(sqlite::Connection& conn, const std::filesystem::path& path,
                         const SprintFile& sprint, const FileStamp& file, std::string_view hash,
                         std::string_view now) {
  const SprintMetadata& m = sprint.metadata;
  const std::string key = path_text(path);
  // By id for a sprint file that moved, by path for one whose id was edited, as in
  // `write_epic_rows`.
  if (auto s = conn.execute("DELETE FROM sprints WHERE id = ?1", m.id.str()); !s) return s;
  if (auto s = conn.execute("DELETE FROM sprints WHERE path = ?1", key); !s) return s;
  if (auto s = conn.execute(
          "INSERT INTO sprints (id, path, name, start_date, end_date, status, created_at, "
          "updated_at, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          m.id.str(), key, m.name, m.start_date.to_string(), m.end_date.to_string(), m.status,
          instant_or_now(m.created_at, now), instant_or_now(m.updated_at, now), hash);
      !s) {
    return s;
  }
  return upsert_files_meta(conn, path, "sprint", file, hash, true, std::nullopt, now);
}

Status write_milestone_rows(sqlite::Connection& conn, const std::filesystem::path& path,
                            const MilestoneFile& milestone, const FileStamp& file,
                            std::string_view hash, std::string_view now) {
  const MilestoneMetadata& m = milestone.metadata;
  const std::string key = path_text(path);
  // Clears the row under the old path as well as the one under the old id, as `write_epic_rows`
  // does.
  if (auto s = conn.execute("DELETE FROM milestones WHERE id = ?1", m.id.str()); !s) return s;
  if (auto s = conn.execute("DELETE FROM milestones WHERE path = ?1", key); !s) return s;
  if (auto s = conn.execute(
          "INSERT INTO milestones (id, path, name, date, parent_id, project, status, created_at, "
          "updated_at, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          m.id.str(), key, m.name, m.date.to_string(), id_text(m.parent_id), m.project, m.status,
          instant_or_now(m.created_at, now), instant_or_now(m.updated_at, now), hash);
      !s) {
    return s;
  }
  return upsert_files_meta(conn, path, "milestone", file, hash, true, std::nullopt, now);
}

Result<bool> reindex_doc_file(const IndexHandle& handle, const Project& project,
                              const std::filesystem::path& path) {
  return reindex_file(handle, project, project.file.name, path, detail::kDocKind);
}

Result<bool> reindex_epic_file(const IndexHandle& handle, const Project& project,
                               const std::filesystem::path& path) {
  // The empty project name is never read: the epic entry's writer ignores it, as do those for
  // sprints and milestones.
  return reindex_file(handle, project, {}, path, detail::kEpicKind);
}

Result<bool> reindex_task_file(const IndexHandle& handle, const Project& project,
                               const std::filesystem::path& path) {
  return reindex_file(handle, project, project.file.name, path, detail::kTaskKind);
}

Result<bool> reindex_sprint_file(const IndexHandle& handle, const Project& project,
                                 const std::filesystem::path& path) {
  return reindex_file(handle, project, {}, path, detail::kSprintKind);
}

Result<bool> reindex_milestone_file(const IndexHandle& handle, const Project& project,
                                    const std::filesystem::path& path) {
  return reindex_file(handle, project, {}, path, detail::kMilestoneKind);
}

namespace {

// Removes what the index holds for a path, whatever kind of file it was. Everything happens in one
// transaction, so a failure midway leaves the rows as they were. A path the index does not know is
// a success.
Status remove_path_once(const IndexHandle& handle, const std::filesystem::path& path) {
  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));

  const std::string key = path_text(path);
  // Links are stored under the task's id and not its path, so the id has to be read before the
  // task's row is deleted. It is copied out, and the block ends the use of the statement before
  // the deletes begin.
  std::optional<std::string> task_id;
  {
    auto stmt = conn.prepare_cached("SELECT id FROM tasks WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto s = (*stmt)->bind_all(key); !s) return s;
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto id = (*stmt)->column_strict_text(0);
      // The id is the value refused; the path names the row.
      if (!id) return std::unexpected(sqlite::derived_row_error(id.error(), "tasks", key));
      task_id = std::move(*id);
    }
  }
  if (task_id) {
    // Deleting the task's row writes its full-text deletions, as an update's writes do.
    if (auto s = merge_full_text(conn); !s) return s;
    if (auto s = conn.execute("DELETE FROM wikilinks WHERE src_id = ?1", *task_id); !s) return s;
  }
  // The kind is not known here, so every table is tried; a delete that matches no row succeeds.
  // The `files_meta` row has to go too: with it left, a file put back with the same bytes would be
  // taken as unchanged and its rows would not be written again.
  for (std::string_view sql : {
           "DELETE FROM tasks WHERE path = ?1",
           "DELETE FROM docs WHERE path = ?1",
           "DELETE FROM sprints WHERE path = ?1",
           "DELETE FROM milestones WHERE path = ?1",
           "DELETE FROM epics WHERE path = ?1",
           "DELETE FROM files_meta WHERE path = ?1",
       }) {
    if (auto s = conn.execute(sql, key); !s) return s;
  }
  return tx->commit();
}

}  // namespace

Status remove_path(const IndexHandle& handle, const std::filesystem::path& path) {
  return with_full_text_mended(handle, [&] { return remove_path_once(handle, path); });
}

}  // namespace corvane::index
