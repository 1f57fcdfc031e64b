// Measures two builds of corvane-cli, A and B, in the same run on copies of one generated project,
// where the index is shared: writes answered one at a time, the first answer of a burst, writes
// beside another program's read transaction and a read while a write waits for the project lock.
// Also the server client of bench/soak.sh and bench/neighbours.sh. See bench/share_bench.sh.
//
//   corvane_bench_share compare --a A --b B --work DIR [--tasks 100,10000] [--calls 500]
//                               [--bursts 64,200] [--repeat 5] [--slow-repeat 3] [--only abcd]
//   corvane_bench_share client --program P --project DIR --seconds S --log FILE
//                               [--burst N] [--tasks N] [--seed N] [--name NAME] [--session S]
//
// Every program runs with the environment it is given (bench/scratch_home.sh keeps it away from the
// real home folder). Nothing here links the program's own code: A and B are only ever started.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "share_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A started program with pipes to its standard input and from its standard output; its standard
// error goes to a file. Killed and reaped when the object goes away unless waited for.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& err_path, bool with_input = true) {
    int in_ends[2] = {-1, -1};
    int out_ends[2];
    if (with_input && ::pipe2(in_ends, O_CLOEXEC) != 0) fail("pipe");
    if (::pipe2(out_ends, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&fa, in_ends[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_ends[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
      fail("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (with_input) {
      ::close(in_ends[0]);
      in_ = in_ends[1];
    }
    ::close(out_ends[1]);
    out_ = out_ends[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // False when it takes no more input.
  [[nodiscard]] bool write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line of its output; nothing when it ended or nothing came within the time.
  std::optional<std::string> read_line(int timeout_ms) {
    const auto start = Clock::now();
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill(timeout_ms - static_cast<int>(ms_since(start)))) return std::nullopt;
    }
  }

  // Reads all it writes until it closes its output; the time of the first byte (ms from `start`).
  std::string read_to_end(Clock::time_point start, double* first_byte_ms) {
    bool first = true;
    for (;;) {
      const std::size_t before = buf_.size();
      if (!fill(3'600'000)) break;
      if (first && buf_.size() > before) {
        if (first_byte_ms) *first_byte_ms = ms_since(start);
        first = false;
      }
    }
    return std::exchange(buf_, {});
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits for it to end; its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  // Appends what comes within the time to the buffer; false at the end of its output or the time.
  bool fill(int timeout_ms) {
    if (timeout_ms < 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// True when a tools/call reply is a result that is not an error.
bool reply_ok(std::string_view reply) {
  return reply.find("\"result\"") != std::string_view::npos &&
         reply.find("\"isError\":false") != std::string_view::npos;
}

// The audit id a mutation's answer carries (escaped inside the tool's text, or plain in a
// command's JSON output); empty when there is none.
std::string audit_id(std::string_view text) {
  const std::size_t at = text.find("audit_id");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 8;
  while (i < text.size() && (text[i] == '\\' || text[i] == '"' || text[i] == ':' || text[i] == ' '))
    ++i;
  std::size_t end = i;
  while (end < text.size() &&
         (std::isxdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
    ++end;
  return std::string(text.substr(i, end - i));
}

// The read of (d): a word every generated task holds, the first 50 matches.
constexpr std::string_view kSearch = R"({"query":"Generated","limit":50})";

std::string task_id(std::size_t n) { return fmt::format("T-{:05}", n); }

std::string call_line(int id, std::string_view tool, std::string_view arguments) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})"
      "\n",
      id, tool, arguments);
}

std::string update_args(std::size_t task, std::string_view title) {
  return fmt::format(R"({{"id":"{}","title":"{}"}})", task_id(task), title);
}

// What a finished server cost: its processor seconds and its fsync + fdatasync calls (when traced).
struct Usage {
  double cpu_s = 0;
  long syncs = -1;
};

// `corvane-cli serve` on a project, after the client's handshake. Traced, it runs under strace
// (seccomp-filtered, so that only the sync calls stop it) counting fsync and fdatasync, and under
// a shell that records the processor time of the server when it ends.
class Server {
 public:
  Server(const std::string& program, const fs::path& project, const fs::path& files, bool traced,
         const std::string& name = "bench")
      : files_(files),
        child_(argv(program, project, files, traced, name), (files.string() + ".err")) {}

  // The client's handshake; false when the server did not answer it.
  [[nodiscard]] bool start() {
    if (!child_.write_all(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                          R"("protocolVersion":"2024-11-05","capabilities":{},)"
                          R"("clientInfo":{"name":"share-bench","version":"1"}}})"
                          "\n")) {
      return false;
    }
    if (!child_.read_line(60'000)) return false;
    return child_.write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n");
  }

  // Sends one call and waits for its answer.
  std::string call(std::string_view tool, std::string_view arguments) {
    send_raw(call_line(next_id_++, tool, arguments));
    return next_line();
  }
  void send_raw(std::string_view lines) {
    if (!try_send(lines)) fail("a server took no more input");
  }
  [[nodiscard]] bool try_send(std::string_view lines) { return child_.write_all(lines); }
  int take_id() { return next_id_++; }
  std::string next_line() {
    auto line = try_next_line(600'000);
    if (!line) fail("a server ended or gave no answer within 10 minutes");
    return *line;
  }
  std::optional<std::string> try_next_line(int timeout_ms) { return child_.read_line(timeout_ms); }

  // Closes its input, waits for it to end and reads what it cost.
  Usage finish() {
    child_.close_input();
    child_.wait();
    Usage u;
    std::ifstream times(files_.string() + ".times");
    std::string line;
    // `times` prints the shell's own times, then those of its children: the server.
    std::getline(times, line);
    if (std::getline(times, line)) {
      double m1 = 0, s1 = 0, m2 = 0, s2 = 0;
      if (std::sscanf(line.c_str(), "%lfm%lfs %lfm%lfs", &m1, &s1, &m2, &s2) == 4) {
        u.cpu_s = m1 * 60 + s1 + m2 * 60 + s2;
      }
    }
    std::ifstream strace(files_.string() + ".strace");
    if (strace) u.syncs = 0;
    while (std::getline(strace, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      if (w.size() >= 5 && (w.back() == "fsync" || w.back() == "fdatasync"))
        u.syncs += std::stol(w[3]);
    }
    return u;
  }

 private:
  static std::vector<std::string> argv(const std::string& program, const fs::path& project,
                                       const fs::path& files, bool traced,
                                       const std::string& name) {
    std::vector<std::string> serve = {program, "--project",     project.string(),
                                      "serve", "--client-name", name};
    if (!traced) return serve;
    std::vector<std::string> a = {"strace",
                                  "--seccomp-bpf",
                                  "-f",
                                  "-c",
                                  "-e",
                                  "trace=fsync,fdatasync",
                                  "-o",
                                  files.string() + ".strace",
                                  "--",
                                  "bash",
                                  "-c",
                                  "\"$@\"; times > \"$0\"",
                                  files.string() + ".times"};
    a.insert(a.end(), serve.begin(), serve.end());
    return a;
  }

  fs::path files_;
  Child child_;
  int next_id_ = 1;
};

// A command run to its end: the time of its first output and of its exit (ms), and its output.
struct CommandRun {
  double first_output_ms = -1;
  double exit_ms = 0;
  int status = 0;
  std::string out;
};

class Command {
 public:
  Command(const std::vector<std::string>& argv, const std::string& err_path)
      : start_(Clock::now()), child_(argv, err_path, false) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  CommandRun finish() {
    CommandRun r;
    r.out = child_.read_to_end(start_, &r.first_output_ms);
    r.status = child_.wait();
    r.exit_ms = ms_since(start_);
    return r;
  }

 private:
  Clock::time_point start_;
  Child child_;
};

// Another program's read transaction on the index, held open: Debian's `sqlite3` shell inside
// `BEGIN; SELECT count(*) FROM tasks;`.
class Reader {
 public:
  Reader(const fs::path& project, const std::string& err_path)
      : child_({"sqlite3", (project / ".corvane" / "index.db").string()}, err_path) {
    if (!child_.write_all("BEGIN; SELECT count(*) FROM tasks;\n") || !child_.read_line(30'000)) {
      fail("the sqlite3 shell did not read the index");
    }
  }
  ~Reader() {
    (void)child_.write_all("COMMIT;\n.quit\n");
    child_.close_input();
    child_.wait();
  }

 private:
  Child child_;
};

// The project lock held by this process, as a writer of another process holds it.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& project)
      : fd_(::open((project / ".corvane" / "project.lock").c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) fail("cannot take the project lock");
  }
  ~LockHolder() { ::close(fd_); }

 private:
  int fd_;
};

// Writes the task files of a generated project (the shape of bench/settle_bench.sh's) and lets the
// program index them with `init`.
void make_project(const std::string& program, const fs::path& root, std::size_t tasks,
                  const fs::path& files) {
  fs::remove_all(root);
  fs::create_directories(root / "tasks");
  for (std::size_t i = 1; i <= tasks; ++i) {
    std::ofstream f(root / "tasks" / (task_id(i) + ".md"));
    f << fmt::format(
        "---\nid: {}\ntitle: Generated task {}\nstatus: todo\npriority: medium\n---\n\nBody of "
        "task {}.\n",
        task_id(i), i, i);
  }
  const CommandRun r = Command({program, "init", root.string(), "--name", "Bench", "--json"},
                               files.string() + ".err")
                           .finish();
  if (r.status != 0) fail("init of " + root.string() + " by " + program + " failed");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}
double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// One figure of the table: A's, B's, and how it is printed.
struct Row {
  std::string label;
  double a = 0;
  double b = 0;
  int decimals = 1;
};

struct Options {
  std::string a;
  std::string b;
  fs::path work;
  std::vector<std::size_t> tasks = {100, 10'000};
  std::size_t calls = 500;
  std::vector<std::size_t> bursts = {64, 200};
  int repeat = 5;
  int slow_repeat = 3;
  std::string only = "abcd";
};

class Compare {
 public:
  explicit Compare(Options o) : o_(std::move(o)) {}

  void run() {
    for (const std::size_t n : o_.tasks) {
      if (o_.only.find('a') != std::string::npos) one_at_a_time(n);
      if (o_.only.find('b') != std::string::npos) bursts(n);
      if (o_.only.find('c') != std::string::npos) beside_reader(n);
      if (o_.only.find('d') != std::string::npos) read_while_write_waits(n);
    }
    print();
  }

 private:
  const std::string& program(int which) const { return which == 0 ? o_.a : o_.b; }
  static char letter(int which) { return which == 0 ? 'a' : 'b'; }

  // A fresh project of n tasks indexed by the program `which`, under a name of its own.
  fs::path fresh(int which, std::size_t n, std::string_view what) {
    const fs::path root = o_.work / fmt::format("{}-{}-{}", what, n, letter(which));
    make_project(program(which), root, n, files(which, n, what));
    return root;
  }
  fs::path files(int which, std::size_t n, std::string_view what) const {
    return o_.work / fmt::format("{}-{}-{}.run", what, n, letter(which));
  }

  void add(std::string label, double a, double b, int decimals = 1) {
    rows_.push_back({std::move(label), a, b, decimals});
  }
  void section(std::string title) { rows_.push_back({std::move(title), -1, -1, 0}); }
  void note_failures(std::size_t n, const long failed[2]) {
    if (failed[0] + failed[1] > 0) {
      add(fmt::format("  failed calls ({} tasks)", n), static_cast<double>(failed[0]),
          static_cast<double>(failed[1]), 0);
    }
  }

  // a. A server answering `calls` task.update one at a time; A's and B's servers run side by side,
  // their calls taken in turn.
  void one_at_a_time(std::size_t n) {
    std::fprintf(stderr, "[a] %zu tasks: %zu task.update one at a time\n", n, o_.calls);
    std::vector<double> wall[2];
    long failed[2] = {0, 0};
    Usage usage[2];
    {
      std::optional<Server> server[2];
      for (int w = 0; w < 2; ++w) {
        const fs::path root = fresh(w, n, "single");
        server[w].emplace(program(w), root, files(w, n, "single"), true);
        if (!server[w]->start()) fail("no answer to initialize from " + program(w));
        for (int i = 0; i < 5; ++i)
          server[w]->call("task.read", fmt::format(R"({{"id":"{}"}})", task_id(1 + i)));
      }
      for (std::size_t i = 0; i < o_.calls; ++i) {
        for (int k = 0; k < 2; ++k) {
          const int w = (static_cast<int>(i) + k) % 2;
          const auto start = Clock::now();
          const std::string reply = server[w]->call(
              "task.update",
              update_args(1 + i % std::min<std::size_t>(n, 100), fmt::format("Update {}", i)));
          wall[w].push_back(ms_since(start));
          if (!reply_ok(reply)) ++failed[w];
        }
      }
      for (int w = 0; w < 2; ++w) usage[w] = server[w]->finish();
    }
    section(fmt::format("{} tasks: {} task.update one at a time (client waits for each answer)", n,
                        o_.calls));
    add("  median per call (ms)", median(wall[0]), median(wall[1]), 2);
    add("  p90 per call (ms)", percentile(wall[0], 0.9), percentile(wall[1], 0.9), 2);
    add("  server CPU (s)", usage[0].cpu_s, usage[1].cpu_s, 2);
    add("  fsync + fdatasync", static_cast<double>(usage[0].syncs),
        static_cast<double>(usage[1].syncs), 0);
    note_failures(n, failed);
  }

  // b. A burst of calls written at once: the time to the first answer and to the last.
  void bursts(std::size_t n) {
    for (const std::size_t size : o_.bursts) {
      std::fprintf(stderr, "[b] %zu tasks: bursts of %zu task.update\n", n, size);
      std::vector<double> first[2];
      std::vector<double> last[2];
      long failed[2] = {0, 0};
      {
        std::optional<Server> server[2];
        for (int w = 0; w < 2; ++w) {
          const std::string what = fmt::format("burst{}", size);
          server[w].emplace(program(w), fresh(w, n, what), files(w, n, what), false);
          if (!server[w]->start()) fail("no answer to initialize from " + program(w));
          server[w]->call("task.read", fmt::format(R"({{"id":"{}"}})", task_id(1)));
        }
        for (int rep = 0; rep < o_.repeat; ++rep) {
          for (int k = 0; k < 2; ++k) {
            const int w = (rep + k) % 2;
            std::string lines;
            for (std::size_t j = 0; j < size; ++j) {
              lines += call_line(server[w]->take_id(), "task.update",
                                 update_args(1 + (j % n), fmt::format("Burst {} {}", rep, j)));
            }
            const auto start = Clock::now();
            server[w]->send_raw(lines);
            for (std::size_t j = 0; j < size; ++j) {
              const std::string reply = server[w]->next_line();
              if (j == 0) first[w].push_back(ms_since(start));
              if (!reply_ok(reply)) ++failed[w];
            }
            last[w].push_back(ms_since(start));
            // A moment of quiet between bursts, as a client thinking.
            sleep_ms(300);
          }
        }
        for (int w = 0; w < 2; ++w) server[w]->finish();
      }
      section(fmt::format("{} tasks: a burst of {} task.update written at once (median of {})", n,
                          size, o_.repeat));
      add("  first answer (ms)", median(first[0]), median(first[1]), 1);
      add("  last answer (ms)", median(last[0]), median(last[1]), 1);
      note_failures(n, failed);
    }
  }

  // c. A command `task update` and a server's task.update, with no other program and while a
  // `sqlite3` shell holds a read transaction on the index.
  void beside_reader(std::size_t n) {
    std::fprintf(stderr, "[c] %zu tasks: writes beside a reader\n", n);
    struct Figures {
      std::vector<double> cmd_answer, cmd_exit, serve, second_exit;
    };
    Figures plain[2], read[2];
    long failed[2] = {0, 0};
    fs::path root[2];
    std::optional<Server> server[2];
    for (int w = 0; w < 2; ++w) {
      root[w] = fresh(w, n, "reader");
      server[w].emplace(program(w), root[w], files(w, n, "reader"), false);
      if (!server[w]->start()) fail("no answer to initialize from " + program(w));
      server[w]->call("task.read", fmt::format(R"({{"id":"{}"}})", task_id(1)));
    }
    int count = 0;
    const auto err = [&](int w) { return files(w, n, "reader").string() + ".err"; };
    auto command = [&](int w) -> std::vector<std::string> {
      return {program(w), "--project", root[w].string(),
              "--json",   "task",      "update",
              task_id(2), "--title",   fmt::format("Command {}", count++)};
    };
    auto measure = [&](int w, Figures& f, bool queued) {
      CommandRun r = Command(command(w), err(w)).finish();
      f.cmd_answer.push_back(r.first_output_ms);
      f.cmd_exit.push_back(r.exit_ms);
      if (r.status != 0 || audit_id(r.out).empty()) ++failed[w];
      const auto start = Clock::now();
      if (!reply_ok(
              server[w]->call("task.update", update_args(3, fmt::format("Server {}", count++)))))
        ++failed[w];
      f.serve.push_back(ms_since(start));
      if (queued) {
        // Two commands at once: the second waits for the first's lock.
        Command first(command(w), err(w));
        sleep_ms(50);
        Command second(command(w), err(w));
        first.finish();
        f.second_exit.push_back(second.finish().exit_ms);
      }
    };
    for (int rep = 0; rep < o_.repeat; ++rep) {
      for (int k = 0; k < 2; ++k) measure((rep + k) % 2, plain[(rep + k) % 2], rep == 0);
    }
    {
      std::optional<Reader> reader[2];
      for (int w = 0; w < 2; ++w)
        reader[w].emplace(root[w], files(w, n, "reader").string() + ".sqlite3.err");
      for (int rep = 0; rep < o_.slow_repeat; ++rep) {
        for (int k = 0; k < 2; ++k) measure((rep + k) % 2, read[(rep + k) % 2], rep == 0);
      }
    }
    for (int w = 0; w < 2; ++w) server[w]->finish();
    section(fmt::format("{} tasks: writes with no other program (median of {})", n, o_.repeat));
    add("  command task update: answer printed (ms)", median(plain[0].cmd_answer),
        median(plain[1].cmd_answer));
    add("  command task update: exit (ms)", median(plain[0].cmd_exit), median(plain[1].cmd_exit));
    add("  second of two commands 50 ms apart: its exit (ms, one pair)",
        median(plain[0].second_exit), median(plain[1].second_exit));
    add("  server task.update answer (ms)", median(plain[0].serve), median(plain[1].serve));
    section(fmt::format(
        "{} tasks: writes while a sqlite3 shell holds a read transaction (median of {})", n,
        o_.slow_repeat));
    add("  command task update: answer printed (ms)", median(read[0].cmd_answer),
        median(read[1].cmd_answer));
    add("  command task update: exit (ms)", median(read[0].cmd_exit), median(read[1].cmd_exit));
    add("  second of two commands 50 ms apart: its exit (ms, one pair)",
        median(read[0].second_exit), median(read[1].second_exit));
    add("  server task.update answer (ms)", median(read[0].serve), median(read[1].serve));
    note_failures(n, failed);
  }

  // d. A read through a second server while a write of another process waits for the project
  // lock: held by another process, and held by a command whose write meets a reader.
  void read_while_write_waits(std::size_t n) {
    std::fprintf(stderr, "[d] %zu tasks: a read while a write waits for the lock\n", n);
    std::vector<double> quiet[2], locked[2], stuck[2], behind[2];
    fs::path root[2];
    std::optional<Server> server[2];
    long failed[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
      root[w] = fresh(w, n, "lockwait");
      server[w].emplace(program(w), root[w], files(w, n, "lockwait"), false);
      if (!server[w]->start()) fail("no answer to initialize from " + program(w));
      server[w]->call("search", kSearch);
    }
    int count = 0;
    const auto err = [&](int w) { return files(w, n, "lockwait").string() + ".err"; };
    auto command = [&](int w) -> std::vector<std::string> {
      return {program(w), "--project", root[w].string(),
              "--json",   "task",      "update",
              task_id(4), "--title",   fmt::format("Waiting {}", count++)};
    };
    auto timed_read = [&](int w) {
      const auto start = Clock::now();
      if (!reply_ok(server[w]->call("search", kSearch))) ++failed[w];
      return ms_since(start);
    };
    for (int rep = 0; rep < o_.repeat; ++rep) {
      for (int k = 0; k < 2; ++k) {
        const int w = (rep + k) % 2;
        quiet[w].push_back(timed_read(w));
        std::optional<Command> writer;
        {
          LockHolder lock(root[w]);
          writer.emplace(command(w), err(w));
          sleep_ms(200);
          locked[w].push_back(timed_read(w));
        }
        if (writer->finish().status != 0) ++failed[w];
      }
    }
    for (int rep = 0; rep < o_.slow_repeat; ++rep) {
      for (int k = 0; k < 2; ++k) {
        const int w = (rep + k) % 2;
        Reader reader(root[w], files(w, n, "lockwait").string() + ".sqlite3.err");
        // The first command holds the lock through its write (and whatever that write waits
        // for beside the reader); the second waits for the lock.
        Command first(command(w), err(w));
        sleep_ms(300);
        Command second(command(w), err(w));
        sleep_ms(200);
        stuck[w].push_back(timed_read(w));
        if (first.finish().status != 0) ++failed[w];
        if (second.finish().status != 0) ++failed[w];
      }
    }
    for (int rep = 0; rep < o_.slow_repeat; ++rep) {
      for (int k = 0; k < 2; ++k) {
        const int w = (rep + k) % 2;
        Reader reader(root[w], files(w, n, "lockwait").string() + ".sqlite3.err");
        // The server's own write first, then the read, sent together.
        const auto start = Clock::now();
        server[w]->send_raw(call_line(server[w]->take_id(), "task.update",
                                      update_args(5, fmt::format("Before a read {}", count++))) +
                            call_line(server[w]->take_id(), "search", kSearch));
        for (int j = 0; j < 2; ++j) {
          if (!reply_ok(server[w]->next_line())) ++failed[w];
        }
        behind[w].push_back(ms_since(start));
      }
    }
    for (int w = 0; w < 2; ++w) server[w]->finish();
    section(fmt::format("{} tasks: a second server's search (limit 50)", n));
    add(fmt::format("  alone (ms, median of {})", o_.repeat), median(quiet[0]), median(quiet[1]),
        2);
    add(fmt::format("  while a command waits for a held lock (ms, median of {})", o_.repeat),
        median(locked[0]), median(locked[1]), 2);
    add(fmt::format("  while two commands write beside a reader (ms, median of {})",
                    o_.slow_repeat),
        median(stuck[0]), median(stuck[1]), 2);
    add(fmt::format("  sent behind its own task.update, beside a reader (ms, median of {})",
                    o_.slow_repeat),
        median(behind[0]), median(behind[1]), 2);
    note_failures(n, failed);
  }

  void print() const {
    std::printf("\nA = %s\nB = %s\n\n", o_.a.c_str(), o_.b.c_str());
    std::printf("%-72s %12s %12s %8s\n", "", "A", "B", "B/A");
    for (const Row& r : rows_) {
      if (r.a < 0 && r.b < 0) {
        std::printf("%s\n", r.label.c_str());
        continue;
      }
      const std::string ratio = r.a > 0 ? fmt::format("{:.2f}", r.b / r.a) : std::string("-");
      std::printf("%-72s %12s %12s %8s\n", r.label.c_str(),
                  fmt::format("{:.{}f}", r.a, r.decimals).c_str(),
                  fmt::format("{:.{}f}", r.b, r.decimals).c_str(), ratio.c_str());
    }
    std::fflush(stdout);
  }

  Options o_;
  std::vector<Row> rows_;
};

std::vector<std::size_t> numbers(const std::string& list) {
  std::vector<std::size_t> v;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) v.push_back(std::stoul(item));
  return v;
}

// The server client of the soak and neighbour scripts: one server on the project, calling
// task.update (and now and then task.create) on random tasks until the time is up, one call at a
// time or in bursts of `burst` calls. Each answer is a line of the log:
//   <unix time ms> ok|fail <ms from the call's send (a burst's: from its write)> <audit id or ->
//   <the first 200 bytes of a failure's answer>
// A burst's line for its first answer carries "first" instead of "ok"/"fail" before the same
// fields, and a line "burst <ms to the last answer>" ends each burst. With --session, each server
// is ended after that many seconds and another started, as an agent's sessions come and go.
int client(const std::map<std::string, std::string>& args) {
  auto arg = [&](const std::string& name, std::string fallback = {}) {
    auto it = args.find(name);
    if (it != args.end()) return it->second;
    if (fallback.empty()) fail("client needs --" + name);
    return fallback;
  };
  const std::string program = arg("program");
  const fs::path project = arg("project");
  const double seconds = std::stod(arg("seconds"));
  const std::size_t burst = std::stoul(arg("burst", "1"));
  const double session = std::stod(arg("session", std::to_string(seconds)));
  const std::size_t tasks = std::stoul(arg("tasks", "100"));
  std::mt19937_64 random(std::stoull(arg("seed", "1")));
  std::ofstream log(arg("log"), std::ios::app);
  const fs::path files = arg("log") + ".server";
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto record = [&](const std::string& reply, double ms, bool first) {
    const bool ok = reply_ok(reply);
    const std::string id = ok ? audit_id(reply) : std::string();
    log << now_ms() << (first ? " first " : (ok ? " ok " : " fail ")) << fmt::format("{:.2f}", ms)
        << ' ' << (id.empty() ? "-" : id);
    if (first) log << (ok ? " ok" : " fail");
    if (!ok) log << ' ' << reply.substr(0, 200);
    log << '\n';
  };
  std::size_t made = 0;
  auto next_call = [&](int id) {
    const std::size_t pick = random() % 20;
    if (pick == 0) {
      return call_line(id, "task.create",
                       fmt::format(R"({{"title":"Soak {} {}"}})", arg("name", "client"), made++));
    }
    return call_line(id, "task.update",
                     update_args(1 + random() % tasks,
                                 fmt::format("Soak {} {}", arg("name", "client"), made++)));
  };
  // A server that ends or stops answering (a crash, damage it could not survive) is counted as
  // failed calls and started again.
  while (Clock::now() < end) {
    Server server(program, project, files, false, arg("name", "client"));
    bool alive = server.start();
    if (!alive) log << now_ms() << " fail 0 - the server did not start\n";
    const auto session_end =
        std::min(end, Clock::now() + std::chrono::milliseconds(static_cast<long>(session * 1000)));
    while (alive && Clock::now() < session_end) {
      std::string lines;
      for (std::size_t j = 0; j < burst; ++j) lines += next_call(server.take_id());
      const auto start = Clock::now();
      alive = server.try_send(lines);
      for (std::size_t j = 0; alive && j < burst; ++j) {
        auto reply = server.try_next_line(120'000);
        if (!reply) {
          alive = false;
          break;
        }
        record(*reply, ms_since(start), burst > 1 && j == 0);
      }
      if (!alive) {
        log << now_ms() << " fail " << fmt::format("{:.2f}", ms_since(start))
            << " - the server ended or gave no answer within 120 s\n";
      } else if (burst > 1) {
        log << now_ms() << " burst " << fmt::format("{:.2f}", ms_since(start)) << '\n';
        sleep_ms(static_cast<int>(200 + random() % 800));
      } else {
        sleep_ms(static_cast<int>(random() % 20));
      }
      log.flush();
    }
    if (alive) server.finish();
    if (!alive) sleep_ms(200);
  }
  return 0;
}

std::map<std::string, std::string> parse_flags(int argc, char** argv, int from) {
  std::map<std::string, std::string> m;
  for (int i = from; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) fail(fmt::format("unexpected argument {}", a));
    m[std::string(a.substr(2))] = argv[++i];
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) fail("usage: corvane_bench_share compare|client --flag value ...");
  const std::string_view what = argv[1];
  const auto flags = parse_flags(argc, argv, 2);
  if (what == "client") return client(flags);
  if (what != "compare") fail("usage: corvane_bench_share compare|client --flag value ...");
  Options o;
  for (const auto& [k, v] : flags) {
    if (k == "a")
      o.a = v;
    else if (k == "b")
      o.b = v;
    else if (k == "work")
      o.work = v;
    else if (k == "tasks")
      o.tasks = numbers(v);
    else if (k == "calls")
      o.calls = std::stoul(v);
    else if (k == "bursts")
      o.bursts = numbers(v);
    else if (k == "repeat")
      o.repeat = std::stoi(v);
    else if (k == "slow-repeat")
      o.slow_repeat = std::stoi(v);
    else if (k == "only")
      o.only = v;
    else
      fail("unknown flag --" + k);
  }
  if (o.a.empty() || o.b.empty() || o.work.empty()) fail("compare needs --a, --b and --work");
  Compare(std::move(o)).run();
  return 0;
}
