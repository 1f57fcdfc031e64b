#include "index/recovery/carry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "index/log_format.h"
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
  // lost, and the key's column. None: nothing is kept of a row left behind.
  std::string_view lost_row = {};
  std::string_view key = {};
  // For the log, whose entries the fresh index files under each of their changed files (a row of
  // `audit_log_files` holding the file's path, the entry's identifier and its time): whether the
  // table's rows are so filed, and the columns of the identifier, the time and the changed files.
  bool filed = false;
  int id_column = 0;
  int time_column = 0;
  int files_column = 0;
};

// A key whose result was left behind keeps a row without an operation or a result hash (a hash
// is never empty), so that a replay of it fails instead of running the call again.
constexpr HistoryTable kIdempotencyKeys{
    "idempotency_keys", "key, op_name, result_hash, result_blob, timestamp",
    "typeof(key) = 'text' AND typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND "
    "typeof(result_blob) IN ('blob', 'null') AND typeof(timestamp) = 'text'",
    5,
    "INSERT OR IGNORE INTO main.idempotency_keys (key, op_name, result_hash, result_blob, "
    "timestamp) VALUES (?1, '', '', NULL, ?2)",
    "key"};

// The same types as the readers of the log require (status_history's window entries).
constexpr HistoryTable kAuditLog{
    "audit_log", "id, op_name, actor, params_hash, timestamp, files_changed, undo_data",
    "typeof(id) = 'text' AND typeof(op_name) = 'text' AND typeof(actor) = 'text' AND "
    "typeof(params_hash) = 'text' AND typeof(timestamp) = 'text' AND "
    "typeof(files_changed) = 'text' AND typeof(undo_data) IN ('blob', 'null')",
    7,
    {},
    {},
    true,
    0,
    4,
    5};

constexpr const HistoryTable* kHistoryTables[] = {&kIdempotencyKeys, &kAuditLog};

// Whether a failure is a page SQLite cannot read (or a value larger than the file, which only
// damage makes), as opposed to a failure of the reading itself.
bool unreadable(int rc) {
  return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB ||
         (rc & 0xff) == SQLITE_TOOBIG;
}

constexpr std::int64_t kFirstRow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastRow = std::numeric_limits<std::int64_t>::max();

// How long a carry may read the damaged file through SQLite, both tables together, counted in
// the time the reading thread spends on the processor: the reading costs what the file's size
// costs, and the bound holds where it does not (a tree that leads back into itself, which
// SQLite's reading in order could follow for ever). Counted on the wall clock, a machine busy
// with other work would cut the reading of a large history short and leave rows behind that read
// well. The keys, read first, may take half of it, and the log what the keys leave: damage in
// one table does not spend the other's time.
constexpr std::chrono::seconds kReadingTime{30};
constexpr std::chrono::seconds kKeysReadingTime = kReadingTime / 2;
// Row numbers read in order between two looks at the clock: a row number is read without its
// payload, and costs what a cell costs.
constexpr std::size_t kRowsBetweenClockReadings = 256;

// The end of a table's time for reading the damaged file, which once passed stays passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds share) : end_(spent() + share) {}

  bool passed() {
    ran_out_ = ran_out_ || (carry_time_up != nullptr && carry_time_up()) || spent() >= end_;
    return ran_out_;
  }
  // Whether it was found passed.
  bool ran_out() const { return ran_out_; }

 private:
  // The processor time this thread has used so far.
  static std::chrono::nanoseconds spent() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  std::chrono::nanoseconds end_;
  bool ran_out_ = false;
};

// The longest value SQLite may make on a connection, set for a while: what is read meanwhile is
// bounded by it, and the bound before comes back however the reading ends.
class LengthLimit {
 public:
  explicit LengthLimit(sqlite::Connection& conn)
      : conn_(conn), before_(sqlite3_limit(conn.raw(), SQLITE_LIMIT_LENGTH, -1)) {}
  ~LengthLimit() { sqlite3_limit(conn_.raw(), SQLITE_LIMIT_LENGTH, before_); }
  LengthLimit(const LengthLimit&) = delete;
  LengthLimit& operator=(const LengthLimit&) = delete;

