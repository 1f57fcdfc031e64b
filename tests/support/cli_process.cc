/*
 * Runs the command-line program as a child process for tests: to its end with the output
 * collected, as a conversation of lines over pipes, or killed part-way. CliRunner holds the
 * private home and the environment that the three share, and turns them into SpawnWords and file
 * actions for posix_spawn. Whoever holds the child's pid must reap it once: run and
 * run_killed_when do so before they return, while a CliSession keeps it until finish, end_with or
 * its destructor. Setup failures throw through check, which takes its reason from errno.
 */
#include "support/cli_process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/fd.h"

namespace corvane::testing {
namespace {

// Reads errno for the message, so nothing that may change errno can come between the failing call
// and this one. Callers holding an error number from elsewhere store it in errno first.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A pipe's reading and writing ends.
struct Pipe {
  Fd read;
  Fd write;
};

// O_CLOEXEC keeps these descriptors out of the started program, which gets just the copies made by
// dup2 actions. Otherwise a session's program would hold the writing end of its own input and
// would not see that input end.
Pipe make_pipe() {
  int ends[2];
  check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
  return {Fd(ends[0]), Fd(ends[1])};
}

// Reads both descriptors to their end and closes them (a pseudo-terminal master ends with EIO
// once the program and every copy of its side are gone).
void drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
  // Both are polled together because a program blocked on a full error pipe would not finish its
  // output, and reading one to its end first could then wait forever.
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  Fd* ends[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  int open = out_fd.valid() + err_fd.valid();
  char buf[65536];
  while (open > 0) {
    // No timeout: this waits as long as the program, or a child that inherited its output, keeps a
    // writing side open.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (void)ends[i]->close();
        // poll skips negative descriptors, so the ended one no longer wakes the loop while the
        // other is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The program's argument and environment words, kept alive while the pointers are in use.
struct SpawnWords {
  // The pointers in argv and envp lead into the strings of words and env_words, so those vectors
  // must not change after construction, and a copy of this struct would still point into its
  // source.
  std::vector<std::string> words;
  std::vector<std::string> env_words;
  std::vector<char*> argv;
  std::vector<char*> envp;

  SpawnWords(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // Pointers are taken once all words are in place, since a growing vector moves its strings.
    // With args {"list", "-a"}, argv becomes program, "list", "-a", nullptr; the null marks the
    // end for the new process.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
  }
};

// Starts the program with the file actions, which it then destroys; fails the test when the
// program cannot be started.
pid_t spawn_with(const std::string& program, posix_spawn_file_actions_t& fa,
                 SpawnWords& spawn_words) {
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, spawn_words.argv.data(),
                               spawn_words.envp.data());
  // Destroyed before the result is looked at, so the throw below does not leak the actions.
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, where check looks for it.
    errno = rc;
    check(false, "posix_spawn");
  }
  return pid;
}

// Makes openat2(2) fail with ENOSYS in the calling thread and in every process it starts from
// then on; false with errno set when the system refuses the filter. A seccomp filter belongs to
// the thread, so the rest of the test program keeps the call.
bool refuse_openat2_in_this_thread() {
  // Loads the system call number and compares it: on a match the jump skips 0 instructions and
  // reaches the ENOSYS return; otherwise it skips 1 and reaches the allow.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(code)), code};
  // An unprivileged thread may install a filter only after giving up new privileges, hence the
  // order. Neither setting can be undone for the thread.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Returns the raw wait status for the caller to decode. The pid must be a child not yet reaped;
// only an interrupted wait is repeated.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::filesystem::path cli_program() { return CORVANE_CLI_PATH; }

// The environment starts empty rather than as a copy of the test program's: four variables pass
// through if set, and the folders the program is told to use lie under the temporary home, away
// from the user's own files.
CliRunner::CliRunner() {
  const std::filesystem::path h = home_.path();
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_[keep] = v;
  }
  env_["HOME"] = h.string();
  env_["XDG_CONFIG_HOME"] = (h / "config").string();
  env_["XDG_DATA_HOME"] = (h / "data").string();
  env_["XDG_CACHE_HOME"] = (h / "cache").string();
  env_["CORVANE_SETTINGS_PATH"] = (h / "config" / "corvane" / "settings.json").string();
  env_["CORVANE_PLUGINS_DIR"] = (h / "plugins").string();
  env_["CORVANE_LOG_DIR"] = (h / "logs").string();
  env_["TERM"] = "xterm-256color";
}

// Blocks until the output ends and the program is reaped. The output is drained before the wait,
// because a program with more to write than a pipe holds would not exit until someone reads it.
CliOutcome CliRunner::run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          Stdout out, std::size_t columns) const {
  const std::string program = cli_program().string();
  SpawnWords spawn_words(program, args, env_);

  // The program's standard output: a pipe, or the terminal side of a pseudo-terminal whose
  // other side is read here.
  Pipe out_pipe;
  Fd master;
  Fd slave;
  const bool terminal = out == Stdout::Terminal || out == Stdout::TerminalBoth;
  if (terminal) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 50;
    int sides[2];
    check(::openpty(&sides[0], &sides[1], nullptr, nullptr, &ws) == 0, "openpty");
    master = Fd(sides[0]);
    slave = Fd(sides[1]);
    // Raw output: the test sees the program's bytes, without "\n" turned into "\r\n".
    termios tio{};
    check(::tcgetattr(slave.get(), &tio) == 0, "tcgetattr");
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    check(::tcsetattr(slave.get(), TCSANOW, &tio) == 0, "tcsetattr");
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
  } else {
    out_pipe = make_pipe();
  }
  Pipe err_pipe = make_pipe();
  // With no reader left, ClosedPipe makes the program's writes fail as a broken pipe, while Closed
  // gives it no descriptor 1 at all. In both cases drain has only the error pipe to read.
  if (out == Stdout::ClosedPipe || out == Stdout::Closed) (void)out_pipe.read.close();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in_path = stdin_file_ ? stdin_file_->string() : std::string("/dev/null");
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  if (out == Stdout::Closed) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, terminal ? slave.get() : out_pipe.write.get(), 1);
  }
  // For TerminalBoth the error text arrives mixed into outcome.out; the error pipe then has no
  // writer in the program and ends at once, leaving outcome.err empty.
  posix_spawn_file_actions_adddup2(
      &fa, out == Stdout::TerminalBoth ? slave.get() : err_pipe.write.get(), 2);
  // Actions run in the order added, so a relative stdin path is opened from the test program's
  // folder, before this change. The program itself is executed afterwards, so a relative program
  // path would be looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = 0;
  // Records the result instead of throwing, since an exception leaving the starter thread would
  // end the test program.
  const auto spawn = [&] {
    rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, spawn_words.argv.data(),
                       spawn_words.envp.data());
  };
  if (walk_only_) {
    // The program inherits the filter of the thread that starts it.
    int refused = 0;
    std::thread starter([&] {
      if (refuse_openat2_in_this_thread()) {
        spawn();
      } else {
        // errno belongs to each thread, so the value is carried out by hand and put back after the
        // join for check to report.
        refused = errno;
      }
    });
    starter.join();
    errno = refused;
    check(refused == 0, "seccomp filter");
  } else {
    spawn();
  }
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    check(false, "posix_spawn");
  }
  // Only the program holds the writing sides now, so the reads end when it does.
  (void)slave.close();
  (void)out_pipe.write.close();
  (void)err_pipe.write.close();

  CliOutcome outcome;
  drain(terminal ? master : out_pipe.read, outcome.out, err_pipe.read, outcome.err);
  const int status = wait_for(pid);
  // A program ended by a signal is reported as a shell would: SIGKILL, number 9, gives 137.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// The session receives the writing end of the program's input and the reading end of its output.
