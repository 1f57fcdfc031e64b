/*
 * Drives the task operations through JSON input and checks what each run leaves behind: the
 * Markdown task file, the counter in project.json, the index rows and the audit entries. A create
 * numbers its task from the project's counter, so a test's calls run in order and the first create
 * in a fresh project yields T-001. Refusal tests send bad input and assert that files and entries
 * are unchanged, often for a preview as well as a real run. Undo tests take the undo_data of a
 * recorded entry, or a hand-made record, and pass it straight to the operation's undo. entries()
 * lists the newest entry first, so at(0) after a mutation is that mutation's entry.
 */
#include "ops/task_ops.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "ops/history.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "store/atomic_write.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;
using testing::read_file;

// Adds task-level helpers to the shared fixture. Tests compare the file on disk with the index on
// purpose, because several operations are expected to leave the two out of step.
class TaskOpsTest : public testing::OpFixture {
 protected:
  // Parses the file on disk and never asks the index. A parse error is recorded as a test failure
  // and an empty TaskFile is returned, so the caller carries on and its own checks still run.
  TaskFile read_task(std::string_view id) {
    auto f = parser::read_taskfile(ctx_->project.dir, task_path(id));
    if (!f) ADD_FAILURE() << f.error().to_string();
    return f.value_or(TaskFile{});
  }

  // The settings file lies in dir_, beside the project directory and not inside it.
  void write_settings(std::string_view text) { dir_.write("settings.json", text); }

  // Hand-writes a task file, bypassing every operation.
  void write_task(std::string_view id, std::string_view text) {
    // No entry is recorded and the counter does not move, so a later create can meet a file whose
    // number the counter has not reached.
    dir_.write("proj/tasks/" + std::string(id) + ".md", text);
  }

  // Gives the row count as text, "0" or "1", because db() renders its result as a string. The id
  // is pasted into the SQL, so pass plain ids without quotes.
  std::string task_rows(std::string_view id) {
    return db(fmt::format("SELECT count(*) FROM tasks WHERE id = '{}'", id));
  }
};

// ---- task.create -----------------------------------------------------------------------------

TEST_F(TaskOpsTest, CreateTakesTheNextCounterNumber) {
  struct Case {
    std::uint64_t counter;
    std::string want;
  };
  // The counter holds the last number used: 41 gives T-042 and leaves 42. Numbers are padded to
  // three digits but not cut to them, so 999 gives T-1000.
  for (const Case& c :
       {Case{0, "T-001"}, Case{9, "T-010"}, Case{41, "T-042"}, Case{999, "T-1000"}}) {
    SCOPED_TRACE(c.want);
    set_task_counter(c.counter);
    json::Value out = ok("task.create", js(R"({"title": "A"})"));
    EXPECT_EQ(out, (json::Value{{"id", c.want}, {"path", task_path_text(c.want)}}));
    EXPECT_EQ(out.begin().key(), "id");
    EXPECT_EQ(task_counter(), c.counter + 1);
    EXPECT_EQ(read_task(c.want).metadata.id.str(), c.want);
  }
}

TEST_F(TaskOpsTest, CreateWithOnlyATitleUsesTheDefaults) {
  // The title has to be present but may be empty; leaving it out is an error, which the refusal
  // cases below check.
  const json::Value input = js(R"({"title": ""})");
  auto r = run("task.create", input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const TaskMetadata m = read_task("T-001").metadata;
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.status.str(), "todo");
  EXPECT_EQ(m.priority, TaskPriority::Medium);
  EXPECT_TRUE(m.tags.empty() && m.assignees.empty() && m.depends_on.empty());
  EXPECT_FALSE(m.description || m.completed_at || m.story_points || m.sprint);
  ASSERT_TRUE(m.created_at.has_value());
  // Both times come out equal, so a task that was never updated can be told from one that was.
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_EQ(read_task("T-001").body, "");

  // One audit entry: the digest of the input as given, the file, and an undo naming it.
  auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, r->mutating()->audit_id);
  EXPECT_EQ(rows[0].op_name, "task.create");
  EXPECT_EQ(rows[0].actor, "cli");
  EXPECT_EQ(rows[0].params_hash, ops::params_digest(input));
  EXPECT_EQ(rows[0].files_changed, std::vector<std::string>{task_path_text("T-001")});
  // The record holds just the path, since undoing a create has no earlier text to restore.
  EXPECT_EQ(rows[0].undo_data, R"({"path":")" + task_path_text("T-001") + R"("})");
  EXPECT_EQ(task_rows("T-001"), "1");
}

TEST_F(TaskOpsTest, CreateCopiesEveryField) {
  // Values are stored as given: duplicate tags and tags differing in case stay, an estimated
  // completion before the start date is accepted, and neither T-009 nor T-007 has to exist.
  ok("task.create", js(R"({"title": "Login", "description": "d", "status": "done",
        "priority": "critical", "story_points": 0, "parent_id": "T-009", "due": "2025-03-04",
        "start_date": "2025-03-01", "estimated_completion": "2025-02-01",
        "tags": ["b", "a", "b", "B"], "assignees": ["x"], "depends_on": ["T-007"],
        "sprint": "S 1", "epic": "E", "body": "# Body\n"})"));
  const TaskFile f = read_task("T-001");
  const TaskMetadata& m = f.metadata;
  EXPECT_EQ(m.description, "d");
  // Created in "done" without a completion time.
  EXPECT_EQ(m.status.str(), "done");
  EXPECT_FALSE(m.completed_at.has_value());
  EXPECT_EQ(m.priority, TaskPriority::Critical);
  // Zero points is a real value and must not collapse into "no estimate".
  EXPECT_EQ(m.story_points, 0u);
  EXPECT_EQ(m.parent_id, EntityId("T-009"));
  EXPECT_EQ(m.due, (Date{2025, 3, 4}));
  EXPECT_EQ(m.estimated_completion, (Date{2025, 2, 1}));
  EXPECT_EQ(m.tags, (std::vector<std::string>{"b", "a", "b", "B"}));
  EXPECT_EQ(m.depends_on, std::vector<std::string>{"T-007"});
  EXPECT_EQ(m.sprint, "S 1");
  EXPECT_EQ(m.epic, "E");
  EXPECT_EQ(f.body, "# Body\n");
}

TEST_F(TaskOpsTest, CreateTakesTheArrayForm) {
  // In the array form fields go by position with the title first. A short array leaves the
  // remaining fields at their defaults, but an empty one is refused because the title is missing.
  ok("task.create", js(R"(["From an array"])"));
  EXPECT_EQ(read_task("T-001").metadata.title, "From an array");
}

