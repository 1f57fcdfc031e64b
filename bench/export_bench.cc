// The project export of the generated 10,000-task project, as the "project.export" operation
// runs it, beside a baseline that only reads and parses the same files: the export should stay
// within 1.5 times the baseline. A second group exports once in a child process and reports its
// peak resident size against the size of the text; the goal is under three times the text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/fd.h"
#include "gen_project.h"
#include "index/index_db.h"
#include "ops/registry.h"
#include "ops/runner.h"
#include "parser/doc_file.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace {

using namespace corvane;

[[noreturn]] void die(const OpError& e) {
  std::fprintf(stderr, "%s\n", e.to_string().c_str());
  std::abort();
}

struct ExportSetup {
  bench::ScratchDir dir;
  std::optional<OpContext> ctx;
  OperationRegistry registry = registry::build_registry();

  ExportSetup() {
    Project project = bench::generate_project(dir.path());
    auto index = index::IndexHandle::open_for_project(dir.path());
    if (!index) die(index.error());
    ctx.emplace(OpContext{Actor::cli(), std::move(project), std::move(*index)});
  }
};

ExportSetup& setup() {
  static ExportSetup s;
  return s;
}

json::Value export_input(bool ndjson, bool docs) {
  return json::Value{{"format", ndjson ? "ndjson" : "json"}, {"include_docs", docs}};
}

// One export through the runner; the length of the text.
std::size_t run_export(bool ndjson, bool docs) {
  ExportSetup& s = setup();
  auto r = runner::run_operation(*s.ctx, s.registry, "project.export", export_input(ndjson, docs), {});
  if (!r) die(r.error());
  return r->read()->output["body"].get_ref<const std::string&>().size();
}

// The baseline: list, read and parse every file the export reads, keeping nothing.
std::size_t read_and_parse(bool docs) {
  const std::filesystem::path& root = setup().ctx->project.root;
  std::size_t parsed = 0;
  auto tasks = store::list_markdown_files(setup().ctx->project.dir, root / "tasks");
  if (!tasks) die(tasks.error());
  for (const auto& p : *tasks) {
    auto t = parser::read_taskfile(setup().ctx->project.dir, p);
    if (!t) die(t.error());
    benchmark::DoNotOptimize(t);
    ++parsed;
  }
  if (!docs) return parsed;
  auto listed = store::list_markdown_files(setup().ctx->project.dir, root / "docs");
  if (!listed) die(listed.error());
  for (const auto& p : *listed) {
    auto d = parser::read_docfile(setup().ctx->project.dir, p);
    if (!d) die(d.error());
    benchmark::DoNotOptimize(d);
    ++parsed;
  }
  return parsed;
}

void BM_ReadAndParse(benchmark::State& state) {
  const bool docs = state.range(0) != 0;
  std::size_t files = 0;
  for (auto _ : state) files = read_and_parse(docs);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ReadAndParse)->ArgName("docs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ProjectExport(benchmark::State& state) {
  const bool ndjson = state.range(0) != 0;
  const bool docs = state.range(1) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = run_export(ndjson, docs);
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectExport)
    ->ArgNames({"ndjson", "docs"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The resident high-water mark of this process, in bytes.
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Exports once in a child process, which reports its resident sizes before and at the peak of
// the export, and the length of the text.
void BM_ProjectExportPeakMemory(benchmark::State& state) {
  const bool ndjson = state.range(0) != 0;
  setup();
  std::size_t report[3] = {0, 0, 0};
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      (void)read_end.close();
      std::size_t out[3];
      out[0] = peak_rss();
      out[2] = run_export(ndjson, true);
      out[1] = peak_rss();
      const bool written =
          ::write(write_end.get(), out, sizeof out) == static_cast<ssize_t>(sizeof out);
      ::_exit(written ? 0 : 1);
    }
    // Only the child holds the writing end now, so a child that dies ends the read.
    (void)write_end.close();
    const bool read =
        ::read(read_end.get(), report, sizeof report) == static_cast<ssize_t>(sizeof report);
    (void)read_end.close();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the exporting child failed");
      return;
    }
  }
  const double text = static_cast<double>(report[2]);
  state.counters["text_bytes"] = text;
  state.counters["peak_rss_bytes"] = static_cast<double>(report[1]);
  state.counters["peak_over_text"] = static_cast<double>(report[1]) / text;
  state.counters["growth_over_text"] =
      static_cast<double>(report[1] - report[0]) / text;
}
BENCHMARK(BM_ProjectExportPeakMemory)
    ->ArgName("ndjson")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