  // At most `bytes`, never above the bound before.
  void set(std::uint64_t bytes) {
    sqlite3_limit(
        conn_.raw(), SQLITE_LIMIT_LENGTH,
        static_cast<int>(std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(before_))));
  }

 private:
  sqlite::Connection& conn_;
  const int before_;
};

// The bytes a carry may write into the fresh index from what it reads: as many as the file and
// its log hold. A file as SQLite writes one holds each byte of its rows once, and the history the
// fresh index is given from them (the rows, the rows the log's entries are filed under, the prior
// statuses and summaries recorded for those, the keys kept as lost) takes no more than the file
// held of it. A crafted or damaged file can lead many rows to the same bytes: overflow chains that
// share their pages, cells that overlap on a page. Each such row would be given those bytes again,
// and the fresh index would grow with the number of rows that lead there, without bound; with
// the bytes counted, what the rows claim beyond the file is left behind instead.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t bytes) : left_(bytes) {}

  std::uint64_t left() const { return left_; }
  // Takes `bytes`, when that many are left; otherwise takes none.
  bool take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  std::uint64_t left_;
};

// SQLite's own reading of a table's row numbers in order, past the pages it cannot read.
struct ScannedRows {
  // The row numbers read, increasing.
  std::vector<std::int64_t> rows;
  // Where the reading met damage and went on past it: the last row read before (none at the
  // start) and the first read after (none when nothing after could be read).
  std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> gaps;
  // Whether it read the table to its end without meeting damage, in time.
  bool whole = false;

  // How many of the gaps hold none of the rows `read` (increasing): each hid at least one row,
  // on a page SQLite cannot read.
  std::uint64_t unfilled_gaps(const std::vector<std::int64_t>& read) const {
    std::uint64_t count = 0;
    for (const auto& [before, after] : gaps) {
      const auto next = before ? std::ranges::upper_bound(read, *before) : read.begin();
      if (next == read.end() || (after && *next >= *after)) ++count;
    }
    return count;
  }
};

// The rows of a table that its pages and the pages of its indexes name.
struct NamedRows {
  // Every row number found, sorted, each once; those of whole cells also in `named`.
  std::vector<std::int64_t> found;
  std::vector<std::int64_t> named;
  // How many rows the table has, as the largest of its trees that can be read whole (the table's
  // own or one of its indexes) and names every row SQLite reads tells; absent when none can.
  std::optional<std::uint64_t> rows;
  // Pages of the table's own tree that cannot be read.
  std::uint64_t unreadable_pages = 0;
  // The keys the table's primary key index names, and those its own cells hold (their first
  // value), by row number (sorted), when asked for.
  std::vector<pages::FirstText> keys;
  std::vector<pages::FirstText> row_keys;
  // The payload room of each row of the table's own tree whose cell gives it, by row number.
  std::vector<pages::PayloadRoom> rooms;

  void add_whole(std::uint64_t count) { rows = std::max(rows.value_or(0), count); }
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

