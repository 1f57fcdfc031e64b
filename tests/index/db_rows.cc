/*
 * Runs SQL for tests and renders results as text, so that a value and its storage class are
 * compared in one go. A failing statement is reported to the running test without stopping it, and
 * the caller gets what was read so far. Other helpers put a database into states that this SQLite
 * would not produce itself, through the schema table or the bytes of the file header.
 */
#include "db_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <fstream>

namespace corvane::testing {
namespace {

std::string render(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return fmt::format("{}", sqlite3_column_double(stmt, col));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      // The length comes from SQLite, so text with a zero byte inside is kept whole. Quotes within
      // the text are not doubled.
      return fmt::format("'{}'", std::string_view(p, sqlite3_column_bytes(stmt, col)));
    }
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      std::string out = "x'";
      // An empty blob may come back as a null pointer; the loop then never runs and the result is
      // x''.
      for (int i = 0; i < sqlite3_column_bytes(stmt, col); ++i) out += fmt::format("{:02x}", p[i]);
      return out + "'";
    }
  }
}

}  // namespace

std::vector<DbRow> db_rows(index::sqlite::Connection& conn, std::string_view sql) {
  std::vector<DbRow> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().to_string();
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().to_string();
      return out;
    }
    if (!*row) return out;
    DbRow r;
    for (int i = 0; i < sqlite3_column_count(stmt->raw()); ++i) r.push_back(render(stmt->raw(), i));
    out.push_back(std::move(r));
  }
}

std::string db_value(index::sqlite::Connection& conn, std::string_view sql) {
  auto rows = db_rows(conn, sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": expected one value, got " << rows.size() << " rows";
    // No rendered value equals this empty string, since even empty text comes out as two quotes.
    return {};
  }
  return rows[0][0];
}

void db_exec(index::sqlite::Connection& conn, std::string_view sql) {
  auto s = conn.execute_batch(sql);
  if (!s) ADD_FAILURE() << sql << ": " << s.error().to_string();
}

// CREATE VIEW would refuse the newer syntax, so a plain view is created first and its stored text
// replaced, which SQLite does not parse at that point.
void add_view_of_a_later_sqlite(index::sqlite::Connection& conn) {
  db_exec(conn,
          "CREATE VIEW later AS SELECT 1; PRAGMA writable_schema = ON; "
          "UPDATE sqlite_master SET sql = 'CREATE VIEW later AS SELECT group_concat(title, '','' "
          "ORDER BY title) FROM tasks' WHERE name = 'later'; PRAGMA writable_schema = OFF");
}

void say_last_written_by(const std::filesystem::path& db, std::uint32_t version) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << db;
  // The release counts only while the change counter still holds the value it was written at.
  std::array<char, 4> counter{};
  f.seekg(24);
  f.read(counter.data(), counter.size());
  // Header numbers are big-endian: 3045001 becomes the bytes 00 2e 76 89.
  const std::array<char, 4> release{static_cast<char>(version >> 24), static_cast<char>(version >> 16),
                                    static_cast<char>(version >> 8), static_cast<char>(version)};
  // The counter's copy belongs at 92 and the release at 96, so the two writes follow on from each
  // other. The seek is also what lets the stream turn from reading to writing.
  f.seekp(92);
  f.write(counter.data(), counter.size());
  f.write(release.data(), release.size());
  // Catches a file too short for the read above as well, since a failed read makes the later
  // writes fail. The assertion leaves only this function, not the calling test.
  ASSERT_TRUE(f.good());
}

std::string later_release_warning(const std::filesystem::path& db) {
  return fmt::format(
      "warning: {} was written by a later release of Corvane; what this release does not know of "
      "its schema is left as it is\n",
      db.string());
}

}  // namespace corvane::testing
