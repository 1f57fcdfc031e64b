#include "index/recovery/carry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "crafted.h"
#include "index/db_rows.h"
#include "index/index_db.h"
#include "index/recovery/replace.h"
#include "index/status_history.h"
#include "support/index_faults.h"
#include "support/temp_dir.h"

namespace corvane::index::recovery {
namespace {

using testing::DbRow;
using Rows = std::vector<DbRow>;

// One table of the history as a carry meets it in a damaged file: its row numbers, its pages
// (found while the file was whole) and how a plain reader reads a row.
struct HistoryPages {
  std::string_view table;
  // The columns of a row as the program writes them, with a check of their types last.
  std::string_view row;
  std::vector<std::int64_t> rows;
  // In the order of the tree.
  std::vector<std::int64_t> leaves;
  std::vector<std::int64_t> interiors;
  std::vector<std::int64_t> index_pages;
  std::vector<std::int64_t> overflow;
  // The first row number of each leaf.
  std::vector<std::int64_t> first_rows;

  // Every row that a reader taking the rows one number at a time (each of `rows`) reads, skipping
  // those that fail, and that has the types the program writes; rendered whole.
  std::set<std::string> read_row_by_row(sqlite::Connection& conn) const {
    std::set<std::string> out;
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM {} WHERE rowid = ?1", row, table));
    if (!stmt) return out;
    for (std::int64_t number : rows) {
      if (!stmt->bind_all(number)) continue;
      auto found = stmt->step();
      if (!found || !*found) continue;
      const int types = sqlite3_column_count(stmt->raw()) - 1;
      if (stmt->column_int64(types) == 0) continue;
      out.insert(rendered(*stmt, types));
    }
    return out;
  }

  std::set<std::string> kept(sqlite::Connection& conn, std::string_view where = "1") const {
    std::set<std::string> out;
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM {} WHERE {}", row, table, where));
    while (stmt && stmt->step().value_or(false)) {
      out.insert(rendered(*stmt, sqlite3_column_count(stmt->raw()) - 1));
    }
    return out;
  }

  static std::string rendered(const sqlite::Statement& stmt, int columns) {
    std::string out;
    for (int c = 0; c < columns; ++c) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.raw(), c));
      out += fmt::format("{}:{}|", sqlite3_column_type(stmt.raw(), c),
                         std::string_view(bytes == nullptr ? "" : bytes,
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), c))));
    }
    return out;
  }
};

// The pages of `table` and its indexes, while the file is whole.
void find_pages(sqlite::Connection& conn, HistoryPages& pages) {
  for (const auto& r : testing::db_rows(
           conn, fmt::format("SELECT pageno, pagetype, name = '{0}', path FROM dbstat WHERE name "
                             "IN (SELECT name FROM sqlite_master WHERE tbl_name = '{0}') "
                             "ORDER BY path",
                             pages.table))) {
    const std::int64_t page = std::stoll(r[0]);
    if (r[2] == "0") {
      if (r[1] != "'overflow'") pages.index_pages.push_back(page);
    } else if (r[1] == "'leaf'") {
      pages.leaves.push_back(page);
    } else if (r[1] == "'internal'" && r[3] != "'/'") {
      pages.interiors.push_back(page);
    } else if (r[1] == "'overflow'") {
      pages.overflow.push_back(page);
    }
  }
}

// A database file to damage page by page.
class PageFile {
 public:
  PageFile(const std::filesystem::path& path, std::int64_t page_size)
      : file_(path, std::ios::in | std::ios::out | std::ios::binary), page_size_(page_size) {}

