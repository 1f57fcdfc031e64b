// A raw-pipe MCP client: one `corvane-cli serve` process on the generated 10,000-task project,
// fed sequential requests over its standard input. The resident-memory counter is the server's
// peak (VmHWM) after the call loops and one resources/list.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/json.h"
#include "gen_project.h"
#include "index/index_db.h"
#include "index/rebuild.h"

// POSIX leaves this declaration to the program; through it the server gets the environment of the
// benchmark.
extern char** environ;

namespace {

using namespace corvane;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The server process and its two pipes.
class ServeProcess {
 public:
  explicit ServeProcess(const std::filesystem::path& root) {
    int in_ends[2];
    int out_ends[2];
    // Close-on-exec matters here: a child that inherited the write end of its own input would
    // never see that input end, and the destructor would wait forever. The dup2 actions below make
    // copies without the flag, so descriptors 0 and 1 do survive the exec.
    if (::pipe2(in_ends, O_CLOEXEC) != 0) fail("pipe");
    const Fd in(in_ends[0]);
    to_ = Fd(in_ends[1]);
    if (::pipe2(out_ends, O_CLOEXEC) != 0) fail("pipe");
    from_ = Fd(out_ends[0]);
    const Fd out(out_ends[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, out.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = CORVANE_CLI_PATH;
    const std::string project = root.string();
    // posix_spawn wants pointers to non-const char, hence the casts. The array holds bare
    // pointers, so `program` and `project` must live until the call, and the nullptr marks its
    // end.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--project"),
                            const_cast<char*>(project.c_str()), const_cast<char*>("serve"),
                            const_cast<char*>("--client-name"), const_cast<char*>("bench"),
                            nullptr};
    // posix_spawn returns an error number directly, so anything but 0 is a failure.
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      fail("spawn " + program);
    }
    posix_spawn_file_actions_destroy(&fa);
  }

  ~ServeProcess() {
    // The end of its input ends the server.
    (void)to_.close();
    // Reaps the child so that no zombie is left. The close has to come first, or this would block
    // on a server still waiting for requests.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one request line and returns the reply line.
  const std::string& request(const std::string& line) {
    // A write to a pipe may take only part of the line, so the loop goes on with the rest. The
    // caller supplies the closing newline. The returned reference is to `reply_`, which the next
    // request overwrites.
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_.get(), rest.data(), rest.size());
      if (n <= 0) fail("write to server");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    reply_.clear();
    for (;;) {
      // The buffer is searched before reading, as an earlier read may have brought in more than
      // one line. With "a\nbc" buffered, the newline is at 1, the reply is "a", two bytes are
      // erased and "bc" stays as the start of the next reply.
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        reply_.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        return reply_;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n <= 0) fail("server ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The server's peak resident memory in KiB.
  long peak_rss_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      // The label is 6 characters long; strtol skips the blanks after it and stops at the unit.
      // Without such a line the result is -1.
      if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  Fd to_;
  Fd from_;
  std::string buf_;
  std::string reply_;
};

// The generated project, indexed, with one server running on it.
struct McpSetup {
  bench::ScratchDir dir;
  // Optional because the server may start only once the project is generated and indexed. Declared
  // after `dir`, it is destroyed before it, so the server has ended by the time the directory
  // object goes.
  std::optional<ServeProcess> server;
  long next_id = 1;

  McpSetup() {
    const Project project = bench::generate_project(dir.path());
    {
      // The inner block ends the life of this index handle before the server is started on the
      // same project.
      auto h = index::IndexHandle::open_for_project(dir.path());
      if (!h) fail(h.error().to_string());
      if (auto r = index::rebuild_all(*h, project); !r) fail(r.error().to_string());
    }
    server.emplace(dir.path());
  }

  const std::string& call(const std::string& method, const json::Value& params) {
    json::Value req = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", params}};
    const std::string& reply = server->request(json::to_compact(req) + "\n");
    // A failed tool call arrives as a result flagged with isError, so looking for a result alone
    // would miss it. Searching the text spares the timed loop a full parse of the reply.
    if (reply.find("\"result\"") == std::string::npos || reply.find("\"isError\":true") != std::string::npos) {
      fail(method + ": " + reply.substr(0, 300));
    }
    return reply;
  }
};

McpSetup& setup() {
  // Built on the first call, which each benchmark makes ahead of its loop, so generating and
  // indexing are not timed.
  static McpSetup s;
  return s;
}

void BM_McpTaskRead(benchmark::State& state) {
  McpSetup& s = setup();
  std::size_t n = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10,000, so the ids jump about and none repeats within 10,000
    // calls: T-00001, T-07920, T-05839 and so on.
    const std::string id = fmt::format("T-{:05}", 1 + (n++ * 7919) % 10'000);
    benchmark::DoNotOptimize(
        s.call("tools/call", {{"name", "task.read"}, {"arguments", {{"id", id}}}}));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Real time is used because the work is done in another process, whose CPU time would not be
// counted here.
BENCHMARK(BM_McpTaskRead)->Iterations(2'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_McpSearch(benchmark::State& state) {
  McpSetup& s = setup();
  static constexpr std::string_view kWords[] = {"cache", "sync", "parser", "graph", "sprint",
                                                "memory", "latency", "backup"};
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string_view word = kWords[n++ % std::size(kWords)];
    benchmark::DoNotOptimize(s.call(
        "tools/call",
        {{"name", "search"}, {"arguments", {{"query", std::string(word)}, {"limit", 20}}}}));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_McpSearch)->Iterations(2'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_McpToolsList(benchmark::State& state) {
  McpSetup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.call("tools/list", json::Value::object()));
}
BENCHMARK(BM_McpToolsList)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs after the loops above: one resources/list, then the server's peak resident memory.
void BM_McpPeakMemory(benchmark::State& state) {
  McpSetup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.call("resources/list", json::Value::object()));
  state.counters["VmHWM_MiB"] = static_cast<double>(s.server->peak_rss_kib()) / 1024.0;
}
// Benchmarks run in the order they are registered, so this one has to stay last for the peak to
// include the loops above.
BENCHMARK(BM_McpPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
