// Prepares and measures the projects the whole-process benchmarks run on (bench/perf_bench.sh):
//
//   corvane_bench_project generate DIR [TASKS [DOCS]]
//       writes the generated project into DIR, without project.json, so that `init` adopts it
//   corvane_bench_project taskwarrior DIR
//       prints the tasks of the generated project in DIR as a JSON array that `task import` reads
//   corvane_bench_project floor DIR RUNS
//       on DIR, indexed: the raw floor of a rebuild RUNS times, then the median in milliseconds
//   corvane_bench_project audit DIR ROWS [TASKS]
//       on DIR, generated with TASKS tasks (10,000 by default) and indexed: stores ROWS audit rows
//       in its index, as the runner would have recorded them (an audit log of a long-used project)
//   corvane_bench_project text-floor DIR DB
//       the plainest rebuild, to time as a whole process against `init`: reads every Markdown file
//       of DIR's layout folders and inserts each file's text into one full-text table of a new
//       database DB (WAL, as the index), in one transaction

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "gen_project.h"
#include "index/index_db.h"
#include "parser/task_file.h"
#include "project/project.h"
#include "raw_floor.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"

namespace {

using namespace corvane;

[[noreturn]] void fail(std::string_view message) {
  std::fprintf(stderr, "corvane_bench_project: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::exit(1);
}

std::size_t count_arg(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') fail(fmt::format("not a count: {}", text));
  return static_cast<std::size_t>(n);
}

int generate(const std::filesystem::path& dir, std::size_t tasks, std::size_t docs) {
  bench::ProjectShape shape;
  shape.tasks = tasks;
  shape.docs = docs;
  bench::generate_project(dir, shape);
  std::filesystem::remove(dir / "project.json");
  return 0;
}

// "2025-01-01T00:00:00Z" as Taskwarrior writes dates: "20250101T000000Z".
std::string tw_date(std::string_view iso) {
  std::string out;
  for (char c : iso) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::string_view tw_priority(TaskPriority p) {
  switch (p) {
    case TaskPriority::Low: return "L";
    case TaskPriority::Medium: return "M";
    case TaskPriority::High:
    case TaskPriority::Critical: return "H";
  }
  return "M";
}

int taskwarrior(const std::filesystem::path& dir) {
  const store::RootDir root = store::RootDir::open(dir).value();
  std::vector<std::filesystem::path> files = store::walk_layout_folder(root, "tasks");
  std::sort(files.begin(), files.end());
  json::Ordered out = json::Ordered::array();
  std::size_t n = 0;
  for (const auto& path : files) {
    auto file = parser::read_taskfile(root, path);
    if (!file) fail(file.error().to_string());
    const TaskMetadata& m = file->metadata;
    json::Ordered t = json::Ordered::object();
    t["uuid"] = fmt::format("00000000-0000-4000-8000-{:012}", ++n);
    t["description"] = m.title;
    t["status"] = m.status.is_done() ? "completed" : "pending";
    if (m.created_at) t["entry"] = tw_date(m.created_at->to_seconds_z());
    if (m.updated_at) t["modified"] = tw_date(m.updated_at->to_seconds_z());
    if (m.completed_at) t["end"] = tw_date(m.completed_at->to_seconds_z());
    t["priority"] = std::string(tw_priority(m.priority));
    if (m.due) t["due"] = tw_date(m.due->to_string()) + "T000000Z";
    if (!m.tags.empty()) t["tags"] = m.tags;
    out.push_back(std::move(t));
  }
  const std::string text = json::to_compact(out) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int run_floor(const std::filesystem::path& dir, std::size_t runs) {
  auto handle = index::IndexHandle::open_for_project(dir);
  if (!handle) fail(handle.error().to_string());
  auto lock = handle->lock();
  if (!lock) fail(lock.error().to_string());
  const bench::IndexRows rows = bench::snapshot_index(lock->conn(), dir);
  std::vector<double> ms;
  for (std::size_t i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bench::raw_floor(lock->conn(), rows);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  std::printf("%.1f\n", ms[ms.size() / 2]);
  return 0;
}

int text_floor(const std::filesystem::path& dir, const std::string& db_path) {
  auto conn = index::sqlite::Connection::open(
      db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) fail(conn.error().to_string());
  bench::must(
      conn->execute_batch("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
                          "CREATE VIRTUAL TABLE IF NOT EXISTS bodies_fts USING fts5(body)"));
  auto tx = bench::must(index::sqlite::Transaction::begin_immediate(*conn));
  auto insert = bench::must(conn->prepare("INSERT INTO bodies_fts(body) VALUES (?1)"));
  const store::RootDir root = bench::must(store::RootDir::open(dir));
  for (std::string_view folder : {"tasks", "docs", "sprints", "milestones", "epics"}) {
    for (const auto& p : store::walk_layout_folder(root, folder)) {
      const std::string text = bench::must(store::read_bytes(root, p));
      bench::must(insert.execute(text));
    }
  }
  bench::must(tx.commit());
  return 0;
}

int audit(const std::filesystem::path& dir, std::size_t rows, std::size_t tasks) {
  const auto project = bench::must(Project::load(std::filesystem::canonical(dir)));
  const auto index = bench::must(index::IndexHandle::open_for_project(project.root));
  bench::ProjectShape shape;
  shape.tasks = tasks;
  bench::insert_audit_rows(index, project, shape, rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args.size() <= 4 && args[0] == "generate") {
    return generate(args[1], args.size() > 2 ? count_arg(argv[3]) : 10'000,
                    args.size() > 3 ? count_arg(argv[4]) : 2'000);
  }
  if (args.size() == 2 && args[0] == "taskwarrior") return taskwarrior(args[1]);
  if (args.size() == 3 && args[0] == "floor") return run_floor(args[1], count_arg(argv[3]));
  if (args.size() == 3 && args[0] == "text-floor") return text_floor(args[1], std::string(args[2]));
  if ((args.size() == 3 || args.size() == 4) && args[0] == "audit") {
    return audit(args[1], count_arg(argv[3]), args.size() > 3 ? count_arg(argv[4]) : 10'000);
  }
  fail("usage: generate DIR [TASKS [DOCS]] | taskwarrior DIR | floor DIR RUNS | text-floor DIR DB"
       " | audit DIR ROWS [TASKS]");
}