  // Copies the values of the row `from` is on (its first columns) into the place of the next row,
  // which is not taken yet: a row staged again, or `take_staged`, replaces them.
  void stage(sqlite3_stmt* from) {
    Value* row = &values_[static_cast<std::size_t>(held_ * table_.count)];
    for (int c = 0; c < table_.count; ++c) row[c].take(from, c);
  }
  // The text or bytes of column `col` of the staged row; empty for another type.
  std::string_view staged(int col) const {
    const Value& value = values_[static_cast<std::size_t>(held_ * table_.count + col)];
    return value.type == SQLITE_TEXT || value.type == SQLITE_BLOB ? std::string_view(value.bytes)
                                                                  : std::string_view();
  }
  bool staged_text(int col) const {
    return values_[static_cast<std::size_t>(held_ * table_.count + col)].type == SQLITE_TEXT;
  }
  // Takes the staged row, inserting the batch once full.
  Status take_staged() {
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

// Carries one table's rows: every row SQLite reads, found by SQLite's own reading of the table in
// the order of its row numbers and by the row numbers the file's pages name, read through SQLite
// one row number at a time.
class TableCarrier {
 public:
  TableCarrier(sqlite::Connection& from, const pages::DatabasePages* pages, sqlite::Connection& to,
               const HistoryTable& table, Deadline& deadline, ByteBudget& budget)
      : from_(from),
        pages_(pages),
        to_(to),
        table_(table),
        deadline_(deadline),
        budget_(budget) {}

  // What a table's carry took over and left behind.
  struct Carried {
    // The rows taken over.
    std::uint64_t rows = 0;
    // Those left behind: rows of other types, a second row of one key, a key whose index names a
    // row holding another, rows past the bytes the file holds, and the rows found that cannot be
    // read; and, apart, those not read for want of time.
    std::uint64_t left = 0;
    std::uint64_t unread = 0;
    // Whether `left` and `unread` are their numbers or only the least they can be.
    bool exact = true;
    // Whether the table's time ran out.
    bool out_of_time = false;
  };

  // Carries every row SQLite reads among those it finds reading the table in order and those the
  // table's pages and its indexes name.
  Result<Carried> run() {
    Carried out;
    auto rows = prepare(fmt::format("SELECT {}, {} FROM main.{} WHERE rowid = ?1", table_.columns,
                                    table_.types, table_.name));
    if (!rows) return out;  // no such table here: nothing to carry
    auto scanned = scan();
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    auto named = named_rows(scanned->rows);
    if (!named) return std::unexpected(std::move(named.error()));
    std::vector<std::int64_t> candidates;
    candidates.reserve(scanned->rows.size() + named->found.size());
    std::ranges::set_union(scanned->rows, named->found, std::back_inserter(candidates));
    BatchInsert insert(to_, table_);
    if (auto s = insert.prepare(); !s) return std::unexpected(std::move(s.error()));
    sqlite3_stmt* const select = rows->raw();
    // Rows read that are not as the program writes them, rows read whose bytes are more than the
    // file has left to give, rows found on the way to which SQLite meets damage, rows found and
    // not read for want of time; the rows found and not taken over.
    std::uint64_t not_as_written = 0;
    std::uint64_t beyond_file = 0;
    std::uint64_t damaged = 0;
    std::uint64_t unread = 0;
    std::vector<std::int64_t> lost;
    // The rows SQLite reads, whatever their types; rows whose key is not the one the key's index
    // names for them, with the key named.
    std::vector<std::int64_t> read;
    std::vector<pages::FirstText> renamed;
    auto next_key = named->keys.cbegin();
    auto next_scanned = scanned->rows.cbegin();
    auto next_named = named->named.cbegin();
    auto next_room = named->rooms.cbegin();
    // A value on one page costs what the page costs: only a chain needs a bound.
    const std::uint64_t least_limit = pages_ != nullptr ? pages_->usable_size() : 0;
    {
      LengthLimit limit(from_);
      for (const std::int64_t row : candidates) {
        // A row is known to be there when SQLite's reading met it or a whole cell names it.
        const bool by_sqlite = advance_to(next_scanned, scanned->rows.cend(), row);
        const bool known = by_sqlite || advance_to(next_named, named->named.cend(), row);
        // One row may cost as much as its pages hold: the time is looked at before each.
        if (deadline_.passed()) {
          if (known) ++unread;
          lost.push_back(row);
          continue;
        }
        // SQLite is asked for no more than the row's pages hold: a payload claiming more, which
        // SQLite would fill by going round a chain that loops, is refused before it is read. Nor
        // for more than the file has left to give.
        while (next_room != named->rooms.cend() && next_room->row < row) ++next_room;
        if (next_room != named->rooms.cend() && next_room->row == row) {
          limit.set(std::min(std::max(next_room->bytes, least_limit), budget_.left()));
        } else {
          limit.set(budget_.left());
        }
        sqlite3_reset(select);
        sqlite3_bind_int64(select, 1, row);
        const int rc = sqlite3_step(select);
        if (rc != SQLITE_ROW) {
          if (rc != SQLITE_DONE && !unreadable(rc)) return std::unexpected(from_.fail(rc));
          // SQLite met it in order yet cannot find it by its number: damage all the same.
          if (known && (rc != SQLITE_DONE || by_sqlite)) ++damaged;
          if (known) lost.push_back(row);
          continue;
        }
        read.push_back(row);
        if (sqlite3_column_int64(select, table_.count) == 0) {
          ++not_as_written;
          lost.push_back(row);
          continue;
        }
        insert.stage(select);
        if (!budget_.take(written_bytes(insert))) {
          ++beyond_file;
          lost.push_back(row);
          continue;
        }
        if (!table_.lost_row.empty()) other_keys(named->keys, next_key, row, select, renamed);
        if (auto s = insert.take_staged(); !s) return std::unexpected(std::move(s.error()));
      }
    }
    sqlite3_reset(select);
    if (auto s = insert.flush(); !s) return std::unexpected(std::move(s.error()));
    auto kept_lost = keep_lost_keys(*named, lost, renamed);
    if (!kept_lost) return std::unexpected(std::move(kept_lost.error()));
    out.rows = insert.inserted;
    out.out_of_time = deadline_.ran_out();
    // A key whose row holds another is kept as lost, whichever of the two was damaged; the row
    // itself is carried, and counted once, as carried.
    const std::uint64_t read_left = not_as_written + beyond_file + insert.ignored;
    const std::optional<std::uint64_t> rows_there =
        scanned->whole ? std::optional<std::uint64_t>(scanned->rows.size()) : named->rows;
    if (rows_there) {
      const std::uint64_t missing = *rows_there > out.rows ? *rows_there - out.rows : 0;
      if (out.out_of_time) {
        // What is not known damaged was not read in time.
        out.left = read_left + damaged;
        out.unread = std::max(unread, missing > out.left ? missing - out.left : 0);
      } else {
        out.left = std::max(missing, read_left);
      }
    } else {
      out.left =
          std::max({read_left + damaged, named->unreadable_pages, scanned->unfilled_gaps(read)});
      out.unread = unread;
    }
    out.exact = rows_there.has_value();
    return out;
  }

 private:
  // The bytes the fresh index is given from the staged row: its values, and for an entry
  // of the log, the path, identifier and time of each row it is filed under (a path is no longer
  // than it is in the list of changed files, escapes undone). The files are counted as half the
  // quotes of the list, two for each path: never fewer than the list names, and no more than an
  // escaped quote adds, without reading the list as JSON.
  std::uint64_t written_bytes(const BatchInsert& row) const {
    std::uint64_t bytes = 0;
    for (int c = 0; c < table_.count; ++c) bytes += row.staged(c).size();
    if (!table_.filed || !row.staged_text(table_.files_column)) return bytes;
    const std::string_view list = row.staged(table_.files_column);
    const auto files = static_cast<std::uint64_t>(std::ranges::count(list, '"')) / 2;
    const std::uint64_t repeated =
        row.staged(table_.id_column).size() + row.staged(table_.time_column).size();
    return bytes + list.size() + files * repeated;
  }

  // Moves `next` past the row numbers below `row`; whether it then stands on `row`.
  static bool advance_to(std::vector<std::int64_t>::const_iterator& next,
                         std::vector<std::int64_t>::const_iterator end, std::int64_t row) {
    while (next != end && *next < row) ++next;
    return next != end && *next == row;
  }

  // The table's statement in the file being read; absent when the file has no such table. A
  // schema SQLite could not parse was skipped on the first try (writable-schema mode), so a
  // second try compiles against the objects it could read.
  std::optional<sqlite::Statement> prepare(const std::string& sql) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto stmt = from_.prepare(sql)) return std::move(*stmt);
    }
    return std::nullopt;
  }

  // SQLite's own reading of the table's row numbers in order, past the pages it cannot read.
  Result<ScannedRows> scan() {
    ScannedRows out;
    scan_ = prepare(fmt::format(
        "SELECT rowid FROM main.{} NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid", table_.name));
    probe_ = prepare(fmt::format(
        "SELECT rowid FROM main.{} NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid LIMIT 1",
        table_.name));
    if (!scan_ || !probe_) return out;
    sqlite3_stmt* const stmt = scan_->raw();
    std::int64_t from = kFirstRow;
    bool resumed = false;
    bool met_damage = false;
    for (;;) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, from);
      const std::size_t before = out.rows.size();
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const std::int64_t row = sqlite3_column_int64(stmt, 0);
        // A row number not above the last one read: the tree leads back to rows read already.
        if (!out.rows.empty() && row <= out.rows.back()) {
          rc = SQLITE_CORRUPT;
          break;
        }
        out.rows.push_back(row);
        if (out.rows.size() % kRowsBetweenClockReadings == 0 && deadline_.passed()) {
          sqlite3_reset(stmt);
          return out;
        }
      }
      sqlite3_reset(stmt);
      if (rc == SQLITE_DONE) {
        out.whole = !met_damage;
        return out;
      }
      if (!unreadable(rc)) return std::unexpected(from_.fail(rc));
      met_damage = true;
      const std::optional<std::int64_t> last =
          out.rows.empty() ? std::nullopt : std::optional<std::int64_t>(out.rows.back());
      // Past the last row read, and past where a resumed reading that read nothing resumed; the
      // very first reading that fails at once starts over at its start.
      std::optional<std::int64_t> floor = last;
      if (resumed && out.rows.size() == before && (!floor || *floor < from)) floor = from;
      std::int64_t after = from;
      if (floor) {
        if (*floor == kLastRow) {
          out.gaps.push_back({last, std::nullopt});
          return out;
        }
        after = *floor + 1;
      }
      auto next = next_readable(after);
      if (!next) return std::unexpected(std::move(next.error()));
      // Out of time, nothing tells what lies past it.
      if (!*next && deadline_.passed()) return out;
      out.gaps.push_back({last, *next ? std::optional<std::int64_t>((*next)->second) : std::nullopt});
      if (!*next) return out;
      from = (*next)->first;
      resumed = true;
    }
  }

  // What a seek at `at` finds: a failure to read, nothing (no row at or after it), or the first
  // row at or after it.
  Result<std::optional<std::optional<std::int64_t>>> probe(std::int64_t at) {
    sqlite3_stmt* const stmt = probe_->raw();
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, at);
    const int rc = sqlite3_step(stmt);
    using Found = std::optional<std::optional<std::int64_t>>;
    Found found;
    if (rc == SQLITE_ROW) found = Found(sqlite3_column_int64(stmt, 0));
    if (rc == SQLITE_DONE) found = Found(std::optional<std::int64_t>());
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && !unreadable(rc)) {
      return std::unexpected(from_.fail(rc));
    }
    return found;
  }

  // The lowest point at or after `after` from which the table reads again, with the first row
  // there: a damaged page covers a range of row numbers that nothing tells, so seeks at growing
  // distances find a point past it, and halving the distance back finds the first. A seek that
  // reads and finds no row is past the range too, with rows perhaps between. Nothing when no row
  // at or after `after` can be read, or the time is up.
  Result<std::optional<std::pair<std::int64_t, std::int64_t>>> next_readable(std::int64_t after) {
    using Point = std::optional<std::pair<std::int64_t, std::int64_t>>;
    constexpr std::uint64_t kLongestStep = std::uint64_t{1} << 63;
    std::int64_t bad = after;
    std::int64_t good = after;
    std::optional<std::int64_t> row;
    for (std::uint64_t step = 1;; step = std::min(step * 2, kLongestStep)) {
      if (deadline_.passed()) return Point();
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
      if (deadline_.passed()) break;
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

  // For the row `select` read (`row`), each other key the index names for it (`keys` from `next`
  // on, by row number; `next` moves past them), into `renamed`.
  static void other_keys(const std::vector<pages::FirstText>& keys,
                         std::vector<pages::FirstText>::const_iterator& next, std::int64_t row,
                         sqlite3_stmt* select, std::vector<pages::FirstText>& renamed) {
    const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                               static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
    for (; next != keys.end() && next->row <= row; ++next) {
      if (next->row == row && next->text != key) renamed.push_back(*next);
    }
  }

  // Keeps as lost (as `lost_row` does) the keys the index and the table's own cells name for the
  // rows in `lost`, which SQLite cannot read, were not as written or were not read in time, and
  // the keys in `renamed`, named for rows that hold another; each only when no row carried holds
  // it. A key the index names is kept only when SQLite's own reading of the index names it too,
  // or cannot tell, unless the time ran out, which that reading may have spent: a key kept as lost
  // that no call used costs nothing. A key takes its bytes and those of its time from what the
  // file has left to give, and is not kept once that is spent. Returns how many of `renamed` it
  // kept whose index entries are in order: the others may be what was damaged, not the rows.
  Result<std::uint64_t> keep_lost_keys(const NamedRows& named,
                                       const std::vector<std::int64_t>& lost,
                                       const std::vector<pages::FirstText>& renamed) {
    if (table_.lost_row.empty() || (lost.empty() && renamed.empty())) return 0;
    auto put = to_.prepare(table_.lost_row);
    if (!put) return std::unexpected(std::move(put.error()));
    std::optional<sqlite::Statement> in_index;
    if (!deadline_.ran_out()) {
      in_index =
          prepare(fmt::format("SELECT rowid FROM main.{} WHERE {} = ?1", table_.name, table_.key));
    }
    const std::string now = Instant::now().to_offset();
    // Whether the key was kept as lost.
    const auto keep = [&](const std::string& key, bool ask_index) -> Result<bool> {
      if (ask_index && in_index) {
        sqlite3_stmt* const stmt = in_index->raw();
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        // Read whole, the index names no such key: the pages' entry is damaged.
        if (rc == SQLITE_DONE) return false;
      }
      if (key.size() + now.size() > budget_.left()) return false;
      if (auto s = put->execute(key, now); !s) return std::unexpected(std::move(s.error()));
      if (to_.changes() == 0) return false;
      budget_.take(key.size() + now.size());
      return true;
    };
    for (const auto& [keys, ask_index] :
         {std::pair(&named.keys, true), std::pair(&named.row_keys, false)}) {
      auto key = keys->begin();
      for (const std::int64_t row : lost) {
        for (; key != keys->end() && key->row <= row; ++key) {
          if (key->row < row) continue;
          if (auto kept = keep(key->text, ask_index); !kept) {
            return std::unexpected(std::move(kept.error()));
          }
        }
      }
    }
    std::uint64_t kept_renamed = 0;
    for (const pages::FirstText& other : renamed) {
      auto kept = keep(other.text, true);
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (*kept && other.in_order) ++kept_renamed;
    }
    return kept_renamed;
  }

  // The rows the table's pages and those of its indexes name, read from the file; none when the
  // file's pages are not read as SQLite reads them. The count of rows a tree read whole gives
  // holds only when the tree names every row of `in_order` (SQLite's reading in order) too.
  Result<NamedRows> named_rows(const std::vector<std::int64_t>& in_order) {
    NamedRows out;
    if (pages_ == nullptr) return out;
    auto table = from_.prepare(
        "SELECT rootpage, (SELECT count(*) FROM pragma_table_info(m.name)) FROM main.sqlite_master "
        "m WHERE type = 'table' AND name = ?1");
    auto indexes = from_.prepare(
        "SELECT m.rootpage, l.partial, (SELECT count(*) FROM pragma_index_xinfo(l.name)), "
        "l.origin = 'pk' "
        "FROM pragma_index_list(?1) l JOIN main.sqlite_master m ON m.type = 'index' AND "
        "m.name = l.name");
    if (!table || !indexes) return out;
    const auto page_of = [](std::int64_t root) {
      return root > 0 && root <= std::numeric_limits<std::uint32_t>::max()
                 ? static_cast<std::uint32_t>(root)
                 : std::uint32_t{0};
    };
    const auto whole = [&](const pages::TreeRows& rows) {
      return rows.whole && std::ranges::includes(rows.found, in_order);
    };
    if (auto s = table->bind_all(table_.name); !s) return std::unexpected(std::move(s.error()));
    auto found = table->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return out;
    // A table whose keys are kept as lost holds its key first.
    pages::TreeRows rows =
        pages::table_rows(*pages_, page_of(table->column_int64(0)),
                          static_cast<int>(table->column_int64(1)), !table_.lost_row.empty());
    if (whole(rows)) out.add_whole(rows.found.size());
    out.found = std::move(rows.found);
    out.named = std::move(rows.named);
    out.unreadable_pages = rows.unreadable_pages;
    out.rooms = std::move(rows.rooms);
    out.row_keys = std::move(rows.first_texts);
    std::ranges::sort(out.row_keys);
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
      if (whole(rows) && indexes->column_int64(1) == 0) out.add_whole(rows.found.size());
      add_rows(out.found, rows.found, scratch);
      add_rows(out.named, rows.named, scratch);
    }
    return out;
  }

  sqlite::Connection& from_;
  const pages::DatabasePages* pages_;
  sqlite::Connection& to_;
  const HistoryTable& table_;
  Deadline& deadline_;
  ByteBudget& budget_;
  std::optional<sqlite::Statement> scan_;
  std::optional<sqlite::Statement> probe_;
};

