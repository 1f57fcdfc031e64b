/*
 * Drives the checklist and comment commands on one task and checks each result from several sides:
 * the JSON or terminal text that is printed, the task file parsed back from disk, and the audit
 * entries. SetUp creates T-001, so the audit list already holds one entry when a test begins. ok()
 * gives the JSON of a command meant to succeed, while run() gives the exit code and both streams
 * for failures and terminal output. Identifiers printed by one command are passed to the next, so
 * the order of commands within a test matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "parser/task_file.h"
#include "support/cli_process.h"
#include "support/cli_project.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::js;
using testing::read_file;
using testing::Stdout;

// The checklist and comment commands run through the built program in a fresh project.
class CompanionProgramTest : public testing::CliProjectTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, because a task can be created only inside a project.
    CliProjectTest::SetUp();
    ok({"task", "create", "--title", "Login page"});
  }

  fs::path task_path() const { return root_ / "tasks/T-001.md"; }

  // Parses the stored file instead of trusting a command's answer. A failed read records a
  // non-fatal failure and gives an empty list, since a function that returns a value cannot use
  // ASSERT.
  std::vector<ChecklistItem> checklist() {
    auto f = parser::read_taskfile(store::RootDir::open(root_).value(), task_path());
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
    return f ? f->metadata.checklist : std::vector<ChecklistItem>{};
  }

  // Adds a checklist item and gives its identifier.
  std::string add_item(const std::string& text) {
    return ok({"task", "checklist", "add", "T-001", "--text", text})["output"]["item"]["id"];
  }
};

TEST_F(CompanionProgramTest, ChecklistAddPrintsTheAuditIdAndTheOutput) {
  const json::Value out = ok({"task", "checklist", "add", "T-001", "--text", "write tests"});
  // Exactly two members: a further one at the top level fails here.
  ASSERT_EQ(out.size(), 2u);
  // Entry 0 is the newest one: the task's creation is already recorded, yet the id matches the
  // add.
  EXPECT_EQ(out["audit_id"], audit_entries()[0].id);
  const json::Value& item = out["output"]["item"];
  EXPECT_EQ(out["output"]["task_id"], "T-001");
  EXPECT_EQ(out["output"]["path"], task_path().string());
  EXPECT_EQ(item["text"], "write tests");
  EXPECT_EQ(item["done"], false);

  // On a terminal the answer is an "ok" line with the audit id, then the output object as indented
  // JSON. The keys are looked up one by one because the item's identifier is not known beforehand.
  const CliOutcome human =
      run({"task", "checklist", "add", "T-001", "--text", "second"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  const std::string audit_id = audit_entries()[0].id;
  EXPECT_TRUE(human.out.starts_with("ok (" + audit_id + ")\n{\n")) << human.out;
  for (const char* key : {"\"item\": {", "\"path\": ", "\"task_id\": \"T-001\""}) {
    EXPECT_NE(human.out.find(key), std::string::npos) << key;
  }
  const std::vector<ChecklistItem> items = checklist();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "write tests");
  EXPECT_EQ(items[1].text, "second");
}

TEST_F(CompanionProgramTest, ChecklistEditToggleAndDelete) {
  const std::string a = add_item("a");
  const std::string b = add_item("b");

  json::Value out = ok({"task", "checklist", "edit", "T-001", a, "--text", "a, renamed"});
  // The answer to an edit names the item but not its new text, so the text is checked in the file.
  EXPECT_EQ(out["output"],
            (json::Value{{"item_id", a}, {"path", task_path().string()}, {"task_id", "T-001"}}));
  EXPECT_EQ(checklist()[0].text, "a, renamed");

  // Without --done the state flips each time; with it, the state is set.
  struct Step {
    std::vector<std::string> extra;
    bool want;
  };
  // The item starts as not done, so the two flips give true and then false. Setting true twice
  // leaves true, where a second flip would have given false.
  const Step steps[] = {{{}, true},
                        {{}, false},
                        {{"--done", "true"}, true},
                        {{"--done", "true"}, true},
                        {{"--done", "false"}, false}};
  for (const Step& s : steps) {
    std::vector<std::string> args = {"task", "checklist", "toggle", "T-001", a};
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    out = ok(args);
    EXPECT_EQ(out["output"]["done"], s.want);
    EXPECT_EQ(checklist()[0].done, s.want);
    // The completion time exists exactly while the item is done; going back to false removes it.
    EXPECT_EQ(checklist()[0].completed_at.has_value(), s.want);
  }

  out = ok({"task", "checklist", "delete", "T-001", a});
  EXPECT_EQ(out["output"]["item_id"], a);
  const std::vector<ChecklistItem> items = checklist();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id.to_string(), b);
  // One task creation, two adds, one edit, five toggles and one delete make 10 entries. The toggle
  // that set true on an item already done is counted too.
  EXPECT_EQ(audit_entries().size(), 1u + 2u + 1u + 5u + 1u);
}

TEST_F(CompanionProgramTest, CommentAddEditDeleteAndList) {
  // No stored identity: the operation writes "anonymous"; an empty --author stays empty.
  json::Value out = ok({"task", "comment", "add", "T-001", "--body", "first"});
  const std::string first = out["output"]["comment"]["id"];
  EXPECT_EQ(out["output"]["comment"]["author"], "anonymous");
  EXPECT_EQ(out["output"]["task_id"], "T-001");
  out = ok({"task", "comment", "add", "T-001", "--body", "second", "--author", ""});
  const std::string second = out["output"]["comment"]["id"];
  EXPECT_EQ(out["output"]["comment"]["author"], "");

  out = ok({"task", "comment", "edit", "T-001", first, "--body", "first, edited"});
  // Unlike the checklist commands, the answer carries no path.
  EXPECT_EQ(out["output"], (json::Value{{"comment_id", first}, {"task_id", "T-001"}}));
  out = ok({"task", "comment", "delete", "T-001", second});
  EXPECT_EQ(out["output"], (json::Value{{"comment_id", second}, {"task_id", "T-001"}}));

  const json::Value list = ok({"task", "comment", "list", "T-001"});
  // Reading commands print a bare array, without the audit_id and output members of a change. One
  // entry left shows that the second comment is gone.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[0]["body"], "first, edited");
  EXPECT_TRUE(list[0].contains("updated_at"));

  // No comments: "[]" for programs, nothing at all for people.
  const CliOutcome empty_json = run({"task", "comment", "list", "T-002"});
  // No task T-002 was created, yet listing succeeds; adding a comment to a missing task does not.
  EXPECT_EQ(empty_json.exit_code, 0);
  EXPECT_EQ(empty_json.out, "[]\n");
  const CliOutcome empty_human = run({"task", "comment", "list", "T-002"}, Stdout::Terminal);
  EXPECT_EQ(empty_human.exit_code, 0) << empty_human.err;
  EXPECT_EQ(empty_human.out, "");
}

TEST_F(CompanionProgramTest, CommentListLinesAreExactAndSafe) {
  // Stored text from a shared file: a line break continues the body, an escape sequence is shown
  // as a picture instead of reaching the terminal.
  fs::create_directories(root_ / ".corvane/comments");
  // One JSON object per line. The raw strings keep the backslashes, so the file holds the escapes
  // as text and they become control characters only when a line is parsed. The temporary stream
  // closes at the end of the statement, before the program reads the file.
  std::ofstream(root_ / ".corvane/comments/T-001.jsonl")
      << R"({"id":"0190f5a0-0000-7000-8000-000000000001","task_id":"T-001","author":"alice",)"
         R"("body":"looks good\nship it","created_at":"2025-03-01T10:00:00Z"})"
      << "\n"
      << R"({"id":"0190f5a0-0000-7000-8000-000000000002","task_id":"T-001","author":"bob)"
         R"(\u001b[2J","body":"\u001b]0;owned\u0007done","created_at":"2025-03-02T08:30:00Z"})"
      << "\n";
  const CliOutcome o = run({"task", "comment", "list", "T-001"}, Stdout::Terminal);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // A control character is shown as the picture at U+2400 plus its code: 0x1b becomes U+241B and
  // 0x07 becomes U+2407.
  EXPECT_EQ(o.out,
            "[2025-03-01T10:00:00Z] alice: looks good\nship it\n"
            "[2025-03-02T08:30:00Z] bob\u241b[2J: \u241b]0;owned\u2407done\n");
  const json::Value list = ok({"task", "comment", "list", "T-001"});
  // JSON output keeps the stored character; the pictures belong to the terminal form.
  EXPECT_EQ(list[1]["author"], "bob\x1b[2J");
}

TEST_F(CompanionProgramTest, FailuresAndTheirExitCodes) {
  const std::string item = add_item("a");
  const std::string missing_uuid = "0190f5a0-0000-7000-8000-0000000000ff";
  const std::string task_file = (root_ / "tasks/T-404.md").string();
  // The err text is a prefix. Where it ends in a line break it fixes the whole line; where it ends
  // in a colon and a space, the detail after it is left open.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A missing task fails in two ways: checklist add reports a file-system error with code 4,
  // comment add reports not found with code 3.
  const Case cases[] = {
      {{"task", "checklist", "add", ".x", "--text", "t"},
       1,
       "error: internal error: invalid id: id must not start with '.'\n"},
      {{"task", "comment", "list", "a/b"},
       1,
       "error: internal error: invalid id: id may only contain letters, digits, '-' and '_'\n"},
      {{"task", "checklist", "add", "T-404", "--text", "t"},
       4,
       "error: filesystem error at " + task_file + ": "},
      {{"task", "checklist", "edit", "T-001", "not-a-uuid", "--text", "t"},
       1,
       "error: serialization error: "},
      {{"task", "comment", "delete", "T-001", "nope"}, 1, "error: serialization error: "},
      {{"task", "checklist", "toggle", "T-001", missing_uuid},
       1,
       "error: internal error: checklist item " + missing_uuid + " not found\n"},
      {{"task", "checklist", "delete", "T-001", missing_uuid},
       1,
       "error: internal error: checklist item " + missing_uuid + " not found\n"},
      {{"task", "comment", "edit", "T-001", missing_uuid, "--body", "b"},
       1,
       "error: internal error: comment " + missing_uuid + " not found\n"},
      // A comment names a task that must be there, as task show finds it.
      {{"task", "comment", "add", "T-404", "--body", "b"}, 3, "error: not found: task T-404\n"},
  };
  // Taken after the item was added, so the comparisons below cover the failing commands alone.
  const std::string before = read_file(task_path());
  const std::size_t audits = audit_entries().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliOutcome o = run(c.args);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // A refused command leaves nothing behind: the same bytes in the task file, no audit entry and
  // no comment file for the missing task.
  EXPECT_EQ(read_file(task_path()), before);
  EXPECT_EQ(audit_entries().size(), audits);
  EXPECT_FALSE(fs::exists(root_ / ".corvane/comments/T-404.jsonl"));

  // A task file that cannot be parsed.
  std::ofstream(root_ / "tasks/T-002.md") << "---\ntitle: [unclosed\n---\n";
  // The title opens a YAML list that is not closed, so the front matter cannot be read and the
  // command stops before adding.
  const CliOutcome bad = run({"task", "checklist", "add", "T-002", "--text", "t"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("error: parse error in ")) << bad.err;

  // Outside any project nothing runs.
  const CliOutcome outside = cli_.run({"task", "comment", "list", "T-001"}, work_.path());
  // The project lies below this directory, and the search for a project walks upwards, so it is
  // not found from here.
  EXPECT_EQ(outside.exit_code, 3);
  EXPECT_TRUE(outside.err.starts_with("error: no project found at ")) << outside.err;
}

TEST_F(CompanionProgramTest, RepeatingAnIdempotencyKeyAddsTheCommentOnce) {
  const json::Value first =
      ok({"task", "comment", "add", "T-001", "--body", "once", "--idempotency-key", "k"});
  const json::Value again =
      ok({"task", "comment", "add", "T-001", "--body", "once", "--idempotency-key", "k"});
  // The repeated call returns the first answer whole, with the same audit id and comment id,
  // instead of running again.
  EXPECT_EQ(again, first);
  EXPECT_EQ(ok({"task", "comment", "list", "T-001"}).size(), 1u);
  const json::Value item =
      ok({"task", "checklist", "add", "T-001", "--text", "x", "--idempotency-key", "c"});
  EXPECT_EQ(ok({"task", "checklist", "add", "T-001", "--text", "x", "--idempotency-key", "c"}),
            item);
  EXPECT_EQ(checklist().size(), 1u);
}

}  // namespace
}  // namespace corvane::cli