TEST_F(TaskOpsTest, CreateRefusalsLeaveTheCounterAlone) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Covers wrong shapes, wrong field types and values the project does not accept. 4294967296.0 is
  // 2^32, one more than a u32 can hold. Variant and status names are case-sensitive, an empty
  // status counts as given and is checked, and a null list is refused here although an update
  // takes it as "no change".
  const std::vector<Case> cases = {
      {R"([])", "invalid length 0, expected struct TaskCreateInput with 16 elements"},
      {R"({})", "missing field `title`"},
      {R"("x")", "struct TaskCreateInput"},
      {R"({"title": "a", "story_points": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"title": "a", "story_points": 2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"title": "a", "story_points": 4294967296.0})",
       "invalid value: floating point `4294967296.0`, expected u32"},
      {R"({"title": "a", "priority": "High"})", "unknown variant `High`"},
      {R"({"title": "a", "assign_me": null})", "invalid type: null"},
      {R"({"title": "a", "tags": null})", "invalid type: null"},
      {R"({"title": "a", "due": "2025-02-30"})", "serialization error"},
      {R"({"title": "a", "status": ""})",
       "internal error: unknown status `` \u2014 it is not in this project's workflow"},
      {R"({"title": "a", "status": "Done"})", "unknown status `Done`"},
      {R"({"title": "a", "parent_id": "T/1"})",
       "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
      {R"({"title": "a", "parent_id": ""})", "internal error: invalid id: id must not be empty"},
  };
  for (const Case& c : cases) {
    // A preview has to refuse the same input with the same message, or it would promise a change
    // that the real run rejects.
    for (bool as_preview : {false, true}) {
      SCOPED_TRACE(c.input + (as_preview ? " (preview)" : ""));
      EXPECT_TRUE(testing::has_text(error("task.create", js(c.input), as_preview), c.want));
    }
  }
  // Input is checked before a number is reserved. With the opposite order each refused create
  // would leave a gap in the ids.
  EXPECT_EQ(task_counter(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tasks"));
  EXPECT_TRUE(entries().empty());
}

// The contract's integers take a number written with a zero fraction or an exponent, as JSON
// Schema does: the task stores the integer.
TEST_F(TaskOpsTest, AWholeNumberWithAFractionIsAnInteger) {
  ok("task.create", js(R"({"title": "a", "story_points": 2.0})"));
  EXPECT_EQ(read_task("T-001").metadata.story_points, 2u);
  ok("task.update", js(R"({"id": "T-001", "story_points": 1e1})"));
  const TaskFile file = read_task("T-001");
  EXPECT_EQ(file.metadata.story_points, 10u);
  // The file and the index must both hold the plain integer 10, not the 1e1 spelling of the input.
  EXPECT_TRUE(testing::has_text(read_file(task_path("T-001")), "story_points: 10\n"));
  EXPECT_EQ(db("SELECT story_points FROM tasks WHERE id = 'T-001'"), "10");
}

TEST_F(TaskOpsTest, CreateChecksAGivenStatusAgainstTheWorkflow) {
  // "blocked" belongs to the workflow a new project starts with, so this passes now and is refused
  // after the change below.
  ok("task.create", js(R"({"title": "a", "status": "blocked"})"));
  // The workflow is changed through a second Project object and not through ctx_->project, so the
  // creates below pass only if the operation picks up the stored workflow.
  Project p = Project::load(root_).value();
  ASSERT_TRUE(
      p.set_statuses({StatusDef{"todo"}, StatusDef{"review"}, StatusDef{"done"}}).has_value());
  ok("task.create", js(R"({"title": "b", "status": "review"})"));
  EXPECT_TRUE(testing::has_text(error("task.create", js(R"({"title": "c", "status": "blocked"})")),
                                "unknown status `blocked`"));
  // No status is never checked.
  ok("task.create", js(R"({"title": "d"})"));
  // T-001 and T-002 went to "a" and "b". The refused "c" took no number, so "d" is T-003.
  EXPECT_EQ(read_task("T-003").metadata.status.str(), "todo");
}

TEST_F(TaskOpsTest, IgnoredKeysStillChangeTheDigest) {
  // The unknown key is dropped when the input is read into fields, but the digest is taken over
  // the whole input, so equal tasks can have different digests.
  ok("task.create", js(R"({"title": "a"})"));
  ok("task.create", js(R"({"title": "a", "unknown": 1})"));
  auto rows = entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].params_hash, rows[1].params_hash);
  // The two tasks must match in everything but id and times, so those are copied over from T-001
  // before comparing.
  EXPECT_EQ(read_task("T-001").metadata, [&] {
    TaskMetadata m = read_task("T-002").metadata;
    m.id = EntityId("T-001");
    m.created_at = m.updated_at = read_task("T-001").metadata.created_at;
    return m;
  }());
}

TEST_F(TaskOpsTest, AssignMePutsTheLocalUserFirstOnce) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;
    std::string assignees;
    std::vector<std::string> want;
  };
  const std::string alice =
      R"({"me": {"id": "alice", "display_name": "Alice", "avatar_tone": "teal"}})";
  // The local user goes in front unless the list already has that id, in which case the order
  // stays as given. A missing, empty or unparsable settings file means there is no local user; the
  // flag then does nothing and the create still succeeds.
  const std::vector<Case> cases = {
      {"prepended", alice, R"(["bob"])", {"alice", "bob"}},
      {"already there", alice, R"(["bob", "alice"])", {"bob", "alice"}},
      {"no identity", "{}", R"(["bob"])", {"bob"}},
      {"no settings file", std::nullopt, R"(["bob"])", {"bob"}},
      {"unreadable settings", "{not json", R"(["bob"])", {"bob"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the settings of the previous case. Without this the "no settings file" case would
    // still find the "{}" written just before it.
    std::filesystem::remove(dir_ / "settings.json");
    if (c.settings) write_settings(*c.settings);
    // Each case creates exactly one task, so n predicts the id: the first case gets T-001, the
    // fifth T-005.
    const std::string id = fmt::format("T-{:03}", ++n);
    ok("task.create", js(R"({"title": "a", "assign_me": true, "assignees": )" + c.assignees + "}"));
    EXPECT_EQ(read_task(id).metadata.assignees, c.want);
    // The same rule in an update, after an explicit list replaced the old one.
    ok("task.update",
       js(R"({"id": ")" + id + R"(", "assign_me": true, "assignees": )" + c.assignees + "}"));
    EXPECT_EQ(read_task(id).metadata.assignees, c.want);
  }
}

TEST_F(TaskOpsTest, PreviewShowsTheNextFileAndTakesNothing) {
  // The counter lives in this file, so an unchanged text also shows that no number was reserved.
  const std::string before = read_file(root_ / "project.json");
  // Two previews in a row both propose T-001, because the first one reserves nothing.
  OperationPreview a = preview("task.create", js(R"({"title": "P", "tags": ["x"]})"));
  OperationPreview b = preview("task.create", js(R"({"title": "P"})"));
  EXPECT_EQ(read_file(root_ / "project.json"), before);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tasks"));
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(a.changes.size(), 1u);
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_EQ(a.changes[0].path, task_path_text("T-001"));
  EXPECT_EQ(b.changes[0].path, a.changes[0].path);
  EXPECT_EQ(a.changes[0].kind, PreviewKind::Create);
  // A create replaces nothing, so there is no earlier text, which differs from an earlier text
  // that is empty.
  EXPECT_FALSE(a.changes[0].before.has_value());
  // Parses the previewed text back into a task, so that it can be compared with the written file
  // field by field and not as text.
  auto shown = parser::parse_taskfile(a.changes[0].after.value(), "preview");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->metadata.tags, std::vector<std::string>{"x"});

  ok("task.create", js(R"({"title": "P", "tags": ["x"]})"));
  // The written file is what the preview showed, up to the creation time.
  TaskFile written = read_task("T-001");
  // Preview and real run read the clock at different moments, so the times are evened out before
  // the comparison.
  written.metadata.created_at = shown->metadata.created_at;
  written.metadata.updated_at = shown->metadata.updated_at;
  EXPECT_EQ(written, *shown);
}

