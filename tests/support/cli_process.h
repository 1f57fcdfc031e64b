#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// What a run of the built corvane-cli left behind.
struct CliOutcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Where the program's standard output goes.
enum class Stdout {
  // A pipe the test reads: JSON output unless the program is told otherwise.
  Pipe,
  // A pipe whose reader has gone away before the program writes.
  ClosedPipe,
  // A pseudo-terminal of the given width, as a person would see it (standard error stays a pipe).
  Terminal,
  // Both standard output and standard error on the pseudo-terminal.
  TerminalBoth,
  // No standard output at all: descriptor 1 is closed when the program starts.
  Closed,
};

// A run of the built corvane-cli that the test talks to line by line (serve): requests go to its
// standard input, replies come from its standard output, standard error goes to a file.
class CliSession {
 public:
  CliSession(CliSession&& other) noexcept;
  CliSession& operator=(CliSession&&) = delete;
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;
  // Ends the program as `finish` does, when the test has not.
  ~CliSession();

  // Writes the line (a newline added) and returns the next line the program writes, without its
  // newline; empty when the program ended first.
  std::string request(const std::string& line);
  // The two halves of `request`, for a test that sends several lines before it reads: false when
  // the program took no more input.
  bool send(const std::string& line);
  std::string next_line();
  // Closes the program's standard input and waits for it to end; its exit code.
  int finish();
  // Ends the program with SIGKILL, as a client's crash or an out-of-memory kill would.
  void kill();
  // Sends the program `signal` and waits for it to end; its exit code, or 128 + the signal that
  // ended it.
  int end_with(int signal);
  // What the program wrote to standard error so far.
  std::string err() const;

 private:
  friend class CliRunner;
  CliSession(pid_t pid, Fd to, Fd from, std::filesystem::path err_file);

  pid_t pid_;
  Fd to_;
  Fd from_;
  std::filesystem::path err_file_;
  std::string buffered_;
};

// Runs the built corvane-cli with a private home folder, so that settings, plugins and logs never
// reach the real user's folders.
class CliRunner {
 public:
  CliRunner();

  // Runs the program with the arguments (after the program name) in `cwd`.
  CliOutcome run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 Stdout out = Stdout::Pipe, std::size_t columns = 100) const;

  // Starts the program with the arguments in `cwd` for a conversation (see CliSession).
  CliSession start(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;

  // Starts the program with its output thrown away, waits until `ready` holds, then kills it
  // with SIGKILL after `delay`; true when the signal ended it (false when it finished first).
  bool run_killed_when(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::function<bool()>& ready, std::chrono::microseconds delay) const;

  // Sets or replaces one environment variable of later runs.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

  // Later runs read standard input from this file instead of /dev/null.
  void set_stdin_file(std::filesystem::path file) { stdin_file_ = std::move(file); }

  // Later runs (of `run`) start the program with openat2(2) refused (ENOSYS), as an old kernel or
  // a container's filter would, so that it walks every path beneath a folder name by name.
  void refuse_kernel_resolution() { walk_only_ = true; }
  // The environment later runs get.
  const std::map<std::string, std::string>& env() const { return env_; }
  // The private home folder, and the log folder the program is pointed at.
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_dir() const { return home_ / "logs"; }

 private:
  TempDir home_;
  std::map<std::string, std::string> env_;
  std::optional<std::filesystem::path> stdin_file_;
  bool walk_only_ = false;
  mutable int sessions_ = 0;
};

// The path of the built program.
std::filesystem::path cli_program();

}  // namespace corvane::testing
