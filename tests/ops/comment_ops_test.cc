/*
 * Checks the operations that add, edit, delete and list a task's comments, which are kept one JSON
 * object to a line in a .jsonl file named after the task. A change reads that file, writes it back
 * and puts the earlier text in the audit log, so that an undo can restore the file or remove one
 * that did not exist before. A listing reads the same file and creates nothing. Tests build
 * comments through the add operation, or write the lines by hand when they need fixed ids,
 * duplicates or broken text.
 */
#include "ops/comment_ops.h"

#include <gtest/gtest.h>

#include "comments/comments.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "support/json.h"
#include "support/store_faults.h"

namespace corvane {
namespace {

using testing::has_text;
using testing::js;
using testing::read_file;

// A project with the tasks T-001 and T-002, whose comments the tests change.
class CommentOpsTest : public testing::OpFixture {
 protected:
  // An add is refused without the task's file, so both tasks get one. They are written by hand
  // rather than created by an operation, which leaves the audit log empty for the tests that count
  // entries.
  void SetUp() override {
    OpFixture::SetUp();
    for (const char* id : {"T-001", "T-002"}) {
      dir_.write(fmt::format("proj/tasks/{}.md", id),
                 fmt::format("---\nid: {}\ntitle: T\n---\n", id));
    }
  }
  // Must name the same file as write_comments, which spells the path from the folder above the
  // project.
  std::filesystem::path comments_path(std::string_view task) const {
    return root_ / ".corvane" / "comments" / (std::string(task) + ".jsonl");
  }
  void write_comments(std::string_view task, std::string_view text) {
    dir_.write("proj/.corvane/comments/" + std::string(task) + ".jsonl", text);
  }
  // Gives no author, so the operation picks one itself. Returns the new comment's id for later
  // calls.
  std::string add(std::string_view task, std::string_view body) {
    json::Value out = ok("comment.add", json::Value{{"task_id", task}, {"body", body}});
    return out["comment"]["id"].get<std::string>();
  }
  // Undoes the audit entry `back` places from the newest.
  Status undo_last(std::size_t back = 0) {
    // Calling undo on the operation adds no audit entry, so places in the log do not shift between
    // two calls: undo_last(0) followed by undo_last(1) goes back over the two newest changes in
    // turn.
    const AuditEntry e = entries().at(back);
    return registry_.get(e.op_name)->undo(*ctx_, e.undo_data.value());
  }
  json::Value list(std::string_view task) { return ok("comment.list", json::Value{{"task_id", task}}); }
};

// Written in lower case with hyphens, the form in which the operations print ids, so tests can
// compare output with them directly.
constexpr std::string_view kA = "0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0b1";
constexpr std::string_view kB = "0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0b2";

// One stored comment without its line end, which the caller adds. The body is pasted in raw, so it
// must not hold characters that JSON would escape.
std::string line(std::string_view id, std::string_view body) {
  return fmt::format(R"({{"id":"{}","task_id":"T-001","author":"ann","body":"{}",)"
                     R"("created_at":"2024-05-01T10:00:00.5Z"}})",
                     id, body);
}

TEST_F(CommentOpsTest, AddCreatesTheFileWithItsKeysInRecordOrder) {
  // The empty body and the unknown member `x` are both accepted.
  const json::Value input = js(R"({"task_id": "T-001", "body": "", "author": "ann", "x": 1})");
  auto r = run("comment.add", input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const json::Value& out = r->mutating()->output;
  EXPECT_EQ(out["task_id"], "T-001");
  const json::Value& c = out["comment"];
  // Sorted keys in the output, no updated_at until the first update.
  std::vector<std::string> keys;
  // Walks the members in the order the output holds them, so this checks the order as well as
  // which keys are there.
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "body", "created_at", "id", "task_id"}));
  EXPECT_EQ(c["author"], "ann");
  EXPECT_EQ(c["body"], "");
  const std::string id = c["id"].get<std::string>();
  EXPECT_EQ(Uuid::parse(id).value().version(), 7u);
  EXPECT_TRUE(c["created_at"].get<std::string>().ends_with("Z"));

