#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "graph/builder.h"
#include "index/index_db.h"
#include "index/indexer.h"
#include "search/search.h"

namespace {

using namespace corvane;

constexpr int kTasks = 10'000;
constexpr int kDocs = 300;

// A small deterministic generator, so every run measures the same index.
struct Lcg {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const kWords[] = {"deploy", "review", "login", "cache",  "report", "budget", "layout",
                              "import", "export", "sync",  "backup", "search", "theme",  "upload",
                              "queue",  "token",  "index", "schema", "render", "notify"};
const char* const kStatuses[] = {"todo", "in-progress", "review", "done"};

// A project index of 10,000 tasks (half of them mention "alpha"), with tags, assignees,
// checklists, dependencies, wikilinks and epics, and a few hundred documents.
class BenchIndex {
 public:
  BenchIndex() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-search-bench-{:016x}", platform::random_u64());
    auto h = index::IndexHandle::open(dir_ / "index.db");
    if (!h) fail(h.error());
    handle_ = std::make_unique<index::IndexHandle>(std::move(*h));
    auto lock = handle_->lock();
    if (!lock) fail(lock.error());
    lock_ = std::make_unique<index::IndexLock>(std::move(*lock));
    fill();
  }
  ~BenchIndex() {
    lock_.reset();
    handle_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  sqlite::Connection& conn() { return lock_->conn(); }

 private:
  [[noreturn]] static void fail(const OpError& e) {
    fmt::print(stderr, "bench setup failed: {}\n", e.to_string());
    std::exit(1);
  }

  void fill() {
    auto tx = sqlite::Transaction::begin_immediate(conn());
    if (!tx) fail(tx.error());
    Lcg rng;
    for (int i = 1; i <= kTasks; ++i) {
      TaskFile t;
      TaskMetadata& m = t.metadata;
      m.id = EntityId(fmt::format("T-{:05}", i));
      m.title = fmt::format("{} {} task {}", kWords[rng.below(20)], kWords[rng.below(20)], i);
      m.status = TaskStatus(kStatuses[rng.below(4)]);
      m.priority = static_cast<TaskPriority>(rng.below(4));
      m.story_points = rng.below(13);
      m.created_at = Instant{1'700'000'000 + i * 60, 0};
      m.updated_at = Instant{1'710'000'000 + static_cast<std::int64_t>(rng.below(5'000'000)), 0};
      if (rng.below(3) == 0) m.due = Date::from_days(19'700 + rng.below(400));
      for (std::uint32_t k = rng.below(4); k > 0; --k) {
        m.tags.push_back(fmt::format("tag{}", rng.below(30)));
      }
      for (std::uint32_t k = rng.below(3); k > 0; --k) {
        m.assignees.push_back(fmt::format("user{}", rng.below(12)));
      }
      if (i > 1) {
        for (std::uint32_t k = rng.below(3); k > 0; --k) {
          m.depends_on.push_back(fmt::format("T-{:05}", 1 + rng.below(i - 1)));
        }
      }
      for (std::uint32_t k = rng.below(4); k > 0; --k) {
        ChecklistItem item;
        item.id.bytes[0] = static_cast<std::uint8_t>(k);
        item.id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        item.id.bytes[15] = static_cast<std::uint8_t>(i);
        item.text = "step";
        item.done = rng.below(2) == 0;
        m.checklist.push_back(std::move(item));
      }
      if (rng.below(4) == 0) m.epic = fmt::format("Epic {}", rng.below(20));
      std::string body;
      const std::uint32_t words = 40 + rng.below(80);
      for (std::uint32_t w = 0; w < words; ++w) {
        body += kWords[rng.below(20)];
        body += w % 12 == 11 ? ".\n" : " ";
      }
      if (i % 2 == 0) body += " alpha";
      if (rng.below(5) == 0) body += fmt::format(" see [[T-{:05}]]", 1 + rng.below(kTasks));
      t.body = std::move(body);
      auto s = indexer::write_task_rows(conn(), "Bench", dir_ / fmt::format("tasks/T-{:05}.md", i),
                                        t, 1, "hash", "2024-01-01T00:00:00+00:00");
      if (!s) fail(s.error());
    }
    for (int e = 0; e < 20; ++e) {
      auto s = conn().execute(
          "INSERT INTO epics (id, path, name, status, color, created_at, updated_at, "
          "content_hash) VALUES (?1, ?2, ?3, 'open', '#336699', ?4, ?4, 'h')",
          fmt::format("EPIC-{:03}", e), fmt::format("/e/{}.md", e), fmt::format("Epic {}", e),
          "2023-11-01T00:00:00+00:00");
      if (!s) fail(s.error());
    }
    for (int d = 0; d < kDocs; ++d) {
      std::string body;
      for (int w = 0; w < 300; ++w) {
        body += kWords[rng.below(20)];
        body += ' ';
      }
      if (d % 3 == 0) body += "handbook";
      auto s = conn().execute(
          "INSERT INTO docs (path, project, title, body, created_at, updated_at, content_hash) "
          "VALUES (?1, 'Bench', ?2, ?3, NULL, ?4, 'h')",
          fmt::format("/docs/{:04}.md", d), fmt::format("Doc {}", d), body,
          fmt::format("2024-02-{:02}T00:00:00+00:00", 1 + d % 28));
      if (!s) fail(s.error());
    }
    if (auto s = tx->commit(); !s) fail(s.error());
  }

  std::filesystem::path dir_;
  std::unique_ptr<index::IndexHandle> handle_;
  std::unique_ptr<index::IndexLock> lock_;
};

BenchIndex& bench_index() {
  static BenchIndex index;
  return index;
}

void run(benchmark::State& state, std::string_view query) {
  sqlite::Connection& conn = bench_index().conn();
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

void BM_SearchFullTextHalfTheTasks(benchmark::State& state) { run(state, "alpha"); }
BENCHMARK(BM_SearchFullTextHalfTheTasks)->Unit(benchmark::kMillisecond);

void BM_SearchFiltersOnly(benchmark::State& state) { run(state, "status:todo #tag3"); }
BENCHMARK(BM_SearchFiltersOnly)->Unit(benchmark::kMillisecond);

void BM_SearchDocuments(benchmark::State& state) { run(state, "handbook"); }
BENCHMARK(BM_SearchDocuments)->Unit(benchmark::kMillisecond);

void BM_GraphWholeProject(benchmark::State& state) {
  sqlite::Connection& conn = bench_index().conn();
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
