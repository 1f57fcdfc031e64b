#include "index/rebuild.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/diag.h"
#include "common/time.h"
#include "index/file_kinds.h"
#include "index/full_text.h"
#include "index/indexer.h"
#include "index/schema.h"
#include "index/status_history.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::index {
namespace {

constexpr std::string_view kTarget = "corvane::index";

// Tables holding rows derived from files, cleared in this order; the task rows take their
// assignees, checklist items, comments and full-text entries with them.
constexpr std::string_view kClearStatements[] = {
    "DELETE FROM task_tags",  "DELETE FROM dependencies", "DELETE FROM tasks", "DELETE FROM docs",
    "DELETE FROM sprints",    "DELETE FROM milestones",   "DELETE FROM epics", "DELETE FROM tags",
    "DELETE FROM files_meta", "DELETE FROM wikilinks",
};

constexpr std::string_view kFullTextDeleteAll =
    "INSERT INTO tasks_fts(tasks_fts) VALUES ('delete-all')";
constexpr std::string_view kFullTextRebuild = "INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')";
// Single writes to the full-text table merge nothing (the schema turns its automatic merging off),
// so the rebuild leaves it as one segment.
constexpr std::string_view kFullTextOptimize =
    "INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')";

// Files are indexed in batches, each under one savepoint. A batch in which some file's rows break a
// constraint is undone and indexed again with a savepoint per file, so that only that file's rows
// are lost. A savepoint costs a copy of every page it touches; one per file would slow every
// rebuild down for a case that hardly ever happens.
constexpr std::size_t kBatchFiles = 256;

// Turns the connection's CHECK constraints off while it lives. Each value the rebuild writes into
// a checked column comes from the fixed set the constraint allows (a priority's name, a file
// kind), so no check can fail; yet checking a value against a list builds a temporary index for
// every row inserted.
class ChecksOff {
 public:
  explicit ChecksOff(sqlite::Connection& conn)
      : conn_(conn), off_(conn.execute_batch("PRAGMA ignore_check_constraints = ON").has_value()) {}
  ~ChecksOff() {
    if (off_) (void)conn_.execute_batch("PRAGMA ignore_check_constraints = OFF");
  }
  ChecksOff(const ChecksOff&) = delete;
  ChecksOff& operator=(const ChecksOff&) = delete;

 private:
  sqlite::Connection& conn_;
  bool off_;
};

// Gives the connection a larger page cache while it lives, then its own size back. A rebuild
// changes every page of the index in one transaction; with the default cache of about 2 MB the
// pages it changes again after the cache let them go are written to the write-ahead log and the
// temporary files again, over and over at a large project.
class LargerCache {
 public:
  static constexpr std::string_view kSize = "PRAGMA cache_size = -8192";  // in KiB

  explicit LargerCache(sqlite::Connection& conn) : conn_(conn) {
    auto stmt = conn.prepare("PRAGMA cache_size");
    if (!stmt) return;
    auto row = stmt->step();
    if (!row || !*row) return;
    previous_ = stmt->column_int64(0);
    if (!conn.execute_batch(kSize)) previous_.reset();
  }
  ~LargerCache() {
    if (previous_) (void)conn_.execute_batch(fmt::format("PRAGMA cache_size = {}", *previous_));
  }
  LargerCache(const LargerCache&) = delete;
  LargerCache& operator=(const LargerCache&) = delete;