  // The file's line keeps the record's own key order.
  const std::string text = read_file(comments_path("T-001"));
  // The id and the time are new on each run, so they are taken from the output. The rest of the
  // line, its key order and the closing line end are compared exactly.
  EXPECT_EQ(text, fmt::format(R"({{"id":"{}","task_id":"T-001","author":"ann","body":"",)"
                              R"("created_at":"{}"}})"
                              "\n",
                              id, c["created_at"].get<std::string>()));

  // One audit entry naming the file; its undo record says there was no file before.
  auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].params_hash, ops::params_digest(input));
  EXPECT_EQ(rows[0].files_changed, std::vector<std::string>{path_text(comments_path("T-001"))});
  EXPECT_EQ(rows[0].undo_data,
            fmt::format(R"({{"path":"{}","before":null}})", path_text(comments_path("T-001"))));
  // A null `before` means there was no file, so the undo has to remove it. Leaving an empty file
  // would not be the earlier state.
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_FALSE(std::filesystem::exists(comments_path("T-001")));
}

TEST_F(CommentOpsTest, AddAppendsLast) {
  const std::string first = add("T-001", "one");
  const std::string second = add("T-001", "two");
  json::Value all = list("T-001");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], first);
  EXPECT_EQ(all[1]["id"], second);
  EXPECT_EQ(all[1]["body"], "two");
}

// A comment on a task whose file is not there, or cannot be read as task.read reads it, is refused
// with task.read's own error, by the call and its preview, before anything is written: kept, it
// would pass to the next task made with that id.
TEST_F(CommentOpsTest, AddNeedsTheTaskFile) {
  // T-404 has no file at all, T-006 has a directory in its place, and T-007 is a link that leads
  // out of the project to a valid task file.
  dir_.write("outside.md", "---\nid: T-007\ntitle: Outside\n---\n");
  std::filesystem::create_directories(root_ / "tasks" / "T-006.md");
  std::filesystem::create_symlink(dir_ / "outside.md", root_ / "tasks" / "T-007.md");
  for (const char* id : {"T-404", "T-006", "T-007"}) {
    SCOPED_TRACE(id);
    const json::Value input{{"task_id", id}, {"body", "b"}};
    // The expected text is whatever task.read says, so the two operations cannot drift apart. The
    // check that it names the task's file keeps the comparison from passing on some unrelated
    // error that both share.
    const std::string want = error("task.read", json::Value{{"id", id}});
    EXPECT_TRUE(has_text(want, fmt::format("tasks/{}.md", id)));
    EXPECT_EQ(error("comment.add", input), want);
    EXPECT_EQ(error("comment.add", input, true), want);
  }
  // Not even the folder may be left behind by a refused add.
  EXPECT_FALSE(std::filesystem::exists(root_ / ".corvane" / "comments"));
  EXPECT_TRUE(entries().empty());
  // Comments a file kept from before can still be edited and removed.
  write_comments("T-404", line(kA, "orphan") + "\n");
  // T-404 still has no task file here: an update and a delete need just the comments file.
  ok("comment.update", json::Value{{"task_id", "T-404"}, {"comment_id", kA}, {"body", "b"}});
  ok("comment.delete", json::Value{{"task_id", "T-404"}, {"comment_id", kA}});
  EXPECT_EQ(list("T-404"), json::Value::array());
}

TEST_F(CommentOpsTest, AddChoosesTheAuthor) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;
    std::string input;
    std::string want;
  };
  // An author in the input wins, even an empty one, while null counts as not given. Next comes the
  // `id` under `me` in the settings, not the display name. Settings that are missing, hold no
  // identity or do not parse lead to "anonymous" and not to an error.
  const std::vector<Case> cases = {
      {"given", R"({"me": {"id": "me-1", "display_name": "Me"}})",
       R"({"task_id": "T-001", "body": "b", "author": "ann"})", "ann"},
      {"empty given", std::nullopt, R"({"task_id": "T-001", "body": "b", "author": ""})", ""},
      {"identity", R"({"me": {"id": "me-1", "display_name": "Me"}})",
       R"({"task_id": "T-001", "body": "b", "author": null})", "me-1"},
      {"no settings", std::nullopt, R"({"task_id": "T-001", "body": "b"})", "anonymous"},
      {"no identity", "{}", R"({"task_id": "T-001", "body": "b"})", "anonymous"},
      {"broken settings", "{not json", R"({"task_id": "T-001", "body": "b"})", "anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so that a case without settings really has none. Removing
    // a file that is not there is no error.
    std::filesystem::remove(dir_ / "settings.json");
    if (c.settings) dir_.write("settings.json", *c.settings);
    EXPECT_EQ(ok("comment.add", js(c.input))["comment"]["author"], c.want);
  }
}

