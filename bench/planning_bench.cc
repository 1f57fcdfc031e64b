// The planning operations and the task companions on the planning shape (10,000 tasks over 100
// epics and 50 sprints, 50,000 audit rows), with "task.update" and one full scan of the audit log
// as baselines measured in the same run. Goals: "epic.list" under 20 ms; "epic.activity" under 3x
// the full scan; "comment.add" no slower than "task.update"; "task.attachment.add" of 1 MiB under
// 2x "task.update".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gen_project.h"
#include "index/rebuild.h"
#include "ops/history.h"
#include "ops/registry.h"
#include "ops/runner.h"

namespace {

using namespace corvane;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

// The generated planning project, indexed, with its audit rows and an operation context.
struct PlanningSetup {
  bench::ScratchDir dir;
  std::optional<OpContext> ctx;
  OperationRegistry registry = registry::build_registry();

  PlanningSetup() {
    const bench::ProjectShape shape = bench::planning_shape();
    Project project = bench::generate_project(dir.path(), shape);
    auto h = index::IndexHandle::open_for_project(dir.path());
    if (!h) die(h.error());
    if (auto r = index::rebuild_all(*h, project); !r) die(r.error());
    bench::insert_audit_rows(*h, project, shape, 50'000);
    ctx.emplace(OpContext{Actor::cli(), std::move(project), std::move(*h)});
  }
};

PlanningSetup& setup() {
  static PlanningSetup s;
  return s;
}

void run_op(benchmark::State& state, std::string_view name, const json::Value& input) {
  PlanningSetup& s = setup();
  for (auto _ : state) {
    auto r = runner::run_operation(*s.ctx, s.registry, name, input, {});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_EpicList(benchmark::State& state) { run_op(state, "epic.list", json::Value::object()); }
BENCHMARK(BM_EpicList)->Unit(benchmark::kMillisecond);

void BM_SprintList(benchmark::State& state) {
  run_op(state, "sprint.list", json::Value::object());
}
BENCHMARK(BM_SprintList)->Unit(benchmark::kMillisecond);

void BM_PlanningTaskListByEpic(benchmark::State& state) {
  run_op(state, "task.list_by_epic", json::Value{{"epic_name", "Epic 1"}});
}
BENCHMARK(BM_PlanningTaskListByEpic)->Unit(benchmark::kMillisecond);

void BM_EpicActivity(benchmark::State& state) {
  run_op(state, "epic.activity", json::Value{{"epic_id", "EPIC-001"}});
}
BENCHMARK(BM_EpicActivity)->Unit(benchmark::kMillisecond);

// Baseline: one task update, alternating between two titles so every call writes.
void BM_PlanningTaskUpdate(benchmark::State& state) {
  PlanningSetup& s = setup();
  int n = 0;
  for (auto _ : state) {
    const json::Value input{{"id", "T-00001"}, {"title", ++n % 2 ? "One" : "Two"}};
    auto r = runner::run_operation(*s.ctx, s.registry, "task.update", input, {});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PlanningTaskUpdate)->Unit(benchmark::kMillisecond);

// The id of the i-th task past the first, going round all of them, so that no one task file
// grows with every call.
std::string task_id(std::size_t i) { return fmt::format("T-{:05}", 2 + i % 9'999); }

void BM_PlanningCommentAdd(benchmark::State& state) {
  PlanningSetup& s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = runner::run_operation(*s.ctx, s.registry, "comment.add",
                                   json::Value{{"task_id", task_id(i++)},
                                               {"body", "Looks good, merging after the review."},
                                               {"author", "ann"}},
                                   {});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PlanningCommentAdd)->Unit(benchmark::kMillisecond);

void BM_PlanningAttachmentAdd1MiB(benchmark::State& state) {
  PlanningSetup& s = setup();
  const std::string content = bench::attachment_content_base64();
  std::size_t i = 0;
  for (auto _ : state) {
    // The input is built outside the timing, as a caller hands it over.
    state.PauseTiming();
    json::Value input{{"task_id", task_id(i++)}, {"filename", "capture.bin"},
                      {"content_base64", content}};
    state.ResumeTiming();
    auto r = runner::run_operation(*s.ctx, s.registry, "task.attachment.add", std::move(input), {});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    state.PauseTiming();
    bench::remove_stored_attachment(s.ctx->project.root, r->mutating()->output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kAttachmentBytes));
}
BENCHMARK(BM_PlanningAttachmentAdd1MiB)->Unit(benchmark::kMillisecond);

// Baseline: every audit row in listing order, every column read and the file list decoded.
void BM_AuditFullScan(benchmark::State& state) {
  PlanningSetup& s = setup();
  for (auto _ : state) {
    auto lock = s.ctx->index.lock();
    if (!lock) die(lock.error());
    auto stmt = lock->conn().prepare(
        "SELECT id, op_name, actor, params_hash, timestamp, files_changed, undo_data "
        "FROM audit_log ORDER BY timestamp DESC, id DESC");
    if (!stmt) die(stmt.error());
    std::size_t rows = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) die(row.error());
      if (!*row) break;
      AuditEntry e;
      e.id = std::string(stmt->column_text(0));
      e.op_name = std::string(stmt->column_text(1));
      e.actor = std::string(stmt->column_text(2));
      e.params_hash = std::string(stmt->column_text(3));
      e.timestamp = std::string(stmt->column_text(4));
      e.files_changed = audit::files_from_text(stmt->column_text(5));
      auto undo = stmt->column_strict_optional_blob(6);
      if (!undo) die(undo.error());
      e.undo_data = std::move(*undo);
      benchmark::DoNotOptimize(e);
      ++rows;
    }
    state.counters["rows"] = static_cast<double>(rows);
  }
}
BENCHMARK(BM_AuditFullScan)->Unit(benchmark::kMillisecond);

}  // namespace