  std::string page(std::int64_t number) {
    std::string bytes(static_cast<std::size_t>(page_size_), '\0');
    file_.seekg((number - 1) * page_size_);
    file_.read(bytes.data(), page_size_);
    return bytes;
  }
  void put(std::int64_t number, std::string_view bytes, std::size_t offset = 0) {
    file_.seekp((number - 1) * page_size_ + static_cast<std::int64_t>(offset));
    file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Makes a page unreadable: no kind of b-tree page starts with a zero.
  void unreadable(std::int64_t number) { put(number, std::string(1, '\0')); }

  // The row number of the first cell of the table leaf `number`.
  std::int64_t first_row(std::int64_t number) {
    const std::string bytes = page(number);
    std::size_t at = std::size_t{static_cast<unsigned char>(bytes[8])} << 8 |
                     static_cast<unsigned char>(bytes[9]);
    std::uint64_t value = 0;
    sqlite::read_varint(bytes, at, value);  // the payload's size
    sqlite::read_varint(bytes, at, value);
    return static_cast<std::int64_t>(value);
  }

  std::int64_t page_size() const { return page_size_; }

 private:
  std::fstream file_;
  std::int64_t page_size_;
};

// How a case damages the pages of one table.
enum class Shape {
  // Random pages of the table and its indexes overwritten with random bytes, whole or in part.
  Random,
  // A leaf overwritten by a copy of a later or an earlier leaf, the leaf after it unreadable.
  LaterCopy,
  EarlierCopy,
  // The leaf in the middle unreadable, and the leaves a scan seeking at growing distances past
  // it (1, 3, 7, 15 ... row numbers on) lands on, with readable leaves between them.
  Doubling,
  // A page between the leaves and the root.
  Interior,
  // Every third page of the table's indexes.
  Indexes,
  // One leaf: the first, the one in the middle.
  FirstLeaf,
  MiddleLeaf,
};

void damage(PageFile& file, HistoryPages& pages, Shape shape, std::mt19937_64& rng) {
  const std::size_t middle = pages.leaves.size() / 2;
  switch (shape) {
    case Shape::Random: {
      std::vector<std::int64_t> all = pages.leaves;
      for (const auto* more : {&pages.interiors, &pages.index_pages, &pages.overflow}) {
        all.insert(all.end(), more->begin(), more->end());
      }
      for (std::size_t n = 0; n < 1 + all.size() / 40; ++n) {
        const std::int64_t page = all[rng() % all.size()];
        std::string bytes(static_cast<std::size_t>(file.page_size()), '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::size_t from = rng() % 2 == 0 ? 0 : rng() % bytes.size();
        const std::size_t length = from == 0 ? bytes.size() : 1 + rng() % 32;
        file.put(page, std::string_view(bytes).substr(0, std::min(length, bytes.size() - from)),
                 from);
      }
      break;
    }
    case Shape::LaterCopy:
    case Shape::EarlierCopy:
      file.put(pages.leaves[middle],
               file.page(pages.leaves[shape == Shape::LaterCopy ? middle + 5 : middle - 5]));
      file.unreadable(pages.leaves[middle + 1]);
      break;
    case Shape::Doubling: {
      for (std::int64_t leaf : pages.leaves) pages.first_rows.push_back(file.first_row(leaf));
      const std::int64_t after = pages.first_rows[middle];
      for (std::int64_t reach = 0; after + reach <= pages.first_rows.back();
           reach = reach * 2 + 1) {
        const auto at = std::ranges::upper_bound(pages.first_rows, after + reach) -
                        pages.first_rows.begin() - 1;
        file.unreadable(pages.leaves[static_cast<std::size_t>(at)]);
      }
      break;
    }
    case Shape::Interior:
      if (!pages.interiors.empty()) file.unreadable(pages.interiors[pages.interiors.size() / 2]);
      break;
    case Shape::Indexes:
      for (std::size_t i = 0; i < pages.index_pages.size(); i += 3) {
        file.unreadable(pages.index_pages[i]);
      }
      break;
    case Shape::FirstLeaf:
      file.unreadable(pages.leaves.front());
      break;
    case Shape::MiddleLeaf:
      file.unreadable(pages.leaves[middle]);
      break;
  }
}

// Whatever the damage to the pages of the history, the carry keeps every row that a plain reader
// of the damaged file reads (one row number at a time, skipping those that fail, checking the
// types), each as it was, and counts what it left behind truly: exactly when the table or one of
// its indexes can be read whole, else no more than were left and not 0 when any were. The prior
// statuses and summaries made for the carried log are those the log's own reading makes.
TEST(CarryHistory, KeepsEveryRowAPlainReaderReadsWhateverThePageDamage) {
  struct Case {
    std::string name;
    Shape shape;
    std::uint64_t seed = 0;
    // Row numbers spread over the whole 64-bit range instead of 1, 2, 3 ...
    bool spread = false;
  };
  std::vector<Case> cases;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    cases.push_back({fmt::format("random damage, seed {}", seed), Shape::Random, seed});
  }
  cases.push_back({"a leaf overwritten by a later leaf, the next one unreadable", Shape::LaterCopy});
  cases.push_back(
      {"a leaf overwritten by an earlier leaf, the next one unreadable", Shape::EarlierCopy});
  cases.push_back({"the leaves a doubling step lands on", Shape::Doubling});
  cases.push_back({"a page between the leaves and the root", Shape::Interior});
  cases.push_back({"pages of the indexes", Shape::Indexes});
  cases.push_back({"rows over the whole range, the first leaf", Shape::FirstLeaf, 0, true});
  cases.push_back({"rows over the whole range, a leaf in the middle", Shape::MiddleLeaf, 0, true});
  cases.push_back({"rows over the whole range, random damage", Shape::Random, 7, true});

  constexpr std::int64_t kEntries = 2000;
  constexpr std::int64_t kKeys = 400;
  testing::TempDir dir;
  std::map<bool, std::filesystem::path> sources;
  for (bool spread : {false, true}) {
    const auto path = dir / fmt::format("source-{}.db", spread);
    auto source = IndexHandle::open(path);
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    auto lock = source->lock();
    auto& conn = lock->conn();
    // Row numbers 1, 2, 3 ... or evenly over the whole range, its ends included. Undo records
    // from a few bytes to more than a page holds. One statement a table: one row at a time, each
    // insert would journal what the log's triggers change.
    const auto numbers = [&](std::int64_t count) {
      return spread ? fmt::format("CASE WHEN i = {0} - 1 THEN 9223372036854775807 ELSE "
                                  "-9223372036854775807 - 1 + i * (9223372036854775807 / {0} * 2) "
                                  "END",
                                  count)
                    : std::string("i + 1");
    };
    testing::db_exec(
        conn, fmt::format(
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - "
                  "1) INSERT INTO audit_log (rowid, id, op_name, actor, params_hash, timestamp, "
                  "files_changed, undo_data) SELECT {1}, printf('e%05d', i), 'task.update', "
                  "'cli', 'h', printf('2025-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60), "
                  "printf('[\"tasks/T-%03d.md\"]', i % 40), randomblob(50 + i * 37 % 6000) FROM n",
                  kEntries, numbers(kEntries)));
    testing::db_exec(
        conn, fmt::format(
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - "
                  "1) INSERT INTO idempotency_keys (rowid, key, op_name, result_hash, "
                  "result_blob, timestamp) SELECT {1}, printf('k%04d', i), 'task.update', "
                  "'h' || i, randomblob(20 + i * 13 % 300), 't' FROM n",
                  kKeys, numbers(kKeys)));
    testing::db_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    sources[spread] = path;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = dir / "from.db";
    std::filesystem::copy_file(sources[c.spread], from,
                               std::filesystem::copy_options::overwrite_existing);
    HistoryPages entries{"audit_log",
                         "id, op_name, actor, params_hash, timestamp, files_changed, undo_data, "
                         "typeof(id) = 'text' AND typeof(op_name) = 'text' AND typeof(actor) = "
                         "'text' AND typeof(params_hash) = 'text' AND typeof(timestamp) = 'text' "
                         "AND typeof(files_changed) = 'text' AND typeof(undo_data) IN ('blob', "
                         "'null')"};
    HistoryPages keys{"idempotency_keys",
                      "key, op_name, result_hash, result_blob, timestamp, typeof(key) = 'text' "
                      "AND typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND "
                      "typeof(result_blob) IN ('blob', 'null') AND typeof(timestamp) = 'text'"};
    std::int64_t page_size = 0;
    {
      auto source = sqlite::Connection::open(from.native(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(source.has_value());
      page_size = std::stoll(testing::db_value(*source, "PRAGMA page_size"));
      for (HistoryPages* pages : {&entries, &keys}) {
        for (const auto& r : testing::db_rows(
                 *source, fmt::format("SELECT rowid FROM {} ORDER BY rowid", pages->table))) {
          pages->rows.push_back(std::stoll(r[0]));
        }
        find_pages(*source, *pages);
      }
    }
    ASSERT_GT(entries.leaves.size(), 200U);
    ASSERT_GT(keys.leaves.size(), 10U);
    {
      PageFile file(from, page_size);
      std::mt19937_64 rng(c.seed);
      damage(file, entries, c.shape, rng);
      damage(file, keys, c.shape, rng);
    }
    std::set<std::string> read_entries;
    std::set<std::string> read_keys;
    {
      auto reader = sqlite::Connection::open(from.native(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(reader.has_value());
      read_entries = entries.read_row_by_row(*reader);
      read_keys = keys.read_row_by_row(*reader);
    }

    const auto to_path = dir / "to.db";
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(to_path.native() + std::string(suffix));
    }
    auto to = IndexHandle::open(to_path);
    ASSERT_TRUE(to.has_value());
    auto carried = carry_history(*to, from);
    ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
    auto lock = to->lock();
    auto& conn = lock->conn();
    const std::set<std::string> kept_entries = entries.kept(conn);
    // A key left behind keeps a row without its operation, which is no row carried.
    const std::set<std::string> kept_keys = keys.kept(conn, "op_name <> ''");
    for (const auto& [read, kept, name] :
         {std::tuple(&read_entries, &kept_entries, "entries"),
          std::tuple(&read_keys, &kept_keys, "keys")}) {
      EXPECT_TRUE(std::ranges::includes(*kept, *read))
          << name << ": " << read->size() << " read, " << kept->size() << " kept";
    }
    const auto true_count = [](std::uint64_t left, bool exact, std::uint64_t truly,
                               std::string_view name) {
      if (exact) {
        EXPECT_EQ(left, truly) << name;
      } else {
        EXPECT_LE(left, truly) << name;
        EXPECT_EQ(left > 0, truly > 0) << name;
      }
    };
    EXPECT_EQ(carried->entries, kept_entries.size());
    EXPECT_EQ(carried->keys, kept_keys.size());
    true_count(carried->entries_left, carried->entries_left_exact,
               static_cast<std::uint64_t>(kEntries) - carried->entries, "entries");
    true_count(carried->keys_left, carried->keys_left_exact,
               static_cast<std::uint64_t>(kKeys) - carried->keys, "keys");
    EXPECT_EQ(testing::db_value(conn, "PRAGMA integrity_check"), "'ok'");

    // The priors and summaries, made again the way the log is read when nothing is recorded.
    const std::string_view statuses =
        "SELECT path, timestamp, audit_id, prior_status, status_summary FROM audit_log_files "
        "ORDER BY path, timestamp, audit_id";
    const Rows made = testing::db_rows(conn, statuses);
    EXPECT_FALSE(made.empty());
    testing::db_exec(conn, "SAVEPOINT again; UPDATE audit_log_files SET prior_status = NULL, "
                           "status_summary = NULL");
    ASSERT_TRUE(status_history::fill(conn).has_value());
    EXPECT_EQ(testing::db_rows(conn, statuses), made);
    testing::db_exec(conn, "ROLLBACK TO again; RELEASE again");
  }
}

// The audit log and the keys of a history as the carry and a plain reader render their rows.
HistoryPages audit_log_pages() {
  return {"audit_log",
          "id, op_name, actor, params_hash, timestamp, files_changed, undo_data, typeof(id) = "
          "'text' AND typeof(op_name) = 'text' AND typeof(actor) = 'text' AND typeof(params_hash) "
          "= 'text' AND typeof(timestamp) = 'text' AND typeof(files_changed) = 'text' AND "
          "typeof(undo_data) IN ('blob', 'null')"};
}

HistoryPages key_pages() {
  return {"idempotency_keys",
          "key, op_name, result_hash, result_blob, timestamp, typeof(key) = 'text' AND "
          "typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND typeof(result_blob) IN "
          "('blob', 'null') AND typeof(timestamp) = 'text'"};
}

// Whatever a crafted file says in its header, its log or its cells, the carry keeps every row
// that a plain reader of it reads through SQLite one row number at a time, marks no key lost
// that the reader reads, ends, and counts what it left truly: exactly when it says so, else no
// more than were left, and something whenever rows were left.
TEST(CarryHistory, KeepsEveryRowSQLiteReadsFromCraftedFiles) {
  namespace fs = std::filesystem;
  using testing::big_endian;
  using testing::overwrite;
  constexpr std::int64_t kPageSize = 1024;
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  HistoryPages entries = audit_log_pages();
  HistoryPages keys = key_pages();
  std::set<std::string> all_entries;
  std::set<std::string> all_keys;
  std::int64_t pages = 0;
  {
    auto source = IndexHandle::open(base, kPageSize);
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    auto lock = source->lock();
    auto& conn = lock->conn();
    // Rows at both ends of the row numbers; undo records from a few bytes to more than a page,
    // and every 40th identifier and 30th key long enough to spill out of its index entry.
    testing::db_exec(
        conn,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 239) "
        "INSERT INTO audit_log (rowid, id, op_name, actor, params_hash, timestamp, files_changed, "
        "undo_data) SELECT CASE i WHEN 0 THEN -9223372036854775808 WHEN 1 THEN -1 WHEN 238 THEN "
        "1152921504606846976 WHEN 239 THEN 9223372036854775807 ELSE i END, CASE WHEN i % 40 = 3 "
        "THEN printf('e%05d%.1500c', i, 'x') ELSE printf('e%05d', i) END, 'task.update', 'cli', "
        "'h', printf('2025-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60), "
        "printf('[\"tasks/T-%03d.md\"]', i % 20), randomblob(20 + i * 37 % 2500) FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 89) "
        "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) SELECT "
        "CASE WHEN i % 30 = 7 THEN printf('k%04d%.1200c', i, 'y') ELSE printf('k%04d', i) END, "
        "'task.update', 'h' || i, randomblob(20 + i * 13 % 300), 't' FROM n; "
        "PRAGMA wal_checkpoint(TRUNCATE)");
    for (HistoryPages* table : {&entries, &keys}) {
      for (const auto& r : testing::db_rows(
               conn, fmt::format("SELECT rowid FROM {} ORDER BY rowid", table->table))) {
        table->rows.push_back(std::stoll(r[0]));
      }
      find_pages(conn, *table);
    }
    all_entries = entries.kept(conn);
    all_keys = keys.kept(conn);
    pages = std::stoll(testing::db_value(conn, "PRAGMA page_count"));
  }
  ASSERT_GT(entries.leaves.size(), 5U);
  ASSERT_GT(keys.leaves.size(), 2U);
  ASSERT_FALSE(entries.overflow.empty());
  const auto at = [&](std::int64_t page, std::int64_t offset = 0) {
    return static_cast<std::uint64_t>((page - 1) * kPageSize + offset);
  };
  const auto page_bytes = [&](const fs::path& db, std::int64_t page) {
    return testing::read_file(db).substr(at(page), kPageSize);
  };
  const auto log_of = [](const fs::path& db) { return fs::path(db.native() + "-wal"); };
  const auto first_cell = [&](const fs::path& db, std::int64_t page) {
    const std::string bytes = page_bytes(db, page);
    return std::int64_t{static_cast<unsigned char>(bytes[8])} << 8 |
           static_cast<unsigned char>(bytes[9]);
  };
  // The overflow pages of the log's identifier index, whose chains every 40th entry spills into.
  std::vector<std::int64_t> id_overflow;
  {
    auto c = sqlite::Connection::open(base.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(c.has_value());
    for (const auto& r : testing::db_rows(
             *c, "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_audit_log_1' AND "
                 "pagetype = 'overflow' ORDER BY path")) {
      id_overflow.push_back(std::stoll(r[0]));
    }
  }
  ASSERT_FALSE(id_overflow.empty());
  const auto u32 = [](std::int64_t n) { return static_cast<std::uint32_t>(n); };
  const std::int64_t keys_leaf = keys.leaves[keys.leaves.size() / 2];
  const std::int64_t entries_leaf = entries.leaves[entries.leaves.size() / 2];
  const std::string zeros(kPageSize, '\0');

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> craft;
  };
  std::vector<Case> cases = {
      {"the page size doubled", [](const fs::path& db) { overwrite(db, 16, std::string("\x08\x00", 2)); }},
      {"a page size that is no power of two",
       [](const fs::path& db) { overwrite(db, 16, std::string("\x03\x00", 2)); }},
      {"32 bytes reserved at the end of each page", [](const fs::path& db) { overwrite(db, 20, "\x20"); }},
      {"255 bytes reserved at the end of each page", [](const fs::path& db) { overwrite(db, 20, "\xff"); }},
      {"a page count of 1", [](const fs::path& db) { overwrite(db, 28, big_endian(1)); }},
      {"a page count of 2^32 - 1", [](const fs::path& db) { overwrite(db, 28, big_endian(UINT32_MAX)); }},
      {"a write version of 3", [](const fs::path& db) { overwrite(db, 18, "\x03"); }},
      {"a read version of 3", [](const fs::path& db) { overwrite(db, 19, "\x03"); }},
      {"a schema format of 5", [](const fs::path& db) { overwrite(db, 44, big_endian(5)); }},
      {"a log of another page size with a frame past the end",
       [&](const fs::path& db) {
         testing::write_bytes(log_of(db), testing::log_bytes(4096, {{u32(pages + 1), u32(pages + 1), ""}}));
       }},
      {"a log of another format version",
       [&](const fs::path& db) {
         testing::write_bytes(log_of(db), testing::log_bytes(kPageSize, {{u32(pages + 1), u32(pages + 1), ""}},
                                                             testing::LogHeader{.version = 3007001}));
       }},
      {"a log whose frames have another salt, the leaf they hold unreadable in the file",
       [&](const fs::path& db) {
         const std::string leaf = page_bytes(db, keys_leaf);
         overwrite(db, at(keys_leaf), std::string(1, '\0'));
         testing::write_bytes(log_of(db), testing::log_bytes(kPageSize, {{u32(keys_leaf), u32(pages), leaf}}, {},
                                                             0x99999999));
       }},
      {"a log holding the leaf that is unreadable in the file",
       [&](const fs::path& db) {
         const std::string leaf = page_bytes(db, keys_leaf);
         overwrite(db, at(keys_leaf), std::string(1, '\0'));
         testing::write_bytes(log_of(db), testing::log_bytes(kPageSize, {{u32(keys_leaf), u32(pages), leaf}}));
       }},
      {"a log whose frames lie past the file's end",
       [&](const fs::path& db) {
         testing::write_bytes(log_of(db), testing::log_bytes(kPageSize, {{u32(pages + 10), 0, zeros},
                                                                         {u32(pages + 11), u32(pages + 11), zeros}}));
       }},
      {"a log whose commit gives 2^32 - 1 pages",
       [&](const fs::path& db) {
         testing::write_bytes(log_of(db), testing::log_bytes(kPageSize, {{u32(keys_leaf), UINT32_MAX,
                                                                          page_bytes(db, keys_leaf)}}));
       }},
      {"a log with frames for pages 2^32 - 1 and 2^31 - 1",
       [&](const fs::path& db) {
         testing::write_bytes(log_of(db), testing::log_bytes(kPageSize, {{UINT32_MAX, 0, zeros},
                                                                         {0x7fffffff, u32(pages), zeros}}));
       }},
      {"a leaf counting 65,535 cells",
       [&](const fs::path& db) { overwrite(db, at(keys_leaf, 3), "\xff\xff"); }},
      {"cell pointers past the page and into its header",
       [&](const fs::path& db) {
         overwrite(db, at(entries_leaf, 8), "\xff\xf0");
         overwrite(db, at(entries_leaf, 10), std::string("\x00\x03", 2));
       }},
      {"a cell whose sizes are 9-byte varints",
       [&](const fs::path& db) { overwrite(db, at(entries_leaf, first_cell(db, entries_leaf)), std::string(9, '\xff')); }},
      {"a cell whose payload runs past the page",
       [&](const fs::path& db) { overwrite(db, at(keys_leaf, first_cell(db, keys_leaf)), "\x83\xff\xff\x7f"); }},
      {"the leaf before the last row number unreadable",
       [&](const fs::path& db) { overwrite(db, at(entries.leaves[entries.leaves.size() - 2]), std::string(1, '\0')); }},
      {"an overflow chain of the log's undo records leading to itself",
       [&](const fs::path& db) { overwrite(db, at(entries.overflow[0]), big_endian(u32(entries.overflow[0]))); }},
      {"overflow chains of the log's identifier index leading to themselves",
       [&](const fs::path& db) {
         for (std::int64_t page : id_overflow) overwrite(db, at(page), big_endian(u32(page)));
       }},
      {"an overflow chain leaving the file",
       [&](const fs::path& db) { overwrite(db, at(entries.overflow[1]), big_endian(0x7fffffff)); }},
      {"a key changed in its row alone",
       [&](const fs::path& db) {
         const std::string leaf = page_bytes(db, keys.leaves[0]);
         const std::size_t key = leaf.find("k0001");
         ASSERT_NE(key, std::string::npos);
         overwrite(db, at(keys.leaves[0], static_cast<std::int64_t>(key)), "kz001");
       }},
      {"a key changed in its index entry alone",
       [&](const fs::path& db) {
         for (std::int64_t page : keys.index_pages) {
           const std::size_t key = page_bytes(db, page).find("k0002");
           if (key == std::string::npos) continue;
           overwrite(db, at(page, static_cast<std::int64_t>(key)), "kz002");
           return;
         }
         FAIL() << "no index entry of k0002";
       }},
  };
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    cases.push_back({fmt::format("8 random bytes in a page of the keys' index, seed {}", seed),
                     [&, seed](const fs::path& db) {
                       std::mt19937_64 rng(seed);
                       const std::int64_t page = keys.index_pages[rng() % keys.index_pages.size()];
                       std::string bytes(8, '\0');
                       for (char& c : bytes) c = static_cast<char>(rng());
                       overwrite(db, at(page, static_cast<std::int64_t>(rng() % (kPageSize - 8))), bytes);
                     }});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = dir / "from.db";
    for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(from.native() + std::string(suffix));
    fs::copy_file(base, from);
    c.craft(from);
    std::set<std::string> read_entries;
    std::set<std::string> read_keys;
    bool schema_read = false;
    {
      auto reader = sqlite::Connection::open(from.native(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(reader.has_value());
      read_entries = entries.read_row_by_row(*reader);
      read_keys = keys.read_row_by_row(*reader);
      auto schema = reader->prepare("SELECT count(*) FROM sqlite_master");
      schema_read = schema && schema->step().has_value();
    }
    const fs::path to_path = dir / "to.db";
    for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(to_path.native() + std::string(suffix));
    auto to = IndexHandle::open(to_path);
    ASSERT_TRUE(to.has_value());
    auto carried = carry_history(*to, from);
    ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
    auto lock = to->lock();
    auto& conn = lock->conn();
    const std::set<std::string> kept_entries = entries.kept(conn);
    const std::set<std::string> kept_keys = keys.kept(conn, "op_name <> ''");
    EXPECT_TRUE(std::ranges::includes(kept_entries, read_entries))
        << read_entries.size() << " entries read, " << kept_entries.size() << " kept";
    EXPECT_TRUE(std::ranges::includes(kept_keys, read_keys))
        << read_keys.size() << " keys read, " << kept_keys.size() << " kept";
    // A key kept as lost is none of those read.
    for (const auto& r : testing::db_rows(conn, "SELECT key FROM idempotency_keys WHERE op_name = ''")) {
      const std::string key = r[0].substr(1, r[0].size() - 2);
      EXPECT_TRUE(std::ranges::none_of(read_keys, [&](const std::string& row) {
        return row.starts_with(fmt::format("3:{}|", key));
      })) << key;
    }
    EXPECT_EQ(carried->entries, kept_entries.size());
    EXPECT_EQ(carried->keys, kept_keys.size());
    // Where SQLite cannot read the file's schema at all, nothing tells that it held a history:
    // the file is moved aside and kept, and the notice says its history stays there.
    if (schema_read) {
      // A row counts once, as carried, whatever key it was carried under: where its index names
      // another, that key is kept as lost.
      const auto without_keys = [](const std::set<std::string>& rows) {
        std::set<std::string> out;
        for (const std::string& row : rows) out.insert(row.substr(row.find('|')));
        return out;
      };
      const auto true_count = [](std::uint64_t left, bool exact, const std::set<std::string>& all,
                                 const std::set<std::string>& kept, std::string_view name) {
        const auto truly = static_cast<std::uint64_t>(std::ranges::count_if(
            all, [&](const std::string& row) { return !kept.contains(row); }));
        if (exact) {
          EXPECT_EQ(left, truly) << name;
        } else {
          EXPECT_LE(left, truly) << name;
        }
        return truly;
      };
      const std::uint64_t entries_lost = true_count(
          carried->entries_left, carried->entries_left_exact, all_entries, kept_entries, "entries");
      const std::uint64_t keys_lost =
          true_count(carried->keys_left, carried->keys_left_exact, without_keys(all_keys),
                     without_keys(kept_keys), "keys");
      EXPECT_EQ(carried->left_some(), entries_lost + keys_lost > 0);
    }
    EXPECT_EQ(testing::db_value(conn, "PRAGMA integrity_check"), "'ok'");
  }
}

// The first leaf of the keys as a crafted file holds it: each of its rows claims a result that
// fills almost the whole file through an overflow chain that names its own first page, goes round
// two pages or ends after one, in a file extended by a hole so that SQLite's own bound on a row
// (the database's size) lets SQLite read them. SQLite would fill such a value by going round the
// loop, at the cost of the size claimed for each row. The carry asks SQLite for no row beyond
// what its pages hold: it reads none of those, keeps every other row a plain reader reads, and
// keeps the key of each of them as lost, whether the index or only the row's own cell still names
// it, so that no key SQLite reads is run again as a new call.
TEST(CarryHistory, AsksSQLiteForNoRowBeyondWhatItsPagesHold) {
  namespace fs = std::filesystem;
  using testing::big_endian;
  using testing::overwrite;
  using testing::varint;
  constexpr std::uint32_t kPageSize = 1024;
  // The part of a payload SQLite keeps on a table leaf when it spills, and what an overflow page
  // holds of it.
  constexpr std::uint64_t kLeastLocal = (kPageSize - 12) * 32 / 255 - 23;
  constexpr std::uint64_t kPerPage = kPageSize - 4;
  constexpr std::uint64_t kFileSize = std::uint64_t{64} << 20;
  // A payload whose part on the leaf is the least, filling nearly the whole file.
  constexpr std::uint64_t kClaimed = kLeastLocal + kPerPage * ((kFileSize - (1 << 16)) / kPerPage);
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  HistoryPages entries = audit_log_pages();
  HistoryPages keys = key_pages();
  std::uint32_t pages = 0;
  std::int64_t key_index = 0;
  // The rows of the keys' first leaf, with their keys.
  std::vector<std::pair<std::int64_t, std::string>> first_leaf;
  {
    auto source = IndexHandle::open(base, kPageSize);
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    auto lock = source->lock();
    auto& conn = lock->conn();
    // Undo records and results of every 15th key long enough for chains of several pages, which
    // read as they were written.
    testing::db_exec(
        conn,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
        "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, files_changed, "
        "undo_data) SELECT printf('e%05d', i), 'task.update', 'cli', 'h', "
        "printf('2025-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60), "
        "printf('[\"tasks/T-%03d.md\"]', i % 20), randomblob(20 + i * 37 % 3000) FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 79) "
        "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) SELECT "
        "printf('k%04d', i), 'task.update', 'h', randomblob(CASE WHEN i % 15 = 14 THEN 4000 "
        "ELSE 100 END), 't' FROM n; "
        "PRAGMA wal_checkpoint(TRUNCATE)");
    for (HistoryPages* table : {&entries, &keys}) {
      for (const auto& r : testing::db_rows(
               conn, fmt::format("SELECT rowid FROM {} ORDER BY rowid", table->table))) {
        table->rows.push_back(std::stoll(r[0]));
      }
      find_pages(conn, *table);
    }
    pages = static_cast<std::uint32_t>(std::stoll(testing::db_value(conn, "PRAGMA page_count")));
    key_index = std::stoll(testing::db_value(
        conn,
        "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_idempotency_keys_1'"));
    PageFile file(base, kPageSize);
    const std::int64_t second_leaf = file.first_row(keys.leaves.at(1));
    auto stmt =
        conn.prepare("SELECT rowid, key FROM idempotency_keys WHERE rowid < ?1 ORDER BY rowid");
    ASSERT_TRUE(stmt && stmt->bind_all(second_leaf));
    while (stmt->step().value_or(false)) {
      first_leaf.emplace_back(stmt->column_int64(0), std::string(stmt->column_text(1)));
    }
  }
  ASSERT_GE(first_leaf.size(), 3U);
  ASSERT_LE(first_leaf.size(), 8U);
  ASSERT_FALSE(keys.overflow.empty());
  // The chains the crafted rows lead to, past the file's pages: one page that names itself, two
  // that name each other, one that ends.
  const std::uint32_t itself = pages + 1;
  const std::uint32_t round = pages + 2;
  const std::uint32_t ends = pages + 4;
  const std::vector<std::uint32_t> chains = {itself, round, ends};
  std::string crafted_leaf;
  {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < first_leaf.size(); ++i) {
      const auto& [row, key] = first_leaf[i];
      cells.push_back(varint(kClaimed) + varint(static_cast<std::uint64_t>(row)) +
                      testing::key_record_on_page(key, kClaimed, kLeastLocal) +
                      big_endian(chains[i % chains.size()]));
    }
    crafted_leaf = testing::table_leaf(kPageSize, cells);
  }
  const auto overflow_page = [&](std::uint32_t next) {
    std::string page = big_endian(next);
    page.resize(kPageSize, '\xcd');
    return page;
  };
  const auto at = [&](std::int64_t page) {
    return static_cast<std::uint64_t>(page - 1) * kPageSize;
  };

  struct Case {
    std::string name;
    // Whether the index's page that names the crafted rows' keys is unreadable: only the rows'
    // own cells name them then.
    bool index_unreadable;
  };
  for (const Case& c :
       {Case{"the keys' index names them", false}, Case{"only the rows' cells name them", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path from = dir / "from.db";
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
      fs::remove(from.native() + std::string(suffix));
    }
    fs::copy_file(base, from);
    overwrite(from, at(keys.leaves[0]), crafted_leaf);
    overwrite(from, at(itself), overflow_page(itself));
    overwrite(from, at(round), overflow_page(round + 1));
    overwrite(from, at(round + 1), overflow_page(round));
    overwrite(from, at(ends), overflow_page(0));
    fs::resize_file(from, kFileSize);
    overwrite(from, 28, big_endian(static_cast<std::uint32_t>(kFileSize / kPageSize)));
    if (c.index_unreadable) overwrite(from, at(key_index), std::string(1, '\0'));

    // What a plain reader reads, one row at a time, but the crafted rows, whose results it would
    // fill by going round their chains; and every key SQLite reads, from the leaf alone.
    std::set<std::string> read_entries;
    std::set<std::string> read_keys;
    std::set<std::string> keys_there;
    {
      auto reader = sqlite::Connection::open(from.native(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(reader.has_value());
      read_entries = entries.read_row_by_row(*reader);
      HistoryPages others = keys;
      std::erase_if(others.rows, [&](std::int64_t row) {
        return std::ranges::any_of(first_leaf, [&](const auto& r) { return r.first == row; });
      });
      read_keys = others.read_row_by_row(*reader);
      for (const auto& r :
           testing::db_rows(*reader, "SELECT key FROM idempotency_keys NOT INDEXED")) {
        keys_there.insert(r[0]);
      }
    }
    ASSERT_EQ(keys_there.size(), keys.rows.size());

    const fs::path to_path = dir / "to.db";
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
      fs::remove(to_path.native() + std::string(suffix));
    }
    auto to = IndexHandle::open(to_path);
    ASSERT_TRUE(to.has_value());
    auto carried = carry_history(*to, from);
    ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
    auto lock = to->lock();
    auto& conn = lock->conn();
    EXPECT_EQ(entries.kept(conn), read_entries);
    EXPECT_TRUE(std::ranges::includes(keys.kept(conn, "op_name <> ''"), read_keys));
    std::set<std::string> lost;
    for (const auto& r :
         testing::db_rows(conn, "SELECT key FROM idempotency_keys WHERE op_name = ''")) {
      lost.insert(r[0]);
    }
    // Read through SQLite, each crafted row would have been carried with its result.
    std::set<std::string> crafted;
    for (const auto& [row, key] : first_leaf) crafted.insert(fmt::format("'{}'", key));
    EXPECT_EQ(lost, crafted);
    std::set<std::string> now_there;
    for (const auto& r : testing::db_rows(conn, "SELECT key FROM idempotency_keys")) {
      now_there.insert(r[0]);
    }
    EXPECT_EQ(now_there, keys_there);
    EXPECT_EQ(carried->entries, read_entries.size());
    EXPECT_EQ(carried->entries_left, 0U);
    EXPECT_EQ(carried->keys_left, first_leaf.size());
    EXPECT_TRUE(carried->keys_left_exact);
    EXPECT_FALSE(carried->out_of_time);
  }
}

// An entry of the log goes into the fresh index filed under each of its changed files, its
// identifier and time written again for each. A file that holds those rows holds what the carry
// makes of the entry; one crafted without them, whose entry names many files and has a long
// identifier, would make the fresh index grow with the files times the identifier. That entry is
// left behind, and every other carried.
TEST(CarryHistory, GivesTheFreshIndexNoMoreThanTheFileHolds) {
  namespace fs = std::filesystem;
  constexpr int kFiles = 1000;
  const std::string id(1000, 'i');
  for (const bool filed_rows_there : {true, false}) {
    SCOPED_TRACE(filed_rows_there ? "the file holds the rows its entries are filed under"
                                  : "the file was crafted without them");
    testing::TempDir dir;
    const fs::path from = dir / "from.db";
    {
      auto source = IndexHandle::open(from);
      ASSERT_TRUE(source.has_value());
      auto lock = source->lock();
      testing::db_exec(
          lock->conn(),
          fmt::format("INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
                      "files_changed, undo_data) VALUES ('e1', 'task.update', 'cli', 'h', 't', "
                      "'[\"tasks/T-001.md\"]', NULL), ('{}', 'folder.delete', 'cli', 'h', 't', "
                      "(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "{} - 1) SELECT json_group_array(printf('p%04d', i)) FROM n), NULL)",
                      id, kFiles));
      if (!filed_rows_there) {
        testing::db_exec(lock->conn(), "DELETE FROM audit_log_files WHERE path LIKE 'p%'");
      }
      testing::db_exec(lock->conn(), "VACUUM; PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto to = IndexHandle::open(dir / "to.db");
    ASSERT_TRUE(to.has_value());
    auto carried = carry_history(*to, from);
    ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
    auto lock = to->lock();
    EXPECT_EQ(testing::db_value(lock->conn(), "SELECT group_concat(length(id)) FROM audit_log"),
              filed_rows_there ? "'2,1000'" : "'2'");
    EXPECT_EQ(testing::db_value(lock->conn(), "SELECT count(*) FROM audit_log_files"),
              std::to_string(filed_rows_there ? kFiles + 1 : 1));
    EXPECT_EQ(carried->entries_left, filed_rows_there ? 0U : 1U);
    EXPECT_TRUE(carried->entries_left_exact);
  }
}

// A carry out of time keeps what it read by then, says truly that it left the rest unread, and
// keeps every key it did not read as lost: the file's pages tell how many rows there are, and
// which keys.
TEST(CarryHistory, OutOfTimeKeepsWhatItReadAndEveryOtherKeyAsLost) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path from = dir / "from.db";
  constexpr int kEntries = 1000;
  constexpr int kKeys = 300;
  {
    auto source = IndexHandle::open(from);
    ASSERT_TRUE(source.has_value());
    auto lock = source->lock();
    testing::db_exec(
        lock->conn(),
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - "
                    "1) INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
                    "files_changed, undo_data) SELECT printf('e%05d', i), 'task.update', 'cli', "
                    "'h', 't', '[]', NULL FROM n; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
                    "SELECT i + 1 FROM n WHERE i < {} - 1) INSERT INTO idempotency_keys (key, "
                    "op_name, result_hash, result_blob, timestamp) SELECT printf('k%04d', i), "
                    "'task.update', 'h', randomblob(40), 't' FROM n; "
                    "PRAGMA wal_checkpoint(TRUNCATE)",
                    kEntries, kKeys));
  }
  auto to = IndexHandle::open(dir / "to.db");
  ASSERT_TRUE(to.has_value());
  Result<CarriedHistory> carried;
  {
    const testing::ScopedCarryTimeUp time_up;
    carried = carry_history(*to, from);
  }
  ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
  auto lock = to->lock();
  const auto count = [&](std::string_view sql) {
    return static_cast<std::uint64_t>(std::stoll(testing::db_value(lock->conn(), sql)));
  };
  const std::uint64_t kept = count("SELECT count(*) FROM audit_log");
  EXPECT_EQ(carried->entries, kept);
  EXPECT_LT(kept, static_cast<std::uint64_t>(kEntries));
  EXPECT_TRUE(carried->out_of_time);
  EXPECT_TRUE(carried->entries_left_exact);
  EXPECT_EQ(carried->entries_left, 0U);
  EXPECT_EQ(carried->entries_unread, kEntries - kept);
  // Each key is there, carried or kept as lost.
  EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys"), static_cast<std::uint64_t>(kKeys));
  EXPECT_EQ(count("SELECT count(*) FROM idempotency_keys WHERE op_name = ''"),
            carried->keys_unread);
  EXPECT_EQ(carried->keys + carried->keys_unread, static_cast<std::uint64_t>(kKeys));
  EXPECT_TRUE(carried->left_some());
  EXPECT_EQ(history_text(*carried),
            fmt::format("kept {} audit entries and {} idempotency keys; left behind {} audit "
                        "entries and {} idempotency keys not read in time",
                        kept, carried->keys, kEntries - kept, carried->keys_unread));
}

}  // namespace
}  // namespace corvane::index::recovery
