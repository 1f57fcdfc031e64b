#include "ops/history.h"

#include <gtest/gtest.h>

#include "ops/activity_op.h"
#include "ops/registry.h"
#include "ops/runner.h"
#include "ops/undo.h"
#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "store/paths.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::js;
using testing::TempDir;

TaskMetadata task(std::string title, std::string status = "todo") {
  TaskMetadata m;
  m.id = EntityId("T-001");
  m.title = std::move(title);
  m.status = TaskStatus(std::move(status));
  return m;
}

std::string text_of(const TaskMetadata& m) { return parser::serialize_taskfile(TaskFile{m, ""}); }

// A project with an index and the path of task T-001, for hand-built audit entries.
struct HistoryProject {
  HistoryProject() {
    std::filesystem::create_directories(dir_ / "tasks");
    auto index = index::IndexHandle::open_for_project(dir_.path());
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    ctx_.emplace(OpContext{Actor::cli(), Project{dir_.path(), ProjectFile{}}, *index});
    path_ = parser::task_file_path(dir_.path(), EntityId("T-001"));
  }

  // Records an audit entry as the named operation would, for the given file.
  void record(std::string id, std::string op, std::string ts, std::optional<std::string> undo,
              std::optional<std::filesystem::path> file = std::nullopt) {
    AuditEntry e{std::move(id), std::move(op), "cli", "h", std::move(ts),
                 {path_text(file.value_or(path_))}, std::move(undo)};
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
  }

  void update(std::string id, std::string ts, const TaskMetadata& before,
              std::optional<std::filesystem::path> file = std::nullopt) {
    const std::filesystem::path p = file.value_or(path_);
    record(std::move(id), "task.update", std::move(ts),
           undo::encode_path_before(UndoUpdate{path_text(p), text_of(before)}), p);
  }

  TempDir dir_;
  std::optional<OpContext> ctx_;
  std::filesystem::path path_;
};

class HistoryTest : public ::testing::Test, protected HistoryProject {};

TEST(DiffTaskFields, ComparesTheListedFieldsOnly) {
  TaskMetadata a = task("A");
  TaskMetadata b = a;
  b.tags = {"x"};
  b.status = TaskStatus("done");
  b.checklist.push_back(ChecklistItem{});
  b.extra["k"] = 1;
  b.epic = "E";
  EXPECT_EQ(history::diff_task_fields(a, b),
            js(R"({"status": {"from": "todo", "to": "done"}, "tags": {"from": [], "to": ["x"]}})"));
  TaskMetadata c = a;
  c.description = "";
  c.due = Date{2025, 1, 2};
  c.story_points = 3;
  EXPECT_EQ(history::diff_task_fields(a, c),
            js(R"({"description": {"from": null, "to": ""}, "due": {"from": null, "to": "2025-01-02"},
                   "story_points": {"from": null, "to": 3}})"));
  TaskMetadata d = a, e = a;
  d.tags = {"a", "b"};
  e.tags = {"b", "a"};
  EXPECT_EQ(history::diff_task_fields(d, e).size(), 1u);
}

TEST_F(HistoryTest, ChangesNewestFirstAgainstTheNextVersion) {
  update("a1", "2025-01-01T00:00:00+00:00", task("A"));
  update("a2", "2025-01-02T00:00:00+00:00", task("B"));
  // An update of fields outside the comparison leaves no entry and no gap.
  TaskMetadata c_with_body = task("C");
  c_with_body.project = "P";
  update("a3", "2025-01-03T00:00:00+00:00", c_with_body);
  record("a4", "task.update", "2025-01-04T00:00:00+00:00", std::string("not json"));
  record("a5", "task.update", "2025-01-05T00:00:00+00:00", std::nullopt);

  auto h = history::task_field_history(*ctx_, task("C"), path_);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].audit_id, "a2");
  EXPECT_EQ((*h)[0].diffs, js(R"({"title": {"from": "B", "to": "C"}})"));
  EXPECT_EQ((*h)[0].fields_changed, std::vector<std::string>{"title"});
  EXPECT_EQ((*h)[1].audit_id, "a1");
  EXPECT_EQ((*h)[1].diffs, js(R"({"title": {"from": "A", "to": "B"}})"));
}

