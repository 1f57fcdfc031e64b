#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Files every entry of the audit log under each path its changed files name, as the log's insert
// trigger does for one entry, in one statement: for a log whose entries were stored without it.
extern const std::string_view FILE_AUDIT_ENTRIES;

// A trigger, view or index this program's schema holds, with the text SQLite stores for it.
struct OwnObject {
  std::string_view name;
  std::string_view sql;
};

// The triggers of the schema once every step has run; no step creates a view.
extern const std::array<OwnObject, 7> OWN_TRIGGERS;
// The tables of the schema once every step has run, the full-text table's own tables among them
// (SQLite's `sqlite_` objects aside).
extern const std::array<std::string_view, 22> OWN_TABLES;
// The named indexes of the schema once every step has run (not those SQLite makes for keys).
extern const std::array<OwnObject, 28> OWN_INDEXES;

// What the open reads of the file's own bookkeeping, in one statement.
struct State {
  // The recorded versions, ascending; absent without a `schema_version` table.
  std::optional<std::vector<std::uint32_t>> versions;
  // Why the file is not as this program writes it, when it is not: a recorded version that is no
  // unsigned 32-bit number, a table it creates that is missing. Not judged for a file a later
  // release wrote (`later_release`), whose schema this program does not know.
  std::optional<std::string> not_as_written;
  // FTS5's refusal to open the full-text table, asked when the row of the format among the
  // table's settings is missing or names another than the one this SQLite writes: the settings
  // are damaged, and the table is built again with them (`rebuild_full_text`). Not judged for a
  // file a later release wrote.
  std::optional<std::string> full_text_refused;
  // A version above every step this program knows is recorded.
  bool later_release = false;
  // Whether every step this program knows is recorded.
  bool current() const;
};

// Reads the state of the database's schema. Tables are judged missing only when every step is
// recorded, since a step may create them. The schema table itself is not read: its triggers and
// views run only on writes or where named (`foreign_trigger`).
[[nodiscard]] Result<State> read_state(sqlite::Connection& conn);

// FTS5's refusal to open the full-text table, when it refuses it for its settings or its
// structure record (each read when the table is opened); nothing when it opens.
[[nodiscard]] Result<std::optional<std::string>> full_text_refusal(sqlite::Connection& conn);

// Whether the database holds tables of the program's schema besides `schema_version`.
bool holds_own_tables(sqlite::Connection& conn);

// Why the database holds a trigger or view this program does not create (or one of its own name
// with another text), when it does: what runs inside the schema steps. Reads the schema table.
[[nodiscard]] Result<std::optional<std::string>> foreign_trigger(sqlite::Connection& conn);

// As `foreign_trigger`, and indexes too: what a write of the index meets once every step has run
// (an index of another program's may refuse the program's rows, as a UNIQUE one does). An index
// of an earlier step's text is foreign too, so it is asked only of a file at the current schema.
[[nodiscard]] Result<std::optional<std::string>> foreign_to_writes(sqlite::Connection& conn);

// Why the database holds an object this program does not create (any table, index, trigger or
// view), or bookkeeping `read_state` finds not as written, when it does; nothing for a file a
// later release wrote. Reads the whole schema table.
[[nodiscard]] Result<std::optional<std::string>> foreign_object(sqlite::Connection& conn);

// Sets the connection's pragmas (write-ahead logging, foreign keys, synchronous NORMAL).
[[nodiscard]] Status set_pragmas(sqlite::Connection& conn);

// Sets the connection's pragmas and applies every migration the database has not recorded, each
// in its own "BEGIN IMMEDIATE" transaction; returns the schema version afterwards. A database
// that already records every migration only gets the pragmas and one read.
[[nodiscard]] Result<std::uint32_t> migrate(sqlite::Connection& conn);

// Creates the `schema_version` table when it does not exist.
[[nodiscard]] Status ensure_schema_version_table(sqlite::Connection& conn);

// The highest recorded migration, 0 when none is recorded.
[[nodiscard]] Result<std::uint32_t> current_version(sqlite::Connection& conn);

}  // namespace corvane::index::schema
