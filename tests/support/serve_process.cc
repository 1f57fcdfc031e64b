#include "support/serve_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace corvane::testing {
namespace {

// How long a reply may take, a server's start-up included.
constexpr int kReplyMs = 60'000;

}  // namespace

ServeProcess::ServeProcess(const CliRunner& cli, const std::filesystem::path& cwd)
    : err_file_(cli.home() / fmt::format("serve-{}.err", static_cast<const void*>(this))) {
  int to_server[2];
  int from_server[2];
  if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  Fd in_read(to_server[0]);
  in_ = Fd(to_server[1]);
  out_ = Fd(from_server[0]);
  Fd out_write(from_server[1]);

  const std::string program = cli_program().string();
  std::vector<std::string> words{program, "serve", "--client-name", "test"};
  std::vector<std::string> env_words;
  for (const auto& [k, v] : cli.env()) env_words.push_back(k + "=" + v);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn");
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) (void)finish();
}

std::string ServeProcess::read_line() {
  for (;;) {
    if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, kReplyMs) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

json::Value ServeProcess::call(std::string_view tool, const json::Value& arguments) {
  const int id = next_id_++;
  const std::string line = json::to_compact(json::Value{
                               {"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "tools/call"},
                               {"params", json::Value{{"name", tool}, {"arguments", arguments}}}}) +
                           "\n";
  if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "the server took no request: " << err();
    return json::Value();
  }
  const std::string reply = read_line();
  auto parsed = json::parse(reply);
  if (!parsed || !(*parsed).contains("result")) {
    ADD_FAILURE() << "no reply to " << tool << ": " << reply << "; " << err();
    return json::Value();
  }
  return (*parsed)["result"];
}

std::string ServeProcess::text(const json::Value& result) {
  if (!result.is_object() || !result.contains("content")) return {};
  return result["content"][0]["text"].get<std::string>();
}

void ServeProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int ServeProcess::finish() {
  if (pid_ <= 0) return -1;
  (void)in_.close();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServeProcess::err() const {
  std::ifstream in(err_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvane::testing
