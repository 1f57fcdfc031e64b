/*
 * Times JSON writing, JSON parsing and the decoding of one typed record, all in memory. The write
 * and parse loops use the same small object, so their bytes-per-second figures are about the same
 * text. The decode loop starts from a value built by hand, which keeps parsing out of its time.
 * Inputs are made before each loop, so only the call under test is measured.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "common/record.h"
#include "parser/task_records.h"

namespace {

using corvane::json::Value;

// A value shaped like an operation input or a search hit: a flat object with a few lists.
Value typical_value() {
  Value v = Value::object();
  v["id"] = "T-042";
  // The quotes here, and the newline, tab and non-ASCII letters in the description, take the
  // writer and the parser through escapes and multi-byte UTF-8.
  v["title"] = "Fix the login redirect when the session \"expires\"";
  v["status"] = "in-progress";
  v["priority"] = "high";
  v["story_points"] = 5;
  v["tags"] = Value::array({"auth", "web", "bug"});
  v["assignees"] = Value::array({"ana", "bo"});
  v["description"] = "Line one\nLine two with a tab\tand ünïcödé";
  v["score"] = -1.25e-6;
  v["extra"] = Value::object({{"estimate", 3.5}, {"customer", "ACME"}, {"flag", true}});
  return v;
}

void BM_JsonCompact(benchmark::State& state) {
  const Value v = typical_value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = corvane::json::to_compact(v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonCompact);

void BM_JsonParse(benchmark::State& state) {
  const std::string text = corvane::json::to_compact(typical_value());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_ChecklistItemDecode(benchmark::State& state) {
  const Value v = Value::object({{"id", "0190a4c8-7d3e-7c1f-8b2a-0123456789ab"},
                                 {"text", "Write the release notes"},
                                 {"done", true},
                                 {"completed_at", "2025-03-01T12:00:00Z"}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::record::from_value<corvane::ChecklistItem>(v));
  }
}
BENCHMARK(BM_ChecklistItemDecode);

}  // namespace
