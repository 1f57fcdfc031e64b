#include "index/rebuild.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "index/db_pages.h"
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

// The same for the history a carry fills in bulk: the log's secondary indexes, and its triggers,
// which file each entry under its changed files and keep the files' status summaries true. With
// a trigger that may fail, every insert keeps a journal of the pages it changes (in memory up to
// 120 KiB, allocated and freed again at each row); the files are listed once the log is in.
constexpr std::string_view kHistoryObjects =
    "SELECT type, name, sql FROM sqlite_master m WHERE sql IS NOT NULL AND ("
    "(type = 'index' AND tbl_name = 'audit_log') OR "
    "(type = 'trigger' AND tbl_name IN ('audit_log', 'audit_log_files'))) "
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

// Drops the indexes and triggers that `which` (kBulkObjects, kHistoryObjects) names and returns
// them, to be created again with their stored text before the commit, in the order it gives.
[[nodiscard]] Result<std::vector<SetAside>> drop_objects(sqlite::Connection& conn,
                                                         std::string_view which) {
  std::vector<SetAside> dropped;
  {
    auto stmt = conn.prepare(which);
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
  auto dropped = drop_objects(conn, kBulkObjects);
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

// A table of what the index alone holds, and how its rows are carried into a fresh index: found in
// the file's pages, the table's own and its indexes', since either may be damaged where the other
// is not, and read through SQLite by row number; each row with the types the program writes,
// inserted as it is, in the order of the row numbers.
struct HistoryTable {
  std::string_view name;
  std::string_view columns;
  // Whether a row has the types the program writes: those its readers accept.
  std::string_view types;
  int count;
  // For a row left behind whose key the table's primary key index still names: the statement
  // that keeps the key (?1) with the time of the carry (?2), as a row that says its content was
  // lost. None: nothing is kept of a row left behind.
  std::string_view lost_row = {};
};

// A key whose result was left behind keeps a row without an operation or a result hash (a hash
// is never empty), so that a replay of it fails instead of running the call again.
constexpr HistoryTable kIdempotencyKeys{
    "idempotency_keys", "key, op_name, result_hash, result_blob, timestamp",
    "typeof(key) = 'text' AND typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND "
    "typeof(result_blob) IN ('blob', 'null') AND typeof(timestamp) = 'text'",
    5,
    "INSERT OR IGNORE INTO main.idempotency_keys (key, op_name, result_hash, result_blob, "
    "timestamp) VALUES (?1, '', '', NULL, ?2)"};

// The same types as the readers of the log require (status_history's window entries).
constexpr HistoryTable kAuditLog{
    "audit_log", "id, op_name, actor, params_hash, timestamp, files_changed, undo_data",
    "typeof(id) = 'text' AND typeof(op_name) = 'text' AND typeof(actor) = 'text' AND "
    "typeof(params_hash) = 'text' AND typeof(timestamp) = 'text' AND "
    "typeof(files_changed) = 'text' AND typeof(undo_data) IN ('blob', 'null')",
    7};

constexpr const HistoryTable* kHistoryTables[] = {&kIdempotencyKeys, &kAuditLog};

// Whether a failure is a page SQLite cannot read, as opposed to a failure of the reading itself.
bool unreadable(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// The rows of a table that its pages and the pages of its indexes name.
struct NamedRows {
  // Every row number found, sorted, each once; those of whole cells also in `named`.
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> named;
  // How many rows the table has, as the largest of its trees that can be read whole (the table's
  // own or one of its indexes) tells; absent when none can.
  std::optional<std::uint64_t> rows;
  // Pages of the table's own tree that cannot be read.
  std::uint64_t unreadable_pages = 0;
  // The keys the table's primary key index names, by row number (sorted), when asked for.
  std::vector<std::pair<std::int64_t, std::string>> keys;

  void add_whole(std::uint64_t count) { rows = std::max(rows.value_or(0), count); }

  // How many rows were left behind, `carried` being taken over: when a tree tells how many rows
  // the table has, the rest of them; else the least it can be: the rows read and not taken over
  // (`read_left`), those SQLite met damage on the way to (`damaged`; a row number a damaged cell
  // names falsely mostly leads where nothing is), and at least one on each page of the table's
  // own tree that cannot be read.
  std::uint64_t left(std::uint64_t carried, std::uint64_t read_left,
                     std::uint64_t damaged) const {
    if (rows) return std::max(*rows > carried ? *rows - carried : 0, read_left);
    return std::max(read_left + damaged, unreadable_pages);
  }
};

// Adds the sorted row numbers `more` to the sorted `into`, each once.
void add_rows(std::vector<std::int64_t>& into, const std::vector<std::int64_t>& more,
              std::vector<std::int64_t>& scratch) {
  scratch.clear();
  scratch.reserve(into.size() + more.size());
  std::ranges::set_union(into, more, std::back_inserter(scratch));
  into.swap(scratch);
}

// Rows inserted into a table a batch at a time, by one statement of many rows kept prepared,
// from values copied into buffers that are kept from batch to batch: the rows they come from are
// gone once the next is read, and the buffers, grown to the largest values met, allocate nothing
// more. Rows breaking the table's uniqueness are ignored.
class BatchInsert {
 public:
  static constexpr int kRows = 32;

  BatchInsert(sqlite::Connection& to, const HistoryTable& table)
      : to_(to), table_(table), values_(static_cast<std::size_t>(kRows * table.count)) {}

  Status prepare() {
    for (int rows : {kRows, 1}) {
      std::string sql = fmt::format("INSERT OR IGNORE INTO main.{} ({}) VALUES ", table_.name,
                                    table_.columns);
      for (int r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ", (";
        for (int c = 0; c < table_.count; ++c) sql += c == 0 ? "?" : ", ?";
        sql += ")";
      }
      auto stmt = to_.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      (rows == kRows ? batch_ : single_) = std::move(*stmt);
    }
    return {};
  }

  // Takes the values of the row `from` is on (its first columns), inserting the batch once full.
  Status add(sqlite3_stmt* from) {
    Value* row = &values_[static_cast<std::size_t>(held_ * table_.count)];
    for (int c = 0; c < table_.count; ++c) row[c].take(from, c);
    if (++held_ == kRows) return flush();
    return {};
  }

  // Inserts the rows held.
  Status flush() {
    if (held_ == kRows) return insert(batch_, 0, kRows);
    for (int r = 0; r < held_; ++r) {
      if (auto s = insert(single_, r, 1); !s) return s;
    }
    held_ = 0;
    return {};
  }

  std::uint64_t inserted = 0;
  std::uint64_t ignored = 0;

 private:
  struct Value {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;

    void take(sqlite3_stmt* from, int col) {
      type = sqlite3_column_type(from, col);
      if (type == SQLITE_INTEGER) integer = sqlite3_column_int64(from, col);
      if (type == SQLITE_FLOAT) real = sqlite3_column_double(from, col);
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) return;
      const void* data =
          type == SQLITE_TEXT ? sqlite3_column_text(from, col) : sqlite3_column_blob(from, col);
      bytes.assign(static_cast<const char*>(data),
                   static_cast<std::size_t>(sqlite3_column_bytes(from, col)));
    }
    void bind(sqlite3_stmt* to, int idx) const {
      const int size = static_cast<int>(bytes.size());
      switch (type) {
        case SQLITE_INTEGER:
          sqlite3_bind_int64(to, idx, integer);
          break;
        case SQLITE_FLOAT:
          sqlite3_bind_double(to, idx, real);
          break;
        case SQLITE_TEXT:
          sqlite3_bind_text(to, idx, bytes.data(), size, SQLITE_STATIC);
          break;
        case SQLITE_BLOB:
          sqlite3_bind_blob(to, idx, bytes.data(), size, SQLITE_STATIC);
          break;
        default:
          sqlite3_bind_null(to, idx);
      }
    }
  };

  // Inserts `rows` held rows from the `first` on with `stmt`.
  Status insert(sqlite::Statement& stmt, int first, int rows) {
    sqlite3_stmt* const put = stmt.raw();
    for (int i = 0; i < rows * table_.count; ++i) {
      values_[static_cast<std::size_t>(first * table_.count + i)].bind(put, i + 1);
    }
    const int rc = sqlite3_step(put);
    sqlite3_reset(put);
    if (rc != SQLITE_DONE) return std::unexpected(to_.fail(rc));
    const auto changed = static_cast<std::uint64_t>(to_.changes());
    inserted += changed;
    ignored += static_cast<std::uint64_t>(rows) - changed;
    if (rows == kRows) held_ = 0;
    return {};
  }

  sqlite::Connection& to_;
  const HistoryTable& table_;
  std::vector<Value> values_;
  int held_ = 0;
  sqlite::Statement batch_;
  sqlite::Statement single_;
};

// Carries one table's rows.
class TableCarrier {
 public:
  TableCarrier(sqlite::Connection& from, const pages::DatabasePages* pages, sqlite::Connection& to,
               const HistoryTable& table)
      : from_(from), pages_(pages), to_(to), table_(table) {}

  // Carries every row SQLite reads among those the table's pages and its indexes name; `carried`
  // counts the rows taken over, `left` those left behind (rows of other types, a second row of
  // one key, and the rows named that cannot be read), and `exact` says whether `left` is their
  // number or only the least it can be.
  Status run(std::uint64_t& carried, std::uint64_t& left, bool& exact) {
    auto rows = prepare(fmt::format("SELECT {}, {} FROM main.{} WHERE rowid = ?1", table_.columns,
                                    table_.types, table_.name));
    if (!rows) return {};  // no such table here: nothing to carry
    auto named = named_rows();
    if (!named) return std::unexpected(std::move(named.error()));
    BatchInsert insert(to_, table_);
    if (auto s = insert.prepare(); !s) return s;
    sqlite3_stmt* const select = rows->raw();
    // Rows read that are not as the program writes them, and rows named on the way to which
    // SQLite meets damage; the rows that are named and not taken over.
    std::uint64_t not_as_written = 0;
    std::uint64_t damaged = 0;
    std::vector<std::int64_t> lost;
    // The keys of rows left behind for not being keyed as their index says.
    std::vector<std::string> mismatched;
    auto next_key = named->keys.cbegin();
    auto next_named = named->named.begin();
    for (const std::int64_t row : named->found) {
      while (next_named != named->named.end() && *next_named < row) ++next_named;
      const bool is_named = next_named != named->named.end() && *next_named == row;
      sqlite3_reset(select);
      sqlite3_bind_int64(select, 1, row);
      const int rc = sqlite3_step(select);
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE && !unreadable(rc)) return std::unexpected(from_.fail(rc));
        if (is_named && rc != SQLITE_DONE) ++damaged;
        if (is_named) lost.push_back(row);
        continue;
      }
      if (sqlite3_column_int64(select, table_.count) == 0) {
        ++not_as_written;
        lost.push_back(row);
        continue;
      }
      // A row whose key is not the one the key's index names for it: one of them is damaged,
      // and the result is no longer known to be that key's. Both keys are kept as lost.
      if (!table_.lost_row.empty() && !keyed_as_named(named->keys, next_key, row, select)) {
        ++not_as_written;
        lost.push_back(row);
        mismatched.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        continue;
      }
      if (auto s = insert.add(select); !s) return s;
    }
    sqlite3_reset(select);
    if (auto s = insert.flush(); !s) return s;
    if (auto s = keep_lost_keys(named->keys, lost, mismatched); !s) return s;
    carried += insert.inserted;
    left += named->left(insert.inserted, not_as_written + insert.ignored, damaged);
    exact = exact && named->rows.has_value();
    return {};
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

  // Whether every key the index names for `row` (`keys` from `next` on, by row number; `next`
  // moves past them) is the key of the row `select` read.
  static bool keyed_as_named(
      const std::vector<std::pair<std::int64_t, std::string>>& keys,
      std::vector<std::pair<std::int64_t, std::string>>::const_iterator& next, std::int64_t row,
      sqlite3_stmt* select) {
    const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
    bool same = true;
    for (; next != keys.end() && next->first <= row; ++next) {
      if (next->first == row && next->second != key) same = false;
    }
    return same;
  }

  // Keeps as lost (as `lost_row` does) the keys that `keys` gives each row number in `lost`, and
  // the keys in `more`.
  Status keep_lost_keys(const std::vector<std::pair<std::int64_t, std::string>>& keys,
                        const std::vector<std::int64_t>& lost,
                        const std::vector<std::string>& more) {
    if (table_.lost_row.empty() || lost.empty()) return {};
    auto put = to_.prepare(table_.lost_row);
    if (!put) return std::unexpected(std::move(put.error()));
    const std::string now = Instant::now().to_offset();
    auto key = keys.begin();
    for (const std::int64_t row : lost) {
      for (; key != keys.end() && key->first <= row; ++key) {
        if (key->first < row) continue;
        if (auto s = put->execute(key->second, now); !s) return s;
      }
    }
    for (const std::string& other : more) {
      if (auto s = put->execute(other, now); !s) return s;
    }
    return {};
  }

  // The rows the table's pages and those of its indexes name, read from the file; SQLite's own
  // reading of the table, until the first page it cannot read, when the file's pages cannot be
  // read apart from SQLite.
  Result<NamedRows> named_rows() {
    NamedRows out;
    auto table = from_.prepare(
        "SELECT rootpage, (SELECT count(*) FROM pragma_table_info(m.name)) FROM main.sqlite_master "
        "m WHERE type = 'table' AND name = ?1");
    auto indexes = from_.prepare(
        "SELECT m.rootpage, l.partial, (SELECT count(*) FROM pragma_index_xinfo(l.name)), "
        "l.origin = 'pk' "
        "FROM pragma_index_list(?1) l JOIN main.sqlite_master m ON m.type = 'index' AND "
        "m.name = l.name");
    if (pages_ == nullptr || !table || !indexes) return rows_read_in_order();
    const auto page_of = [](std::int64_t root) {
      return root > 0 && root <= std::numeric_limits<std::uint32_t>::max()
                 ? static_cast<std::uint32_t>(root)
                 : std::uint32_t{0};
    };
    if (auto s = table->bind_all(table_.name); !s) return std::unexpected(std::move(s.error()));
    auto found = table->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return out;
    pages::TreeRows rows = pages::table_rows(*pages_, page_of(table->column_int64(0)),
                                             static_cast<int>(table->column_int64(1)));
    if (rows.whole) out.add_whole(rows.found.size());
    out.found = std::move(rows.found);
    out.named = std::move(rows.named);
    out.unreadable_pages = rows.unreadable_pages;
    std::vector<std::int64_t> scratch;
    if (auto s = indexes->bind_all(table_.name); !s) return std::unexpected(std::move(s.error()));
    for (;;) {
      auto index = indexes->step();
      if (!index) return std::unexpected(std::move(index.error()));
      if (!*index) break;
      const bool keys = !table_.lost_row.empty() && indexes->column_int64(3) != 0;
      rows = pages::index_rows(*pages_, page_of(indexes->column_int64(0)),
                               static_cast<int>(indexes->column_int64(2)), keys);
      if (keys) {
        out.keys = std::move(rows.first_texts);
        std::ranges::sort(out.keys);
      }
      // An index of some rows alone tells nothing of the others.
      if (rows.whole && indexes->column_int64(1) == 0) out.add_whole(rows.found.size());
      add_rows(out.found, rows.found, scratch);
      add_rows(out.named, rows.named, scratch);
    }
    return out;
  }

  Result<NamedRows> rows_read_in_order() {
    NamedRows out;
    auto stmt = from_.prepare(fmt::format("SELECT rowid FROM main.{} NOT INDEXED", table_.name));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row && damage_of(row.error().sqlite_code()) == Damage::None) {
        return std::unexpected(std::move(row.error()));
      }
      if (!row) break;
      if (!*row) {
        out.add_whole(out.found.size());
        break;
      }
      out.found.push_back(stmt->column_int64(0));
    }
    std::ranges::sort(out.found);
    out.found.erase(std::unique(out.found.begin(), out.found.end()), out.found.end());
    out.named = out.found;
    return out;
  }

  sqlite::Connection& from_;
  const pages::DatabasePages* pages_;
  sqlite::Connection& to_;
  const HistoryTable& table_;
};