 private:
  sqlite::Connection& conn_;
  std::optional<std::int64_t> previous_;
};

// The secondary indexes of the tables a rebuild fills in bulk, and the triggers that give tag and
// assignee rows their task's order. Inserting thousands of rows into a table with a dozen indexes
// updates each index row by row; building an index once from the finished table sorts instead.
// Every delete the rebuild makes once they are gone (the tables' own clearing, and the rows of a
// task file whose identifier or path an earlier file had) finds its rows through primary keys,
// which stay. The triggers give tag and assignee rows written without their task's order that
// order; the rebuild writes it with every row, so their bodies never run, yet their mere presence
// makes each insert into those tables keep a copy of every page it touches in case it has to be
// undone.
//
// They come back narrowest first (fewest key columns). Each index built takes the pages after the
// last, and a count of a table's rows reads its narrowest index, SQLite's choice: built ahead of
// the wide ones it stays within the part of the file that reads go through the memory map for,
// while built after them it ends up beyond it in a large project, and every page of the count is
// then read with a system call of its own.
constexpr std::string_view kBulkObjects =
    "SELECT type, name, sql FROM sqlite_master m WHERE sql IS NOT NULL AND ("
    "(type = 'index' AND tbl_name IN ('tasks', 'docs', 'files_meta', 'task_tags', "
    "'task_assignees', 'dependencies', 'wikilinks')) OR "
    "(type = 'trigger' AND name IN ('task_tags_order', 'task_assignees_order'))) "
    "ORDER BY type, (SELECT count(*) FROM pragma_index_info(m.name)), name";

// A name as an SQL identifier.
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

struct SetAside {
  std::string type;
  std::string name;
  std::string sql;
};

// Drops the indexes and triggers kBulkObjects names and returns them, to be created again with
// their stored text before the commit, in the order kBulkObjects gives.
[[nodiscard]] Result<std::vector<SetAside>> drop_bulk_objects(sqlite::Connection& conn) {
  std::vector<SetAside> dropped;
  {
    auto stmt = conn.prepare(kBulkObjects);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      dropped.push_back({std::string(stmt->column_text(0)), std::string(stmt->column_text(1)),
                         std::string(stmt->column_text(2))});
    }
  }
  for (const SetAside& object : dropped) {
    const std::string_view what = object.type == "index" ? "INDEX" : "TRIGGER";
    if (auto s = conn.execute_batch(fmt::format("DROP {} {}", what, sql_name(object.name))); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return dropped;
}

// Throws the full-text entries away. A table FTS5 can no longer open (its structure record
// damaged) is first rebuilt, the one way to bring it back, and then emptied all the same.
[[nodiscard]] Status clear_full_text(sqlite::Connection& conn) {
  if (auto s = conn.execute_batch(kFullTextDeleteAll);
      s || !is_full_text_damage(s.error().sqlite_code())) {
    return s;
  }
  if (auto s = rebuild_full_text(conn); !s) return s;
  return conn.execute_batch(kFullTextDeleteAll);
}

enum class Kind { Task, Doc, Sprint, Milestone, Epic };

struct Entry {
  const std::filesystem::path* path;
  Kind kind;
};

// Calls `f` with the description of the kind of file an entry holds.
template <class F>
decltype(auto) with_file_kind(Kind kind, F&& f) {
  switch (kind) {
    case Kind::Task:
      return f(detail::kTaskKind);
    case Kind::Doc:
      return f(detail::kDocKind);
    case Kind::Sprint:
      return f(detail::kSprintKind);
    case Kind::Milestone:
      return f(detail::kMilestoneKind);
    case Kind::Epic:
      break;
  }
  return f(detail::kEpicKind);
}

enum class Outcome { Written, Recorded, Conflict };

// A file read, hashed and parsed ahead of the writing of its rows. Reading and parsing take
// about half of a rebuild and need nothing from the database, so the next batch is prepared on a
// second thread while the rows of this one are written.
struct Prepared {
  std::optional<OpError> read_error;
  FileStamp stamp;
  std::string hash;
  std::variant<Result<TaskFile>, Result<DocFile>, Result<SprintFile>, Result<MilestoneFile>,
               Result<EpicFile>>
      parsed;
};

// The folder of the files read last, opened beneath the project root once for all of them: the
// walk lists a folder's files together, and opening each file from the root would open the
// folders on its way again for every file.
class HeldFolder {
 public:
  explicit HeldFolder(const store::RootDir& root) : root_(root) {}

  // The open folder of the file at `path`; none when it cannot be opened, and the file is then
  // opened from the root, which tells why.
  const store::RootDir* of(const std::filesystem::path& path) {
    const std::string_view text = path.native();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return nullptr;
    const std::string_view folder = text.substr(0, slash);
    if (!held_ || folder != name_) {
      name_.assign(folder);
      auto opened = root_.open_folder(name_);
      held_ = opened ? std::optional<store::RootDir>(std::move(*opened)) : std::nullopt;
      if (!held_) name_.clear();
    }
    return held_ ? &*held_ : nullptr;
  }

 private:
  const store::RootDir& root_;
  std::string name_;
  std::optional<store::RootDir> held_;
};

template <class File>
void prepare_file(const store::RootDir& root, const store::RootDir* folder,
                  const std::filesystem::path& path, const detail::FileKind<File>& kind,
                  Prepared& out, std::string& storage) {
  auto read = detail::read_file(root, folder, path);
  if (!read) {
    out.read_error = std::move(read.error());
    return;
  }
  out.hash = content_hash(read->bytes);
  out.stamp = read->stamp;
  out.parsed.emplace<Result<File>>(kind.parse(detail::text_of(read->bytes, storage), path));
}

std::vector<Prepared> prepare_batch(const store::RootDir& root, const std::vector<Entry>& entries,
                                    std::size_t start, std::size_t end) {
  std::vector<Prepared> out(end - start);
  std::string storage;
  HeldFolder folder(root);
  for (std::size_t i = start; i < end; ++i) {
    const Entry& e = entries[i];
    Prepared& item = out[i - start];
    with_file_kind(e.kind, [&](const auto& kind) {
      prepare_file(root, folder.of(*e.path), *e.path, kind, item, storage);
    });
  }
  return out;
}

// Prepares entries [start, end) on a second thread, or when it is asked for if no thread can be
// started.
std::future<std::vector<Prepared>> prepare_ahead(const store::RootDir& root,
                                                 const std::vector<Entry>& entries,
                                                 std::size_t start, std::size_t end) {
  return std::async(std::launch::async | std::launch::deferred, prepare_batch, std::cref(root),
                    std::cref(entries), start, end);
}

class Rebuilder {
 public:
  Rebuilder(sqlite::Connection& conn, const store::RootDir& root, std::string_view project_name,
            std::string_view now)
      : conn_(conn), root_(root), project_name_(project_name), now_(now) {}

  [[nodiscard]] Status run(const std::vector<Entry>& entries, RebuildCounts& counts) {
    std::future<std::vector<Prepared>> next;
    if (!entries.empty()) {
      next = prepare_ahead(root_, entries, 0, std::min(entries.size(), kBatchFiles));
    }
    for (std::size_t start = 0; start < entries.size(); start += kBatchFiles) {
      const std::size_t end = std::min(entries.size(), start + kBatchFiles);
      std::vector<Prepared> items = next.get();
      if (end < entries.size()) {
        next = prepare_ahead(root_, entries, end, std::min(entries.size(), end + kBatchFiles));
      }
      auto batch = sqlite::Savepoint::begin(conn_);
      if (!batch) return std::unexpected(std::move(batch.error()));
      auto clean = pass(entries, items, start, false);
      if (!clean) return std::unexpected(std::move(clean.error()));
      if (*clean) {
        if (auto s = batch->release(); !s) return s;
      } else {
        if (auto s = batch->rollback(); !s) return s;
        auto again = pass(entries, items, start, true);
        if (!again) return std::unexpected(std::move(again.error()));
      }
      counts.tasks_indexed += batch_counts_.tasks_indexed;
      counts.docs_indexed += batch_counts_.docs_indexed;
      for (diag::Event& e : warnings_) diag::emit(std::move(e));
    }
    return {};
  }

 private:
  // Indexes the prepared entries from `start` on; false when a file's rows broke a constraint
  // while no file had a savepoint of its own.
  [[nodiscard]] Result<bool> pass(const std::vector<Entry>& entries,
                                  const std::vector<Prepared>& items, std::size_t start,
                                  bool per_file) {
    batch_counts_ = {};
    warnings_.clear();
    for (std::size_t i = start; i < start + items.size(); ++i) {
      const Entry& e = entries[i];
      const Prepared& item = items[i - start];
      Result<Outcome> outcome = with_file_kind(
          e.kind, [&](const auto& kind) { return file(*e.path, kind, item, per_file); });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (*outcome == Outcome::Conflict) return false;
      if (*outcome == Outcome::Written && e.kind == Kind::Task) ++batch_counts_.tasks_indexed;
      if (*outcome == Outcome::Written && e.kind == Kind::Doc) ++batch_counts_.docs_indexed;
    }
    return true;
  }

  template <class File>
  [[nodiscard]] Result<Outcome> file(const std::filesystem::path& path,
                                     const detail::FileKind<File>& kind, const Prepared& item,
                                     bool per_file) {
    if (item.read_error) return std::unexpected(*item.read_error);
    const std::string& hash = item.hash;
    const FileStamp& stamp = item.stamp;
    const Result<File>& parsed = std::get<Result<File>>(item.parsed);
    if (!parsed) {
      warn(fmt::format("{} parse failed; recording in files_meta", kind.kind), path,
           parsed.error().to_string());
      if (auto s = upsert_files_meta(conn_, path, kind.kind, stamp, hash, false,
                                     parse_error_message(parsed.error()), now_);
          !s) {
        return std::unexpected(std::move(s.error()));
      }
      return Outcome::Recorded;
    }

    std::optional<sqlite::Savepoint> savepoint;
    if (per_file) {
      auto sp = sqlite::Savepoint::begin(conn_);
      if (!sp) return std::unexpected(std::move(sp.error()));
      savepoint.emplace(std::move(*sp));
    }
    auto written = write(kind, path, *parsed, stamp, hash);
    if (written) {
      if (savepoint) {
        if (auto s = savepoint->release(); !s) return std::unexpected(std::move(s.error()));
      }
      return Outcome::Written;
    }
    // Any failure but a constraint ends the rebuild.
    if (written.error().kind() != OpError::Kind::Index ||
        !sqlite::is_constraint(written.error().sqlite_code())) {
      return std::unexpected(std::move(written.error()));
    }
    if (!savepoint) return Outcome::Conflict;
    if (auto s = savepoint->rollback(); !s) return std::unexpected(std::move(s.error()));
    const std::string message = parse_error_message(written.error());
    warn(fmt::format("{} rows failed; recording in files_meta", kind.kind), path, message);
    if (auto s = upsert_files_meta(conn_, path, kind.kind, stamp, hash, false, message, now_); !s) {
      return std::unexpected(std::move(s.error()));
    }
    return Outcome::Recorded;
  }

  template <class File>
  [[nodiscard]] Status write(const detail::FileKind<File>& kind, const std::filesystem::path& path,
                             const File& parsed, const FileStamp& stamp, const std::string& hash) {
    if constexpr (std::is_same_v<File, TaskFile>) {
      // The tables were cleared, so a task's rows need deleting only when an earlier file had its
      // identifier (or path). Rows undone with a batch stay counted here: deleting again is
      // harmless.
      const bool new_id = task_ids_.insert(parsed.metadata.id.str()).second;
      const bool new_path = task_paths_.insert(path_text(path)).second;
      if (new_id && new_path) {
        return insert_task_rows(conn_, project_name_, path, parsed, stamp, hash, now_);
      }
    }
    return kind.write(conn_, project_name_, path, parsed, stamp, hash, now_);
  }

  // Held back until the batch is final, so that a batch done twice warns once.
  void warn(std::string message, const std::filesystem::path& path, const std::string& error) {
    if (!diag::enabled(kTarget, diag::Level::Warn)) return;
    warnings_.push_back(diag::Event{std::string(kTarget),
                                    diag::Level::Warn,
                                    std::move(message),
                                    {{"path", path_text(path)}, {"error", error}}});
  }

  sqlite::Connection& conn_;
  const store::RootDir& root_;
  std::string_view project_name_;
  std::string_view now_;
  RebuildCounts batch_counts_;
  std::vector<diag::Event> warnings_;
  // The identifiers and paths of the task files met so far.
  std::unordered_set<std::string> task_ids_;
  std::unordered_set<std::string> task_paths_;
};

}  // namespace

Result<RebuildCounts> rebuild_all(const index::IndexHandle& handle, const Project& project) {
  const std::string now = now_text();
  const std::string project_name = project.file.name;
  auto root = keyed_folder(project);
  if (!root) return std::unexpected(std::move(root.error()));
  const auto tasks = store::walk_layout_folder(*root, "tasks");
  const auto docs = store::walk_layout_folder(*root, "docs");
  const auto sprints = store::walk_layout_folder(*root, "sprints");
  const auto milestones = store::walk_layout_folder(*root, "milestones");
  const auto epics = store::walk_layout_folder(*root, "epics");

  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  const ChecksOff checks_off(conn);
  const LargerCache larger_cache(conn);
  // Rolls back on every early return below, and when an exception unwinds through here.
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The full-text table is filled once at the end rather than by its triggers row by row; they
  // come back before the commit, so a rebuild cut short leaves the index with its triggers.
  for (std::string_view sql : index::schema::DROP_TASK_FTS_TRIGGERS) {
    if (auto s = conn.execute_batch(sql); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = clear_full_text(conn); !s) return std::unexpected(std::move(s.error()));
  // Before the clearing, which then has fewer rows to delete.
  auto dropped = drop_bulk_objects(conn);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  for (std::string_view sql : kClearStatements) {
    if (auto s = conn.execute(sql); !s) return std::unexpected(std::move(s.error()));
  }

  std::vector<Entry> entries;
  entries.reserve(tasks.size() + docs.size() + sprints.size() + milestones.size() + epics.size());
  for (const auto& p : tasks) entries.push_back({&p, Kind::Task});
  for (const auto& p : docs) entries.push_back({&p, Kind::Doc});
  for (const auto& p : sprints) entries.push_back({&p, Kind::Sprint});
  for (const auto& p : milestones) entries.push_back({&p, Kind::Milestone});
  for (const auto& p : epics) entries.push_back({&p, Kind::Epic});

  RebuildCounts counts;
  Rebuilder rebuilder(conn, *root, project_name, now);
  if (auto s = rebuilder.run(entries, counts); !s) return std::unexpected(std::move(s.error()));
  for (const SetAside& object : *dropped) {
    if (auto s = conn.execute_batch(object.sql); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = conn.execute_batch(kFullTextRebuild); !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = conn.execute_batch(kFullTextOptimize); !s)
    return std::unexpected(std::move(s.error()));
  for (std::string_view sql : index::schema::TASK_FTS_TRIGGERS) {
    if (auto s = conn.execute_batch(sql); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = tx->commit(); !s) return std::unexpected(std::move(s.error()));
  // A rebuild's pages sit in the write-ahead log until a checkpoint; moving them into the
  // database file now lets its size tell how large the index is. A passive checkpoint never
  // waits for readers such as a running server, and what it leaves undone a later one finishes.
  (void)conn.checkpoint("PASSIVE");
  return counts;
}

Status rebuild_full_text_table(const index::IndexHandle& handle) {
  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return rebuild_full_text_table(lock->conn());
}

namespace {

// A table of what the index alone holds, and how its rows are carried into a fresh index: read in
// row-number order without any index of the table, which may be damaged where the table is not;
// each row with the types the program writes, inserted as it is.
struct HistoryTable {
  std::string_view name;
  std::string_view columns;
  // Whether a row has the types the program writes: those its readers accept.
  std::string_view types;
  int count;
};

constexpr HistoryTable kIdempotencyKeys{
    "idempotency_keys", "key, op_name, result_hash, result_blob, timestamp",
    "typeof(key) = 'text' AND typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND "
    "typeof(result_blob) IN ('blob', 'null') AND typeof(timestamp) = 'text'",
    5};

// The same types as the readers of the log require (status_history's window entries).
constexpr HistoryTable kAuditLog{
    "audit_log", "id, op_name, actor, params_hash, timestamp, files_changed, undo_data",
    "typeof(id) = 'text' AND typeof(op_name) = 'text' AND typeof(actor) = 'text' AND "
    "typeof(params_hash) = 'text' AND typeof(timestamp) = 'text' AND "
    "typeof(files_changed) = 'text' AND typeof(undo_data) IN ('blob', 'null')",
    7};

constexpr const HistoryTable* kHistoryTables[] = {&kIdempotencyKeys, &kAuditLog};

constexpr std::int64_t kFirstRow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastRow = std::numeric_limits<std::int64_t>::max();

// Whether a failure is a page SQLite cannot read, as opposed to a failure of the reading itself.
bool unreadable(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// Carries one table's rows.
class TableCarrier {
 public:
  TableCarrier(sqlite::Connection& from, sqlite::Connection& to, const HistoryTable& table)
      : from_(from), to_(to), table_(table) {}

  // Carries every row it can read; `carried` and `left` count the rows taken over and left
  // behind (rows of other types, a second row of one key, and the row numbers passed over on
  // pages that cannot be read).
  Status run(std::uint64_t& carried, std::uint64_t& left) {
    auto rows = prepare(fmt::format("SELECT rowid, {}, {} FROM main.{} NOT INDEXED WHERE rowid >= "
                                    "?1 ORDER BY rowid",
                                    table_.columns, table_.types, table_.name));
    if (!rows) return {};  // no such table here: nothing to carry
    probe_ = prepare(fmt::format(
        "SELECT rowid FROM main.{} NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid LIMIT 1",
        table_.name));
    if (!probe_) return {};
    std::string values = "?1";
    for (int i = 2; i <= table_.count; ++i) values += fmt::format(", ?{}", i);
    auto insert = to_.prepare(fmt::format("INSERT OR IGNORE INTO main.{} ({}) VALUES ({})",
                                          table_.name, table_.columns, values));
    if (!insert) return std::unexpected(std::move(insert.error()));
    sqlite3_stmt* const select = rows->raw();
    std::int64_t from = kFirstRow;
    // The first row at `from`, when a resumed scan starts there.
    std::optional<std::int64_t> resumed_at;
    for (;;) {
      sqlite3_reset(select);
      sqlite3_bind_int64(select, 1, from);
      bool read_one = false;
      std::optional<std::int64_t> last;
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        read_one = true;
        last = sqlite3_column_int64(select, 0);
        if (sqlite3_column_int64(select, table_.count + 1) == 0) {
          ++left;
          continue;
        }
        sqlite3_stmt* const put = insert->raw();
        sqlite3_reset(put);
        for (int i = 1; i <= table_.count; ++i) {
          sqlite3_bind_value(put, i, sqlite3_column_value(select, i));
        }
        if (const int put_rc = sqlite3_step(put); put_rc != SQLITE_DONE) {
          return std::unexpected(to_.fail(put_rc));
        }
        ++(to_.changes() > 0 ? carried : left);
      }
      if (rc == SQLITE_DONE) return {};
      if (!unreadable(rc)) return std::unexpected(from_.fail(rc));
      // A scan resumed at a row it then could not read: that row itself is unreadable.
      if (!read_one && resumed_at) {
        last = *resumed_at;
        ++left;
      }
      if (last == kLastRow) return {};
      const std::int64_t after = last ? *last + 1 : from;
      auto next = next_readable(after);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return {};
      // The rows between lie on the pages that could not be read; before the first row read,
      // nothing tells how many there were.
      if (last) {
        left += static_cast<std::uint64_t>((*next)->second) - static_cast<std::uint64_t>(after);
      }
      from = (*next)->first;
      resumed_at = (*next)->second;
    }
  }

 private:
  // The table's statement in the file being read; absent when the file has no such table. A
  // schema SQLite could not parse was skipped on the first try (writable-schema mode), so a
  // second try compiles against the objects it could read.
  std::optional<sqlite::Statement> prepare(const std::string& sql) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto stmt = from_.prepare(sql)) return std::move(*stmt);
    }
    return std::nullopt;
  }

  // What a seek at `at` finds: a failure to read, nothing (no row at or after it), or the first
  // row at or after it.
  Result<std::optional<std::optional<std::int64_t>>> probe(std::int64_t at) {
    sqlite3_stmt* const stmt = probe_->raw();
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, at);
    const int rc = sqlite3_step(stmt);
    using Found = std::optional<std::optional<std::int64_t>>;
    if (rc == SQLITE_ROW) return Found(sqlite3_column_int64(stmt, 0));
    if (rc == SQLITE_DONE) return Found(std::optional<std::int64_t>());
    if (unreadable(rc)) return Found();
    return std::unexpected(from_.fail(rc));
  }

  // The lowest point at or after `after` from which the table reads again, with the first row
  // there: a damaged page covers a range of row numbers that nothing tells, so seeks at growing
  // distances find a point past it, and halving the distance back finds the first. A seek that
  // reads and finds no row is past the range too, with rows perhaps between. Nothing when no row
  // at or after `after` can be read.
  Result<std::optional<std::pair<std::int64_t, std::int64_t>>> next_readable(std::int64_t after) {
    using Point = std::optional<std::pair<std::int64_t, std::int64_t>>;
    constexpr std::uint64_t kLongestStep = std::uint64_t{1} << 63;
    std::int64_t bad = after;
    std::int64_t good = after;
    std::optional<std::int64_t> row;
    for (std::uint64_t step = 1;; step = std::min(step * 2, kLongestStep)) {
      auto found = probe(good);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        row = **found;
        break;
      }
      bad = good;
      if (good == kLastRow) return Point();
      const std::uint64_t room =
          static_cast<std::uint64_t>(kLastRow) - static_cast<std::uint64_t>(good);
      good = step >= room ? kLastRow
                          : static_cast<std::int64_t>(static_cast<std::uint64_t>(good) + step);
    }
    // A seek at `bad` fails and one at `good` reads: find the first that reads.
    while (good != after &&
           static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(bad) > 1) {
      const std::int64_t mid = static_cast<std::int64_t>(
          static_cast<std::uint64_t>(bad) +
          (static_cast<std::uint64_t>(good) - static_cast<std::uint64_t>(bad)) / 2);
      auto found = probe(mid);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        good = mid;
        row = **found;
      } else {
        bad = mid;
      }
    }
    if (!row) return Point();
    return Point(std::pair(good, *row));
  }

  sqlite::Connection& from_;
  sqlite::Connection& to_;
  const HistoryTable& table_;
  std::optional<sqlite::Statement> probe_;
};

}  // namespace

