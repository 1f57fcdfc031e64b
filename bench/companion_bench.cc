/*
 * Measures four operations as a caller of the runner would see them, on one generated and indexed
 * project. The first benchmark to call setup() builds that project before its timed loop starts,
 * and the later ones reuse it. Edits therefore pile up in the same files and index over the run.
 * An operation that fails marks its benchmark as skipped, while a failure during setup ends the
 * process.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "gen_project.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "ops/registry.h"
#include "ops/runner.h"

// The task companions (comments, attachments, task lists by epic) against task.update, all on
// the generated project of the judged size, in one run so that their ratios can be read.
namespace {

using namespace corvane;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

struct CompanionSetup {
  // Declared before ctx so that it is destroyed after it: the index handle closes before its
  // directory is deleted.
  bench::ScratchDir dir;
  std::optional<OpContext> ctx;
  OperationRegistry registry = registry::build_registry();
  std::size_t tasks = 0;

  CompanionSetup() {
    const bench::ProjectShape shape;
    tasks = shape.tasks;
    Project project = bench::generate_project(dir.path(), shape);
    auto h = index::IndexHandle::open_for_project(project.root);
    if (!h) die(h.error());
    // The index is filled here, before the handle moves into ctx; after the move, project and h
    // must not be used.
    if (auto r = index::rebuild_all(*h, project); !r) die(r.error());
    ctx.emplace(OpContext{Actor::cli(), std::move(project), std::move(*h)});
  }

  // The id of the i-th task, going round all of them.
  std::string task_id(std::size_t i) const { return fmt::format("T-{:05}", 1 + i % tasks); }

  Result<OperationResult> run(std::string_view op, json::Value input) {
    return runner::run_operation(*ctx, registry, op, std::move(input), {});
  }
};

CompanionSetup& setup() {
  static CompanionSetup s;
  return s;
}

void BM_TaskUpdateTitle(benchmark::State& state) {
  CompanionSetup& s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    // The title carries i, so a task met again after a full round gets a new title within the same
    // loop.
    auto r = s.run("task.update", json::Value{{"id", s.task_id(i)}, {"title", fmt::format("Title {}", i)}});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    ++i;
  }
}
BENCHMARK(BM_TaskUpdateTitle)->Unit(benchmark::kMillisecond);

void BM_CommentAdd(benchmark::State& state) {
  CompanionSetup& s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = s.run("comment.add", json::Value{{"task_id", s.task_id(i)},
                                              {"body", "Looks good, merging after the review."},
                                              {"author", "ann"}});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    ++i;
  }
}
BENCHMARK(BM_CommentAdd)->Unit(benchmark::kMillisecond);

void BM_AttachmentAdd1MiB(benchmark::State& state) {
  CompanionSetup& s = setup();
  // Encoded once outside the loop, so the cost of making the content is not measured.
  const std::string content = bench::attachment_content_base64();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = s.run("task.attachment.add", json::Value{{"task_id", s.task_id(i)},
                                                      {"filename", "capture.bin"},
                                                      {"content_base64", content}});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    // Deleting the stored file keeps the disk from growing by one attachment per iteration, and
    // the paused clock keeps the deletion out of the result.
    state.PauseTiming();
    bench::remove_stored_attachment(s.ctx->project.root, r->mutating()->output);
    state.ResumeTiming();
    ++i;
  }
  // Counts the raw attachment bytes, not the longer base64 text that is passed in.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kAttachmentBytes));
}
BENCHMARK(BM_AttachmentAdd1MiB)->Unit(benchmark::kMillisecond);

void BM_TaskListByEpic(benchmark::State& state) {
  CompanionSetup& s = setup();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto r = s.run("task.list_by_epic", json::Value{{"epic_name", "Epic 1"}});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    listed = r->read()->output.size();
  }
  // The size of the last output, so that the time can be read against the length of the list.
  state.counters["tasks"] = static_cast<double>(listed);
}
BENCHMARK(BM_TaskListByEpic)->Unit(benchmark::kMillisecond);

}  // namespace