TEST_F(HistoryTest, EntriesOfLookAlikePathsAreNotMixedIn) {
  // T_1 is a LIKE pattern matching T-1 (and t-1 ignoring case); only the exact file counts.
  const auto other = parser::task_file_path(dir_.path(), EntityId("T-1"));
  const auto mine = parser::task_file_path(dir_.path(), EntityId("T_1"));
  update("o1", "2025-01-01T00:00:00+00:00", task("other"), other);
  update("m1", "2025-01-02T00:00:00+00:00", task("mine old"), mine);
  auto entries = history::entries_for_path(ctx_->index, mine);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, "m1");
}

TEST_F(HistoryTest, ManyEntriesOfALookAlikePathDoNotCrowdOutTheTasksOwn) {
  const auto other = parser::task_file_path(dir_.path(), EntityId("T-1"));
  const auto mine = parser::task_file_path(dir_.path(), EntityId("T_1"));
  update("m1", "2025-01-01T00:00:00+00:00", task("mine old"), mine);
  for (int i = 0; i < 1000; ++i) {
    update(fmt::format("o{:04}", i), fmt::format("2025-02-01T00:00:{:02}.{:03}+00:00", i / 1000, i % 1000),
           task("other"), other);
  }
  auto entries = history::entries_for_path(ctx_->index, mine);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, "m1");
  // Letter case counts too.
  const auto upper = parser::task_file_path(dir_.path(), EntityId("t_1"));
  EXPECT_TRUE(history::entries_for_path(ctx_->index, upper).value().empty());
}