TEST_F(TaskOpsTest, CreateNeverReplacesAnExistingTaskFile) {
  // The counter lags behind files written by hand or by a sync.
  write_task("T-001", "---\nid: T-001\ntitle: Kept\n---\nmine\n");
  // A file takes its number by existing. Its content is not parsed for this, so even a file that
  // is no task must be skipped and kept.
  write_task("T-002", "not even a task");
  const std::string kept1 = read_file(task_path("T-001"));

  // The counter stands at 0 and T-001 and T-002 are taken, so the search ends at T-003. The
  // preview must skip in the same way as the create.
  OperationPreview p = preview("task.create", js(R"({"title": "New"})"));
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0].path, task_path_text("T-003"));

  json::Value out = ok("task.create", js(R"({"title": "New"})"));
  EXPECT_EQ(out["id"], "T-003");
  // The counter moves past the skipped numbers too, from 0 to 3, so the next create starts at
  // T-004 without meeting the old files again.
  EXPECT_EQ(task_counter(), 3u);
  EXPECT_EQ(read_file(task_path("T-001")), kept1);
  EXPECT_EQ(read_file(task_path("T-002")), "not even a task");
  EXPECT_EQ(ok("task.create", js(R"({"title": "Next"})"))["id"], "T-004");
}

TEST_F(TaskOpsTest, CounterOverflowWritesNothing) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::uint64_t counter;
    bool last_taken;
  };
  // At the maximum there is no next number at all. One below it, the next number is the maximum
  // itself; its file exists, and skipping it would need a number beyond the range. Both must fail
  // and not wrap round to 0.
  for (const Case& c :
       {Case{"at the maximum", kMax, false}, Case{"last number taken", kMax - 1, true}}) {
    SCOPED_TRACE(c.name);
    set_task_counter(c.counter);
    // Occupies the last possible number, so the search for a free one has to step past the
    // maximum.
    if (c.last_taken) write_task(fmt::format("T-{}", kMax), "x");
    const std::string before = read_file(root_ / "project.json");
    for (bool as_preview : {false, true}) {
      EXPECT_EQ(error("task.create", js(R"({"title": "a"})"), as_preview),
                "internal error: counter overflow: task");
    }
    EXPECT_EQ(read_file(root_ / "project.json"), before);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(TaskOpsTest, FailedWriteStillSpendsTheNumber) {
  // Without the tasks directory the number can be reserved but the file cannot be written.
  std::filesystem::remove_all(root_ / "tasks");
  EXPECT_TRUE(testing::starts_with(error("task.create", js(R"({"title": "a"})")),
                                   "filesystem error at " + task_path_text("T-001")));
  // The number is reserved before the write and is not given back on failure. A gap in the ids is
  // harmless, while handing a number back could let two creators use it.
  EXPECT_EQ(task_counter(), 1u);
  std::filesystem::create_directory(root_ / "tasks");
  // T-001 was spent by the failed attempt, so the retry gets T-002 although no T-001 file exists.
  EXPECT_EQ(ok("task.create", js(R"({"title": "a"})"))["id"], "T-002");
}

TEST_F(TaskOpsTest, ConcurrentCreatorsNeverShareANumber) {
  // Each thread has its own index connection, as a second process would.
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends to its own element and no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto index = index::IndexHandle::open_for_project(root_);
      // An ASSERT inside the lambda leaves just this thread's function. The thread then adds fewer
      // ids, and the totals after the join fail as well.
      ASSERT_TRUE(index.has_value());
      OpContext ctx{Actor::mcp("t"), ctx_->project, *index};
      for (int i = 0; i < kEach; ++i) {
        auto r = runner::run_operation(ctx, registry_, "task.create",
                                       json::Value{{"title", fmt::format("{}-{}", t, i)}}, {});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ids[t].push_back(r->mutating()->output["id"]);
      }
    });
  }
  // The ids may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // A set drops duplicates, so 4 threads with 15 creates each must leave 60 distinct ids; a shared
  // number would make it fewer.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  // A counter of exactly 60 shows that no number was skipped, and the 60 files below show that no
  // create overwrote another.
  EXPECT_EQ(task_counter(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "tasks"),
                          std::filesystem::directory_iterator()),
            kThreads * kEach);
}

TEST_F(TaskOpsTest, UndoOfACreateRemovesTheFileOnly) {
  ok("task.create", js(R"({"title": "a"})"));
  // Undo gets the text exactly as the audit entry stored it, so this also checks that the two
  // sides agree on the format.
  const std::string undo = entries().at(0).undo_data.value();
  auto op = registry_.get("task.create");
  ASSERT_TRUE(op->undo(*ctx_, undo).has_value());
  EXPECT_FALSE(std::filesystem::exists(task_path("T-001")));
  // Gone already: still no error. The counter and the index rows stay.
  ASSERT_TRUE(op->undo(*ctx_, undo).has_value());
  EXPECT_EQ(task_counter(), 1u);
  EXPECT_EQ(task_rows("T-001"), "1");
  // The one-element array form.
  ok("task.create", js(R"({"title": "b"})"));
  ASSERT_TRUE(
      op->undo(*ctx_, json::to_compact(json::Value::array({task_path_text("T-002")}))).has_value());
  EXPECT_FALSE(std::filesystem::exists(task_path("T-002")));
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, "[]").error().to_string(),
                                "invalid length 0, expected struct UndoCreate with 1 element"));
}

