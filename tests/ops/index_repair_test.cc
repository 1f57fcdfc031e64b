#include "ops/index_repair.h"

#include <gtest/gtest.h>

#include <set>

#include "common/diag.h"
#include "common/platform.h"
#include "index/admin.h"
#include "ops/op_fixture.h"
#include "store/atomic_write.h"
#include "support/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::js;
using testing::db_value;
using testing::read_file;

class IndexRepairTest : public testing::OpFixture {
 protected:
  // The titles in id order, without the quotes the rendering puts around text.
  std::string titles() {
    std::string v = db("SELECT group_concat(title, ',') FROM (SELECT title FROM tasks ORDER BY id)");
    if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
    return v;
  }
  std::string file_rows() { return db("SELECT count(*) FROM files_meta"); }
  fs::path pending() const { return repair::pending_reindex_path(root_); }
  static std::string task_text(std::string_view id, std::string_view title) {
    return fmt::format("---\nid: {}\ntitle: {}\n---\n", id, title);
  }
};

TEST_F(IndexRepairTest, AnUnfinishedChangeIsWorkedOffAndCraftedLinesDoNothing) {
  ok("task.create", js(R"({"title": "kept"})"));
  ok("task.create", js(R"({"title": "old"})"));
  ok("task.create", js(R"({"title": "removed"})"));
  // What killed mutations leave: a new file never indexed, a file changed behind the index, a
  // file removed with its rows still there.
  dir_.write("proj/tasks/T-004.md", task_text("T-004", "created"));
  dir_.write("proj/tasks/T-002.md", task_text("T-002", "new"));
  fs::remove(task_path("T-003"));
  // Files the list must never bring into the index.
  dir_.write("outside/tasks/T-009.md", task_text("T-009", "outside"));
  dir_.write("proj/notes/T-008.md", task_text("T-008", "not a layout folder"));
  dir_.write("proj/tasks/.hidden.md", task_text("T-007", "hidden"));
  dir_.write("proj/tasks/T-006.txt", task_text("T-006", "not markdown"));
  fs::create_directory_symlink(dir_ / "outside/tasks", root_ / "tasks/escape");
  dir_.write("proj/.corvane/pending-reindex",
             "tasks/T-004.md\ntasks/T-002.md\ntasks/T-003.md\n../outside/tasks/T-009.md\n" +
                 path_text(dir_ / "outside/tasks/T-009.md") +
                 "\ntasks/../../outside/tasks/T-009.md\nnotes/T-008.md\ntasks/.hidden.md\n"
                 "tasks/T-006.txt\ntasks/escape/T-009.md\nproject.json\n.corvane/index.db\n\n"
                 "tasks/T-0");

  ASSERT_TRUE(repair::recover_pending_reindex(ctx_->project, ctx_->index).has_value());
  EXPECT_EQ(titles(), "kept,new,created");
  EXPECT_EQ(file_rows(), "3");
  EXPECT_FALSE(fs::exists(pending()));
  // No list: nothing to do.
  EXPECT_TRUE(repair::recover_pending_reindex(ctx_->project, ctx_->index).has_value());
}

TEST_F(IndexRepairTest, AListThatIsNotARegularFileIsRemovedUnread) {
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "x"));
  dir_.write("elsewhere", "tasks/T-001.md\n");
  fs::create_symlink(dir_ / "elsewhere", pending());
  EXPECT_FALSE(repair::recover_pending_reindex(ctx_->project, ctx_->index).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(pending())));
  EXPECT_EQ(file_rows(), "0");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "tasks/T-001.md\n");
}