// Gives the rows of the log's files what the file the log was carried from records for the same
// rows, so that the undo records and the entries need not be read again: each row's prior status,
// in the forms the program stores (text, or the integer of a "task.create" or of none), and a
// file's status summary on its newest row when the file records exactly the same rows for that
// file (as many, each found there), whose summary then holds for the carried ones too. What it
// records none of, or cannot read, is left to `status_history::fill`. The rows are read and
// written a batch at a time, in key order, through buffers kept from batch to batch.
class RecordedStatuses {
 public:
  RecordedStatuses(sqlite::Connection& from, sqlite::Connection& to) : from_(from), to_(to) {}

  Status run() {
    auto prior = from_.prepare(
        "SELECT prior_status FROM main.audit_log_files WHERE path = ?1 AND timestamp = ?2 AND "
        "audit_id = ?3");
    auto newest = from_.prepare(
        "SELECT (SELECT count(*) FROM main.audit_log_files WHERE path = ?1), timestamp, "
        "audit_id, status_summary FROM main.audit_log_files WHERE path = ?1 "
        "ORDER BY timestamp DESC, audit_id DESC LIMIT 1");
    if (!prior || !newest) return {};  // no such table: nothing recorded
    prior_ = std::move(*prior);
    newest_ = std::move(*newest);
    constexpr std::string_view kKeys = "SELECT path, timestamp, audit_id FROM audit_log_files";
    constexpr std::string_view kOrder = "ORDER BY path, timestamp, audit_id LIMIT 256";
    auto first = to_.prepare(fmt::format("{} {}", kKeys, kOrder));
    auto after = to_.prepare(
        fmt::format("{} WHERE (path, timestamp, audit_id) > (?1, ?2, ?3) {}", kKeys, kOrder));
    auto set_prior = to_.prepare(
        "UPDATE audit_log_files SET prior_status = ?4 WHERE path = ?1 AND timestamp = ?2 AND "
        "audit_id = ?3");
    auto set_summary = to_.prepare(
        "UPDATE audit_log_files SET status_summary = ?4 WHERE path = ?1 AND timestamp = ?2 AND "
        "audit_id = ?3");
    for (auto* stmt : {&first, &after, &set_prior, &set_summary}) {
      if (!*stmt) return std::unexpected(std::move(stmt->error()));
    }
    set_prior_ = std::move(*set_prior);
    set_summary_ = std::move(*set_summary);
    sqlite::Statement* next = &*first;
    for (;;) {
      std::size_t held = 0;
      for (;;) {
        auto row = next->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        for (std::size_t c = 0; c < 3; ++c) {
          keys_[held][c].assign(next->column_text(static_cast<int>(c)));
        }
        ++held;
      }
      for (std::size_t i = 0; i < held; ++i) {
        if (auto s = take(keys_[i]); !s) return s;
      }
      if (held < keys_.size()) return end_file();
      // The next batch is read into the same buffers.
      last_ = keys_[held - 1];
      if (auto s = after->bind_all(last_[0], last_[1], last_[2]); !s) return s;
      next = &*after;
    }
  }

