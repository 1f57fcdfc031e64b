/*
 * Checks which SQLite release is reported as the last writer of a database, read from the file
 * header or from a newer first page in the write-ahead log. Each case builds its database in a
 * fresh folder, editing header or log bytes by hand where SQLite itself would not write them. No
 * answer is expected when the header cannot vouch for the release or there is no database.
 */
#include "index/db_header.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <optional>

#include "db_rows.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

namespace fs = std::filesystem;
using testing::db_exec;
using testing::TempDir;

// Must differ from the number of the SQLite linked here, or the cases could not tell the file's
// header from the one in the log.
constexpr std::uint32_t kLater = 3045001;

sqlite::Connection connect(const fs::path& db) {
  auto c = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A database in write-ahead-log mode whose connections are all closed, so its header is in the
// file itself.
void make_database(const fs::path& db) {
  auto c = connect(db);
  db_exec(c, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
}

// Copies the database and its log as they are while `conn` still holds them, so the first page
// stays in the log.
void copy_with_log(const fs::path& db, const fs::path& to) {
  fs::copy_file(db, to);
  fs::path wal = db;
  wal += "-wal";
  fs::path wal_to = to;
  wal_to += "-wal";
  fs::copy_file(wal, wal_to);
}

// Offset in the log of the first frame's page.
constexpr std::streamoff kFirstFramePage = 32 + 24;

TEST(LastWriterVersion, ReadsTheNewestCommittedHeader) {
  const std::uint32_t ours = static_cast<std::uint32_t>(sqlite3_libversion_number());
  struct Case {
    const char* name;
    // Makes `db` in its folder.
    std::function<void(const fs::path& db)> make;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"written by this SQLite", [](const fs::path& db) { make_database(db); }, ours},
      {"written by a later SQLite",
       [](const fs::path& db) {
         make_database(db);
         testing::say_last_written_by(db, kLater);
       },
       kLater},
      {"changed since by a program that does not record its release",
       [](const fs::path& db) {
         make_database(db);
         testing::say_last_written_by(db, kLater);
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         // Byte 27 is the lowest of the big-endian change counter at 24 to 27. Once it differs
         // from the copy kept beside the release, the release no longer counts.
         f.seekp(27);
         f.put('\x7f');
       },
       std::nullopt},
      {"a newer first page in the log, written by this SQLite",
       [](const fs::path& db) {
         const fs::path first = db.parent_path() / "first.db";
         make_database(first);
         testing::say_last_written_by(first, kLater);
         // This connection has to stay open until the copy is made: closing the last one would
         // move the log into the file and delete it. Until then the file still says kLater, and
         // only the log holds the page written by this SQLite.
         auto c = connect(first);
         db_exec(c, "CREATE TABLE u (x)");
         copy_with_log(first, db);
       },
       ours},
      {"a first page in the log that fails its checksum",
       [](const fs::path& db) {
         const fs::path first = db.parent_path() / "first.db";
         make_database(first);
         testing::say_last_written_by(first, kLater);
         auto c = connect(first);
         db_exec(c, "CREATE TABLE u (x)");
         copy_with_log(first, db);
         fs::path wal = db;
         wal += "-wal";
         std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
         // Byte 200 of the page lies past the 100-byte database header, so the release in the
         // logged page still reads well; only the checksum rules the frame out, and the file's own
         // header decides.
         f.seekp(kFirstFramePage + 200);
         f.put('\x55');
       },
       kLater},
      {"not a database",
       [](const fs::path& db) { std::ofstream(db) << std::string(4096, 'x'); }, std::nullopt},
      {"no file", [](const fs::path&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "index.db";
    c.make(db);
    EXPECT_EQ(last_writer_version(db), c.want);
  }
}

TEST(LastWriterVersion, NamesTheRelease) {
  // The number is major * 1000000 + minor * 1000 + patch, so 3045001 splits into 3, 45 and 1.
  EXPECT_EQ(sqlite_release(3045001), "3.45.1");
  EXPECT_EQ(sqlite_release(3040000), "3.40.0");
}

}  // namespace
}  // namespace corvane::index
