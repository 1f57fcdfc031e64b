/*
 * Times both directions of the task file format on one sample held in memory: text to TaskFile,
 * and TaskFile back to text. Each iteration handles one file, so both benchmarks report their
 * iteration rate as files per second.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "parser/task_file.h"

namespace {

// A typical task: about 300 bytes of front matter and a short body.
const std::string& typical_task() {
  // A function-local static is built on the first call, which both benchmarks make before their
  // timed loop.
  static const std::string text =
      "---\n"
      "id: T-042\n"
      "title: Fix login redirect after session timeout\n"
      "status: in-progress\n"
      "priority: high\n"
      "story_points: 3\n"
      "due: 2025-03-14\n"
      "tags:\n"
      "  - auth\n"
      "  - bug\n"
      "assignees:\n"
      "  - ana\n"
      "depends_on:\n"
      "  - T-040\n"
      "checklist:\n"
      "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n"
      "    text: Reproduce\n"
      "    done: true\n"
      "sprint: Sprint 4\n"
      "epic: Accounts\n"
      "created_at: 2025-03-01T09:00:00Z\n"
      "updated_at: 2025-03-05T16:20:00Z\n"
      "---\n"
      "Users land on the home page instead of the page they asked for.\n";
  return text;
}

// Call it after the loop, when iterations() holds the finished count. kIsRate divides by the
// measured time: 200,000 iterations in 2 seconds show as 100,000 files/s.
void report_files_per_second(benchmark::State& state) {
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParseTaskFile(benchmark::State& state) {
  const std::string& text = typical_task();
  for (auto _ : state) {
    auto file = corvane::parser::parse_taskfile(text, "tasks/T-042.md");
    if (!file) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(file);
  }
  report_files_per_second(state);
}
BENCHMARK(BM_ParseTaskFile);

void BM_SerializeTaskFile(benchmark::State& state) {
  // Parsed once outside the loop, so only serialising is timed.
  auto file = corvane::parser::parse_taskfile(typical_task(), "tasks/T-042.md");
  if (!file) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(corvane::parser::serialize_taskfile(*file));
  report_files_per_second(state);
}
BENCHMARK(BM_SerializeTaskFile);

}  // namespace