 private:
  using Key = std::array<std::string, 3>;

  static void bind_key(sqlite3_stmt* stmt, const Key& key) {
    for (int i = 0; i < 3; ++i) {
      const std::string& text = key[static_cast<std::size_t>(i)];
      sqlite3_bind_text(stmt, i + 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
  }

  // Runs an update of the row `key` whose new value `bind` binds to ?4.
  template <class Bind>
  Status update(sqlite::Statement& stmt, const Key& key, Bind bind) {
    sqlite3_stmt* const put = stmt.raw();
    bind_key(put, key);
    bind(put);
    const int rc = sqlite3_step(put);
    sqlite3_reset(put);
    if (rc != SQLITE_DONE) return std::unexpected(to_.fail(rc));
    return {};
  }

  // One row of the carried log's files, in key order.
  Status take(const Key& key) {
    if (key[0] != file_[0]) {
      if (auto s = end_file(); !s) return s;
      file_ = key;
      rows_ = 0;
      all_recorded_ = true;
    }
    ++rows_;
    file_[1] = key[1];
    file_[2] = key[2];
    sqlite3_stmt* const read = prior_.raw();
    sqlite3_reset(read);
    bind_key(read, key);
    Status done;
    if (sqlite3_step(read) != SQLITE_ROW) {
      all_recorded_ = false;
    } else if (const int type = sqlite3_column_type(read, 0); type == SQLITE_TEXT) {
      done = update(set_prior_, key, [&](sqlite3_stmt* put) {
        sqlite3_bind_text(put, 4, reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                          sqlite3_column_bytes(read, 0), SQLITE_STATIC);
      });
    } else if (const std::int64_t n = sqlite3_column_int64(read, 0);
               type == SQLITE_INTEGER && (n == 0 || n == 1)) {
      done = update(set_prior_, key, [&](sqlite3_stmt* put) { sqlite3_bind_int64(put, 4, n); });
    }
    sqlite3_reset(read);
    return done;
  }

  // The last row of a file was taken (`file_` holds its key): its summary, when the file the log
  // came from records the same rows.
  Status end_file() {
    if (rows_ == 0 || !all_recorded_) return {};
    sqlite3_stmt* const read = newest_.raw();
    sqlite3_reset(read);
    sqlite3_bind_text(read, 1, file_[0].data(), static_cast<int>(file_[0].size()),
                      SQLITE_STATIC);
    Status done;
    const auto text = [&](int col) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(read, col)),
                              static_cast<std::size_t>(sqlite3_column_bytes(read, col)));
    };
    if (sqlite3_step(read) == SQLITE_ROW && sqlite3_column_int64(read, 0) == rows_ &&
        text(1) == file_[1] && text(2) == file_[2] &&
        sqlite3_column_type(read, 3) == SQLITE_TEXT) {
      done = update(set_summary_, file_, [&](sqlite3_stmt* put) {
        sqlite3_bind_text(put, 4, reinterpret_cast<const char*>(sqlite3_column_text(read, 3)),
                          sqlite3_column_bytes(read, 3), SQLITE_STATIC);
      });
    }
    sqlite3_reset(read);
    return done;
  }

  sqlite::Connection& from_;
  sqlite::Connection& to_;
  sqlite::Statement prior_;
  sqlite::Statement newest_;
  sqlite::Statement set_prior_;
  sqlite::Statement set_summary_;
  std::vector<Key> keys_ = std::vector<Key>(256);
  Key last_;
  // The file whose rows are being taken: its path and the key of its last row taken so far, how
  // many rows it has, and whether each is found where the log came from.
  Key file_;
  std::int64_t rows_ = 0;
  bool all_recorded_ = true;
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
  // One view of the file for the whole copy, taken now: while it lasts, no other connection
  // starts the write-ahead log over, and the pages read beside SQLite are those it reads.
  (void)source->execute_batch("BEGIN; PRAGMA schema_version");
  const std::optional<pages::DatabasePages> pages = pages::DatabasePages::open(from);
  const pages::DatabasePages* const file = pages ? &*pages : nullptr;
  auto lock = to.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (std::string_view sql : {"DELETE FROM audit_log_files", "DELETE FROM audit_log",
                               "DELETE FROM idempotency_keys"}) {
    if (auto s = conn.execute_batch(sql); !s) return std::unexpected(std::move(s.error()));
  }
  auto set_aside = drop_objects(conn, kHistoryObjects);
  if (!set_aside) return std::unexpected(std::move(set_aside.error()));
  if (auto s = TableCarrier(*source, file, conn, kIdempotencyKeys)
                   .run(carried.keys, carried.keys_left, carried.keys_left_exact);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = TableCarrier(*source, file, conn, kAuditLog)
                   .run(carried.entries, carried.entries_left, carried.entries_left_exact);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Each entry filed under its changed files, in the order of their rows; then the prior status
  // each had, as the file recorded it, and what it does not record made from the entries, with
  // the files' summaries.
  if (auto s = conn.execute_batch(fmt::format("{} ORDER BY 1, 2, 3", schema::FILE_AUDIT_ENTRIES));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = RecordedStatuses(*source, conn).run(); !s) {
    return std::unexpected(std::move(s.error()));
  }
  for (const SetAside& object : *set_aside) {
    if (auto s = conn.execute_batch(object.sql); !s) return std::unexpected(std::move(s.error()));
  }
  if (auto s = status_history::fill(conn, status_history::Entries::AllReadable); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = tx->commit(); !s) return std::unexpected(std::move(s.error()));
  return carried;
}

namespace {

// Pages copied into the live index per step of the copy: small enough that the steps are many at a
// large index, large enough that their count costs nothing.
constexpr int kPagesPerStep = 64;

}  // namespace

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