// ---- task.read -------------------------------------------------------------------------------

TEST_F(TaskOpsTest, ReadReturnsTheViewBodyAndTimeInStatus) {
  ok("task.create", js(R"({"title": "a", "body": "text\n", "story_points": 0})"));
  // An unknown key in the input is ignored and does not make the read fail.
  json::Value out = ok("task.read", js(R"({"id": "T-001", "other": 1})"));
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "kind", "metadata", "path", "seconds_in_status",
                                            "status_since"}));
  EXPECT_EQ(out["kind"], "task");
  EXPECT_EQ(out["body"], "text\n");
  EXPECT_EQ(out["path"], task_path_text("T-001"));
  EXPECT_EQ(out["metadata"]["story_points"], 0);
  // Entered its status when it was created: the create entry's time.
  EXPECT_EQ(out["status_since"], entries().at(0).timestamp);
  EXPECT_TRUE(out["seconds_in_status"].is_number_unsigned());
  EXPECT_EQ(ok("task.read", js(R"(["T-001"])")), out);
}

TEST_F(TaskOpsTest, ReadRefusals) {
  // The parser needs an id in the front matter; the last case below reads this file and expects
  // the parse error.
  write_task("T-009", "---\ntitle: no id\n---\n");
  struct Case {
    std::string input;
    std::string want;
  };
  // Shape errors come first, then the rules for ids, then errors from the file itself. The long id
  // has 65 characters, one over the limit of 64. An id is checked before a path is built from it,
  // so "T/1" never reaches the file system.
  const std::vector<Case> cases = {
      {R"([])",
       "serialization error: invalid length 0, expected struct TaskReadInput with 1 element"},
      {R"(["T-1", "T-2"])", "serialization error"},
      {R"([1])", "serialization error"},
      {R"(null)", "struct TaskReadInput"},
      {R"({"id": ".T"})", "internal error: invalid id: id must not start with '.'"},
      {R"({"id": "T/1"})", "id may only contain letters, digits, '-' and '_'"},
      {"{\"id\": \"" + std::string(65, 'a') + "\"}", "id must be at most 64 characters"},
      {R"({"id": "T-404"})", "filesystem error at " + task_path_text("T-404") + ": "},
      {R"({"id": "T-009"})",
       "parse error in " + task_path_text("T-009") + ": missing required field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(testing::has_text(error("task.read", js(c.input)), c.want));
  }
}

TEST_F(TaskOpsTest, ReadFallsBackWhenTheHistoryIsUnreadable) {
  // A file written by hand has no audit entry, so the time in status can come only from
  // created_at.
  write_task("T-001", "---\nid: T-001\ntitle: a\ncreated_at: 2999-01-01T00:00:00Z\n---\n");
  json::Value out = ok("task.read", js(R"({"id": "T-001"})"));
  // No audit entry: created_at, in the future, counts as zero seconds.
  EXPECT_EQ(out["status_since"], "2999-01-01T00:00:00+00:00");
  // The plain difference would be negative for a time in 2999; it is held at zero.
  EXPECT_EQ(out["seconds_in_status"], 0);

  {
    // Poisoning makes later index use fail. The inner block ends first, so the lock is released
    // before the read below needs the index.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    lock->poison();
  }
  out = ok("task.read", js(R"({"id": "T-001"})"));
  // An unreadable history gives null and does not fall back to created_at, which would pass off a
  // guess as the real time. The metadata comes from the file, so the read still succeeds.
  EXPECT_TRUE(out["status_since"].is_null());
  EXPECT_TRUE(out["seconds_in_status"].is_null());
  EXPECT_EQ(out["metadata"]["title"], "a");
}

TEST(TaskMetadataToJson, BareTaskHasAllKeysSorted) {
  TaskMetadata m;
  m.id = EntityId("T-001");
  m.title = "t";
  // Every key is present even when its field is unset: single values become null and lists stay
  // empty, so a reader need not test for missing keys.
  const json::Value v = task_metadata_to_json(m);
  EXPECT_EQ(json::to_compact(v),
            R"({"assignees":[],"attachments":[],"checklist":[],"completed_at":null,)"
            R"("created_at":null,"depends_on":[],"description":null,"due":null,"epic":null,)"
            R"("estimated_completion":null,"extra":{},"id":"T-001","order":null,"parent_id":null,)"
            R"("priority":"medium","project":null,"sprint":null,"start_date":null,"status":"todo",)"
            R"("story_points":null,"tags":[],"title":"t","updated_at":null})");
}

TEST(TaskMetadataToJson, InstantsListsAndExtras) {
  TaskMetadata m;
  m.id = EntityId("T-001");
  m.description = "";
  m.story_points = 0;
  // The last argument is in nanoseconds: 500'000'000 is half a second and prints as .500, while
  // the 1000 in the checklist below is one microsecond and prints as .000001. A whole second
  // prints no fraction.
  m.completed_at = Instant::from_parts(Date{2025, 1, 2}, 3, 4, 5, 500'000'000);
  m.created_at = Instant::from_parts(Date{2025, 1, 2}, 3, 4, 5);
  m.checklist.push_back(ChecklistItem{Uuid{}, "open", false, std::nullopt});
  m.checklist.push_back(
      ChecklistItem{Uuid{}, "closed", true, Instant::from_parts(Date{2025, 1, 2}, 0, 0, 0, 1000)});
  m.attachments.push_back(Attachment{Uuid{}, "f", "r", 3, std::nullopt, "me", *m.created_at});
  m.extra["title"] = 1;  // cannot happen from a file; still never leaves "extra"
  m.extra["cf"] = json::Value::array({1, "x"});
  const json::Value v = task_metadata_to_json(m);
  EXPECT_EQ(v["description"], "");
  EXPECT_EQ(v["story_points"], 0);
  // The task's own instants end in +00:00, while those inside checklist and attachment items end
  // in Z. Both mean UTC, but the text differs and is compared as text.
  EXPECT_EQ(v["completed_at"], "2025-01-02T03:04:05.500+00:00");
  EXPECT_EQ(v["created_at"], "2025-01-02T03:04:05+00:00");
  // Inside list items an unset optional field is left out, unlike the task's own fields, which
  // turn into null.
  EXPECT_FALSE(v["checklist"][0].contains("completed_at"));
  EXPECT_EQ(v["checklist"][1]["completed_at"], "2025-01-02T00:00:00.000001Z");
  EXPECT_FALSE(v["attachments"][0].contains("content_type"));
  EXPECT_EQ(v["attachments"][0]["added_at"], "2025-01-02T03:04:05Z");
  // The extra named "title" must not shadow the real, empty title.
  EXPECT_EQ(v["title"], "");
  EXPECT_EQ(v["extra"], js(R"({"cf": [1, "x"], "title": 1})"));
  // The 23 keys of the bare task again: extras stay under their own key and add none at this
  // level.
  EXPECT_EQ(v.size(), 23u);
}

// ---- task.update -----------------------------------------------------------------------------

TEST_F(TaskOpsTest, UpdateMergesFieldByField) {
  ok("task.create", js(R"({"title": "a", "description": "d", "due": "2025-01-01", "sprint": "S",
                           "tags": ["x"], "assignees": ["p"], "story_points": 3, "parent_id": "T-9"})"));
  // Prepares the extras for the last case. "gone" is null and nothing is stored for it, so the
  // task holds just "keep" and "drop".
  ok("task.update", js(R"({"id": "T-001", "extra": {"keep": 1, "drop": 2, "gone": null}})"));
  struct Case {
    std::string name;
    std::string input;
    std::function<void(const TaskFile&)> check;
  };
  // The cases run in order on one task and each starts from what the previous one left. "clear
  // false keeps", for example, expects the due date set by the case before it, so do not reorder
  // them.
  const std::vector<Case> cases = {
      {"null changes nothing", R"({"title": null, "tags": null, "description": null})",
       [](const TaskFile& f) {
         EXPECT_EQ(f.metadata.title, "a");
         EXPECT_EQ(f.metadata.tags, std::vector<std::string>{"x"});
         EXPECT_EQ(f.metadata.description, "d");
       }},
      {"clear then set: the value wins", R"({"clear_due": true, "due": "2026-06-06"})",
       [](const TaskFile& f) {
         // The clear is applied before the value, so sending both sets the field.
         EXPECT_EQ(f.metadata.due, (Date{2026, 6, 6}));
       }},
      {"clear false keeps", R"({"clear_due": false, "clear_sprint": null})",
       [](const TaskFile& f) {
         EXPECT_EQ(f.metadata.due, (Date{2026, 6, 6}));
         EXPECT_EQ(f.metadata.sprint, "S");
       }},
      {"clears", R"({"clear_description": true, "clear_story_points": true, "clear_parent_id": true,
                     "clear_due": true, "clear_sprint": true, "clear_epic": true})",
       [](const TaskFile& f) {
         // clear_epic also runs on a task that never had an epic, which is no error.
         EXPECT_FALSE(f.metadata.description || f.metadata.story_points || f.metadata.parent_id ||
                      f.metadata.due || f.metadata.sprint || f.metadata.epic);
       }},
      {"lists replace as given",
       R"({"tags": ["B", "b", "B"], "assignees": [], "depends_on": ["T-2"]})",
       [](const TaskFile& f) {
         EXPECT_EQ(f.metadata.tags, (std::vector<std::string>{"B", "b", "B"}));
         // An empty list empties the field; a null list, as in the first case, leaves it alone.
         EXPECT_TRUE(f.metadata.assignees.empty());
         EXPECT_EQ(f.metadata.depends_on, std::vector<std::string>{"T-2"});
       }},
      {"scalars", R"({"title": "t2", "priority": "low", "order": "a0", "body": "new body",
                      "parent_id": "T-5", "start_date": "2024-02-29"})",
       [](const TaskFile& f) {
         EXPECT_EQ(f.metadata.title, "t2");
         EXPECT_EQ(f.metadata.priority, TaskPriority::Low);
         EXPECT_EQ(f.metadata.order, "a0");
         EXPECT_EQ(f.body, "new body");
         EXPECT_EQ(f.metadata.parent_id, EntityId("T-5"));
       }},
      {"extra merges by key", R"({"extra": {"drop": null, "absent": null, "new": "v"}})",
       [](const TaskFile& f) {
         // Null removes a key, a value sets it, and keys not named stay. From "keep" and "drop"
         // this leaves "keep" and "new"; removing the absent key does nothing.
         EXPECT_EQ(f.metadata.extra, (ExtraMap{{"keep", 1}, {"new", "v"}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value input = js(c.input);
    // The id is added here so that the case texts show just what changes.
    input["id"] = "T-001";
    const TaskMetadata old = read_task("T-001").metadata;
    json::Value out = ok("task.update", input);
    EXPECT_EQ(out, (json::Value{{"id", "T-001"}, {"path", task_path_text("T-001")}}));
    const TaskFile now = read_task("T-001");
    c.check(now);
    EXPECT_EQ(now.metadata.created_at, old.created_at);
    // Not strictly greater, because two updates in quick succession may carry the same time.
    EXPECT_GE(now.metadata.updated_at, old.updated_at);
  }
}

TEST_F(TaskOpsTest, UpdateRecordsTheTextItReplaced) {
  // The missing final newline and the odd spacing are deliberate: the undo below must bring back
  // this text and not a freshly formatted version of the task.
  write_task("T-001", "---\nid: T-001\ntitle: hand   made\n---\nbody");
  const std::string before = read_file(task_path("T-001"));
  // An id alone names no change, yet the update still rewrites the file, stamps updated_at and
  // records an entry.
  const json::Value input = js(R"(["T-001"])");
  auto r = run("task.update", input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const TaskFile f = read_task("T-001");
  EXPECT_EQ(f.metadata.title, "hand   made");
  EXPECT_TRUE(f.metadata.updated_at.has_value());
  EXPECT_EQ(f.body, "body");

  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.op_name, "task.update");
  EXPECT_EQ(e.params_hash, ops::params_digest(input));
  EXPECT_EQ(e.files_changed, std::vector<std::string>{task_path_text("T-001")});
  EXPECT_EQ(undo::decode<UndoUpdate>(e.undo_data.value()).value(),
            (UndoUpdate{task_path_text("T-001"), before}));
  // Pins the order of keys in the stored text: the path comes before the old text.
  EXPECT_EQ(e.undo_data->find(R"({"path":)"), 0u);

  // Undo writes the old text back byte for byte, also over a deleted file, without reindexing.
  auto op = registry_.get("task.update");
  std::filesystem::remove(task_path("T-001"));
  ASSERT_TRUE(op->undo(*ctx_, *e.undo_data).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), before);
  EXPECT_EQ(db("SELECT count(*) FROM tasks WHERE title = 'hand   made'"), "1");

  // json::Value sorts its keys, so here "before" comes first. Decoding must accept either order.
  const std::string swapped =
      json::to_compact(json::Value{{"before", "x"}, {"path", task_path_text("T-001")}});
  ASSERT_TRUE(op->undo(*ctx_, swapped).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), "x");
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, R"({"path": "p"})").error().to_string(),
                                "missing field `before`"));
  // A repeated key is an error; taking the first or last path silently could restore the text to
  // the wrong file.
  EXPECT_TRUE(testing::has_text(
      op->undo(*ctx_, R"({"path": "p", "path": "q", "before": ""})").error().to_string(),
      "duplicate field `path`"));
}

