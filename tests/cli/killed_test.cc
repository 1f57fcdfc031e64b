// Changes killed with SIGKILL at any point: whatever the killed command got as far as writing, the
// next command must list exactly the task files on disk, with the titles they hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "common/json.h"
#include "parser/task_file.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::CliRunner;
using testing::TempDir;

using Titles = std::map<std::string, std::string>;

Titles titles_on_disk(const fs::path& root) {
  Titles titles;
  const store::RootDir dir = store::RootDir::open(root).value();
  for (const auto& entry : fs::directory_iterator(root / "tasks")) {
    if (entry.path().extension() != ".md") continue;
    auto task = parser::read_taskfile(dir, entry.path());
    EXPECT_TRUE(task.has_value()) << entry.path() << ": " << task.error().to_string();
    if (task) titles[task->metadata.id.str()] = task->metadata.title;
  }
  return titles;
}

Titles titles_listed(const CliRunner& cli, const fs::path& root) {
  const CliOutcome o = cli.run({"task", "list", "--limit", "1000"}, root);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  Titles titles;
  auto hits = json::parse(o.out);
  EXPECT_TRUE(hits.has_value()) << o.out;
  if (!hits) return titles;
  for (const auto& hit : *hits) titles[hit["id"].get<std::string>()] = hit["title"].get<std::string>();
  return titles;
}

TEST(KilledCommandsTest, TheNextCommandSeesTheFilesAsTheyAre) {
  TempDir work;
  CliRunner cli;
  ASSERT_EQ(cli.run({"init", "p", "--name", "Demo"}, work.path()).exit_code, 0);
  const fs::path root = work / "p";
  for (const char* title : {"one", "two", "three"}) {
    ASSERT_EQ(cli.run({"task", "create", "--title", title}, root).exit_code, 0);
  }
  // A change writes its list of paths to bring into step before it touches a file and removes it
  // once the index is in step: the kills fall at and after that moment, inside the change.
  const fs::path pending = root / ".corvane" / "pending-reindex";
  const auto changing = [&] { return fs::exists(pending); };
  int killed = 0;
  for (const int after_us : {0, 200, 1'000, 5'000, 20'000, 100'000}) {
    const std::chrono::microseconds delay(after_us);
    for (int kind = 0; kind < 3; ++kind) {
      const Titles before = titles_on_disk(root);
      std::vector<std::string> args;
      const std::string title = fmt::format("k{}-{}", after_us, kind);
      if (kind == 0 || before.empty()) {
        args = {"task", "create", "--title", title};
      } else if (kind == 1) {
        args = {"task", "update", before.begin()->first, "--title", title};
      } else {
        args = {"task", "delete", before.rbegin()->first};
      }
      killed += cli.run_killed_when(args, root, changing, delay) ? 1 : 0;
      EXPECT_EQ(titles_listed(cli, root), titles_on_disk(root))
          << args[1] << " killed after " << delay.count() << " us";
      // Nor does a temporary file of a killed write outlive the next command.
      for (const fs::path& dir : {root, root / "tasks"}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
          EXPECT_EQ(entry.path().filename().string().find(".corvane-tmp-"), std::string::npos)
              << entry.path() << " after " << args[1] << " killed after " << delay.count() << " us";
        }
      }
    }
  }
  // Most runs must really have been cut short, or the test proves nothing.
  EXPECT_GE(killed, 10);
}

}  // namespace
}  // namespace corvane::cli