TEST_F(IndexRepairTest, MutationsListTheirFilesUntilTheIndexIsInStep) {
  std::vector<std::string> seen;
  auto watch = [&](int result) {
    return store::AtomicWriteHooks{
        [&, result](const fs::path& from, const fs::path& to) {
          seen.push_back(fs::exists(pending()) ? read_file(pending()) : "(none)");
          if (result != 0) return result;
          return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        },
        [](std::chrono::milliseconds) {}};
  };
  {
    store::ScopedAtomicWriteHooks hooks(watch(0));
    ok("task.create", js(R"({"title": "a"})"));
  }
  // project.json (its counter) first, then the task file, which the list names.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "tasks/T-001.md\n");
  EXPECT_FALSE(fs::exists(pending()));

  // A failed write leaves no list, and the rows of what was planned in step with the disk.
  seen.clear();
  {
    store::ScopedAtomicWriteHooks hooks(watch(EIO));
    EXPECT_FALSE(run("task.update", js(R"({"id": "T-001", "title": "b"})")).has_value());
  }
  EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "tasks/T-001.md\n"));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(titles(), "a");

  // Previews write no list.
  EXPECT_EQ(preview("task.create", js(R"({"title": "c"})")).changes.size(), 1u);
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(IndexRepairTest, TheRunnerWorksOffAListBeforeAMutation) {
  ok("task.create", js(R"({"title": "a"})"));
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "changed behind the index"));
  dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
  // A read leaves the list alone.
  ok("search", js(R"({"query": ""})"));
  EXPECT_TRUE(fs::exists(pending()));
  ok("task.create", js(R"({"title": "b"})"));
  EXPECT_EQ(titles(), "changed behind the index,b");
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(IndexRepairTest, AnEmptyIndexIsRebuiltOnceWhenTheProjectHasFiles) {
  diag::ScopedCapture capture;
  // A new project: nothing to rebuild from.
  EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), repair::RebuildReason::None);

  dir_.write("proj/tasks/T-001.md", task_text("T-001", "a"));
  dir_.write("proj/docs/guide/intro.md", "# Intro\n");
  dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
  EXPECT_TRUE(repair::repair_on_open(ctx_->project, ctx_->index).empty());
  EXPECT_EQ(titles(), "a");
  EXPECT_EQ(file_rows(), "2");
  EXPECT_FALSE(fs::exists(pending()));
  int rebuilt = 0;
  for (const diag::Event& e : capture.events()) {
    if (e.message == "index was empty; rebuilt it from the project files") {
      ++rebuilt;
      EXPECT_EQ(e.level, diag::Level::Info);
    }
    EXPECT_NE(e.level, diag::Level::Warn) << e.message;
  }
  EXPECT_EQ(rebuilt, 1);

  // A populated index is left alone, even when it lags behind the files.
  dir_.write("proj/tasks/T-002.md", task_text("T-002", "b"));
  EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), repair::RebuildReason::None);
  EXPECT_EQ(titles(), "a");
}

TEST_F(IndexRepairTest, AnIndexBuiltWhereTheProjectWasBeforeAMoveIsRebuilt) {
  ok("task.create", js(R"({"title": "a"})"));
  ok("task.create", js(R"({"title": "b"})"));
  ctx_.reset();
  const fs::path moved = dir_ / "moved";
  fs::rename(root_, moved);
  auto project = Project::load(moved);
  ASSERT_TRUE(project.has_value());
  auto index = index::IndexHandle::open_for_project(moved);
  ASSERT_TRUE(index.has_value());
  // What a command would have done before: delete a task by its new path, leaving the old row.
  fs::remove(moved / "tasks/T-001.md");

  EXPECT_EQ(repair::repair_on_open(*project, *index),
            std::vector<std::string>{fmt::format(
                "the index held paths outside {}, as after the project was moved or copied; "
                "rebuilt it from the project files",
                path_text(moved))});
  auto lock = index->lock();
  const std::string under = path_text(moved) + "/%";
  EXPECT_EQ(db_value(lock->conn(), "SELECT group_concat(title) FROM tasks"), "'b'");
  EXPECT_EQ(db_value(lock->conn(),
                     fmt::format("SELECT count(*) FROM files_meta WHERE path NOT LIKE '{}'", under)),
            "0");
  EXPECT_EQ(db_value(lock->conn(), "SELECT count(*) FROM audit_log"), "2") << "history stays";
}

