#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "gen_project.h"
#include "graph/builder.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "search/search.h"

namespace {

using namespace corvane;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

// The generated project of the judged size, indexed once and locked for the whole run.
struct SearchSetup {
  bench::ScratchDir dir;
  std::unique_ptr<index::IndexHandle> handle;
  std::optional<index::IndexLock> lock;

  SearchSetup() {
    const Project project = bench::generate_project(dir.path());
    auto h = index::IndexHandle::open_for_project(dir.path());
    if (!h) die(h.error());
    handle = std::make_unique<index::IndexHandle>(std::move(*h));
    if (auto r = index::rebuild_all(*handle, project); !r) die(r.error());
    auto l = handle->lock();
    if (!l) die(l.error());
    lock.emplace(std::move(*l));
  }

  index::sqlite::Connection& conn() { return lock->conn(); }
};

SearchSetup& setup() {
  static SearchSetup s;
  return s;
}

void run(benchmark::State& state, std::string_view query) {
  index::sqlite::Connection& conn = setup().conn();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = search::run_search(conn, query, {}, {.limit = 200, .include_docs = true});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    hits = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// Each word occurs in about four of five tasks; the four together match about half of them.
void BM_SearchFullTextHalfTheTasks(benchmark::State& state) {
  run(state, "index search render cache");
}
BENCHMARK(BM_SearchFullTextHalfTheTasks)->Unit(benchmark::kMillisecond);

void BM_SearchFiltersOnly(benchmark::State& state) { run(state, "status:todo #cache"); }
BENCHMARK(BM_SearchFiltersOnly)->Unit(benchmark::kMillisecond);

// A piece of a word: no task token matches it, while most documents contain it, so the time is
// that of the document side (substring match, excerpts).
void BM_SearchDocuments(benchmark::State& state) { run(state, "ndex"); }
BENCHMARK(BM_SearchDocuments)->Unit(benchmark::kMillisecond);

void BM_GraphWholeProject(benchmark::State& state) {
  index::sqlite::Connection& conn = setup().conn();
  std::size_t nodes = 0, edges = 0;
  for (auto _ : state) {
    auto g = graph::builder::build_graph(conn, {});
    if (!g) {
      state.SkipWithError(g.error().to_string().c_str());
      return;
    }
    nodes = g->nodes.size();
    edges = g->edges.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_GraphWholeProject)->Unit(benchmark::kMillisecond);

}  // namespace
