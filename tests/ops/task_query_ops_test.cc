#include "ops/task_query_ops.h"

#include <gtest/gtest.h>

#include "index/indexer.h"
#include "ops/op_fixture.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;

class TaskQueryOpsTest : public testing::OpFixture {
 protected:
  // Hand-writes a task file and brings the index in step with it.
  void put_task(std::string_view id, std::string_view fields) {
    write_only(id, fields);
    auto r = indexer::reindex_task_file(ctx_->index, ctx_->project, task_path(id));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void write_only(std::string_view id, std::string_view fields) {
    dir_.write(fmt::format("proj/tasks/{}.md", id),
               fmt::format("---\nid: {}\ntitle: Task {}\n{}---\nbody\n", id, id, fields));
  }
  // The ids a list names, in order.
  std::vector<std::string> ids(std::string_view op, std::string_view input) {
    std::vector<std::string> out;
    for (const json::Value& t : ok(op, js(input))) out.push_back(t["id"].get<std::string>());
    return out;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(TaskQueryOpsTest, ListsByNameAndStatusInFileNameOrder) {
  put_task("T-2", "status: done\nepic: Auth\nsprint: S1\n");
  put_task("T-10", "status: todo\nepic: Auth\nsprint: S1\n");
  put_task("T-1", "epic: Auth\nsprint: S1\n");
  put_task("T-3", "status: done\nepic: auth\nsprint: 'S1 '\n");
  put_task("T-4", "status: blocked\nepic: Auth\n");
  struct Case {
    std::string op;
    std::string input;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"task.list_by_sprint", R"({"sprint_name": "S1"})", {"T-1", "T-10", "T-2"}},
      {"task.list_by_sprint", R"(["S1", null])", {"T-1", "T-10", "T-2"}},
      {"task.list_by_sprint", R"({"sprint_name": "S1 "})", {"T-3"}},
      {"task.list_by_sprint", R"({"sprint_name": "s1"})", {}},
      {"task.list_by_epic", R"({"epic_name": "Auth"})", {"T-1", "T-10", "T-2", "T-4"}},
      {"task.list_by_epic", R"({"epic_name": "Auth", "status": "done"})", {"T-2"}},
      {"task.list_by_epic", R"(["Auth", "todo"])", {"T-1", "T-10"}},
      {"task.list_by_epic", R"({"epic_name": "Auth", "status": "nope"})", {}},
      {"task.list_by_epic", R"({"epic_name": "Auth", "status": ""})", {}},
      {"task.list_by_epic", R"({"epic_name": "Auth", "status": "blocked"})", {"T-4"}},
      {"task.list_by_epic", R"({"epic_name": "auth"})", {"T-3"}},
      {"task.list_by_epic", R"({"epic_name": "Nobody"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ids(c.op, c.input), c.want);
  }
}

TEST_F(TaskQueryOpsTest, ShowsEachTaskAsItsFileHoldsItNow) {
  put_task("T-1", "epic: E\npriority: high\n");
  put_task("T-2", "epic: E\n");
  put_task("T-3", "epic: E\n");
  // Changed, removed and broken after the last reindex.
  write_only("T-1", "epic: Other\npriority: low\n");
  std::filesystem::remove(task_path("T-2"));
  dir_.write("proj/tasks/T-3.md", "---\nid: [\n---\n");
  json::Value out = ok("task.list_by_epic", js(R"({"epic_name": "E"})"));
  ASSERT_EQ(out.size(), 1u);
  const json::Value& t = out[0];
  EXPECT_EQ(t["epic"], "Other");
  EXPECT_EQ(t["priority"], "low");
  EXPECT_EQ(t["path"], task_path_text("T-1"));
  EXPECT_TRUE(t["path"].get<std::string>().ends_with("/tasks/T-1.md"));
  // The task view's keys plus the path, sorted.
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_TRUE(t.contains("extra") && t.contains("attachments"));
}

TEST_F(TaskQueryOpsTest, IndexedIdsThatAreNotIdentifiersAreLeftOut) {
  put_task("T-1", "sprint: S\n");
  const std::string sql = "UPDATE tasks SET id = '.x' WHERE id = 'T-1'";
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute_batch(sql).has_value());
  }
  EXPECT_EQ(ok("task.list_by_sprint", js(R"({"sprint_name": "S"})")), json::Value::array());
}

TEST_F(TaskQueryOpsTest, Failures) {
  struct Case {
    std::string op;
    std::string input;
    std::string want;
  };
  for (const Case& c : {
           Case{"task.list_by_epic", R"({"status": "todo"})",
                "serialization error: missing field `epic_name`"},
           Case{"task.list_by_sprint", R"({"sprint_name": 3})", "serialization error: "},
           Case{"task.list_by_sprint", R"("S")", "struct TaskListBySprintInput"},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(testing::has_text(error(c.op, js(c.input)), c.want));
  }
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute_batch("ALTER TABLE tasks RENAME TO tasks_gone").has_value());
  }
  EXPECT_EQ(error("task.list_by_epic", js(R"({"epic_name": "E"})")),
            "internal error: prepare task query: no such table: tasks");
}

TEST_F(TaskQueryOpsTest, APoisonedIndexLockIsReportedPlainly) {
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    lock->poison();
  }
  EXPECT_EQ(error("task.list_by_epic", js(R"({"epic_name": "E"})")),
            "internal error: index mutex poisoned");
  EXPECT_EQ(error("task.list_by_sprint", js(R"({"sprint_name": "S"})")),
            "internal error: index mutex poisoned");
}

}  // namespace
}  // namespace corvane