// Gives the rows of the log's files what the file the log was carried from records for the same
// rows, so that the undo records and the entries need not be read again: each row's prior status,
// in the forms the program stores (text, or the integer of a "task.create" or of none), and a
// file's status summary on its newest row when the file records exactly the same rows for that
// file (as many, each found there), whose summary then holds for the carried ones too. What it
// records none of, or cannot read, is left to `status_history::fill`, and so is what it has not
// read when the time for reading the file is up, and so is a status or summary whose bytes are
// more than the file has left to give. The rows are read and written a batch at a time, in key
// order, through buffers kept from batch to batch.
class RecordedStatuses {
 public:
  RecordedStatuses(sqlite::Connection& from, sqlite::Connection& to, Deadline& deadline,
                   ByteBudget& budget)
      : from_(from), to_(to), deadline_(deadline), budget_(budget), limit_(from) {}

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
    limit_.set(budget_.left());
    Status done;
    if (deadline_.passed() || sqlite3_step(read) != SQLITE_ROW) {
      all_recorded_ = false;
    } else if (const int type = sqlite3_column_type(read, 0); type == SQLITE_TEXT) {
      const std::string_view prior(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
      if (budget_.take(prior.size())) {
        done = update(set_prior_, key, [&](sqlite3_stmt* put) {
          sqlite3_bind_text(put, 4, prior.data(), static_cast<int>(prior.size()), SQLITE_STATIC);
        });
      } else {
        all_recorded_ = false;
      }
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
    limit_.set(budget_.left());
    Status done;
    const auto text = [&](int col) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(read, col)),
                              static_cast<std::size_t>(sqlite3_column_bytes(read, col)));
    };
    if (sqlite3_step(read) == SQLITE_ROW && sqlite3_column_int64(read, 0) == rows_ &&
        text(1) == file_[1] && text(2) == file_[2] &&
        sqlite3_column_type(read, 3) == SQLITE_TEXT) {
      const std::string_view summary = text(3);
      if (budget_.take(summary.size())) {
        done = update(set_summary_, file_, [&](sqlite3_stmt* put) {
          sqlite3_bind_text(put, 4, summary.data(), static_cast<int>(summary.size()),
                            SQLITE_STATIC);
        });
      }
    }
    sqlite3_reset(read);
    return done;
  }

  sqlite::Connection& from_;
  sqlite::Connection& to_;
  Deadline& deadline_;
  ByteBudget& budget_;
  LengthLimit limit_;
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