TEST_F(CommentOpsTest, UpdateChangesTheBodyAndStampsUpdatedAt) {
  write_comments("T-001", line(kA, "old") + "\n" + line(kB, "other") + "\n");
  const std::string before = read_file(comments_path("T-001"));
  // Upper case in, normalised form out.
  std::string upper(kA);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  json::Value out = ok("comment.update",
                       json::Value{{"task_id", "T-001"}, {"comment_id", upper}, {"body", "new"}});
  EXPECT_EQ(out, (json::Value{{"comment_id", kA}, {"task_id", "T-001"}}));
  json::Value all = list("T-001");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["body"], "new");
  EXPECT_EQ(all[0]["author"], "ann");
  // The stored line has ".5" for the fraction and the listing prints ".500": the time is parsed
  // and written out again, not copied as text.
  EXPECT_EQ(all[0]["created_at"], "2024-05-01T10:00:00.500Z");
  const std::string first_stamp = all[0]["updated_at"].get<std::string>();
  EXPECT_EQ(all[1]["body"], "other");
  // A change writes the whole file back, yet a comment it did not touch must not gain a stamp.
  EXPECT_FALSE(all[1].contains("updated_at"));

  // The undo record holds the whole file as it was.
  EXPECT_EQ(undo::decode<UndoComment>(entries().at(0).undo_data.value())->before, before);
  ok("comment.update", json::Value{{"task_id", "T-001"}, {"comment_id", kA}, {"body", "newer"}});
  // Times in this fixed-width UTC form sort as text. The two updates may fall in the same instant,
  // so an equal stamp is accepted.
  EXPECT_GE(list("T-001")[0]["updated_at"].get<std::string>(), first_stamp);
  // The newest change is undone first. Each record holds the file as it was before its own change,
  // so the second undo brings back the text from before both.
  ASSERT_TRUE(undo_last(0).has_value());
  ASSERT_TRUE(undo_last(1).has_value());
  EXPECT_EQ(read_file(comments_path("T-001")), before);
}

TEST_F(CommentOpsTest, DuplicateIdsUpdateTheFirstAndDeleteAll) {
  // The ids run A, B, A. The update must change place 0 and leave "three" alone, while the delete
  // takes places 0 and 2, so that B is left.
  write_comments("T-001", line(kA, "one") + "\n" + line(kB, "two") + "\n" + line(kA, "three") + "\n");
  ok("comment.update", json::Value{{"task_id", "T-001"}, {"comment_id", kA}, {"body", "x"}});
  json::Value all = list("T-001");
  EXPECT_EQ(all[0]["body"], "x");
  EXPECT_EQ(all[2]["body"], "three");
  ok("comment.delete", json::Value{{"task_id", "T-001"}, {"comment_id", kA}});
  all = list("T-001");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], kB);
}

TEST_F(CommentOpsTest, DeletingTheLastCommentLeavesAnEmptyFile) {
  const std::string id = add("T-001", "only");
  EXPECT_EQ(ok("comment.delete", json::Value{{"task_id", "T-001"}, {"comment_id", id}}),
            (json::Value{{"comment_id", id}, {"task_id", "T-001"}}));
  // The file stays, with no content, and lists the same as a missing one. Its undo record holds
  // the old line, so the undo below brings the comment back.
  EXPECT_EQ(read_file(comments_path("T-001")), "");
  EXPECT_EQ(list("T-001"), json::Value::array());
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_EQ(list("T-001").size(), 1u);
}

TEST_F(CommentOpsTest, BlankLinesAreSkippedAndGoneAfterAChange) {
  // Besides the two comments this has empty lines, one line of just spaces and a tab, and a line
  // that ends in "\r\n".
  write_comments("T-001", "\n" + line(kA, "one") + "\r\n  \t\n\n" + line(kB, "two") + "\n\n");
  json::Value all = list("T-001");
  ASSERT_EQ(all.size(), 2u);
  ok("comment.update", json::Value{{"task_id", "T-001"}, {"comment_id", kB}, {"body", "2"}});
  const std::string text = read_file(comments_path("T-001"));
  // Two line ends for two comments, no empty line between them, and the first comment at the very
  // start of the file: the change wrote the comments back without the blank lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with(fmt::format(R"({{"id":"{}")", kA)));
}