TEST_F(IndexRepairTest, OnlyARowOutsideTheRootCountsAsMoved) {
  const std::string root = path_text(root_);
  struct Case {
    std::string path;
    repair::RebuildReason want;
  };
  const Case cases[] = {
      {root + "/tasks/T-009.md", repair::RebuildReason::None},
      {root + "/docs/a/b.md", repair::RebuildReason::None},
      {root + "2/tasks/T-001.md", repair::RebuildReason::Moved},
      {root + "-old/tasks/T-001.md", repair::RebuildReason::Moved},
      {root + "/", repair::RebuildReason::None},
      {root, repair::RebuildReason::Moved},
      {"/elsewhere/tasks/T-001.md", repair::RebuildReason::Moved},
      {"~/tasks/T-001.md", repair::RebuildReason::Moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock->conn()
                      .execute("INSERT INTO files_meta VALUES (?1, 'task', 1, 1, 'h', 1, NULL, 'now')",
                               c.path)
                      .has_value());
    }
    EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), c.want);
    EXPECT_EQ(file_rows(), c.want == repair::RebuildReason::Moved ? "0" : "1");
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute("DELETE FROM files_meta").has_value());
  }
}

TEST_F(IndexRepairTest, AnIndexFileThatIsNotADatabaseIsMovedAsideAndRebuilt) {
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h + 30min + 500ms; });
  ok("task.create", js(R"({"title": "a"})"));
  ctx_.reset();
  const fs::path data = root_ / ".corvane";
  const std::string junk = "not a database, only some text that is long enough to be read\n";
  const auto project = Project::load(root_);
  ASSERT_TRUE(project.has_value());
  // A second repair within the same second keeps the first one's files.
  for (const char* name : {"index.db.damaged-20250301T093000Z", "index.db.damaged-20250301T093000Z-2"}) {
    SCOPED_TRACE(name);
    dir_.write("proj/.corvane/index.db", junk);
    dir_.write("proj/.corvane/index.db-wal", "old log");
    dir_.write("proj/.corvane/index.db-shm", "old map");
    dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
    auto opened = repair::open_repaired(*project);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const fs::path aside = data / name;
    EXPECT_EQ(opened->notices,
              std::vector<std::string>{fmt::format(
                  "{} was not a database; moved it to {} and built a fresh index from the project "
                  "files (the audit history and idempotency keys stay in the moved file)",
                  path_text(data / "index.db"), path_text(aside))});
    EXPECT_EQ(read_file(aside), junk);
    // No log of the old file is left beside the fresh one.
    for (const char* companion : {"index.db-wal", "index.db-shm"}) {
      EXPECT_FALSE(fs::exists(data / companion) && read_file(data / companion).starts_with("old"));
    }
    auto lock = opened->index.lock();
    EXPECT_EQ(db_value(lock->conn(), "SELECT group_concat(title) FROM tasks"), "'a'");
    EXPECT_EQ(db_value(lock->conn(), "SELECT count(*) FROM audit_log"), "0");
    EXPECT_FALSE(fs::exists(pending()));
  }

  // Any other failure to open is no damage to repair: it is the answer, and nothing moves.
  fs::remove(data / "index.db");
  fs::create_directory(data / "index.db");
  auto refused = repair::open_repaired(*project);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("filesystem error at {}: is not a regular file; remove it",
                        path_text(data / "index.db")));
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().native();
    if (name.starts_with("index.db.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      kept.insert(name);
    }
  }
  EXPECT_EQ(kept, (std::set<std::string>{"index.db.damaged-20250301T093000Z",
                                         "index.db.damaged-20250301T093000Z-2"}));
}

TEST_F(IndexRepairTest, WalksOfTheProjectFoldersStayInsideIt) {
  dir_.write("outside/docs/a.md", "# A\n");
  dir_.write("outside/docs/sub/b.md", "# B\n");
  fs::remove_all(root_ / "docs");
  fs::create_directory_symlink(dir_ / "outside/docs", root_ / "docs");

  // Nothing inside the project to index: the empty index is no reason to rebuild.
  EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), repair::RebuildReason::None);
  EXPECT_EQ(preview("index.rebuild", js("{}")).changes[0].after, "full rebuild from 0 disk files");
  EXPECT_EQ(ok("index.reconcile", js("{}")),
            (json::Value{{"reindexed", 0}, {"pruned", 0}, {"scanned", 0}}));
  EXPECT_EQ(ok("index.rebuild", js("{}"))["reindexed"], 0);
  auto stats = admin::index_stats(ctx_->index, root_);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files_on_disk, 0u);
  EXPECT_EQ(file_rows(), "0");
}

}  // namespace
}  // namespace corvane
