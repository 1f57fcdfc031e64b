#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "index/sqlite.h"

namespace corvane::testing {

// One result row, each cell rendered with its storage class: NULL, 42, 1.5, 'text', x'00ff'.
using DbRow = std::vector<std::string>;

// Every row of a query; fails the current test when the query fails.
std::vector<DbRow> db_rows(index::sqlite::Connection& conn, std::string_view sql);

// The single value of a one-row, one-column query, rendered as in db_rows.
std::string db_value(index::sqlite::Connection& conn, std::string_view sql);

// Runs statements; fails the current test when they fail.
void db_exec(index::sqlite::Connection& conn, std::string_view sql);

// Adds a view whose text only a later SQLite parses (an ORDER BY inside an aggregate), as a
// release built with one could store; the schema then fails to load here.
void add_view_of_a_later_sqlite(index::sqlite::Connection& conn);

// Records a schema step of a later release of the program, so that opening the index leaves
// alone what this release does not create, as a test's triggers that refuse writes; and the
// warning every opening then gives for the index at `db`.
inline constexpr std::string_view kLaterReleaseStep =
    "INSERT INTO schema_version (version, applied_at) VALUES (999, '2030-01-01T00:00:00+00:00')";
std::string later_release_warning(const std::filesystem::path& db);

// Writes into the header of a database file, which no connection may hold, that the SQLite
// release numbered `version` (3045001 for 3.45.1) wrote it last.
void say_last_written_by(const std::filesystem::path& db, std::uint32_t version);

}  // namespace corvane::testing
