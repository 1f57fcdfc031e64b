/*
 * Checks the logging set-up from the choice of folder to the lines that reach the outputs. The
 * folder and the filter come from environment variables, so the tests set those first and then
 * call the code. Set-up happens once per process, so the full run takes place in a child process,
 * and the parent inspects the files left behind after it exits. The last test shows that logging
 * carries on to standard error when the folder cannot be made.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/fd.h"
#include "common/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The order is CORVANE_LOG_DIR, then XDG_DATA_HOME, then HOME. A variable that is not UTF-8 is
// passed over as if it were unset.
TEST(LogDir, ComesFromTheVariableElseTheLocalDataFolder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> log_dir, xdg, home;
    std::string want;  // empty: the "not resolvable" error
  };
  const std::vector<Case> cases = {
      {"variable", "/x/logs", "/xdg", "/home/u", "/x/logs"},
      {"xdg data home", std::nullopt, "/xdg", "/home/u", "/xdg/corvane/logs"},
      {"home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/corvane/logs"},
      {"variable not UTF-8", std::string("/x/\xff"), "/xdg", "/home/u", "/xdg/corvane/logs"},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or cleared in each case, so that the values of the machine
    // running the test cannot leak in.
    ScopedEnv log_dir_env("CORVANE_LOG_DIR", c.log_dir);
    ScopedEnv xdg_env("XDG_DATA_HOME", c.xdg);
    ScopedEnv home_env("HOME", c.home);
    const auto got = log_dir();
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "LOCALAPPDATA not resolvable");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, fs::path(c.want));
    }
  }
}

TEST(OpenLogWriter, CreatesTheFolderAndTodaysFile) {
  TempDir tmp;
  ScopedEnv env("CORVANE_LOG_DIR", (tmp / "a/b/logs").string());
  // The date in the new file's name comes from this clock, which makes the name predictable.
  platform::ScopedClock clock(
      [] { return platform::SysTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 9}}; });
  auto opened = open_log_writer();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->dir, tmp / "a/b/logs");
  EXPECT_TRUE(fs::is_regular_file(tmp / "a/b/logs/corvane.log.2026-03-09"));
}

TEST(OpenLogWriter, FolderThatCannotBeCreatedIsTheError) {
  TempDir tmp;
  // A plain file where a parent folder is needed makes creating the folder fail, even for a user
  // with full rights.
  tmp.write("file", "");
  ScopedEnv env("CORVANE_LOG_DIR", (tmp / "file/logs").string());
  auto opened = open_log_writer();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text, "Not a directory");
}

// Runs the set-up the way the command line does, in a child process (set-up happens once per
// process), with standard error sent to a file; the child ends with a normal exit.
void run_verbose_child(const fs::path& err_file, int extra_lines) {
  {
    auto fd = open_file(err_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After dup2 standard error has its own descriptor for the file, so `fd` may close at the end
    // of this block. Exit code 3 tells a failed redirection from a failed check.
    if (!fd || ::dup2(fd->get(), STDERR_FILENO) < 0) std::_Exit(3);
  }
  init_logging();
  // The second call must change nothing. If it added the outputs again, lines would be doubled and
  // the parent's counts would be wrong.
  init_logging();
  diag::emit({"corvane::ops", diag::Level::Debug, "own debug", {{"n", 1}}});
  diag::emit({"sqlx", diag::Level::Debug, "foreign debug", {}});
  diag::emit({"sqlx", diag::Level::Info, "foreign info", {}});
  // Asks the filter directly, so that a caller can skip building an event that would be dropped.
  // Exit code 4 marks this failure.
  if (diag::enabled("sqlx", diag::Level::Debug)) std::_Exit(4);
  for (int i = 0; i < extra_lines; ++i) {
    diag::emit({"corvane::bulk", diag::Level::Info, "bulk", {{"i", i}}});
  }
  // A normal exit runs the exit handlers, which is when lines still waiting are written. Leaving
  // with _Exit here could lose the end of the bulk lines.
  std::exit(0);
}

// A final newline adds no empty line, and a last line without one still counts: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(InitLogging, WritesBothOutputsMaintainsTheFolderAndDrainsAtExit) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directory(logs);
  const fs::path old_log = tmp.write("logs/corvane.log.2020-01-01", "old\n");
  // Twenty days is past the 14 that logs are kept. The real clock is used here because the child
  // does not pin one.
  fs::last_write_time(old_log, fs::file_time_type::clock::now() - std::chrono::hours{24 * 20});
  fs::create_symlink(logs / "corvane.log.gone", logs / "latest.log");
  ScopedEnv dir_env("CORVANE_LOG_DIR", logs.string());
  ScopedEnv filter_env("CORVANE_LOG", std::nullopt);
  // Enough lines that some are likely to be waiting when the child exits, which puts the draining
  // to the test.
  constexpr int kBulk = 20'000;

  // The pattern is empty because the child sends its standard error to a file, which is read below
  // instead.
  EXPECT_EXIT(run_verbose_child(tmp / "stderr", kBulk), ::testing::ExitedWithCode(0), "");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs)) {
    // The dot at the end of the prefix leaves out latest.log and the manifest.
    if (e.path().filename().string().starts_with("corvane.log.")) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u) << "the old file is pruned, today's is made";
  const std::string file_text = read_file(files[0]);
  const std::vector<std::string> lines = lines_of(file_text);
  // The two extra lines are "own debug" and "foreign info". "foreign debug" is missing, as the
  // default filter keeps debug only for the program's own targets.
  ASSERT_EQ(lines.size(), 2u + kBulk);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG","fields":{"message":"own debug","n":1},)"
                          R"("target":"corvane::ops"})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("foreign info"), std::string::npos);
  EXPECT_NE(lines.back().find(fmt::format(R"("i":{})", kBulk - 1)), std::string::npos);
  // Both outputs must hold the same bytes, so neither may drop or reorder a line.
  EXPECT_EQ(read_file(tmp / "stderr"), file_text);

  EXPECT_EQ(fs::read_symlink(logs / "latest.log"), files[0]);
  EXPECT_NE(read_file(logs / "log-manifest.json")
                .find(fmt::format(R"("current": "{}",)", files[0].filename().string())),
            std::string::npos);
}

TEST(InitLogging, FolderThatCannotBeCreatedLeavesStandardErrorOnly) {
  TempDir tmp;
  tmp.write("file", "");
  ScopedEnv dir_env("CORVANE_LOG_DIR", (tmp / "file/logs").string());
  ScopedEnv filter_env("CORVANE_LOG", std::nullopt);

  EXPECT_EXIT(run_verbose_child(tmp / "stderr", 0), ::testing::ExitedWithCode(0), "");

  const std::vector<std::string> lines = lines_of(read_file(tmp / "stderr"));
  // One notice and two events. The notice appears once although the set-up was called twice.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "corvane: file logging disabled (Not a directory)");
  EXPECT_NE(lines[1].find("own debug"), std::string::npos);
  EXPECT_NE(lines[2].find("foreign info"), std::string::npos);
}

}  // namespace
}  // namespace corvane::logging
