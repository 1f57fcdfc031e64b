#include "index/recovery/readable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crafted.h"
#include "index/db_rows.h"
#include "index/sqlite.h"
#include "support/temp_dir.h"

namespace corvane::index::recovery {
namespace {

namespace fs = std::filesystem;
using testing::LogFrame;

constexpr std::uint32_t kPageSize = 512;

// What the copy of `name` in `dir` gives: nothing when none was made, else its rows, whether its
// header was mended and whether a log's pages were left out, with its size in pages.
struct Made {
  bool made = false;
  bool header_mended = false;
  std::string rows;
  std::uintmax_t pages = 0;
  bool log_left_out = false;
};

Made copy_of(const fs::path& dir, std::string_view name) {
  auto data = store::RootDir::open(dir);
  EXPECT_TRUE(data.has_value());
  auto copy = write_readable_copy(*data, name, "index.db.readable");
  EXPECT_TRUE(copy.has_value()) << copy.error().to_string();
  Made out;
  if (!copy || !*copy) return out;
  out.made = true;
  out.header_mended = (*copy)->header_mended;
  out.log_left_out = (*copy)->log_left_out;
  out.pages = fs::file_size(dir / "index.db.readable") / kPageSize;
  auto conn = sqlite::Connection::open((dir / "index.db.readable").native(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.has_value());
  if (conn) out.rows = testing::db_value(*conn, "SELECT group_concat(x) FROM (SELECT x FROM t)");
  return out;
}

// A copy SQLite reads is made of every state whose pages can be read, and never holds more pages
// than the file and its log hold together, whatever page numbers the log names. A log SQLite
// refuses is left out, and said to be when it commits pages other than the file's own.
TEST(ReadableCopy, HoldsWhatThePagesGiveAndNoMore) {
  const testing::TempDir dir;
  const fs::path db = dir.path() / "index.db";
  {
    auto c = sqlite::Connection::open(db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    testing::db_exec(*c, "PRAGMA page_size = 512; PRAGMA journal_mode = WAL; CREATE TABLE t (x); "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                         "i < 3) INSERT INTO t SELECT i FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string file = testing::read_file(db);
  // The same database with one row more, whose pages a log may commit.
  std::string more;
  {
    auto c = sqlite::Connection::open(db.native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value());
    testing::db_exec(*c, "INSERT INTO t VALUES (4); PRAGMA wal_checkpoint(TRUNCATE)");
  }
  more = testing::read_file(db);
  ASSERT_EQ(more.size(), file.size());
  const auto pages = static_cast<std::uint32_t>(file.size() / kPageSize);
  const auto page = [&](std::uint32_t n) { return file.substr((n - 1) * kPageSize, kPageSize); };
  std::vector<LogFrame> all;
  std::vector<LogFrame> all_more;
  for (std::uint32_t n = 1; n <= pages; ++n) {
    all.push_back({n, n == pages ? pages : 0, page(n)});
    all_more.push_back({n, n == pages ? pages : 0, more.substr((n - 1) * kPageSize, kPageSize)});
  }
  // A first page that gives twice the page size: a log committing it is not the file's.
  std::string twice_the_size = page(1);
  twice_the_size[16] = static_cast<char>((2 * kPageSize) >> 8);
  const testing::LogHeader other_version{.version = 3007001};
  std::string format_nine = page(1);
  format_nine[47] = 9;
  // A first page whose own page count does not hold, so that the log's last commit gives the size.
  std::string count_unknown = page(1);
  count_unknown[92] = static_cast<char>(count_unknown[24] ^ 1);

  struct Case {
    const char* name;
    std::string file;
    std::optional<std::vector<LogFrame>> log;
    Made want;
    testing::LogHeader header = {};
    std::uint32_t log_page_size = kPageSize;
  };
  const Case cases[] = {
      {"an empty file beside a log of all its pages", "", all, {true, false, "1,2,3", pages}},
      {"an empty file beside a log without a commit",
       "",
       std::vector<LogFrame>{{1, 0, page(1)}},
       {}},
      {"a log naming a page far past the others",
       "",
       std::vector<LogFrame>{
           {1, 0, count_unknown}, {2, 0, page(2)}, {4000000000U, 4000000000U, page(2)}},
       {true, false, "1,2,3", 3}},
      {"a schema format SQLite does not know", format_nine + file.substr(kPageSize), std::nullopt,
       {true, true, "1,2,3", pages}},
      {"no database", std::string(kPageSize, 'x'), std::nullopt, {}},
      {"a log of the file committing a row more", file, all_more, {true, false, "1,2,3,4", pages}},
      {"a log of another format version committing a row more",
       file,
       all_more,
       {true, false, "1,2,3", pages, true},
       other_version},
      {"a log of another format version committing the file's own pages",
       file,
       all,
       {true, false, "1,2,3", pages},
       other_version},
      {"a log of another page size",
       file,
       std::vector<LogFrame>{{2, pages, page(2) + page(2)}},
       {true, false, "1,2,3", pages, true},
       {},
       2 * kPageSize},
      {"a log whose first page gives another page size, its pages the file's own",
       file,
       std::vector<LogFrame>{{1, 0, twice_the_size}, {2, pages, page(2)}},
       {true, false, "1,2,3", pages}},
      {"an empty file beside a log of another format version",
       "",
       all_more,
       {},
       other_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(db, c.file);
    fs::remove(db.native() + "-wal");
    if (c.log) {
      testing::write_bytes(db.native() + "-wal",
                           testing::log_bytes(c.log_page_size, *c.log, c.header));
    }
    const Made made = copy_of(dir.path(), "index.db");
    EXPECT_EQ(made.made, c.want.made);
    EXPECT_EQ(made.header_mended, c.want.header_mended);
    EXPECT_EQ(made.log_left_out, c.want.log_left_out);
    EXPECT_EQ(made.rows, c.want.made ? "'" + c.want.rows + "'" : "");
    EXPECT_EQ(made.pages, c.want.pages);
    // The file and its log are as they were.
    EXPECT_EQ(testing::read_file(db), c.file);
    EXPECT_EQ(fs::exists(db.native() + "-wal"), c.log.has_value());
  }
}

}  // namespace
}  // namespace corvane::index::recovery