// The bytes of the file `name` and its log in the folder `dir_fd` (AT_FDCWD: `name` is a path),
// neither taken through a link.
std::uint64_t file_bytes(int dir_fd, const std::string& name) {
  std::uint64_t bytes = 0;
  for (std::string_view suffix : {std::string_view(), wal::kLogSuffix}) {
    struct stat st {};
    const std::string entry = name + std::string(suffix);
    if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return bytes;
}

// The largest value SQLite may read from a file of `bytes` with its log: no larger than they
// are, and no less than a mebibyte.
int value_limit(std::uint64_t bytes) {
  constexpr std::uint64_t kLeast = std::uint64_t{1} << 20;
  return static_cast<int>(
      std::clamp<std::uint64_t>(bytes, kLeast, std::numeric_limits<int>::max()));
}

// Whether the file's pages, read apart from SQLite, are read as the connection reads them: with
// its page size and the bytes it keeps unused at the end of each page. A header and a log that
// disagree are read as SQLite reads them, or the pages are not read.
bool read_as_sqlite_reads(sqlite::Connection& conn, const pages::DatabasePages& pages) {
  auto stmt = conn.prepare("PRAGMA page_size");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_int64(0) != pages.page_size()) return false;
  int reserved = -1;
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) !=
      SQLITE_OK) {
    return false;
  }
  return static_cast<std::uint32_t>(reserved) == pages.page_size() - pages.usable_size();
}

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

