/*
 * Runs the operations that add, reword, toggle and delete checklist items in a task's Markdown
 * file, and checks what they leave in three places: the file, the task_checklist index table and
 * the audit log. Many tests put a task file in place by hand, call an operation by its name
 * through the fixture, then read the file back through the parser. The audit entry of a change
 * carries an undo record, which holds the whole earlier text and can be fed back to restore it.
 * Refused calls and previews must leave the file and the log as they were.
 */
#include "ops/checklist_ops.h"

#include <gtest/gtest.h>

#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;
using testing::read_file;

// These repeat ids spelled out in kThreeItems, so the two must change together. The item ids
// differ just in their last digits, which lets a short replace turn one item's id into another's.
constexpr std::string_view kA = "0190a4c8-7d3e-7c1f-8b2a-0123456789aa";
constexpr std::string_view kB = "0190a4c8-7d3e-7c1f-8b2a-0123456789bb";

// T-001 with three items: A (open), B (done at a stored time), C (open).
constexpr std::string_view kThreeItems =
    "---\nid: T-001\ntitle: t\nchecklist:\n"
    "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789aa\n    text: first\n    done: false\n"
    "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789bb\n    text: second\n    done: true\n"
    "    completed_at: 2025-03-02T08:00:00Z\n"
    "  - id: 0190a4c8-7d3e-7c1f-8b2a-0123456789cc\n    text: third\n    done: false\n"
    "---\nbody\n";

// Checklists are read from the task file itself, so what a test sees through items() does not
// depend on the index, which is queried separately with SQL.
class ChecklistOpsTest : public testing::OpFixture {
 protected:
  // Writes the file without going through an operation, so neither the index nor the audit log
  // learns of it until a later call touches the task.
  void write_task(std::string_view id, std::string_view text) {
    dir_.write("proj/tasks/" + std::string(id) + ".md", text);
  }

  // Reads the file anew at each call. A file that does not parse is reported as a test failure and
  // gives an empty list, so the test itself goes on.
  std::vector<ChecklistItem> items(std::string_view id = "T-001") {
    auto f = parser::read_taskfile(ctx_->project.dir, task_path(id));
    if (!f) ADD_FAILURE() << f.error().to_string();
    return f ? f->metadata.checklist : std::vector<ChecklistItem>{};
  }

  // `extra` is pasted in raw after the item id, so it must start with a comma: `, "done": true`
  // gives an object whose third member is `done`. The doubled braces are fmt's escape for single
  // ones.
  json::Value in(std::string_view item_id, std::string_view extra = "") {
    return js(fmt::format(R"({{"task_id": "T-001", "item_id": "{}"{}}})", item_id, extra));
  }
};

TEST_F(ChecklistOpsTest, AddAppendsAnItemAndRecordsTheEarlierText) {
  ok("task.create", js(R"({"title": "t", "body": "keep\n"})"));
  // Taken after the create, since the undo record must hold the file as it stood just before the
  // add.
  const std::string before = read_file(task_path("T-001"));
  // The member `x` matches no field and is accepted. The audit entry's hash is checked below
  // against the digest of this whole input, `x` included.
  const json::Value input = js(R"({"task_id": "T-001", "text": "  spaced  ", "x": 1})");
  json::Value out = ok("checklist.add", input);

  ASSERT_EQ(items().size(), 1u);
  const ChecklistItem first = items()[0];
  EXPECT_EQ(first.text, "  spaced  ");
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.id.version(), 7u);
  // The keys come out sorted at both levels, and an open item has no completed_at member at all
  // rather than a null one.
  EXPECT_EQ(json::to_compact(out),
            fmt::format(R"({{"item":{{"done":false,"id":"{}","text":"  spaced  "}},"path":"{}",)"
                        R"("task_id":"T-001"}})",
                        first.id.to_string(), task_path_text("T-001")));
  EXPECT_EQ(db("SELECT text FROM task_checklist WHERE task_id = 'T-001'"), "'  spaced  '");

  // Entries come newest first, so place 0 is the add and not the task.create before it.
  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.op_name, "checklist.add");
  EXPECT_EQ(e.params_hash, ops::params_digest(input));
  EXPECT_EQ(e.files_changed, std::vector<std::string>{task_path_text("T-001")});
  EXPECT_EQ(undo::decode<UndoUpdate>(e.undo_data.value()).value(),
            (UndoUpdate{task_path_text("T-001"), before}));

  // Appended last, an empty text too; equal texts get their own ids.
  ok("checklist.add", js(R"(["T-001", ""])"));
  // With no idempotency key, the same input runs again instead of being replayed, so this makes a
  // further item with a UUID of its own.
  ok("checklist.add", js(R"(["T-001", ""])"));
  const auto all = items();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], first);
  EXPECT_EQ(all[1].text, "");
  EXPECT_NE(all[1].id, all[2].id);
  EXPECT_EQ(parser::read_taskfile(ctx_->project.dir, task_path("T-001"))->body, "keep\n");
}