// An update hands its entry the status the task had before it, as the operation read it, so that
// storing the entry need not parse the replaced text again.
TEST_F(TaskOpsTest, AnUpdatesEntryCarriesTheStatusItReplaced) {
  // Keeps the entries in memory, so the test sees them as the operation hands them over, before
  // anything stores them.
  struct Capture : AuditSink {
    std::vector<AuditEntry> got;
    Status record(AuditEntry entry) override {
      got.push_back(std::move(entry));
      return {};
    }
  };
  write_task("T-001", "---\nid: T-001\ntitle: x\nstatus: blocked\n---\nbody");
  auto op = registry_.get("task.update");
  Capture sink;
  auto r = op->execute(*ctx_, js(R"({"id": "T-001", "status": "todo"})"), sink);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(op->execute(*ctx_, js(R"({"id": "T-001", "title": "y"})"), sink).has_value());
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0].prior_status, std::optional<std::string>("blocked"));
  EXPECT_EQ(sink.got[1].prior_status, std::optional<std::string>("todo"));
}

TEST_F(TaskOpsTest, UpdateKeepsTheCompletionTimeInStepWithDone) {
  struct Case {
    std::string from;
    bool had_completed_at;
    std::string to;
    // nullopt: absent afterwards; "old": the earlier time; "new": a fresh time.
    std::optional<std::string> want;
  };
  // The time is stamped on entering done and removed on leaving it. An update from done to done
  // touches nothing, so it neither refreshes the time nor fills in a missing one. Between two
  // other statuses a leftover time stays.
  const std::vector<Case> cases = {
      {"todo", false, "done", "new"},   {"done", true, "in-progress", std::nullopt},
      {"done", true, "done", "old"},    {"done", false, "done", std::nullopt},
      {"todo", true, "blocked", "old"},
  };
  const Instant old_time = Instant::from_parts(Date{2020, 1, 1}, 0, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Rewrites the file for each case, so no case depends on the status the previous one left.
    write_task("T-001", "---\nid: T-001\ntitle: a\nstatus: " + c.from +
                            (c.had_completed_at ? "\ncompleted_at: 2020-01-01T00:00:00Z" : "") +
                            "\n---\n");
    ok("task.update", json::Value{{"id", "T-001"}, {"status", c.to}});
    const TaskMetadata m = read_task("T-001").metadata;
    EXPECT_EQ(m.status.str(), c.to);
    if (!c.want) {
      EXPECT_FALSE(m.completed_at.has_value());
    } else if (*c.want == "old") {
      EXPECT_EQ(m.completed_at, old_time);
    } else {
      EXPECT_GT(m.completed_at.value(), old_time);
    }
  }
  // "Done" is another status, and not in this workflow.
  EXPECT_TRUE(testing::has_text(error("task.update", js(R"({"id": "T-001", "status": "Done"})")),
                                "unknown status `Done`"));
}

