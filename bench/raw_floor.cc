/*
 * Copies a filled index into memory and later writes the same rows back with plain SQLite calls,
 * as a lower bound to compare a rebuild with. The snapshot turns each table into the text of an
 * INSERT and a list of typed cells, and lists the project's files. The replay reads those files,
 * empties the tables and inserts the cells, all in one transaction. Tables are replayed in the
 * order they were snapshotted, so the fill order below governs both.
 */
#include "raw_floor.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "index/schema.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"

namespace corvane::bench {

void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

namespace {

// Tables in an order that satisfies the foreign keys when they are filled.
constexpr std::string_view kFillOrder[] = {
    "tasks",     "docs",         "sprints",        "milestones",     "epics",     "tags",
    "task_tags", "dependencies", "task_assignees", "task_checklist", "wikilinks", "files_meta",
};

// The link rows in task_tags and dependencies go before the tasks and tags they refer to.
constexpr std::string_view kClear[] = {
    "DELETE FROM task_tags",  "DELETE FROM dependencies", "DELETE FROM tasks", "DELETE FROM docs",
    "DELETE FROM sprints",    "DELETE FROM milestones",   "DELETE FROM epics", "DELETE FROM tags",
    "DELETE FROM files_meta", "DELETE FROM wikilinks",
};

// Column names come from the statement itself, so the INSERT lists them in the order the cells are
// stored. A table t with columns a and b gives "INSERT INTO t (a, b) VALUES (?1, ?2)".
IndexRows::Table snapshot_table(index::sqlite::Connection& conn, std::string_view table) {
  IndexRows::Table out;
  auto stmt = must(conn.prepare(fmt::format("SELECT * FROM {}", table)));
  const int n = sqlite3_column_count(stmt.raw());
  std::string cols, params;
  for (int i = 0; i < n; ++i) {
    cols += fmt::format("{}{}", i ? ", " : "", sqlite3_column_name(stmt.raw(), i));
    params += fmt::format("{}?{}", i ? ", " : "", i + 1);
  }
  out.insert_sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, params);
  while (must(stmt.step())) {
    std::vector<IndexRows::Cell> row;
    for (int i = 0; i < n; ++i) {
      // SQLite types belong to values, not columns, so the type is asked for in each row.
      switch (sqlite3_column_type(stmt.raw(), i)) {
        case SQLITE_NULL:
          row.emplace_back(std::monostate{});
          break;
        case SQLITE_INTEGER:
          row.emplace_back(stmt.column_int64(i));
          break;
        default:
          // Copied into a string because SQLite's text pointer is good only until the next step.
          row.emplace_back(std::string(stmt.column_text(i)));
          break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

IndexRows snapshot_index(index::sqlite::Connection& conn, const std::filesystem::path& root) {
  IndexRows out;
  const store::RootDir dir = must(store::RootDir::open(root));
  for (std::string_view d : {"tasks", "docs", "sprints", "milestones", "epics"}) {
    for (auto& p : store::walk_layout_folder(dir, d)) out.files.push_back(std::move(p));
  }
  for (std::string_view table : kFillOrder) out.tables.push_back(snapshot_table(conn, table));
  return out;
}

void raw_floor(index::sqlite::Connection& conn, const IndexRows& rows) {
  auto tx = must(index::sqlite::Transaction::begin_immediate(conn));
  // The full-text table is filled once at the end, as the rebuild does.
  for (std::string_view sql : index::schema::DROP_TASK_FTS_TRIGGERS) must(conn.execute_batch(sql));
  must(conn.execute_batch("INSERT INTO tasks_fts(tasks_fts) VALUES ('delete-all')"));
  for (std::string_view sql : kClear) must(conn.execute(sql));
  std::size_t bytes = 0;
  for (const auto& p : rows.files) bytes += must(store::outside::read_bytes(p)).size();
  // Keeps the compiler from treating the file reads as unused work.
  benchmark::DoNotOptimize(bytes);
  for (const IndexRows::Table& t : rows.tables) {
    auto stmt = must(conn.prepare(t.insert_sql));
    sqlite3_stmt* raw = stmt.raw();
    for (const auto& row : t.rows) {
      // A statement that has been stepped must be reset before it can be bound again; on the first
      // row this does nothing.
      sqlite3_reset(raw);
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int idx = static_cast<int>(i + 1);
        if (const auto* v = std::get_if<std::int64_t>(&row[i])) {
          sqlite3_bind_int64(raw, idx, *v);
        } else if (const auto* str = std::get_if<std::string>(&row[i])) {
          // SQLITE_STATIC makes SQLite use the bytes in place, which holds because `rows` outlives
          // the step.
          sqlite3_bind_text(raw, idx, str->data(), static_cast<int>(str->size()), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(raw, idx);
        }
      }
      if (sqlite3_step(raw) != SQLITE_DONE) die(OpError::index(sqlite3_errmsg(conn.raw())));
    }
  }
  // 'rebuild' fills the full-text index from its content table, so it has to follow the inserts.
  // The triggers return only afterwards, so they don't fire for each inserted row.
  must(conn.execute_batch("INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')"));
  for (std::string_view sql : index::schema::TASK_FTS_TRIGGERS) must(conn.execute_batch(sql));
  must(tx.commit());
}

}  // namespace corvane::bench
