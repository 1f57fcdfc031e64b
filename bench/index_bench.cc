#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "gen_project.h"
#include "index/index_db.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "index/schema.h"
#include "store/fs.h"
#include "store/paths.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}

void must(const Status& s) {
  if (!s) die(s.error());
}

// Tables in an order that satisfies the foreign keys when they are filled.
constexpr std::string_view kFillOrder[] = {
    "tasks",     "docs",         "sprints",        "milestones",     "epics",     "tags",
    "task_tags", "dependencies", "task_assignees", "task_checklist", "wikilinks", "files_meta",
};

constexpr std::string_view kClear[] = {
    "DELETE FROM task_tags",  "DELETE FROM dependencies", "DELETE FROM tasks", "DELETE FROM docs",
    "DELETE FROM sprints",    "DELETE FROM milestones",   "DELETE FROM epics", "DELETE FROM tags",
    "DELETE FROM files_meta", "DELETE FROM wikilinks",
};

using Cell = std::variant<std::monostate, std::int64_t, std::string>;

struct TableRows {
  std::string insert_sql;
  std::vector<std::vector<Cell>> rows;
};

// A generated project of the judged size, indexed once, shared by the benchmarks.
struct Setup {
  bench::ScratchDir dir;
  Project project;
  std::unique_ptr<index::IndexHandle> handle;
  std::vector<std::filesystem::path> files;
  std::vector<TableRows> tables;

  Setup() {
    project = bench::generate_project(dir.path());
    handle = std::make_unique<index::IndexHandle>(
        must(index::IndexHandle::open_for_project(dir.path())));
    must(indexer::rebuild_all(*handle, project));
    for (std::string_view d : {"tasks", "docs", "sprints", "milestones", "epics"}) {
      for (auto& p : store::walk_markdown_files(dir.path() / d)) files.push_back(std::move(p));
    }
    auto lock = must(handle->lock());
    for (std::string_view table : kFillOrder) tables.push_back(snapshot(lock.conn(), table));
  }

  static TableRows snapshot(sqlite::Connection& conn, std::string_view table) {
    TableRows out;
    auto stmt = must(conn.prepare(fmt::format("SELECT * FROM {}", table)));
    const int n = sqlite3_column_count(stmt.raw());
    std::string cols, params;
    for (int i = 0; i < n; ++i) {
      cols += fmt::format("{}{}", i ? ", " : "", sqlite3_column_name(stmt.raw(), i));
      params += fmt::format("{}?{}", i ? ", " : "", i + 1);
    }
    out.insert_sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, params);
    while (must(stmt.step())) {
      std::vector<Cell> row;
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt.raw(), i)) {
          case SQLITE_NULL:
            row.emplace_back(std::monostate{});
            break;
          case SQLITE_INTEGER:
            row.emplace_back(stmt.column_int64(i));
            break;
          default:
            row.emplace_back(std::string(stmt.column_text(i)));
            break;
        }
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The least work that yields the same rows: read every file, clear the tables and insert the
// rows already known, one prepared plain INSERT per table, in one transaction, with the full-text
// table filled once at the end as the rebuild does. No parsing, no hashing, no per-file deletes
// or upserts.
double raw_floor_seconds(Setup& s) {
  const auto start = Clock::now();
  auto lock = must(s.handle->lock());
  sqlite::Connection& conn = lock.conn();
  auto tx = must(sqlite::Transaction::begin_immediate(conn));
  for (std::string_view sql : index::schema::DROP_TASK_FTS_TRIGGERS) must(conn.execute_batch(sql));
  must(conn.execute_batch("INSERT INTO tasks_fts(tasks_fts) VALUES ('delete-all')"));
  for (std::string_view sql : kClear) must(conn.execute(sql));
  std::size_t bytes = 0;
  for (const auto& p : s.files) bytes += must(store::read_bytes(p)).size();
  benchmark::DoNotOptimize(bytes);
  for (const TableRows& t : s.tables) {
    auto stmt = must(conn.prepare(t.insert_sql));
    sqlite3_stmt* raw = stmt.raw();
    for (const auto& row : t.rows) {
      sqlite3_reset(raw);
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int idx = static_cast<int>(i + 1);
        if (const auto* v = std::get_if<std::int64_t>(&row[i])) {
          sqlite3_bind_int64(raw, idx, *v);
        } else if (const auto* str = std::get_if<std::string>(&row[i])) {
          sqlite3_bind_text(raw, idx, str->data(), static_cast<int>(str->size()), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(raw, idx);
        }
      }
      if (sqlite3_step(raw) != SQLITE_DONE) die(OpError::index(sqlite3_errmsg(conn.raw())));
    }
  }
  must(conn.execute_batch("INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')"));
  for (std::string_view sql : index::schema::TASK_FTS_TRIGGERS) must(conn.execute_batch(sql));
  must(tx.commit());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Full rebuild over an index that already holds the project, the normal case. The raw floor is
// measured in the same run, between the timed rebuilds.
void BM_RebuildAll(benchmark::State& state) {
  Setup& s = setup();
  double rebuild_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    floor_total += raw_floor_seconds(s);
    const auto start = Clock::now();
    auto counts = indexer::rebuild_all(*s.handle, s.project);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!counts) die(counts.error());
    benchmark::DoNotOptimize(*counts);
    state.SetIterationTime(secs);
    rebuild_total += secs;
  }
  const double files = static_cast<double>(s.files.size());
  const double iterations = static_cast<double>(state.iterations());
  state.counters["files"] = files;
  state.counters["files_per_s"] = files * iterations / rebuild_total;
  state.counters["floor_ms"] = floor_total / iterations * 1e3;
  state.counters["ratio_to_floor"] = rebuild_total / floor_total;
}
BENCHMARK(BM_RebuildAll)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Reindexing a file whose hash is already recorded: read, hash, one query, one update.
void BM_ReindexUnchangedTask(benchmark::State& state) {
  Setup& s = setup();
  const auto path = s.dir.path() / "tasks" / "T-05000.md";
  for (auto _ : state) {
    auto r = indexer::reindex_task_file(*s.handle, s.project, path);
    if (!r) die(r.error());
    if (*r) state.SkipWithError("file was not unchanged");
  }
}
BENCHMARK(BM_ReindexUnchangedTask)->Unit(benchmark::kMicrosecond);

// Reindexing a task file whose content alternates between two versions, so every call parses and
// rewrites its rows.
void BM_ReindexChangedTask(benchmark::State& state) {
  Setup& s = setup();
  const auto path = s.dir.path() / "tasks" / "T-05001.md";
  const std::string original = must(store::read_bytes(path));
  const std::string versions[2] = {original + "\nEdited once.\n", original};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = versions[i++ % 2];
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    const auto start = Clock::now();
    auto r = indexer::reindex_task_file(*s.handle, s.project, path);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r) die(r.error());
    if (!*r) state.SkipWithError("file was unchanged");
  }
}
BENCHMARK(BM_ReindexChangedTask)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Opening an index that is already at the newest schema.
void BM_OpenMigratedIndex(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto h = index::IndexHandle::open(s.handle->db_path());
    if (!h) die(h.error());
    benchmark::DoNotOptimize(h->db_path());
  }
}
BENCHMARK(BM_OpenMigratedIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