TEST_F(ChecklistOpsTest, ToggleSetsOrFlipsDoneAndKeepsCompletionInStep) {
  struct Case {
    std::string name;
    std::string item;
    std::string done;  // the input's `done` member, if any
    bool want_done;
    // "kept": the stored time stays; "now": a new time; "none": cleared or still absent.
    std::string want_completed;
  };
  // A missing `done` and a null one both mean flip, while a boolean sets the value whatever it
  // was. B starts with a stored time: setting it done again must keep that time, and flipping it
  // open must drop it.
  const std::vector<Case> cases = {
      {"flip open", std::string(kA), "", true, "now"},
      {"null flips", std::string(kA), R"(, "done": null)", true, "now"},
      {"flip done", std::string(kB), "", false, "none"},
      {"set done on done", std::string(kB), R"(, "done": true)", true, "kept"},
      {"set open on open", std::string(kA), R"(, "done": false)", false, "none"},
      {"set done on open", std::string(kA), R"(, "done": true)", true, "now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the file again gives each case the same start. The audit log is not reset, so its
    // growth is measured from a count taken before the call.
    write_task("T-001", kThreeItems);
    const std::size_t audits = entries().size();
    // Taken before the call and compared in whole seconds as "not earlier", because the call can
    // finish within the same second.
    const Instant start = Instant::now();
    json::Value out = ok("checklist.toggle", in(c.item, c.done));
    EXPECT_EQ(out["done"], c.want_done);
    EXPECT_EQ(out["item_id"], c.item);
    const auto all = items();
    // A stands first and B second in kThreeItems, and a toggle keeps the order, so the place tells
    // which item was changed.
    const ChecklistItem& it = c.item == kA ? all[0] : all[1];
    EXPECT_EQ(it.done, c.want_done);
    if (c.want_completed == "kept") {
      EXPECT_EQ(it.completed_at, all[1].completed_at);
      EXPECT_EQ(it.completed_at->to_z(), "2025-03-02T08:00:00Z");
    } else if (c.want_completed == "now") {
      // Stops the test if the time is missing, since the next check reads through the optional.
      ASSERT_TRUE(it.completed_at.has_value());
      EXPECT_GE(it.completed_at->secs, start.secs);
    } else {
      EXPECT_FALSE(it.completed_at.has_value());
    }
    // The others stay; the file is rewritten and audited even when nothing changed.
    EXPECT_FALSE(all[2].done);
    EXPECT_EQ(entries().size(), audits + 1);
  }
}

TEST_F(ChecklistOpsTest, UpdateFindsTheItemInEveryUuidForm) {
  // These are kB in upper case, in braces, as a URN and without hyphens. Ids have to be compared
  // by value: a comparison of text would find none of these in the file.
  const std::vector<std::string> forms = {
      "0190A4C8-7D3E-7C1F-8B2A-0123456789BB",
      "{0190a4c8-7d3e-7c1f-8b2a-0123456789bb}",
      "urn:uuid:0190a4c8-7d3e-7c1f-8b2a-0123456789bb",
      "0190a4c87d3e7c1f8b2a0123456789bb",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    write_task("T-001", kThreeItems);
    json::Value out = ok("checklist.update", in(form, R"(, "text": " new ")"));
    // Whatever form came in, the output gives the id in lower case with hyphens. It does not
    // repeat the new text.
    EXPECT_EQ(out, (json::Value{{"item_id", std::string(kB)},
                                {"path", task_path_text("T-001")},
                                {"task_id", "T-001"}}));
    const auto all = items();
    ASSERT_EQ(all.size(), 3u);
    // Same place, done and completion time; only the text changed.
    EXPECT_EQ(all[1].text, " new ");
    EXPECT_TRUE(all[1].done);
    EXPECT_EQ(all[1].completed_at->to_z(), "2025-03-02T08:00:00Z");
    EXPECT_EQ(all[0].text, "first");
  }
}

TEST_F(ChecklistOpsTest, DeleteRemovesEveryItemWithTheId) {
  // Two items share id A.
  std::string dup(kThreeItems);
  // Gives the third item A's id, so the ids run A, B, A. Deleting A must then take places 0 and 2
  // and leave "second".
  dup.replace(dup.find("0123456789cc"), 12, "0123456789aa");
  write_task("T-001", dup);
  ok("checklist.delete", in(kA));
  auto all = items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text, "second");
  // The array form gives the fields by position, the task first and then the item. Removing the
  // last item leaves an empty checklist and no row in the index.
  ok("checklist.delete", js(fmt::format(R"(["T-001", "{}"])", kB)));
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(db("SELECT count(*) FROM task_checklist"), "0");
}

