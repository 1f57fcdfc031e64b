#include "index/rebuild.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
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

Result<std::vector<SetAside>> drop_objects(sqlite::Connection& conn, std::string_view which) {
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
