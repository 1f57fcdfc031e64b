/*
 * Compares tree, reconcile and rebuild operations with the least work each could do, called its
 * floor. Every benchmark hands an operation and a floor to against_floor, which times both in the
 * same iteration and reports the operation's time plus the ratio of the two. The operations are
 * executed directly on the shared context from setup(), without the runner, and their audit
 * entries stay in memory. Any error aborts the process, because a partial run would give a
 * meaningless ratio.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "gen_project.h"
#include "index/index_db.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "ops/explorer_ops.h"
#include "ops/explorer_tree.h"
#include "ops/index_ops.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"
#include "store/fs.h"
#include "store/paths.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

// Keeps the one audit entry of a mutating call.
class KeepSink : public AuditSink {
 public:
  Status record(AuditEntry entry) override {
    // A later entry replaces the earlier one; run_op makes a new sink for each call, so nothing
    // carries over.
    entry_ = std::move(entry);
    return {};
  }

 private:
  std::optional<AuditEntry> entry_;
};

// The generated project with 100 epics, indexed once.
struct ExplorerSetup {
  // Must stay ahead of ctx: members are destroyed in reverse order, so the index handle goes
  // before the directory it lives in.
  bench::ScratchDir dir;
  std::optional<OpContext> ctx;

  ExplorerSetup() {
    bench::ProjectShape shape;
    shape.epics = 100;
    Project project = bench::generate_project(dir.path(), shape);
    auto h = index::IndexHandle::open_for_project(dir.path());
    if (!h) die(h.error());
    if (auto r = index::rebuild_all(*h, project); !r) die(r.error());
    ctx.emplace(OpContext{Actor::cli(), std::move(project), std::move(*h)});
  }

  const std::filesystem::path& root() const { return ctx->project.root; }
};

ExplorerSetup& setup() {
  static ExplorerSetup s;
  return s;
}

double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the total byte count only to give DoNotOptimize a value that depends on each read.
std::size_t read_every_doc(const store::RootDir& dir) {
  std::size_t bytes = 0;
  for (const auto& p : store::walk_layout_folder(dir, "docs")) {
    auto text = store::read_bytes(dir, p);
    if (!text) die(text.error());
    bytes += text->size();
  }
  return bytes;
}

// Reads and parses every entity file once and reads every document: the floor of the tree.
std::size_t parse_every_entity(const std::filesystem::path& root) {
  // Adds one for each file that parses; a file that does not parse adds nothing and does not stop
  // the run. The final sum mixes this count with document bytes, so it serves only to keep the
  // work from being optimised away.
  std::size_t n = 0;
  const store::RootDir dir = store::RootDir::open(root).value();
  for (const auto& p : store::walk_layout_folder(dir, "tasks"))
    n += parser::read_taskfile(dir, p).has_value();
  const auto epics = store::list_epic_files(dir);
  const auto sprints = store::list_sprint_files(dir);
  const auto milestones = store::list_milestone_files(dir);
  if (!epics || !sprints || !milestones) std::abort();
  for (const auto& p : *epics) n += parser::read_epicfile(dir, p).has_value();
  for (const auto& p : *sprints) n += parser::read_sprintfile(dir, p).has_value();
  for (const auto& p : *milestones) n += parser::read_milestonefile(dir, p).has_value();
  return n + read_every_doc(dir);
}

// Times `op` against `floor` in the same iterations; the reported time is the operation's.
void against_floor(benchmark::State& state, const std::function<void()>& op,
                   const std::function<void()>& floor) {
  double op_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    // The floor runs right before the operation in every iteration, so both meet the same machine
    // load and a similar file cache.
    floor_total += seconds(floor);
    const double secs = seconds(op);
    // Only the operation's time reaches the library, which needs UseManualTime on the
    // registration. MinTime then counts that time alone, so a run lasts longer than its minimum by
    // the time spent in the floor.
    state.SetIterationTime(secs);
    op_total += secs;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_total / iterations * 1e3;
  // A ratio of totals, not a mean of ratios. With floors of 10 and 10 ms and operations of 15 and
  // 17 ms, floor_ms is 10 and the ratio is 32 / 20 = 1.6.
  state.counters["ratio_to_floor"] = op_total / floor_total;
}

void run_op(const Operation& op, const json::Value& input) {
  KeepSink sink;
  auto out = op.execute(*setup().ctx, input, sink);
  if (!out) die(out.error());
  benchmark::DoNotOptimize(out);
}

void BM_ExplorerTree(benchmark::State& state) {
  const ExplorerTreeOp op;
  against_floor(
      state, [&] { run_op(op, json::Value::object()); },
      [] { benchmark::DoNotOptimize(parse_every_entity(setup().root())); });
}
BENCHMARK(BM_ExplorerTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DocsTree(benchmark::State& state) {
  const DocsTreeOp op;
  against_floor(
      state, [&] { run_op(op, json::Value::object()); },
      [] { benchmark::DoNotOptimize(read_every_doc(setup().ctx->project.dir)); });
}
BENCHMARK(BM_DocsTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Reconcile with nothing changed against one unchanged reindex per file.
void BM_ReconcileUnchanged(benchmark::State& state) {
  const IndexReconcileOp op;
  const OpContext& ctx = *setup().ctx;
  // Pairs each path with the reindex function for its kind. The list is built once before timing,
  // so the floor holds no folder walk, while the operation is timed whole.
  std::vector<
      std::pair<std::filesystem::path, Result<bool> (*)(const index::IndexHandle&, const Project&,
                                                        const std::filesystem::path&)>>
      files;
  for (const auto& p : store::walk_layout_folder(ctx.project.dir, "tasks"))
    files.emplace_back(p, &index::reindex_task_file);
  for (const auto& p : store::walk_layout_folder(ctx.project.dir, "docs"))
    files.emplace_back(p, &index::reindex_doc_file);
  for (const auto& p : store::walk_layout_folder(ctx.project.dir, "sprints"))
    files.emplace_back(p, &index::reindex_sprint_file);
  for (const auto& p : store::walk_layout_folder(ctx.project.dir, "milestones"))
    files.emplace_back(p, &index::reindex_milestone_file);
  against_floor(
      state, [&] { run_op(op, json::Value::object()); },
      [&] {
        for (const auto& [p, reindex] : files) {
          // The bool result is ignored; only an error matters here, since a floor that stopped
          // early would look too fast.
          auto r = reindex(ctx.index, ctx.project, p);
          if (!r) die(r.error());
        }
      });
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ReconcileUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The operation around the full rebuild against the rebuild itself.
void BM_IndexRebuildOp(benchmark::State& state) {
  const IndexRebuildOp op;
  const OpContext& ctx = *setup().ctx;
  // Operation and floor rebuild the same index in turn, so each starts from the filled index that
  // the setup or the previous rebuild left.
  against_floor(
      state, [&] { run_op(op, json::Value::object()); },
      [&] {
        auto r = index::rebuild_all(ctx.index, ctx.project);
        if (!r) die(r.error());
      });
}
BENCHMARK(BM_IndexRebuildOp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
