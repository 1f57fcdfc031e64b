#include "index/recovery/carry.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "index/rebuild.h"
#include "index/recovery/pages.h"
#include "index/schema.h"
#include "index/status_history.h"

namespace corvane::index::recovery {
namespace {

// The indexes and triggers set aside while the history is filled in bulk (see `drop_objects`): the
// log's secondary indexes, and its triggers, which file each entry under its changed files and
// keep the files' status summaries true. With a trigger that may fail, every insert keeps a
// journal of the pages it changes (in memory up to 120 KiB, allocated and freed again at each
// row); the files are listed once the log is in.
constexpr std::string_view kHistoryObjects =
    "SELECT type, name, sql FROM sqlite_master m WHERE sql IS NOT NULL AND ("
    "(type = 'index' AND tbl_name = 'audit_log') OR "
    "(type = 'trigger' AND tbl_name IN ('audit_log', 'audit_log_files'))) "
    "ORDER BY type, (SELECT count(*) FROM pragma_index_info(m.name)), name";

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
  std::vector<pages::FirstText> keys;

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
  static bool keyed_as_named(const std::vector<pages::FirstText>& keys,
                             std::vector<pages::FirstText>::const_iterator& next, std::int64_t row,
                             sqlite3_stmt* select) {
    const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
    bool same = true;
    for (; next != keys.end() && next->row <= row; ++next) {
      if (next->row == row && next->text != key) same = false;
    }
    return same;
  }

  // Keeps as lost (as `lost_row` does) the keys that `keys` gives each row number in `lost`, and
  // the keys in `more`.
  Status keep_lost_keys(const std::vector<pages::FirstText>& keys,
                        const std::vector<std::int64_t>& lost,
                        const std::vector<std::string>& more) {
    if (table_.lost_row.empty() || lost.empty()) return {};
    auto put = to_.prepare(table_.lost_row);
    if (!put) return std::unexpected(std::move(put.error()));
    const std::string now = Instant::now().to_offset();
    auto key = keys.begin();
    for (const std::int64_t row : lost) {
      for (; key != keys.end() && key->row <= row; ++key) {
        if (key->row < row) continue;
        if (auto s = put->execute(key->text, now); !s) return s;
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

Result<CarriedHistory> carry_history(const IndexHandle& to, const std::filesystem::path& from) {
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
}  // namespace corvane::index::recovery