TEST(StatusSince, FromTheAuditLogOrTheTaskItself) {
  struct Case {
    std::string name;
    std::function<void(HistoryProject&)> setup;
    TaskMetadata current;
    std::string want;  // empty: about now
  };
  TaskMetadata with_created = task("x");
  with_created.created_at = *Instant::parse_rfc3339("2024-06-01T00:00:00Z");
  TaskMetadata with_updated = task("x");
  with_updated.updated_at = *Instant::parse_rfc3339("2024-07-01T00:00:00Z");
  const Case cases[] = {
      {"no entries: created_at", [](HistoryProject&) {}, with_created, "2024-06-01T00:00:00Z"},
      {"no entries: updated_at", [](HistoryProject&) {}, with_updated, "2024-07-01T00:00:00Z"},
      {"no entries: now", [](HistoryProject&) {}, task("x"), ""},
      {"back to todo",
       [](HistoryProject& t) {
         t.record("c", "task.create", "2025-01-01T00:00:00+00:00", std::nullopt);
         t.update("u1", "2025-01-02T00:00:00+00:00", task("x", "todo"));
         t.update("u2", "2025-01-03T00:00:00+00:00", task("x", "done"));
       },
       task("x", "todo"), "2025-01-03T00:00:00Z"},
      {"status never touched: oldest create",
       [](HistoryProject& t) {
         t.record("c1", "task.create", "2025-01-01T00:00:00+00:00", std::nullopt);
         t.record("c2", "task.create", "2025-01-05T00:00:00+00:00", std::nullopt);
         t.update("u1", "2025-01-09T00:00:00+00:00", task("y", "todo"));
       },
       task("x", "todo"), "2025-01-01T00:00:00Z"},
      {"unparseable timestamp: now",
       [](HistoryProject& t) { t.update("u1", "yesterday", task("x", "todo")); }, task("x", "done"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryProject t;
    c.setup(t);
    const Instant before = Instant::now();
    auto since = history::status_since(*t.ctx_, c.current, t.path_);
    ASSERT_TRUE(since.has_value());
    if (c.want.empty()) {
      EXPECT_GE(*since, before);
    } else {
      EXPECT_EQ(since->to_z(), c.want);
    }
  }
}

TEST_F(HistoryTest, TaskActivityMergesChangesAndCommentsNewestFirst) {
  ASSERT_TRUE(parser::write_task_file(dir_.path(), TaskFile{task("B"), ""}).has_value());
  update("a1", "2025-01-02T00:00:00+00:00", task("A"));
  std::vector<Comment> list = {
      Comment{*Uuid::parse("0190a4c8-7d3e-7c1f-8b2a-0123456789ab"), EntityId("T-001"), "ana", "hi",
              *Instant::parse_rfc3339("2025-01-02T00:00:00Z"), std::nullopt},
      Comment{*Uuid::parse("0190a4c8-7d3e-7c1f-8b2a-0123456789ac"), EntityId("T-001"), "bo", "later",
              *Instant::parse_rfc3339("2025-01-03T00:00:00.5Z"),
              *Instant::parse_rfc3339("2025-01-04T00:00:00Z")},
  };
  ASSERT_TRUE(comments::save_comments(dir_.path(), EntityId("T-001"), list).has_value());

  const OperationRegistry reg = registry::build_registry();
  auto run = [&](json::Value input) {
    return runner::run_operation(*ctx_, reg, "task.activity", std::move(input), {});
  };
  auto r = run(js(R"({"task_id": "T-001"})"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const json::Value out = r->read()->output;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], js(R"({"author": "bo", "body": "later", "comment_id": "0190a4c8-7d3e-7c1f-8b2a-0123456789ac",
                            "kind": "comment", "timestamp": "2025-01-03T00:00:00.500+00:00",
                            "updated_at": "2025-01-04T00:00:00+00:00"})"));
  // Equal timestamps: the change comes before the comment.
  EXPECT_EQ(out[1]["kind"], "change");
  EXPECT_FALSE(out[1].contains("task_id"));
  EXPECT_EQ(out[1]["diffs"], js(R"({"title": {"from": "A", "to": "B"}})"));
  EXPECT_EQ(out[2]["kind"], "comment");
  EXPECT_TRUE(out[2]["updated_at"].is_null());

  EXPECT_EQ(run(js(R"(["T-001", 1, 1])"))->read()->output.size(), 1u);
  EXPECT_EQ(run(js(R"({"task_id": "T-001", "limit": 0})"))->read()->output.size(), 0u);
  EXPECT_EQ(run(js(R"({"task_id": "T-001", "offset": 9})"))->read()->output.size(), 0u);

  struct Case {
    std::string input;
    std::string error;
  };
  const Case refusals[] = {
      {R"({})", "serialization error: missing field `task_id`"},
      {R"([])", "serialization error: invalid length 0, expected struct TaskActivityInput with 3 elements"},
      {R"(["T-001", 1, 2, 3])", "serialization error: invalid length 4, expected fewer elements in array"},
      {R"({"task_id": "a/b"})", "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
      {R"({"task_id": ".x"})", "internal error: invalid id: id must not start with '.'"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.input);
    auto bad = run(js(c.input));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), c.error);
  }
  auto missing = run(js(R"({"task_id": "T-404"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Fs);
}

TEST(TaskActivitySchemas, InputAndOutput) {
  TaskActivityOp op;
  EXPECT_EQ(op.input_schema(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "TaskActivityInput",
    "type": "object", "required": ["task_id"],
    "properties": {
      "task_id": {"type": "string"},
      "limit": {"default": null, "format": "uint", "minimum": 0, "type": ["integer", "null"]},
      "offset": {"default": null, "format": "uint", "minimum": 0, "type": ["integer", "null"]}
    }})"));
  const json::Value out = op.output_schema();
  EXPECT_EQ(out["title"], "Array_of_ActivityItem");
  EXPECT_EQ(out["items"], js(R"({"$ref": "#/$defs/ActivityItem"})"));
  const json::Value& item = out["$defs"]["ActivityItem"];
  ASSERT_EQ(item["oneOf"].size(), 3u);
  EXPECT_EQ(json::to_compact(item["oneOf"][1]["required"]),
            R"(["kind","comment_id","author","body","timestamp"])");
  EXPECT_EQ(item["oneOf"][0]["properties"]["kind"], js(R"({"const": "change", "type": "string"})"));
  EXPECT_EQ(item["oneOf"][0]["properties"]["diffs"],
            js(R"({"additionalProperties": {"$ref": "#/$defs/AnyValue"}, "type": "object"})"));
  EXPECT_TRUE(out["$defs"]["AnyValue"].is_boolean());
}

}  // namespace
}  // namespace corvane