namespace {

// The file whose history is carried, opened by path or beneath a held folder.
struct Source {
  std::function<Result<sqlite::Connection>(int flags)> open;
  std::function<std::optional<pages::DatabasePages>()> pages;
  // The bytes of the file and its log.
  std::uint64_t bytes;
};

Result<CarriedHistory> carry_from(const IndexHandle& to, const Source& from) {
  CarriedHistory carried;
  Deadline whole_time(kReadingTime);
  Deadline keys_time(kKeysReadingTime);
  // Never created (a file that is not there has nothing to carry) and never written; a schema
  // SQLite cannot parse is skipped, so that the tables it can read are read.
  auto source = from.open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!source) return carried;
  source->set_busy_timeout_ms(5000);
  sqlite3_db_config(source->raw(), SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  (void)source->execute_batch("PRAGMA query_only = 1");
  // No value of the file is larger than the file and its log: a row that claims one is damaged,
  // and reading it is refused instead of taking that much memory.
  sqlite3_limit(source->raw(), SQLITE_LIMIT_LENGTH, value_limit(from.bytes));
  // One view of the file for the whole copy, taken now: while it lasts, no other connection
  // starts the write-ahead log over, and the pages read beside SQLite are those it reads.
  (void)source->execute_batch("BEGIN; PRAGMA schema_version");
  const std::optional<pages::DatabasePages> pages = from.pages();
  // The pages only hint at rows, read as SQLite reads the file or not at all.
  const pages::DatabasePages* const file =
      pages && read_as_sqlite_reads(*source, *pages) ? &*pages : nullptr;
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
  ByteBudget budget(from.bytes);
  auto keys = TableCarrier(*source, file, conn, kIdempotencyKeys, keys_time, budget).run();
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto entries = TableCarrier(*source, file, conn, kAuditLog, whole_time, budget).run();
  if (!entries) return std::unexpected(std::move(entries.error()));
  carried.keys = keys->rows;
  carried.keys_left = keys->left;
  carried.keys_unread = keys->unread;
  carried.keys_left_exact = keys->exact;
  carried.entries = entries->rows;
  carried.entries_left = entries->left;
  carried.entries_unread = entries->unread;
  carried.entries_left_exact = entries->exact;
  carried.out_of_time = keys->out_of_time || entries->out_of_time;
  // Each entry filed under its changed files, in the order of their rows; then the prior status
  // each had, as the file recorded it, and what it does not record made from the entries, with
  // the files' summaries.
  if (auto s = conn.execute_batch(fmt::format("{} ORDER BY 1, 2, 3", schema::FILE_AUDIT_ENTRIES));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = RecordedStatuses(*source, conn, whole_time, budget).run(); !s) {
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
}  // namespace

Result<CarriedHistory> carry_history(const IndexHandle& to, const std::filesystem::path& from) {
  return carry_from(
      to, Source{[&](int flags) { return sqlite::Connection::open(from.native(), flags); },
                 [&] { return pages::DatabasePages::open(from); },
                 file_bytes(AT_FDCWD, from.native())});
}

Result<CarriedHistory> carry_history(const IndexHandle& to, const store::RootDir& folder,
                                     std::string_view name) {
  return carry_from(
      to, Source{[&](int flags) { return sqlite::Connection::open_in(folder, name, flags); },
                 [&] { return pages::DatabasePages::open(folder.fd(), name); },
                 file_bytes(folder.fd(), std::string(name))});
}

}  // namespace corvane::index::recovery
