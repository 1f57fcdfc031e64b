/*
 * Checks the page reader, the walks over table and index trees, and the inspection of headers and
 * logs, against files that SQLite made and the tests then changed. Most tests build one base
 * database, ask SQLite for the page numbers they need while it is whole, and then give each case
 * its own copy to change. The changed copies are read only by the code under test, never by
 * SQLite. What is expected comes from the base, so it must stay as it was built.
 */
#include "index/recovery/pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crafted.h"
#include "index/db_rows.h"
#include "index/sqlite.h"
#include "support/temp_dir.h"

namespace corvane::index::pages {
namespace {

namespace fs = std::filesystem;
using testing::big_endian;
using testing::db_exec;
using testing::LogFrame;
using testing::LogHeader;
using testing::overwrite;

// Small pages spread 40 rows over several leaves, so the table's root is an interior page and a
// long key needs overflow pages.
constexpr std::uint32_t kPageSize = 512;

sqlite::Connection connect(const fs::path& db) {
  auto c = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A database of 512-byte pages in write-ahead-log mode, its log folded in: a table of keys with
// their index, one key long enough to spill out of its index entry onto a chain of overflow
// pages, and
// rows at both ends of the row numbers. Returns the row numbers of the keys.
std::vector<std::int64_t> make_database(const fs::path& db) {
  auto c = connect(db);
  // The page size is set before the switch to the log, as SQLite cannot change it in that mode.
  // Rows 0 and 39 take the lowest and highest row numbers, and row 7 a key of 1201 characters. The
  // closing checkpoint matters because the tests copy and read the main file alone, without its
  // log.
  db_exec(c, "PRAGMA page_size = 512; PRAGMA journal_mode = WAL; "
             "CREATE TABLE keys (key TEXT PRIMARY KEY, result BLOB); "
             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
             "INSERT INTO keys (rowid, key, result) SELECT CASE i WHEN 0 THEN -9223372036854775808 "
             "WHEN 39 THEN 9223372036854775807 ELSE i END, CASE i WHEN 7 THEN printf('k%.1200c', "
             "'x') ELSE printf('k%02d', i) END, randomblob(10 + i * 7) FROM n; "
             "PRAGMA wal_checkpoint(TRUNCATE)");
  // The order by row number is relied on later: the walks' results are compared in this order, and
  // `includes` needs sorted input.
  std::vector<std::int64_t> rows;
  for (const auto& r : testing::db_rows(c, "SELECT rowid FROM keys ORDER BY rowid")) {
    rows.push_back(std::stoll(r[0]));
  }
  return rows;
}

std::int64_t value_of(const fs::path& db, std::string_view sql) {
  auto c = connect(db);
  return std::stoll(testing::db_value(c, sql));
}

fs::path wal_of(const fs::path& db) { return fs::path(db.native() + "-wal"); }

std::string page_of(const fs::path& db, std::int64_t number) {
  // Pages are numbered from 1, so page 3 starts at byte 1024. The bytes come straight from the
  // file, past any log.
  return testing::read_file(db).substr(static_cast<std::size_t>((number - 1) * kPageSize),
                                       kPageSize);
}

// The log is read only where SQLite would read it as the file's, and no number read from it sizes
// what the reader holds.
TEST(DatabasePages, AppliesALogOnlyWhereSQLiteReadsItAsTheFilesOwn) {
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  make_database(base);
  const std::uint32_t pages = static_cast<std::uint32_t>(fs::file_size(base) / kPageSize);
  const std::int64_t root = value_of(base, "SELECT rootpage FROM sqlite_master WHERE name = 'keys'");
  std::string changed_root = page_of(base, root);
  // Flipping bits in the last byte makes the log's copy differ from the file's, so a read shows
  // which of the two it came from.
  changed_root[kPageSize - 1] ^= 0x55;
  const std::string zeros(kPageSize, '\0');
  // Each case gives a log to put beside a copy of the base, and what the reader should then
  // report. Where the log is refused, the page size and count must be the file's own.
  struct Case {
    const char* name;
    std::function<std::string()> log;
    bool applied;
    std::uint32_t page_size;
    std::uint32_t page_count;
    // Whether the table's root reads as the log's changed copy.
    bool root_from_log = false;
  };
  // The logs that should be refused have sound checksums, so it is the page size, version, salts
  // or first page that must rule them out. In most of these the frame adds a page after the last
  // one, so a log wrongly applied could also show in the page count.
  const std::vector<Case> cases = {
      {"a log of the file's page size",
       [&] { return testing::log_bytes(kPageSize, {{static_cast<std::uint32_t>(root), pages, changed_root}}); },
       true, kPageSize, pages, true},
      {"a log of another page size",
       [&] { return testing::log_bytes(1024, {{pages + 1, pages + 1, std::string(1024, '\0')}}); },
       false, kPageSize, pages},
      {"a log of another format version",
       [&] {
         // The checksum is worked out over the changed version too, which leaves the version as
         // the only thing wrong with this log.
         return testing::log_bytes(kPageSize, {{pages + 1, pages + 1, zeros}}, LogHeader{.version = 3007001});
       },
       false, kPageSize, pages},
      {"a log whose frames have other salts",
       [&] { return testing::log_bytes(kPageSize, {{pages + 1, pages + 1, zeros}}, {}, 0x99999999); },
       false, kPageSize, pages},
      {"a log whose first page gives the log's page size",
       [&] {
         std::string first = page_of(base, 1);
         // Bytes 16 and 17 of page 1 hold the page size, here 0x0400 = 1024, which agrees with the
         // log's. The file's bytes are then counted in pages of 1024, rounded up: 5 pages of 512
         // would be 3. The commit's own count is not the one expected.
         first.replace(16, 2, std::string("\x04\x00", 2));
         return testing::log_bytes(1024, {{1, pages, first}});
       },
       true, 1024, (pages + 1) / 2},
      {"a log whose first page gives another page size than the log's",
       [&] { return testing::log_bytes(1024, {{1, pages, page_of(base, 1)}}); },
       false, kPageSize, pages},
      {"a commit that gives the database 2^32 - 1 pages",
       [&] { return testing::log_bytes(kPageSize, {{static_cast<std::uint32_t>(root), UINT32_MAX, changed_root}}); },
       true, kPageSize, pages, true},
      {"frames for pages near 2^32 and past the file's end",
       [&] {
         // The last frame's commit makes all four one transaction, so the log is applied, yet the
         // page count stays the file's. This log has 32 + 4 * 536 = 2176 bytes, which allows at
         // most 4 held pages beyond the file's.
         return testing::log_bytes(kPageSize, {{UINT32_MAX, 0, zeros},
                                               {0x7fffffff, 0, zeros},
                                               {pages + 3, 0, zeros},
                                               {UINT32_MAX - 1, UINT32_MAX, zeros}});
       },
       true, kPageSize, pages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir / "case.db";
    fs::copy_file(base, db, fs::copy_options::overwrite_existing);
    const std::string log = c.log();
    testing::write_bytes(wal_of(db), log);
    const auto read = DatabasePages::open(db);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->log_applied(), c.applied);
    EXPECT_EQ(read->page_size(), c.page_size);
    EXPECT_EQ(read->page_count(), c.page_count);
    // What is sized by pages: the file's and the log's frames, whatever their numbers.
    EXPECT_LE(read->pages_held(), pages + log.size() / kPageSize);
    std::string buffer;
    // With pages of 1024 bytes the root's number names other bytes, so the comparison holds only
    // at the base's size.
    if (c.page_size == kPageSize) {
      EXPECT_EQ(read->read(static_cast<std::uint32_t>(root), buffer),
                c.root_from_log ? changed_root : page_of(base, root));
    }
    // No page has number 0, and 2^32 - 1 lies past the end even in the case whose log has a frame
    // for it.
    EXPECT_TRUE(read->read(UINT32_MAX, buffer).empty());
    EXPECT_TRUE(read->read(0, buffer).empty());
  }
}

// A log beside an empty file is set aside by SQLite unread: nothing is read of it.
TEST(DatabasePages, ReadsNothingOfALogBesideAnEmptyFile) {
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  make_database(base);
  const fs::path db = dir / "empty.db";
  testing::write_bytes(db, "");
  // The log is sound and commits a real first page, so only the empty file beside it can be the
  // reason that opening fails.
  testing::write_bytes(wal_of(db), testing::log_bytes(kPageSize, {{1, 1, page_of(base, 1)}}));
  EXPECT_FALSE(DatabasePages::open(db).has_value());
}

// The walks find what SQLite reads of a tree whatever its pages say, and end however they loop.
TEST(TreeRows, FindTheRowsOfDamagedTreesAndEndWhereTheyLoop) {
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  const std::vector<std::int64_t> rows = make_database(base);
  const std::int64_t table = value_of(base, "SELECT rootpage FROM sqlite_master WHERE name = 'keys'");
  const std::int64_t index =
      value_of(base, "SELECT rootpage FROM sqlite_master WHERE type = 'index'");
  // The dbstat table tells which page plays which part in a tree. The first leaf by path holds the
  // lowest row numbers.
  const std::int64_t leaf = value_of(
      base, "SELECT pageno FROM dbstat WHERE name = 'keys' AND pagetype = 'leaf' ORDER BY path LIMIT 1");
  const std::int64_t spilled = value_of(
      base, "SELECT pageno FROM dbstat WHERE name LIKE 'sqlite_autoindex%' AND pagetype = "
            "'overflow' ORDER BY path LIMIT 1");
  // The damage at offset 8 of the root replaces its right-most child, which only an interior page
  // has there; on a leaf the same bytes would be cell pointers.
  ASSERT_NE(table, leaf);
  struct Case {
    const char* name;
    // Damages the case's own copy, before it is opened for reading.
    std::function<void(const fs::path&)> damage;
    // Whether every row is still found by each tree, and each tree still reads whole.
    bool all_found;
    bool table_whole;
    bool index_whole;
  };
  const auto at = [](std::int64_t page, std::size_t offset) {
    return static_cast<std::uint64_t>((page - 1) * kPageSize) + offset;
  };
  // Offsets within a page follow the b-tree header: the cell count at 3, and at 8 a leaf's first
  // cell pointer or an interior page's right-most child. Damage to one tree leaves the other
  // whole, as they share no pages, while the reserved bytes in the file's header change how both
  // are read.
  const std::vector<Case> cases = {
      {"no damage", [](const fs::path&) {}, true, true, true},
      // Cells lie up to the page's end, the reserved bytes included, as SQLite reads them; the
      // entries that spill over are read as spilling elsewhere, as SQLite reads them.
      {"32 bytes reserved at the end of each page",
       [](const fs::path& db) { overwrite(db, 20, "\x20"); }, true, false, false},
      {"an overflow page of the index leading to itself",
       [&](const fs::path& db) { overwrite(db, at(spilled, 0), big_endian(static_cast<std::uint32_t>(spilled))); },
       true, true, false},
      {"an overflow page of the index leading out of the file",
       [&](const fs::path& db) { overwrite(db, at(spilled, 0), big_endian(0x7fffffff)); }, true,
       true, false},
      {"the table's root leading back to itself",
       [&](const fs::path& db) { overwrite(db, at(table, 8), big_endian(static_cast<std::uint32_t>(table))); },
       false, false, true},
      {"a leaf counting 65,535 cells",
       [&](const fs::path& db) { overwrite(db, at(leaf, 3), "\xff\xff"); }, false, false, true},
      {"a cell pointer past the page and one into the header",
       [&](const fs::path& db) {
         // The first pointer becomes 0xfff0 = 65520, far past a page of 512 bytes, and the second
         // becomes 2, inside the page's header. Both rows are lost to the walk.
         overwrite(db, at(leaf, 8), "\xff\xf0");
         // The length is given because the first byte is zero, and a plain literal would be taken
         // as empty.
         overwrite(db, at(leaf, 10), std::string("\x00\x02", 2));
       },
       false, false, true},
      {"a first cell whose sizes are 9-byte varints",
       [&](const fs::path& db) {
         const std::string page = page_of(db, leaf);
         // The first cell pointer, two bytes with the high one first, tells where the cell begins.
         const std::size_t cell = std::size_t{static_cast<unsigned char>(page[8])} << 8 |
                                  static_cast<unsigned char>(page[9]);
         // Nine bytes of 0xff make one full varint, so the payload's size becomes 2^64 - 1, and
         // the cell's old row number is overwritten along with it.
         overwrite(db, at(leaf, cell), std::string(9, '\xff'));
       },
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir / "case.db";
    fs::copy_file(base, db, fs::copy_options::overwrite_existing);
    c.damage(db);
    const auto read = DatabasePages::open(db);
    ASSERT_TRUE(read.has_value());
    const TreeRows by_table = table_rows(*read, static_cast<std::uint32_t>(table), 2);
    const TreeRows by_index = index_rows(*read, static_cast<std::uint32_t>(index), 2, true);
    EXPECT_EQ(by_table.whole, c.table_whole);
    EXPECT_EQ(by_index.whole, c.index_whole);
    // `found` may hold more than the real rows, as a walk over damage can turn up others; what
    // counts is whether each real row is among them.
    EXPECT_EQ(std::ranges::includes(by_table.found, rows), c.all_found);
    // The exact list is compared only for a tree that reads whole; for a damaged one just `whole`
    // and `found` are checked.
    if (c.table_whole) {
      EXPECT_EQ(by_table.named, rows);
    }
    if (c.index_whole) {
      EXPECT_EQ(by_index.named, rows);
      ASSERT_EQ(by_index.first_texts.size(), rows.size());
    }
  }
}

// A row's room is what its chain holds up to where the chain ends or comes back: the part on its
// leaf, and a page's worth for each page the chain goes through once. A chain that goes round
// after the pages the row needs takes nothing from it.
TEST(TreeRows, GiveEachRowTheRoomItsChainHolds) {
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  const std::vector<std::int64_t> rows = make_database(base);
  const std::int64_t table =
      value_of(base, "SELECT rootpage FROM sqlite_master WHERE name = 'keys'");
  // The row whose key spills out of its leaf, onto a chain of two pages.
  const std::int64_t spilling = value_of(base, "SELECT rowid FROM keys WHERE length(key) > 1000");
  // Page numbers of the chain in the order it is followed. The cases rewrite the links of the
  // first and second page, so the test needs exactly two.
  std::vector<std::int64_t> chain;
  {
    auto c = connect(base);
    for (const auto& r : testing::db_rows(
             c,
             "SELECT pageno FROM dbstat WHERE name = 'keys' AND pagetype = 'overflow' ORDER BY "
             "path")) {
      chain.push_back(std::stoll(r[0]));
    }
  }
  ASSERT_EQ(chain.size(), 2U);
  // The first 4 bytes of an overflow page name the next page of the chain, with 0 at its end.
  const auto first_word = [](std::int64_t page) {
    return static_cast<std::uint64_t>((page - 1) * kPageSize);
  };
  const auto u32 = [](std::int64_t n) { return static_cast<std::uint32_t>(n); };
  // What an overflow page holds after the link: 512 - 4 = 508 bytes. The spilling row's payload of
  // 1265 bytes is a 5-byte header, a key of 1201 and a result of 59; 249 bytes lie on the leaf and
  // 1016 fill the two pages.
  constexpr std::uint64_t kPerPage = kPageSize - 4;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    // The spilling row's room less what the chain holds whole.
    std::uint64_t less;
  };
  // A page that names itself is counted once and the second is never reached, so 508 bytes are
  // missing. When the last page leads back to the first, both have been counted and nothing is
  // missing. In the last case page 1 stands in for the second page and adds 508 bytes; its own
  // first bytes, "SQLi", are then a number far past the file's end.
  const std::vector<Case> cases = {
      {"a whole chain", [](const fs::path&) {}, 0},
      {"a first page that names itself",
       [&](const fs::path& db) { overwrite(db, first_word(chain[0]), big_endian(u32(chain[0]))); },
       kPerPage},
      {"a last page that names the first",
       [&](const fs::path& db) { overwrite(db, first_word(chain[1]), big_endian(u32(chain[0]))); },
       0},
      {"a first page that names a page past the file",
       [&](const fs::path& db) { overwrite(db, first_word(chain[0]), big_endian(0x7fffffff)); },
       kPerPage},
      {"a first page that names the first of the file, whose first bytes name no page",
       [&](const fs::path& db) { overwrite(db, first_word(chain[0]), big_endian(1)); }, 0},
  };
  // Set by the first case and measured against by the rest, so the undamaged chain must stay first
  // in the list.
  std::optional<std::uint64_t> whole;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir / "case.db";
    fs::copy_file(base, db, fs::copy_options::overwrite_existing);
    c.damage(db);
    const auto read = DatabasePages::open(db);
    ASSERT_TRUE(read.has_value());
    const TreeRows found = table_rows(*read, static_cast<std::uint32_t>(table), 2, true);
    ASSERT_EQ(found.rooms.size(), rows.size());
    // Each row has one room, in row order, even when its chain is damaged.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(found.rooms[i].row, rows[i]);
    const auto room = std::ranges::find(found.rooms, spilling, &PayloadRoom::row);
    ASSERT_NE(room, found.rooms.end());
    if (!whole) whole = room->bytes;
    EXPECT_EQ(room->bytes, *whole - c.less);
    // The other rows lie whole on their leaves, with their keys.
    EXPECT_EQ(found.first_texts.size(), rows.size() - 1);
  }
}

// Opening a FIFO for reading waits for a writer unless told not to, so code that did so would hang
// the test rather than fail it.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// The header fields and the log's, as they stand, for the checks of an index's state; read
// beneath a folder as by path, never through a link and never waiting on a special file.
TEST(Inspect, TellsTheHeaderAndTheLogAsTheyStand) {
  testing::TempDir dir;
  const fs::path base = dir / "base.db";
  make_database(base);
  const std::uint32_t pages = static_cast<std::uint32_t>(fs::file_size(base) / kPageSize);
  // `make` changes a new copy of the base, or puts something else in its place. `check` runs twice
  // on the result, once for each way of reaching the file, so it must not change anything.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<void(const Inspection&)> check;
  };
  const std::vector<Case> cases = {
      {"as SQLite wrote it", [](const fs::path&) {},
       [&](const Inspection& i) {
         EXPECT_TRUE(i.present);
         EXPECT_TRUE(i.header.database);
         EXPECT_EQ(i.header.page_size, kPageSize);
         EXPECT_TRUE(i.header.page_size_valid);
         // 2 in both version bytes is how SQLite marks a file in write-ahead-log mode.
         EXPECT_EQ(i.header.write_version, 2);
         EXPECT_EQ(i.header.read_version, 2);
         EXPECT_EQ(i.header.reserved, 0);
         EXPECT_EQ(i.header.page_count, pages);
         EXPECT_TRUE(i.header.page_count_valid);
         EXPECT_EQ(i.header.schema_format, 4U);
         EXPECT_EQ(i.header.text_encoding, 1U);
         EXPECT_FALSE(i.log.present);
       }},
      {"changed bytes",
       [](const fs::path& db) {
         // A page of 65536 bytes does not fit the two-byte field, so the value 1 stands for it.
         overwrite(db, 16, std::string("\x00\x01", 2));
         // Three neighbouring one-byte fields: the write version 3, the read version 1 and 0x20 =
         // 32 reserved bytes.
         overwrite(db, 18, "\x03\x01\x20");
         overwrite(db, 44, big_endian(5));
         overwrite(db, 56, big_endian(2));
         // The page count in the header holds only while this field equals the change counter at
         // offset 24. Making them differ leaves the count in place but no longer valid.
         overwrite(db, 92, big_endian(0x12345678));
       },
       [&](const Inspection& i) {
         EXPECT_EQ(i.header.page_size, 65536U);
         EXPECT_TRUE(i.header.page_size_valid);
         EXPECT_EQ(i.header.write_version, 3);
         EXPECT_EQ(i.header.read_version, 1);
         EXPECT_EQ(i.header.reserved, 32);
         EXPECT_FALSE(i.header.page_count_valid);
         EXPECT_EQ(i.header.schema_format, 5U);
         EXPECT_EQ(i.header.text_encoding, 2U);
       }},
      {"a page size SQLite does not take",
       [](const fs::path& db) { overwrite(db, 16, std::string("\x03\x00", 2)); },
       [](const Inspection& i) {
         // 0x0300 is 768, which lies in the permitted range but is no power of two. The number is
         // still reported as it stands.
         EXPECT_EQ(i.header.page_size, 768U);
         EXPECT_FALSE(i.header.page_size_valid);
       }},
      {"no database",
       [](const fs::path& db) { testing::write_bytes(db, "not a database"); },
       [](const Inspection& i) {
         EXPECT_TRUE(i.present);
         EXPECT_EQ(i.size, 14U);
         EXPECT_FALSE(i.header.database);
       }},
      {"a log of the file",
       [&](const fs::path& db) {
         // The first frame ends no transaction and the second does, so the commit covers both and
         // two frames count. Their empty contents become pages of zeros.
         testing::write_bytes(wal_of(db), testing::log_bytes(kPageSize, {{2, 0, ""}, {3, pages, ""}}));
       },
       [](const Inspection& i) {
         EXPECT_TRUE(i.log.present);
         EXPECT_EQ(i.log.magic, 0x377f0682U);
         EXPECT_EQ(i.log.format_version, 3007000U);
         EXPECT_EQ(i.log.page_size, kPageSize);
         EXPECT_TRUE(i.log.header_intact);
         EXPECT_EQ(i.log.committed_frames, 2U);
         EXPECT_TRUE(i.log.matches_file);
       }},
      {"a log of another page size and version",
       [&](const fs::path& db) {
         testing::write_bytes(wal_of(db), testing::log_bytes(1024, {{2, pages, ""}},
                                                             LogHeader{.version = 3007001}));
       },
       [](const Inspection& i) {
         EXPECT_TRUE(i.log.present);
         EXPECT_EQ(i.log.format_version, 3007001U);
         EXPECT_EQ(i.log.page_size, 1024U);
         EXPECT_TRUE(i.log.header_intact);
         // Counted as this version lays frames out, though SQLite reads none of them.
         EXPECT_EQ(i.log.committed_frames, 1U);
         EXPECT_FALSE(i.log.matches_file);
       }},
      {"a log whose header fails its checksum",
       [&](const fs::path& db) {
         std::string log = testing::log_bytes(kPageSize, {{2, pages, ""}});
         // Byte 31 is the last of the 32-byte log header and belongs to its stored checksum, so
         // the fields before it remain readable while the check fails.
         log[31] ^= 1;
         testing::write_bytes(wal_of(db), log);
       },
       [](const Inspection& i) {
         EXPECT_TRUE(i.log.present);
         EXPECT_FALSE(i.log.header_intact);
         EXPECT_FALSE(i.log.matches_file);
       }},
      {"special files in place of the file and its log",
       [](const fs::path& db) {
         fs::remove(db);
         make_fifo(db);
         make_fifo(wal_of(db));
       },
       [](const Inspection& i) {
         EXPECT_FALSE(i.present);
         EXPECT_FALSE(i.log.present);
       }},
      {"links in place of the file and its log",
       [&](const fs::path& db) {
         fs::remove(db);
         // Both links lead to sound files, a real database and a log of its page size, so
         // following either would show as present.
         fs::create_symlink(base, db);
         testing::write_bytes(dir / "log", testing::log_bytes(kPageSize, {{2, pages, ""}}));
         fs::create_symlink(dir / "log", wal_of(db));
       },
       [](const Inspection& i) {
         EXPECT_FALSE(i.present);
         EXPECT_FALSE(i.log.present);
       }},
  };
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir / "case.db";
    // The case before may have left a FIFO or a link at these names. Removing a link leaves its
    // target alone, which keeps the base whole, and the copy below needs the name free because it
    // does not overwrite.
    fs::remove(db);
    fs::remove(wal_of(db));
    fs::copy_file(base, db);
    c.make(db);
    c.check(inspect(db));
    // The same checks with the folder's descriptor and a bare name must give the same answers as
    // the full path.
    c.check(inspect(folder, "case.db"));
    // Opening for reading must agree between the two ways as well, whether it succeeds or fails.
    EXPECT_EQ(DatabasePages::open(folder, "case.db").has_value(), DatabasePages::open(db).has_value());
  }
  ::close(folder);
}

}  // namespace
}  // namespace corvane::index::pages
