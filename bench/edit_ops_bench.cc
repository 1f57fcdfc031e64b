// Single-file edits through the runner on generated projects of 1,000 and 10,000 tasks: each
// call forces one file to disk, reindexes it and stores one audit row. The checklist and
// document edits are judged against the task update measured in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gen_project.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "ops/registry.h"
#include "ops/runner.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace {

using namespace corvane;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

// How many distinct files a benchmark cycles through.
constexpr std::size_t kTargets = 64;

// One generated, indexed project with the tasks (and their first checklist item) and documents
// the benchmarks edit.
struct EditSetup {
  bench::ScratchDir dir;
  std::optional<OpContext> ctx;
  OperationRegistry registry = registry::build_registry();
  std::vector<std::pair<std::string, std::string>> checklist_targets;  // task id, item id
  std::vector<std::string> doc_targets;                                // docs-relative paths

  explicit EditSetup(std::size_t tasks) {
    bench::ProjectShape shape;
    shape.tasks = tasks;
    shape.docs = tasks / 5;
    Project project = bench::generate_project(dir.path(), shape);
    auto h = index::IndexHandle::open_for_project(dir.path());
    if (!h) die(h.error());
    if (auto r = index::rebuild_all(*h, project); !r) die(r.error());
    ctx.emplace(OpContext{Actor::cli(), std::move(project), std::move(*h)});

    for (std::size_t n = tasks / 2; n <= tasks && checklist_targets.size() < kTargets; ++n) {
      const std::string id = fmt::format("T-{:05}", n);
      auto f = parser::read_taskfile(ctx->project.dir, dir.path() / "tasks" / (id + ".md"));
      if (!f) die(f.error());
      if (f->metadata.checklist.empty()) continue;
      checklist_targets.emplace_back(id, f->metadata.checklist.front().id.to_string());
    }
    const std::filesystem::path docs = dir.path() / "docs";
    for (const auto& p : store::walk_markdown_files(ctx->project.dir, docs)) {
      if (doc_targets.size() == kTargets) break;
      doc_targets.push_back(p.lexically_relative(docs).string());
    }
  }
};

EditSetup& setup(std::size_t tasks) {
  static std::map<std::size_t, std::unique_ptr<EditSetup>> setups;
  auto& s = setups[tasks];
  if (!s) s = std::make_unique<EditSetup>(tasks);
  return *s;
}

// Runs `make_input(i)` through the runner once per iteration.
template <class MakeInput>
void run_edits(benchmark::State& state, std::string_view op, MakeInput make_input) {
  EditSetup& s = setup(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = runner::run_operation(*s.ctx, s.registry, op, make_input(s, i++), {});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
}

void BM_TaskUpdate(benchmark::State& state) {
  run_edits(state, "task.update", [](EditSetup& s, std::size_t i) {
    const auto& [task_id, item] = s.checklist_targets[i % s.checklist_targets.size()];
    return json::Value{{"id", task_id}, {"title", fmt::format("Edited title {}", i)}};
  });
}

void BM_ChecklistToggle(benchmark::State& state) {
  run_edits(state, "checklist.toggle", [](EditSetup& s, std::size_t i) {
    const auto& [task_id, item] = s.checklist_targets[i % s.checklist_targets.size()];
    return json::Value{{"task_id", task_id}, {"item_id", item}};
  });
}

void BM_DocUpdate(benchmark::State& state) {
  run_edits(state, "doc.update", [](EditSetup& s, std::size_t i) {
    return json::Value{{"path", s.doc_targets[i % s.doc_targets.size()]},
                       {"body", fmt::format("# Edited\n\nRevision {} of this page.\n", i)}};
  });
}

BENCHMARK(BM_TaskUpdate)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChecklistToggle)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocUpdate)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