TEST_F(TaskOpsTest, UpdateRefusalsWriteNothing) {
  write_task("T-001", "---\nid: T-001\ntitle: a\n---\n");
  // Front matter naming another task: the writer would write T-002's file.
  write_task("T-003", "---\nid: T-002\ntitle: moved\n---\n");
  // A lone \xe9 byte is not valid UTF-8, so reading the file fails before its front matter is
  // parsed.
  write_task("T-004", "---\nid: T-004\ntitle: caf\xe9\n---\n");
  // Has an id but no title, so the parser refuses it.
  write_task("T-005", "---\nid: T-005\n---\n");
  struct Case {
    std::string input;
    std::string want;
  };
  // Shape errors come first, then the status, then the ids, then the file. A reserved key in
  // "extra" is refused even among allowed ones, and the first such key is named: "a" passes and
  // "assigned_to" is reported before "status".
  const std::vector<Case> cases = {
      {R"([])", "invalid length 0, expected struct TaskUpdateInput with 27 elements"},
      {R"({"id": null})", "serialization error: invalid type: null"},
      {R"({"id": "T-001", "assign_me": null})", "invalid type: null"},
      // The status is checked before the id.
      {R"({"id": ".x", "status": "nope"})", "unknown status `nope`"},
      {R"({"id": ".x"})", "internal error: invalid id: id must not start with '.'"},
      {R"({"id": "T-001", "parent_id": "a b"})",
       "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
      {R"({"id": "T-001", "extra": {"title": "x"}})",
       "internal error: extra key `title` is a reserved task field"},
      {R"({"id": "T-001", "extra": {"a": 1, "assigned_to": "x", "status": 1}})",
       "extra key `assigned_to` is a reserved task field"},
      {R"({"id": "T-404"})", "filesystem error at " + task_path_text("T-404") + ": "},
      {R"({"id": "T-003"})",
       "internal error: task file " + task_path_text("T-003") + " holds id `T-002`, not `T-003`"},
      {R"({"id": "T-004"})",
       "filesystem error at " + task_path_text("T-004") + ": stream did not contain valid UTF-8"},
      {R"({"id": "T-005"})", "parse error in " + task_path_text("T-005")},
  };
  // A snapshot of the whole directory by name and content. Comparing maps also catches a file that
  // was added or removed, which checking known files one by one would miss.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "tasks")) {
    files[e.path().filename()] = read_file(e.path());
  }
  for (const Case& c : cases) {
    for (bool as_preview : {false, true}) {
      SCOPED_TRACE(c.input + (as_preview ? " (preview)" : ""));
      EXPECT_TRUE(testing::has_text(error("task.update", js(c.input), as_preview), c.want));
    }
  }
  std::map<std::string, std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "tasks")) {
    after[e.path().filename()] = read_file(e.path());
  }
  EXPECT_EQ(after, files);
  EXPECT_TRUE(entries().empty());
  // A null for a reserved key removes nothing that exists and is no error.
  ok("task.update", js(R"({"id": "T-001", "extra": {"title": null}})"));
  EXPECT_EQ(read_task("T-001").metadata.title, "a");
}

