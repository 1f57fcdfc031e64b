#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "index/sqlite.h"

namespace corvane::index::schema {

// One numbered step of the index schema: one or more statements separated by semicolons, and
// what they cannot do alone, run after them in the same transaction (none for most steps), so
// that a process killed in between leaves the whole step to the next open.
struct Migration {
  std::uint32_t version;
  std::string_view sql;
  Status (*then)(sqlite::Connection&) = nullptr;
};

// Every schema step this program knows, in ascending order of version.
extern const std::array<Migration, 18> MIGRATIONS;

// The triggers keeping the full-text table `tasks_fts` in step with `tasks`: the statements that
// create them, exactly as the schema does, and the statements that drop them.
extern const std::array<std::string_view, 3> TASK_FTS_TRIGGERS;
extern const std::array<std::string_view, 3> DROP_TASK_FTS_TRIGGERS;

// Sets the connection's pragmas (write-ahead logging, foreign keys, synchronous NORMAL).
[[nodiscard]] Status set_pragmas(sqlite::Connection& conn);

// Sets the connection's pragmas and applies every migration the database has not recorded, each
// in its own "BEGIN IMMEDIATE" transaction; returns the schema version afterwards. A database
// that already records every migration only gets the pragmas and one read.
[[nodiscard]] Result<std::uint32_t> migrate(sqlite::Connection& conn);

// Whether the database records every migration this program knows; false without a
// `schema_version` table, which it does not create.
[[nodiscard]] Result<bool> is_current(sqlite::Connection& conn);

// Creates the `schema_version` table when it does not exist.
[[nodiscard]] Status ensure_schema_version_table(sqlite::Connection& conn);

// The highest recorded migration, 0 when none is recorded.
[[nodiscard]] Result<std::uint32_t> current_version(sqlite::Connection& conn);

}  // namespace corvane::index::schema