TEST_F(CommentOpsTest, CommentIdsInEveryUuidForm) {
  struct Case {
    std::string given;
  };
  // Plain, upper case without hyphens, in braces and as a URN, these are one id. Both operations
  // must find the comment by its value and answer with the plain form.
  for (const Case& c : {Case{std::string(kA)}, Case{"0190A5B27C3D7E4F8A5B6C7D8E9FA0B1"},
                        Case{"{0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0b1}"},
                        Case{"urn:uuid:0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0b1"}}) {
    SCOPED_TRACE(c.given);
    // Each round ends by deleting the comment, so the next one needs it written again.
    write_comments("T-001", line(kA, "one") + "\n");
    EXPECT_EQ(ok("comment.update",
                 json::Value{{"task_id", "T-001"}, {"comment_id", c.given}, {"body", "b"}}),
              (json::Value{{"comment_id", kA}, {"task_id", "T-001"}}));
    EXPECT_EQ(ok("comment.delete", json::Value{{"task_id", "T-001"}, {"comment_id", c.given}}),
              (json::Value{{"comment_id", kA}, {"task_id", "T-001"}}));
  }
}

TEST_F(CommentOpsTest, RefusalsWriteNothing) {
  write_comments("T-001", line(kA, "one") + "\n");
  const std::string before = read_file(comments_path("T-001"));
  struct Case {
    std::string op;
    std::string input;
    std::string want;
  };
  // The rows cover ids that parse but match no comment, input that does not decode, and task ids
  // that break the naming rules. The first row gives the comment id in upper case and expects it
  // in lower case in the message. `want` needs to be just a part of the error.
  const std::vector<Case> cases = {
      {"comment.update",
       R"({"task_id": "T-001", "comment_id": "0190A5B2-7C3D-7E4F-8A5B-6C7D8E9FA0BF", "body": "b"})",
       "internal error: comment 0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0bf not found"},
      {"comment.delete", R"({"task_id": "T-001", "comment_id": "0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0bf"})",
       "internal error: comment 0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0bf not found"},
      {"comment.update", R"({"task_id": "T-001", "comment_id": "nope", "body": "b"})",
       "serialization error: "},
      {"comment.add", R"({"task_id": "T-001"})", "serialization error: missing field `body`"},
      {"comment.add", R"(["T-001"])", "serialization error: "},
      {"comment.add", R"({"task_id": ".hidden", "body": "b"})",
       "internal error: invalid id: id must not start with '.'"},
      {"comment.add", R"({"task_id": "a/b", "body": "b"})",
       "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
      {"comment.delete", R"({"task_id": "", "comment_id": "0190a5b2-7c3d-7e4f-8a5b-6c7d8e9fa0b1"})",
       "internal error: invalid id: id must not be empty"},
      {"comment.list", R"({"task_id": "../x"})", "internal error: invalid id: id must not start"},
      {"comment.list", R"(42)", "struct CommentListInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(has_text(error(c.op, js(c.input)), c.want));
  }
  EXPECT_EQ(read_file(comments_path("T-001")), before);
  EXPECT_TRUE(entries().empty());
  // One entry in the folder is the file written above, so no refused call left another file beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / ".corvane" / "comments"),
                          std::filesystem::directory_iterator()),
            1);
}

// A file that cannot be read as comments is refused by the listing and by a change alike, naming
// the file: a broken line as a parse error naming the line, text that is not UTF-8 as such.
TEST_F(CommentOpsTest, AFileThatCannotBeReadIsRefusedNamingIt) {
  const std::string path = path_text(comments_path("T-001"));
  const struct {
    std::string text;
    std::string want;
    bool at_start;
  } cases[] = {
      {line(kA, "one") + "\n\n{\"id\": 1}\n", fmt::format("parse error in {}: line 3: ", path),
       true},
      {line(kA, "one") + "\n\xff\n", fmt::format("{}: stream did not contain valid UTF-8", path),
       false},
  };
  for (const auto& c : cases) {
    write_comments("T-001", c.text);
    // Both operations get the same broken file, since an add has to read the comments that are
    // there before it can write them back with its own.
    for (const std::string& got :
         {error("comment.list", js(R"({"task_id": "T-001"})")),
          error("comment.add", js(R"({"task_id": "T-001", "body": "b"})"))}) {
      EXPECT_TRUE(c.at_start ? testing::starts_with(got, c.want) : testing::has_text(got, c.want))
          << got;
    }
    EXPECT_TRUE(entries().empty());
  }
}