Result<std::optional<std::string>> history_damage(sqlite::Connection& conn, std::string_view file) {
  const auto damaged = [&](std::string_view table, std::string_view what) {
    return std::optional<std::string>(fmt::format("the table {} of {} {}", table, file, what));
  };
  for (const HistoryTable* table : kHistoryTables) {
    // The types are read from the rows' headers alone, without their undo records and results.
    auto stmt = conn.prepare(fmt::format("SELECT 1 FROM main.{} NOT INDEXED WHERE NOT ({}) LIMIT 1",
                                         table->name, table->types));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row && damage_of(row.error().sqlite_code()) == Damage::None) {
      return std::unexpected(std::move(row.error()));
    }
    if (!row) return damaged(table->name, "cannot be read");
    if (*row) return damaged(table->name, "holds a row of types Corvane does not write");
  }
  for (std::string_view table : {"idempotency_keys", "audit_log", "audit_log_files"}) {
    auto stmt = conn.prepare(fmt::format("PRAGMA integrity_check({})", table));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row && damage_of(row.error().sqlite_code()) == Damage::None) {
      return std::unexpected(std::move(row.error()));
    }
    if (!row) return damaged(table, "cannot be read");
    if (*row && stmt->column_text(0) != "ok") {
      return damaged(table, fmt::format("fails SQLite's integrity check ({})", stmt->column_text(0)));
    }
  }
  return std::optional<std::string>();
}

