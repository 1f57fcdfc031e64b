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
#include "raw_floor.h"
#include "index/index_db.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "index/schema.h"
#include "store/fs.h"
#include "store/paths.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

using bench::die;
using bench::must;

// A generated project of the judged size, indexed once, shared by the benchmarks.
struct Setup {
  bench::ScratchDir dir;
  Project project;
  std::unique_ptr<index::IndexHandle> handle;
  bench::IndexRows rows;

  Setup() {
    project = bench::generate_project(dir.path());
    handle = std::make_unique<index::IndexHandle>(
        must(index::IndexHandle::open_for_project(dir.path())));
    must(index::rebuild_all(*handle, project));
    auto lock = must(handle->lock());
    rows = bench::snapshot_index(lock.conn(), dir.path());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The raw floor of one rebuild, timed.
double raw_floor_seconds(Setup& s) {
  const auto start = Clock::now();
  auto lock = must(s.handle->lock());
  bench::raw_floor(lock.conn(), s.rows);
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
    auto counts = index::rebuild_all(*s.handle, s.project);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!counts) die(counts.error());
    benchmark::DoNotOptimize(*counts);
    state.SetIterationTime(secs);
    rebuild_total += secs;
  }
  const double files = static_cast<double>(s.rows.files.size());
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
    auto r = index::reindex_task_file(*s.handle, s.project, path);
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
  const std::string original = must(store::outside::read_bytes(path));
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
    auto r = index::reindex_task_file(*s.handle, s.project, path);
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