TEST_F(TaskOpsTest, UpdatePreviewShowsBothTexts) {
  write_task("T-001", "---\nid: T-001\ntitle: a\n---\n");
  const std::string before = read_file(task_path("T-001"));
  OperationPreview p = preview("task.update", js(R"({"id": "T-001"})"));
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0].path, task_path_text("T-001"));
  EXPECT_EQ(p.changes[0].kind, PreviewKind::Update);
  // The preview shows the exact text on disk, which is also what a real update would keep for its
  // undo.
  EXPECT_EQ(p.changes[0].before, before);
  // Even an update that changes nothing stamps a fresh updated_at.
  EXPECT_TRUE(testing::has_text(p.changes[0].after.value(), "\nupdated_at: "));
  EXPECT_EQ(read_file(task_path("T-001")), before);
  EXPECT_TRUE(entries().empty());
}

// History and time in status read back what real updates recorded.
TEST_F(TaskOpsTest, HistoryFollowsRealUpdates) {
  ok("task.create", js(R"({"title": "a"})"));
  ok("task.update", js(R"({"id": "T-001", "title": "b"})"));
  ok("task.update", js(R"({"id": "T-001", "status": "in-progress", "tags": ["x"]})"));
  ok("task.update", js(R"({"id": "T-001", "body": "only the body"})"));
  auto rows = entries();
  ASSERT_EQ(rows.size(), 4u);

  const TaskMetadata now = read_task("T-001").metadata;
  auto since = history::status_since(*ctx_, now, task_path("T-001"));
  ASSERT_TRUE(since.has_value());
  // The update that moved it to in-progress, not the later body change.
  const AuditEntry& status_change = rows[1];
  EXPECT_EQ(since->to_offset(), Instant::parse_rfc3339(status_change.timestamp)->to_offset());
  EXPECT_EQ(ok("task.read", js(R"({"id": "T-001"})"))["status_since"], since->to_offset());

  auto h = history::task_field_history(*ctx_, now, task_path("T-001"));
  ASSERT_TRUE(h.has_value());
  // Three updates give two steps: a body change has no field to compare, and the create has no
  // earlier state. Fields changed by one update share a step, as status and tags do here.
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].diffs, js(R"({"status": {"from": "todo", "to": "in-progress"},
                                   "tags": {"from": [], "to": ["x"]}})"));
  EXPECT_EQ((*h)[1].diffs, js(R"({"title": {"from": "a", "to": "b"}})"));
  json::Value activity = ok("task.activity", js(R"({"task_id": "T-001"})"));
  EXPECT_EQ(activity.size(), 2u);
}

TEST_F(TaskOpsTest, UpdateRefusesToWriteAnInstantItsReaderWouldRefuse) {
  // Read with their offset, these lie outside the years 0000 to 9999 in UTC.
  for (const char* when : {"9999-12-31T23:30:00-01:00", "0000-01-01T00:30:00+01:00"}) {
    write_task("T-001", fmt::format("---\nid: T-001\ntitle: a\ncreated_at: {}\n---\n", when));
    const std::string before = read_file(task_path("T-001"));
    EXPECT_TRUE(testing::has_text(error("task.update", js(R"({"id": "T-001", "title": "b"})")),
                                  "refusing to write " + task_path_text("T-001")))
        << when;
    EXPECT_EQ(read_file(task_path("T-001")), before);
  }
  EXPECT_TRUE(entries().empty());
  // The same clock time, but given in UTC, is within the range. The refusal depends on the
  // converted instant and not on the year 9999 as such.
  write_task("T-001", "---\nid: T-001\ntitle: a\ncreated_at: 9999-12-31T23:30:00Z\n---\n");
  ok("task.update", js(R"({"id": "T-001", "title": "b"})"));
  EXPECT_EQ(read_task("T-001").metadata.title, "b");
}

TEST_F(TaskOpsTest, AContextRootedAtALinkUsesTheCanonicalRoot) {
  const std::filesystem::path link = dir_ / "link";
  std::filesystem::create_directory_symlink(root_, link);
  // Just the root is spelled through the link; the other paths and the index are those of the real
  // project. A path built from the link would therefore differ from the one already indexed.
  OpContext via_link{Actor::cli(),
                     Project{link, ctx_->project.file, ctx_->project.dir, ctx_->project.data_dir},
                     ctx_->index};
  auto run_link = [&](std::string_view name, json::Value input) {
    auto r = runner::run_operation(via_link, registry_, name, std::move(input), {});
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().to_string());
    if (!r) return json::Value();
    // An operation's outcome is either mutating or a read, and the output is taken from whichever
    // applies.
    return r->mutating() ? r->mutating()->output : r->read()->output;
  };
  run_link("task.create", js(R"({"title": "a"})"));
  run_link("task.create", js(R"({"title": "gone"})"));
  run_link("task.update", js(R"({"id": "T-001", "title": "b"})"));
  run_link("task.delete", js(R"({"id": "T-002"})"));

  // Joins all indexed paths into one value. A single canonical path shows that T-001 was not
  // indexed a second time under the link, and that the delete found the row of T-002. The quotes
  // come from how db() renders text.
  EXPECT_EQ(db("SELECT group_concat(path) FROM files_meta"), "'" + task_path_text("T-001") + "'");
  EXPECT_EQ(task_rows("T-002"), "0");
  EXPECT_EQ(run_link("task.read", js(R"({"id": "T-001"})"))["path"], task_path_text("T-001"));
  const json::Value activity = run_link("task.activity", js(R"({"task_id": "T-001"})"));
  // Activity finds entries by file path, so the update is found only when recording and lookup
  // spell the path alike.
  EXPECT_EQ(activity.size(), 1u) << json::to_compact(activity);
  for (const AuditEntry& e : entries()) {
    for (const std::string& f : e.files_changed) {
      EXPECT_TRUE(testing::starts_with(f, path_text(root_))) << f;
    }
  }
}

// ---- task.delete -----------------------------------------------------------------------------

