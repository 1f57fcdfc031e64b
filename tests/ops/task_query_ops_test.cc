/*
 * Runs the list-by-epic and list-by-sprint operations against a project on disk and its index,
 * checking which tasks come back, in what order and with which error text. The index decides which
 * tasks match, while what a list shows is read from the task files at that moment, so several
 * tests let file and index drift apart on purpose. Others swap files for links, damage rows by SQL
 * or poison the lock. Each list also has a written form, which must agree with the returned value
 * character for character.
 */
#include "ops/task_query_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "index/indexer.h"
#include "ops/op_fixture.h"
#include "ops/runner.h"
#include "store/fs.h"
#include "support/derived_rows.h"
#include "support/store_faults.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;

class TaskQueryOpsTest : public testing::OpFixture {
 protected:
  // Hand-writes a task file and brings the index in step with it.
  void put_task(std::string_view id, std::string_view fields) {
    // The file has to be on disk before the reindex, which takes only its path. Calling write_only
    // alone leaves the index row as it was, and that is how tests make the two disagree. A failed
    // ASSERT in here ends this helper, not the test that called it.
    write_only(id, fields);
    auto r = index::reindex_task_file(ctx_->index, ctx_->project, task_path(id));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void write_only(std::string_view id, std::string_view fields) {
    // The closing fence follows the fields directly, so a non-empty fields string must end in a
    // line break: "epic: E\n" puts the fence on its own line, while "epic: E" would run into it.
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
  // Tasks are created out of order, so a list in creation order would fail. Names compare as text,
  // not as numbers: T-10 comes before T-2 because '1' sorts below '2'.
  put_task("T-2", "status: done\nepic: Auth\nsprint: S1\n");
  put_task("T-10", "status: todo\nepic: Auth\nsprint: S1\n");
  put_task("T-1", "epic: Auth\nsprint: S1\n");
  // Differs from the others only by the case of its epic and by a trailing space that the quotes
  // keep in the sprint. It must turn up for exactly those spellings and no others, so names are
  // neither trimmed nor case-folded.
  put_task("T-3", "status: done\nepic: auth\nsprint: 'S1 '\n");
  put_task("T-4", "status: blocked\nepic: Auth\n");
  struct Case {
    std::string op;
    std::string input;
    Ids want;
  };
  // Input may be an object or an array of the fields in order. A null or absent status means no
  // filter, whereas an empty or unknown status is a filter that matches nothing and gives an empty
  // list, not an error.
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
  // All three rows still say epic E, so all three are candidates. T-1 stays listed though its file
  // now says Other, because the epic is matched in the index and not checked again in the file.
  // T-2 and T-3 can't be read as tasks any more and drop out without failing the list.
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
  // Pins the exact size of the view, so a key added to or dropped from it fails here even when the
  // values checked above are still right.
  EXPECT_EQ(keys.size(), 24u);
  EXPECT_TRUE(t.contains("extra") && t.contains("attachments"));
}

// Written as it is read, a list is the pretty text of the value the operation returns, in either
// form of the writer, and fails as it does.
TEST_F(TaskQueryOpsTest, WrittenListsAreThePrettyTextOfTheirValue) {
  // Fills the task with what a writer can get wrong: quotes, backslashes and line breaks in text,
  // a non-ASCII letter, a key holding a quote, nested lists and maps, and nulls.
  put_task("T-1",
           "description: |\n  two \"lines\"\n  \\ here\n"
           "status: in-progress\npriority: critical\nstory_points: 5\nparent_id: T-2\n"
           "due: 2025-03-14\nstart_date: 2025-03-01\nestimated_completion: 2025-03-20\n"
           "completed_at: 2025-03-05T16:20:00Z\norder: a1\n"
           "tags:\n  - x\n  - \"caf\\u00e9\"\nassignees:\n  - ana\n  - bo\ndepends_on:\n  - T-2\n"
           "checklist:\n"
           "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ab\n    text: Reproduce\n    done: true\n"
           "    completed_at: 2025-03-05T16:20:00Z\n"
           "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ac\n    text: \"Fix: it\"\n"
           "attachments:\n"
           "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789ad\n    filename: a b.txt\n"
           "    rel_path: .corvane/attachments/T-1/a.txt\n    size_bytes: 3\n"
           "    content_type: text/plain\n    added_by: cli\n    added_at: 2025-03-05T16:20:00Z\n"
           "project: P\nsprint: S\nepic: E\ncreated_at: 2025-03-01T09:00:00+02:00\n"
           "updated_at: 2025-03-05T16:20:00Z\nzeta: [1, 2.5, {a: null, b: [x]}]\n"
           "\"odd \\\" key\": true\nnothing:\n");
  put_task("T-2", "epic: E\nsprint: S\n");
  put_task("T-3", "epic: E\n");
  // Breaks the last candidate after it was indexed. The writer has already put out T-1 and T-2 by
  // then, so skipping T-3 must leave no stray separator behind.
  dir_.write("proj/tasks/T-3.md", "---\nid: [\n---\n");
  struct Case {
    std::string op;
    std::string input;
  };
  const Case cases[] = {
      {"task.list_by_epic", R"({"epic_name": "E"})"},
      {"task.list_by_sprint", R"({"sprint_name": "S", "status": "todo"})"},
      {"task.list_by_epic", R"({"epic_name": "Nobody"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string want = json::to_pretty(ok(c.op, js(c.input)));
    std::string text;
    json::PrettyWriter w(text);
    ASSERT_TRUE(runner::run_read_pretty(*ctx_, registry_, c.op, js(c.input), w).has_value());
    EXPECT_EQ(text, want);
    std::string content;
    // This form produces the same text as it would stand inside a JSON string, without the outer
    // quotes. Adding them must give what encoding the whole pretty text as one string gives: a
    // line break becomes \n, and a quote that was already escaped as \" becomes \\\".
    json::PrettyWriter escaped(content, json::PrettyWriter::Form::StringContent);
    ASSERT_TRUE(runner::run_read_pretty(*ctx_, registry_, c.op, js(c.input), escaped).has_value());
    EXPECT_EQ("\"" + content + "\"", json::to_compact(json::Value(want)));
  }
  // Keeps the comparisons above from passing on empty lists: T-1 and T-2 must really be there,
  // with T-3 left out.
  EXPECT_EQ(ok("task.list_by_epic", js(R"({"epic_name": "E"})")).size(), 2u);
  std::string text;
  json::PrettyWriter w(text);
  auto refused = runner::run_read_pretty(*ctx_, registry_, "task.list_by_epic", js("[]"), w);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), error("task.list_by_epic", js("[]")));
}

// A cloned repository can carry task files, or the tasks folder itself, as links. Both forms of
// the lists follow a link only as far as the project reaches, and list the same tasks.
// A task file replaced between the listing's checks and its read: the file is opened through no
// link that leads out of the project, and what was opened is checked on its descriptor.
TEST_F(TaskQueryOpsTest, AFileSwappedJustBeforeItsReadIsReadOnlyInsideTheProject) {
  namespace fs = std::filesystem;
  for (const char* id : {"T-1", "T-2", "T-3", "T-4"}) put_task(id, "epic: E\n");
  dir_.write("outside/T-1.md", "---\nid: T-1\ntitle: Secret\nepic: E\n---\n");
  dir_.write("proj/kept/T-2.md", "---\nid: T-2\ntitle: Kept\nepic: E\n---\n");
  // T-1 becomes a link out of the project and must vanish; T-2 becomes a link to another file
  // inside it, so that file's title is shown. T-3 becomes a pipe, where a plain blocking open for
  // reading would wait for a writer and hang the test. T-4 is left alone as the control.
  const testing::Swaps swaps = {
      {task_path("T-1"),
       [&](const fs::path& p) { fs::create_symlink(dir_ / "outside/T-1.md", p); }},
      {task_path("T-2"), [&](const fs::path& p) { fs::create_symlink("../kept/T-2.md", p); }},
      {task_path("T-3"), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // Each swap happens as the file is about to be opened, once.
  const auto swap = testing::swap_before_read(swaps);
  const std::string input = R"({"epic_name": "E"})";
  const json::Value listed = ok("task.list_by_epic", js(input));
  std::vector<std::string> titles;
  for (const json::Value& t : listed) titles.push_back(t["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"Kept", "Task T-4"}));
  std::string text;
  json::PrettyWriter w(text);
  // The swaps are used up by now, so this run meets the links and the pipe from the start instead
  // of midway. Its text must still match the first list.
  ASSERT_TRUE(runner::run_read_pretty(*ctx_, registry_, "task.list_by_epic", js(input), w));
  EXPECT_EQ(text, json::to_pretty(listed));
}

TEST_F(TaskQueryOpsTest, LinkedTaskFilesAreListedOnlyInsideTheProject) {
  namespace fs = std::filesystem;
  for (const char* id : {"T-1", "T-2", "T-3"}) put_task(id, "epic: E\nsprint: S\n");
  const fs::path outside = fs::canonical(dir_.path()) / "outside";
  // T-1 leads to a file outside the project, T-2 to one elsewhere inside it.
  dir_.write("outside/T-1.md", "---\nid: T-1\ntitle: Secret\nepic: E\nsprint: S\n---\n");
  fs::remove(task_path("T-1"));
  fs::create_symlink(outside / "T-1.md", task_path("T-1"));
  fs::create_directories(root_ / "kept");
  fs::rename(task_path("T-2"), root_ / "kept/T-2.md");
  fs::create_symlink(root_ / "kept/T-2.md", task_path("T-2"));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    Ids want;
  };
  // The cases run in this order on the same folders and build on each other: the second moves the
  // tasks folder to kept/tasks, and the third copies from there. Reordering them breaks the setup.
  const Case cases[] = {
      {"task files linked out and in", [] {}, {"T-2", "T-3"}},
      {"tasks folder linked inside",
       [&] {
         fs::rename(root_ / "tasks", root_ / "kept/tasks");
         fs::create_symlink(root_ / "kept/tasks", root_ / "tasks");
       },
       {"T-2", "T-3"}},
      {"tasks folder linked outside",
       [&] {
         // Plain copies there, the outside title among them.
         fs::copy(root_ / "kept/tasks", outside / "tasks");
         // The tasks entry is the link made by the previous case. Removing it deletes only the
         // link, not the folder it leads to.
         fs::remove(root_ / "tasks");
         fs::create_symlink(outside / "tasks", root_ / "tasks");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    for (const auto& [op, input] : {std::pair{"task.list_by_epic", R"({"epic_name": "E"})"},
                                    std::pair{"task.list_by_sprint", R"({"sprint_name": "S"})"}}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(ids(op, input), c.want);
      const std::string want = json::to_pretty(ok(op, js(input)));
      std::string text;
      json::PrettyWriter w(text);
      ASSERT_TRUE(runner::run_read_pretty(*ctx_, registry_, op, js(input), w).has_value());
      EXPECT_EQ(text, want);
      // Title of the file outside the project. The ids alone would not show its content leaking
      // into the text under another entry.
      EXPECT_FALSE(testing::has_text(text, "Secret")) << text;
    }
  }
}

TEST_F(TaskQueryOpsTest, IndexedIdsThatAreNotIdentifiersAreLeftOut) {
  put_task("T-1", "sprint: S\n");
  // The row still matches sprint S, so only its id can keep it out. The list comes back empty
  // instead of failing, unlike the blob id in the next test, which is an error.
  const std::string sql = "UPDATE tasks SET id = '.x' WHERE id = 'T-1'";
  {
    // The braces release the index lock before the operation below, which needs the same lock.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute_batch(sql).has_value());
  }
  EXPECT_EQ(ok("task.list_by_sprint", js(R"({"sprint_name": "S"})")), json::Value::array());
}

// An id the indexer never writes names the row by its path, and the way out, which clears it.
TEST_F(TaskQueryOpsTest, RefusedIdNamesItsRowUntilARebuild) {
  put_task("T-1", "epic: E\nsprint: S\n");
  const std::string want =
      testing::with_way_out("internal error: read col: column id holds blob, expected text",
                            "row " + task_path_text("T-1") + " of table tasks");
  for (const auto& [op, input] : {std::pair{"task.list_by_epic", R"({"epic_name": "E"})"},
                                  std::pair{"task.list_by_sprint", R"({"sprint_name": "S"})"}}) {
    SCOPED_TRACE(op);
    // SQLite stores a blob unchanged even in a text column, so reading the id as text fails. The
    // damage is done anew for each operation, because the rebuild at the end of the previous pass
    // has repaired the row.
    index_exec("UPDATE tasks SET id = x'00'");
    EXPECT_EQ(error(op, js(input)), want);
    ok("index.rebuild", json::Value::object());
    EXPECT_EQ(ids(op, input), (Ids{"T-1"}));
  }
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
    // Makes preparing the query fail. It has to come after the input cases, since no list can work
    // on this index afterwards.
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
    // The mark must outlast the lock, which is released at the closing brace. Two operations are
    // tried so that reporting it once is seen not to clear it.
    lock->poison();
  }
  EXPECT_EQ(error("task.list_by_epic", js(R"({"epic_name": "E"})")),
            "internal error: index mutex poisoned");
  EXPECT_EQ(error("task.list_by_sprint", js(R"({"sprint_name": "S"})")),
            "internal error: index mutex poisoned");
}

}  // namespace
}  // namespace corvane