// Hand-edited files: an id repeated within one checklist, and a task copied under a new id with
// its items' ids. Both index, and update and toggle change the first item of the id.
TEST_F(ChecklistOpsTest, RepeatedItemIdsIndexAndChangeTheFirstItem) {
  std::string dup(kThreeItems);
  dup.replace(dup.find("0123456789cc"), 12, "0123456789aa");
  std::string copy(kThreeItems);
  // The first "T-001" in the text is on the `id` line, so the copy gets a new task id and keeps
  // the item ids A, B and C.
  copy.replace(copy.find("T-001"), 5, "T-002");
  struct Case {
    std::string name;
    std::string op;
    std::string extra;
    std::string want_row;  // text, done of item A's index row
  };
  const std::vector<Case> cases = {
      {"toggle", "checklist.toggle", "", "first, 1"},
      {"update", "checklist.update", R"(, "text": "renamed")", "renamed, 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files start afresh for each case, while the index still holds the rows of the case
    // before. The second case expects `renamed, 0`, so the call has to bring the rows in line with
    // the file, not keep the toggled state.
    write_task("T-001", dup);
    write_task("T-002", copy);
    const std::size_t audits = entries().size();
    ok(c.op, in(kA, c.extra));
    const auto all = items();
    ASSERT_EQ(all.size(), 3u);
    // The ids run A, B, A here. The third item shares its id with the changed one and must keep
    // its text and stay open.
    EXPECT_EQ(all[2].text, "third");
    EXPECT_FALSE(all[2].done);
    EXPECT_EQ(db(fmt::format("SELECT text || ', ' || done FROM task_checklist WHERE task_id = "
                             "'T-001' AND item_id = '{}'",
                             kA)),
              "'" + c.want_row + "'");
    // Three items in the file make two rows, since the two with id A share one, and that row shows
    // the first of them.
    EXPECT_EQ(db("SELECT count(*) FROM task_checklist WHERE task_id = 'T-001'"), "2");

    // T-002's items carry the same ids as T-001's and still get their own three rows, so an index
    // row belongs to a task and an item id together.
    ok(c.op, js(fmt::format(R"({{"task_id": "T-002", "item_id": "{}"{}}})", kA, c.extra)));
    EXPECT_EQ(db("SELECT count(*) FROM task_checklist WHERE task_id = 'T-002'"), "3");
    EXPECT_EQ(entries().size(), audits + 2);
  }
}

TEST_F(ChecklistOpsTest, RefusalsLeaveFileIndexAndLogAlone) {
  write_task("T-001", kThreeItems);
  // T-002 holds another task's id, T-003 a byte that is not UTF-8, and T-004 YAML that breaks off
  // inside a list. Each stops the loading for a different reason, so each has its own message.
  write_task("T-002", "---\nid: T-001\ntitle: copy\n---\n");
  write_task("T-003", "---\nid: T-003\ntitle: \xff\n---\n");
  write_task("T-004", "---\nid: T-004\ntitle: [\n---\n");
  // A well-formed id that no item has, so the call gets past parsing and fails at the lookup.
  const std::string missing = "0190a4c8-7d3e-7c1f-8b2a-0123456789dd";
  struct Case {
    std::string op;
    std::string input;
    std::string want;
  };
  // The rows run from input that cannot be decoded, through task ids that break the rules, to
  // files that cannot be loaded and items that are not there. `want` is a part of the message, not
  // the whole. The id of 65 characters is one over the limit. The last row gives the id in upper
  // case and expects it in lower case, as the parsed id is what gets printed.
  const std::vector<Case> cases = {
      {"checklist.add", R"({"text": "x"})", "serialization error: missing field `task_id`"},
      {"checklist.add", R"({"task_id": "T-001", "text": 1})", "expected a string"},
      {"checklist.add", R"(["T-001"])",
       "invalid length 1, expected struct ChecklistAddInput with 2 elements"},
      {"checklist.add", R"(["T-001", "x", 1])", "expected fewer elements in array"},
      {"checklist.add", R"("T-001")", "expected struct ChecklistAddInput"},
      {"checklist.update", R"(["T-001", "nope", "x"])", "UUID parsing failed: "},
      {"checklist.update", R"({"task_id": "T-001", "item_id": 1, "text": "x"})",
       "expected a formatted UUID string"},
      {"checklist.update", R"(["T-001"])", "struct ChecklistUpdateInput with 3 elements"},
      {"checklist.toggle", R"(["T-001"])", "struct ChecklistToggleInput with 3 elements"},
      {"checklist.toggle", fmt::format(R"(["T-001", "{}", 1])", kA), "expected a boolean"},
      {"checklist.delete", R"([])", "struct ChecklistDeleteInput with 2 elements"},
      {"checklist.add", R"({"task_id": "", "text": "x"})",
       "internal error: invalid id: id must not be empty"},
      {"checklist.add", R"({"task_id": ".T", "text": "x"})", "id must not start with '.'"},
      {"checklist.add", "{\"task_id\": \"" + std::string(65, 'T') + "\", \"text\": \"x\"}",
       "id must be at most 64 characters"},
      {"checklist.add", R"({"task_id": "T-404", "text": "x"})",
       "filesystem error at " + task_path_text("T-404") + ": "},
      {"checklist.add", R"({"task_id": "T-003", "text": "x"})",
       "filesystem error at " + task_path_text("T-003") + ": stream did not contain valid UTF-8"},
      {"checklist.add", R"({"task_id": "T-004", "text": "x"})",
       "parse error in " + task_path_text("T-004")},
      {"checklist.add", R"({"task_id": "T-002", "text": "x"})",
       "internal error: task file " + task_path_text("T-002") + " holds id `T-001`, not `T-002`"},
      {"checklist.update", fmt::format(R"(["T-001", "{}", "x"])", missing),
       "internal error: checklist item " + missing + " not found"},
      {"checklist.toggle", fmt::format(R"(["T-001", "{}"])", missing),
       "checklist item " + missing + " not found"},
      {"checklist.delete", fmt::format(R"(["T-001", "{}"])", "0190A4C8-7D3E-7C1F-8B2A-0123456789DD"),
       "checklist item " + missing + " not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.input);
    EXPECT_TRUE(testing::has_text(error(c.op, js(c.input)), c.want));
  }
  EXPECT_EQ(read_file(task_path("T-001")), kThreeItems);
  EXPECT_EQ(read_file(task_path("T-002")), "---\nid: T-001\ntitle: copy\n---\n");
  // The files were put in by hand and no call succeeded, so the log and the tasks table are as
  // empty as at the start.
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(db("SELECT count(*) FROM tasks"), "0");
}

// A preview shows no change; what the call refuses, it refuses too (the preview table covers
// that for every operation).
TEST_F(ChecklistOpsTest, PreviewIsEmptyAndWritesNothing) {
  write_task("T-001", kThreeItems);
  for (const std::string op :
       {"checklist.add", "checklist.update", "checklist.toggle", "checklist.delete"}) {
    SCOPED_TRACE(op);
    // One input serves the four operations: fields that an operation does not take, such as
    // `item_id` for an add, are ignored.
    EXPECT_TRUE(preview(op, in(kA, R"(, "text": "x")")).changes.empty());
    // The final `true` asks for the preview's error. T-404 has no file, so a preview has to load
    // the task before it can answer.
    EXPECT_TRUE(testing::starts_with(
        error(op,
              js(R"({"task_id": "T-404", "item_id": ")" + std::string(kA) + R"(", "text": "x"})"),
              true),
        "filesystem error at "));
  }
  EXPECT_EQ(read_file(task_path("T-001")), kThreeItems);
  EXPECT_TRUE(entries().empty());
}

TEST_F(ChecklistOpsTest, ReplayWithAKeyAddsOnce) {
  write_task("T-001", kThreeItems);
  const RunOptions key{std::string("k-1"), false};
  auto first = run("checklist.add", js(R"(["T-001", "once"])"), key);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The same key and input must give back the first result byte for byte, new item id included,
  // without a second run: three items plus one make 4, with one audit entry.
  auto again = run("checklist.add", js(R"(["T-001", "once"])"), key);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->to_json_bytes(), first->to_json_bytes());
  EXPECT_EQ(items().size(), 4u);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ChecklistOpsTest, UndoWritesTheEarlierTextBackUnderTheRoot) {
  write_task("T-001", kThreeItems);
  ok("checklist.toggle", in(kA));
  const std::string undo_data = entries().at(0).undo_data.value();
  auto op = registry_.get("checklist.toggle");
  // The undo is handed just the context and the record, so the record has to carry both the path
  // and the whole earlier text.
  ASSERT_TRUE(op->undo(*ctx_, undo_data).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), kThreeItems);
  // The index keeps the changed file until it is reindexed.
  EXPECT_EQ(db("SELECT done FROM task_checklist WHERE text = 'first'"), "1");

  // A removed file comes back; the same undo serves every checklist operation.
  std::filesystem::remove(task_path("T-001"));
  ASSERT_TRUE(registry_.get("checklist.delete")->undo(*ctx_, undo_data).has_value());
  EXPECT_EQ(read_file(task_path("T-001")), kThreeItems);

  const std::string outside = path_text(dir_ / "outside.md");
  // `dir_` is the folder above the project, so the path lies outside the root. The record comes
  // from the real encoder and therefore decodes, which leaves the path check as the reason for the
  // refusal.
  const std::string crafted = undo::encode_path_before(UndoUpdate{outside, "x"});
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, crafted).error().to_string(),
                                "path escapes project root"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside.md"));
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, "{}").error().to_string(),
                                "serialization error: missing field `path`"));
}

// `done` must stay out of `required` and allow null, because a missing or null value is what asks
// for a flip.
TEST(ChecklistSchemas, ToggleDoneIsANullableDocumentedField) {
  const json::Value s = ChecklistToggleOp().input_schema();
  EXPECT_EQ(s["title"], "ChecklistToggleInput");
  EXPECT_EQ(s["required"], json::Value::array({"task_id", "item_id"}));
  EXPECT_EQ(s["properties"]["item_id"]["format"], "uuid");
  EXPECT_EQ(s["properties"]["done"]["type"], json::Value::array({"boolean", "null"}));
  EXPECT_TRUE(s["properties"]["done"]["default"].is_null());
  // Compared word for word, so a new wording in the schema has to be made here too.
  EXPECT_EQ(s["properties"]["done"]["description"],
            "`None` flips the current value. `Some` sets it explicitly. Either way\n"
            "`completed_at` is set to `now` on false\u2192true and cleared on true\u2192false.");
  EXPECT_EQ(ChecklistAddOp().input_schema()["required"], json::Value::array({"task_id", "text"}));
}

}  // namespace
}  // namespace corvane