// A change reads the comments file once: the comments it changes are those of the text its undo
// record keeps, even when the file changes meanwhile.
TEST_F(CommentOpsTest, AChangeReadsTheFileOnce) {
  write_comments("T-001", line(kA, "one") + "\n");
  int opens = 0;
  {
    // Runs when a file is opened for reading and counts the opens of the comments file. On a
    // second open it would empty the file first, so a change that read twice would lose "one" or
    // record an empty earlier text.
    testing::ScopedReadOpenHook hook([&](const std::filesystem::path& p) {
      if (p == comments_path("T-001") && ++opens == 2) write_comments("T-001", "");
      return 0;
    });
    add("T-001", "two");
  }
  // The inner block ends the hook before this point, so the count covers the add alone and not the
  // listing below.
  EXPECT_EQ(opens, 1);
  const json::Value listed = list("T-001");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["body"], "one");
  EXPECT_EQ(*undo::decode<UndoComment>(entries().at(0).undo_data.value())->before,
            line(kA, "one") + "\n");
}

TEST_F(CommentOpsTest, ListOfATaskWithoutCommentsCreatesNothing) {
  EXPECT_EQ(list("T-001"), json::Value::array());
  EXPECT_FALSE(std::filesystem::exists(root_ / ".corvane" / "comments"));
}

TEST_F(CommentOpsTest, PreviewsShowNothingAndWriteNothing) {
  write_comments("T-001", line(kA, "one") + "\n");
  const std::string before = read_file(comments_path("T-001"));
  // The add is previewed on T-002, which has no comments file, so a preview that wrote would show
  // up as a new file. The other two use the comment that T-001 already has.
  for (const auto& [op, input] : std::vector<std::pair<std::string, std::string>>{
           {"comment.add", R"({"task_id": "T-002", "body": "b"})"},
           {"comment.update",
            fmt::format(R"({{"task_id": "T-001", "comment_id": "{}", "body": "b"}})", kA)},
           {"comment.delete", fmt::format(R"({{"task_id": "T-001", "comment_id": "{}"}})", kA)},
       }) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(preview(op, js(input)).changes.empty());
  }
  EXPECT_EQ(read_file(comments_path("T-001")), before);
  EXPECT_FALSE(std::filesystem::exists(comments_path("T-002")));
  EXPECT_TRUE(entries().empty());
}

TEST_F(CommentOpsTest, IdempotentReplayAddsOnce) {
  const json::Value input = js(R"({"task_id": "T-001", "body": "once"})");
  // The second run with this key must return the first run's output, id and time included, and
  // leave one comment and one audit entry.
  auto a = run("comment.add", input, RunOptions{"key-1", false});
  auto b = run("comment.add", input, RunOptions{"key-1", false});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->mutating()->output, b->mutating()->output);
  EXPECT_EQ(list("T-001").size(), 1u);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(CommentOpsTest, UndoRefusesAPathOutsideTheProject) {
  const std::filesystem::path outside = dir_ / "outside.jsonl";
  dir_.write("outside.jsonl", "keep");
  auto op = registry_.get("comment.add");
  // A record without earlier text would remove the file, one with text would overwrite it, and the
  // third path starts with the root but climbs out through "..". The file exists with known
  // content, so either effect would show.
  for (const std::string& rec :
       {undo::encode(UndoComment{path_text(outside), std::nullopt}),
        undo::encode(UndoComment{path_text(outside), std::string("x")}),
        undo::encode(UndoComment{path_text(root_ / ".." / "outside.jsonl"), std::nullopt})}) {
    SCOPED_TRACE(rec);
    auto r = op->undo(*ctx_, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(has_text(r.error().to_string(), "path escapes project root"));
  }
  EXPECT_EQ(read_file(outside), "keep");
  // An empty object fails while the record is decoded, before there is a path to check.
  EXPECT_TRUE(has_text(op->undo(*ctx_, "{}").error().to_string(), "missing field `path`"));
}

}  // namespace
}  // namespace corvane