TEST_F(TaskOpsTest, DeleteRemovesFileAndRowsAndUndoBringsThemBack) {
  // The two tasks name each other, so deleting T-001 leaves a dangling dependency in T-002, which
  // must stay as it is.
  ok("task.create", js(R"({"title": "a", "depends_on": ["T-002"]})"));
  ok("task.create", js(R"({"title": "b", "depends_on": ["T-001"]})"));
  dir_.write("proj/.corvane/comments/T-001.jsonl", "{}\n");
  const std::string text = read_file(task_path("T-001"));
  const json::Value input = js(R"({"id": "T-001", "x": 1})");
  json::Value out = ok("task.delete", input);
  EXPECT_EQ(out, (json::Value{{"id", "T-001"}, {"path", task_path_text("T-001")}}));
  EXPECT_FALSE(std::filesystem::exists(task_path("T-001")));
  EXPECT_EQ(task_rows("T-001"), "0");
  // Nothing else is touched.
  EXPECT_TRUE(std::filesystem::exists(root_ / ".corvane/comments/T-001.jsonl"));
  EXPECT_EQ(read_task("T-002").metadata.depends_on, std::vector<std::string>{"T-001"});

  // The newest entry, the delete; the two creates come after it.
  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.op_name, "task.delete");
  EXPECT_EQ(e.params_hash, ops::params_digest(input));
  EXPECT_NE(e.params_hash, ops::params_digest(js(R"({"id": "T-001"})")));
  EXPECT_EQ(e.files_changed, std::vector<std::string>{task_path_text("T-001")});
  EXPECT_EQ(undo::decode<UndoDelete>(e.undo_data.value()).value(),
            (UndoDelete{task_path_text("T-001"), text}));

  auto op = registry_.get("task.delete");
  ASSERT_TRUE(op->undo(*ctx_, *e.undo_data).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), text);
  // Undoing a delete indexes the file again, unlike the undo of a create or an update, which
  // leaves the rows as they are.
  EXPECT_EQ(task_rows("T-001"), "1");
  // The two-string array form; trailing text is refused.
  const std::string arr = json::to_compact(json::Value::array({task_path_text("T-001"), "x"}));
  ASSERT_TRUE(op->undo(*ctx_, arr).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), "x");
  // "x" is no task, so indexing the restored file takes the row away and does not keep the old
  // one.
  EXPECT_EQ(task_rows("T-001"), "0");
  EXPECT_TRUE(
      testing::has_text(op->undo(*ctx_, arr + " x").error().to_string(), "trailing characters"));
}

TEST_F(TaskOpsTest, DeleteTakesBrokenFilesButNotUnreadableOnes) {
  // The front matter is broken, but a delete needs just the text for its undo record, so a user
  // can still remove such a file.
  write_task("T-001", "---\nbroken: [\n");
  // The \xff byte makes the text invalid UTF-8. The delete refuses it, since otherwise it would
  // remove a file whose content it could not record.
  write_task("T-002", "---\nid: T-002\ntitle: \xff\n---\n");
  OperationPreview p = preview("task.delete", js(R"(["T-001"])"));
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0], (PreviewChange{task_path_text("T-001"), PreviewKind::Delete,
                                         "---\nbroken: [\n", std::nullopt}));
  EXPECT_TRUE(std::filesystem::exists(task_path("T-001")));

  ok("task.delete", js(R"(["T-001"])"));
  EXPECT_FALSE(std::filesystem::exists(task_path("T-001")));
  ASSERT_TRUE(
      registry_.get("task.delete")->undo(*ctx_, entries().at(0).undo_data.value()).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), "---\nbroken: [\n");
  // The file is back as it was, but it still does not parse, so there is nothing to index.
  EXPECT_EQ(task_rows("T-001"), "0");

  for (bool as_preview : {false, true}) {
    EXPECT_EQ(
        error("task.delete", js(R"({"id": "T-002"})"), as_preview),
        "filesystem error at " + task_path_text("T-002") + ": stream did not contain valid UTF-8");
    EXPECT_TRUE(testing::starts_with(error("task.delete", js(R"({"id": "T-404"})"), as_preview),
                                     "filesystem error at " + task_path_text("T-404")));
    EXPECT_EQ(error("task.delete", js(R"({"id": ""})"), as_preview),
              "internal error: invalid id: id must not be empty");
  }
  EXPECT_TRUE(std::filesystem::exists(task_path("T-002")));
}

TEST_F(TaskOpsTest, DeleteKeepsTheFileWhenTheIndexFails) {
  ok("task.create", js(R"({"title": "a"})"));
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    lock->poison();
  }
  // The rows are removed before the file, so an index failure stops the delete while the file is
  // still there.
  EXPECT_TRUE(
      testing::has_text(error("task.delete", js(R"({"id": "T-001"})")), "index mutex poisoned"));
  EXPECT_TRUE(std::filesystem::exists(task_path("T-001")));
}

TEST_F(TaskOpsTest, DeleteReindexesWhenTheRemovalFails) {
  ok("task.create", js(R"({"title": "a"})"));
  const std::size_t before = entries().size();
  {
    // Makes the removal report EBUSY without needing a file that is really busy. The hook ends
    // with this block, so later removals work again.
    mutation::ScopedRemoveHook refuse([](const std::filesystem::path&) { return EBUSY; });
    EXPECT_EQ(
        error("task.delete", js(R"({"id": "T-001"})")),
        "filesystem error at " + task_path_text("T-001") + ": " + IoError::from_errno(EBUSY).text);
  }
  EXPECT_TRUE(std::filesystem::exists(task_path("T-001")));
  // The row was already gone when the removal failed, so finding it here means the delete put it
  // back. Without that the index would miss a task that still exists.
  EXPECT_EQ(task_rows("T-001"), "1");
  // A delete that did not happen must leave no entry, or an undo could later be offered for it.
  EXPECT_EQ(entries().size(), before);
}

// ---- undo records that point outside the project -----------------------------------------------

TEST_F(TaskOpsTest, UndoRefusesPathsOutsideTheProject) {
  // Lies in dir_ next to the project directory, so "../outside.md" from the project root reaches
  // it.
  const std::filesystem::path outside = dir_.write("outside.md", "precious");
  struct Case {
    std::string op;
    std::string path;
  };
  // Absolute paths, a relative path, and one that starts with the project root but climbs out
  // again. That last one would pass a plain prefix comparison, so the check has to resolve the
  // ".." parts first.
  const std::vector<Case> cases = {
      {"task.create", path_text(outside)},
      {"task.update", path_text(outside)},
      {"task.delete", path_text(outside)},
      {"task.update", path_text(root_ / "tasks/../../outside.md")},
      {"task.delete", "../outside.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path);
    // A create record holds a path alone. Update and delete records share the form of path plus
    // old text, so UndoUpdate serves for both.
    const std::string undo = c.op == "task.create"
                                 ? undo::encode_path(UndoCreate{c.path})
                                 : undo::encode_path_before(UndoUpdate{c.path, "overwritten"});
    auto r = registry_.get(c.op)->undo(*ctx_, undo);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), OpError::Kind::Fs);
    EXPECT_TRUE(testing::has_text(r.error().to_string(), ": path escapes project root"));
    // The refusal has to come before any write or removal; an error reported afterwards would
    // leave the file changed or gone.
    EXPECT_EQ(read_file(outside), "precious");
  }
}

}  // namespace
}  // namespace corvane