// Ignoring SIGPIPE affects the whole test program and lasts beyond the session. The settings
// stdin_file_ and walk_only_ play no part here.
CliSession CliRunner::start(const std::vector<std::string>& args,
                            const std::filesystem::path& cwd) const {
  // A write to a program that has ended must fail the request, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = cli_program().string();
  SpawnWords spawn_words(program, args, env_);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  // Errors go to a file, not a pipe: nobody reads them during the conversation, and a full pipe
  // would block the program. The counter gives each session of this runner its own file.
  const std::filesystem::path err_file =
      home_ / ("session-" + std::to_string(++sessions_) + ".err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const pid_t pid = spawn_with(program, fa, spawn_words);
  return CliSession(pid, std::move(in.write), std::move(out.read), err_file);
}

CliSession::CliSession(pid_t pid, Fd to, Fd from, std::filesystem::path err_file)
    : pid_(pid), to_(std::move(to)), from_(std::move(from)), err_file_(std::move(err_file)) {}

// The source's pid becomes -1, so that just one of the two objects waits for the program.
CliSession::CliSession(CliSession&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_(std::move(other.to_)),
      from_(std::move(other.from_)),
      err_file_(std::move(other.err_file_)),
      buffered_(std::move(other.buffered_)) {}

// Waits for the program to end by itself after its input closes; one that ignores the end of input
// holds up the destructor.
CliSession::~CliSession() {
  if (pid_ > 0) (void)finish();
}

// Expects one reply line per request; a further line would be taken as the answer to the next
// request. An empty result means a failed exchange or an empty reply.
std::string CliSession::request(const std::string& line) {
  if (!send(line)) return {};
  return next_line();
}

bool CliSession::send(const std::string& line) {
  const std::string sent = line + "\n";
  std::string_view rest = sent;
  while (!rest.empty()) {
    const ssize_t n = ::write(to_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may accept only part of the bytes, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One read may bring several lines or part of one, so the surplus waits in buffered_. After
// reading "a\nb\nc", two calls return "a" and "b" without further reading, and a third waits for
// the rest of "c". If the output ends first, it returns an empty string and "c" stays buffered.
std::string CliSession::next_line() {
  char buf[65536];
  for (;;) {
    if (const std::size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string reply = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return reply;
    }
    const ssize_t n = ::read(from_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Closing the input tells the program to end; its output stays open until it has, so that last
// writes still find a reader. Returns -1 if the program was already reaped.
int CliSession::finish() {
  if (pid_ <= 0) return -1;
  (void)to_.close();
  // Clearing pid_ makes a later finish, end_with or destructor do nothing, instead of waiting on a
  // number the system may have given to another process.
  const int status = wait_for(std::exchange(pid_, -1));
  (void)from_.close();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void CliSession::kill() { (void)end_with(SIGKILL); }

// Waits without limit, so the signal must be one that ends the program. An unhandled SIGTERM,
// number 15, gives 143; a program that catches it and exits gives its own code.
int CliSession::end_with(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const int status = wait_for(std::exchange(pid_, -1));
  (void)from_.close();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Can be called while the session runs and then gives what has been written so far; a file that
// cannot be opened reads as empty.
std::string CliSession::err() const {
  std::ifstream in(err_file_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True only if SIGKILL is what ended the program. If it ends before ready answers true, or during
// the delay, the result is false, and the caller knows that no interruption was tested.
bool CliRunner::run_killed_when(const std::vector<std::string>& args,
                                const std::filesystem::path& cwd,
                                const std::function<bool()>& ready,
                                std::chrono::microseconds delay) const {
  const std::string program = cli_program().string();
  SpawnWords spawn_words(program, args, env_);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const pid_t pid = spawn_with(program, fa, spawn_words);
  int status = 0;
  // Asks again without sleeping, so that the kill follows the awaited moment as closely as
  // possible. WNOHANG returns 0 while the program runs; its pid here means it has ended and is now
  // reaped.
  while (!ready()) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return false;
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  // The pid is still unreaped here even if the program ended during the delay, so the signal
  // cannot reach another process and the status tells how it really ended.
  status = wait_for(pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace corvane::testing