Result<CarriedHistory> carry_history(const index::IndexHandle& to,
                                     const std::filesystem::path& from) {
  CarriedHistory carried;
  // Never created (a file that is not there has nothing to carry) and never written; a schema
  // SQLite cannot parse is skipped, so that the tables it can read are read.
  auto source =
      sqlite::Connection::open(from.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!source) return carried;
  source->set_busy_timeout_ms(5000);
  sqlite3_db_config(source->raw(), SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  (void)source->execute_batch("PRAGMA query_only = 1");
  // One view of the file for the whole copy.
  (void)source->execute_batch("BEGIN");
  auto lock = to.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (std::string_view sql : {"DELETE FROM audit_log_files", "DELETE FROM audit_log",
                               "DELETE FROM idempotency_keys"}) {
    if (auto s = conn.execute_batch(sql); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = TableCarrier(*source, conn, kIdempotencyKeys).run(carried.keys, carried.keys_left);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The log's trigger files each entry under its changed files; their prior statuses and
  // summaries are made from the entries once all are in.
  if (auto s = TableCarrier(*source, conn, kAuditLog).run(carried.entries, carried.entries_left);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = status_history::fill(conn); !s) return std::unexpected(std::move(s.error()));
  if (auto s = tx->commit(); !s) return std::unexpected(std::move(s.error()));
  return carried;
}

namespace {

// Pages copied into the live index per step of the copy: small enough that the steps are many at a
// large index, large enough that their count costs nothing.
constexpr int kPagesPerStep = 64;

}  // namespace

Status copy_index_file(const index::IndexHandle& index, const std::filesystem::path& to) {
  auto copy = sqlite::Connection::open(
      to.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (!copy) {
    return std::unexpected(
        OpError::index(fmt::format("open {}: {}", path_text(to), copy.error().message())));
  }
  Status copied = [&]() -> Status {
    auto lock = index.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    return sqlite::copy_database(lock->conn(), *copy, -1);
  }();
  if (!copied) {
    *copy = sqlite::Connection();
    for (std::string_view suffix : {"-journal", ""}) {
      std::filesystem::path file = to;
      file += suffix;
      ::unlink(file.c_str());
    }
  }
  return copied;
}

Status replace_index_content(const index::IndexHandle& index, const index::IndexHandle& from,
                             const std::function<void(std::int64_t)>& between_steps) {
  auto source = from.lock();
  if (!source) return std::unexpected(std::move(source.error()));
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  // A statement left stepped holds a read transaction, in which the copy cannot write.
  conn.reset_statements();
  if (auto s = sqlite::copy_database(source->conn(), conn, kPagesPerStep, between_steps); !s) {
    return s;
  }
  // The whole file passed through the write-ahead log; folding it in now gives the log's room
  // back. A reader of another process holding an older view makes it wait up to the busy
  // timeout and leaves the rest to later checkpoints.
  (void)conn.checkpoint("TRUNCATE");
  return {};
}

}  // namespace corvane::index
