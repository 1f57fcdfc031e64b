/*
 * Checks how a task file becomes index rows, from the scanner that finds wikilinks in text to the
 * writer that fills the task tables, the file table and the full-text table. The fixture opens an
 * index in a temporary folder and holds its lock for the whole test. A test builds a task in
 * memory, hands it to the writer with a fixed time and hash, then reads the tables back with SQL.
 * Cells come back as SQL literals, so text is compared with its quotes and NULL without them. The
 * last tests cover the indexer's helpers for error messages, hashes and modification times.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/platform.h"
#include "db_rows.h"
#include "index/indexer.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

using testing::db_rows;
using testing::db_value;
using testing::DbRow;
using testing::TempDir;
using Rows = std::vector<DbRow>;

// The time handed to the writer as the moment of indexing. It turns up as last_indexed_at, and as
// created_at and updated_at when the task has none of its own.
constexpr std::string_view kNow = "2025-03-01T09:30:00+00:00";

// Each text is scanned until no link is left, and the links found are compared in order, repeats
// included. Removing repeats is left to the row writer, so the scanner must not do it.
TEST(Wikilinks, Scanner) {
  // The two lengths sit on either side of the limit: an identifier of 64 characters is a link, one
  // of 65 is not.
  const std::string t65(65, 'a');
  const std::string t64(64, 'b');
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  // A failed opening must not swallow a later link: in "[[x [[y]]" the blank rules out the first
  // pair, yet "y" is still found. The last case ends right after its brackets, where a scanner
  // could read past the text.
  const std::vector<Case> cases = {
      {"plain", "see [[T-002]] and [[EPIC_1]]", {"T-002", "EPIC_1"}},
      {"repeats are all reported", "[[T-2]][[T-2]]", {"T-2", "T-2"}},
      {"space inside", "[[T 2]]", {}},
      {"label", "[[T-002|label]]", {}},
      {"blanks around", "[[ T-002 ]]", {}},
      {"non-ascii letter", "[[Tä]]", {}},
      {"full stop", "[[a.b]]", {}},
      {"empty", "[[]]", {}},
      {"triple brackets", "[[[T-002]]]", {"T-002"}},
      {"single closing", "[[T-002]", {}},
      {"unclosed then link", "[[x [[y]]", {"y"}},
      {"65 characters", "[[" + t65 + "]]", {}},
      {"64 characters", "[[" + t64 + "]]", {t64}},
      {"case kept", "[[t-002]]", {"t-002"}},
      {"at the very end", "x[[", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The scanner moves this position past what it has read, so it must live outside the loop;
    // starting again from 0 would find the first link for ever.
    std::size_t pos = 0;
    while (auto link = next_wikilink(c.text, pos)) got.emplace_back(*link);
    EXPECT_EQ(got, c.want);
  }
}

// Pass only well-formed identifiers: the parse result is dereferenced directly.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// Gives each test its own index, opened and locked before the body runs. Tests reach the database
// through the held lock, so they must not lock the index a second time.
class TaskRows : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the body may rely on both
  // optionals being filled.
  void SetUp() override {
    auto h = IndexHandle::open(dir_ / "index.db");
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    handle_.emplace(std::move(*h));
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    lock_.emplace(std::move(*lock));
  }

  index::sqlite::Connection& conn() { return lock_->conn(); }

  // Sets just an identifier, a title and a body. What a test does not add stays at the metadata's
  // defaults, which the first test depends on.
  TaskFile task(std::string id) {
    TaskFile t;
    t.metadata.id = EntityId(std::move(id));
    t.metadata.title = "Title";
    t.body = "Body\n";
    return t;
  }

  // Writes the task's file to disk (for the modification time) and its rows.
  Status write(const TaskFile& t, std::string_view file = {}) {
    // Naming the file apart from the identifier lets a test change one while the other stays, as
    // the test of moves does.
    const std::string name = file.empty() ? t.metadata.id.str() + ".md" : std::string(file);
    const auto p = dir_.write("tasks/" + name, "content");
    // The rows come from `t`, not from the text on disk. Size and modification time are given by
    // hand; the 7 is what the test of defaults expects in size_bytes.
    return write_task_rows(conn(), "Proj", p, t, {.size = 7, .mtime_ns = 1}, "hash", kNow);
  }

  Rows rows(std::string_view sql) { return db_rows(conn(), sql); }

  // Members are destroyed in reverse order: the lock goes first, then the handle, then the folder
  // that holds the database. Reordering them would let the lock outlive its index.
  TempDir dir_;
  std::optional<IndexHandle> handle_;
  std::optional<index::IndexLock> lock_;
};

TEST_F(TaskRows, MinimalTaskTakesDefaultsFromTheCall) {
  ASSERT_TRUE(write(task("T-001")).has_value());
  const std::string path = path_text(dir_ / "tasks/T-001.md");
  EXPECT_EQ(rows("SELECT id, path, project, title, body, status, priority, due, assigned_to, "
                 "created_at, updated_at, content_hash, order_key, extra_json, description, "
                 "parent_id, story_points, start_date, estimated_completion, completed_at, "
                 "sprint, epic FROM tasks"),
            (Rows{{"'T-001'",
                   "'" + path + "'",
                   "'Proj'",
                   "'Title'",
                   "'Body\n'",
                   "'todo'",
                   "'medium'",
                   "NULL",
                   "NULL",
                   "'2025-03-01T09:30:00+00:00'",
                   "'2025-03-01T09:30:00+00:00'",
                   "'hash'",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL",
                   "NULL"}}));
  // The modification time is compared with zero rather than with an exact number, so the row reads
  // 1 for true.
  EXPECT_EQ(rows("SELECT path, kind, size_bytes, content_hash, parsed_ok, parse_error, "
                 "last_indexed_at, mtime_ns > 0 FROM files_meta"),
            (Rows{{"'" + path + "'", "'task'", "7", "'hash'", "1", "NULL",
                   "'2025-03-01T09:30:00+00:00'", "1"}}));
  // The body's word is found in the full-text table, which shows that writing the task also fills
  // the search index.
  EXPECT_EQ(db_value(conn(), "SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH 'body'"), "1");
}

// Gives every column a value unlike its default, so that two swapped columns or a forgotten one
// would show.
TEST_F(TaskRows, EveryFieldGoesToItsColumn) {
  TaskFile t = task("T-001");
  TaskMetadata& m = t.metadata;
  m.description = "Desc [[T-009]]";
  m.title = "Title [[T-008]]";
  m.status = TaskStatus("review");
  m.priority = TaskPriority::Critical;
  m.story_points = 5;
  m.parent_id = EntityId("T-000");
  m.due = Date{2025, 4, 1};
  m.start_date = Date{2025, 3, 2};
  m.estimated_completion = Date{2025, 3, 9};
  // Times are stored in different forms. A completion time loses its fraction and ends in "Z", so
  // 09:30:00.5Z becomes 09:30:00Z. The creation time keeps milliseconds and moves to UTC, so
  // 10:00:00.25+01:00 becomes 09:00:00.250+00:00.
  m.completed_at = Instant::parse_rfc3339("2025-03-01T09:30:00.5Z").value();
  m.created_at = Instant::parse_rfc3339("2025-01-01T10:00:00.25+01:00").value();
  m.updated_at = Instant::parse_rfc3339("2025-02-01T00:00:00Z").value();
  m.order = "a0";
  // The task's own project wins over the "Proj" that the helper passes to the writer.
  m.project = "Other";
  m.sprint = "Sprint 1";
  m.epic = "Launch";
  // Given out of order on purpose: the stored JSON has its keys sorted as area, n, team.
  m.extra = {{"team", "core"}, {"area", "ui"}, {"n", 3}};
  ASSERT_TRUE(write(t).has_value());
  EXPECT_EQ(
      rows("SELECT project, status, priority, due, created_at, updated_at, order_key, "
           "extra_json, description, parent_id, story_points, start_date, "
           "estimated_completion, completed_at, sprint, epic FROM tasks"),
      (Rows{{"'Other'", "'review'", "'critical'", "'2025-04-01'", "'2025-01-01T09:00:00.250+00:00'",
             "'2025-02-01T00:00:00+00:00'", "'a0'", R"('{"area":"ui","n":3,"team":"core"}')",
             "'Desc [[T-009]]'", "'T-000'", "5", "'2025-03-02'", "'2025-03-09'",
             "'2025-03-01T09:30:00Z'", "'Sprint 1'", "'Launch'"}}));
  // Links count only in the body.
  EXPECT_EQ(rows("SELECT * FROM wikilinks"), Rows{});
}

// Extra fields holding invalid UTF-8, in a key, a text or a nested text, keep their place in the
// row with replacement characters, and every other extra value stays as it is.
TEST_F(TaskRows, ExtraFieldsWithInvalidUtf8KeepEveryValue) {
  TaskFile t = task("T-001");
  // Each of the three broken strings holds one bad byte, so each gets one replacement character.
  // The number, the boolean and the valid texts around them must come through unchanged.
  t.metadata.extra = {{"team", "core"},
                      {"n", 3},
                      {"note", "caf\xe9"},
                      {"bad\xff", "x"},
                      {"nested", json::Value{{"k", "\xc3"}, {"ok", true}}}};
  ASSERT_TRUE(write(t).has_value());
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_EQ(rows("SELECT title, extra_json FROM tasks"),
            (Rows{{"'Title'", R"('{"bad)" + r + R"(":"x","n":3,"nested":{"k":")" + r +
                                  R"(","ok":true},"note":"caf)" + r + R"(","team":"core"}')"}}));
}

// Each list has its own rule for what counts as a repeat, and this test keeps those rules apart.
TEST_F(TaskRows, ListsAreDeduplicatedTheirOwnWay) {
  TaskFile t = task("T-001");
  TaskMetadata& m = t.metadata;
  // Tags are lowercased before they are compared, beyond ASCII too, so the three spellings of
  // "backend" make one row. Blanks are not trimmed: " padded " stays as it is.
  m.tags = {"Backend", "backend", "BACKEND", "ΟΔΟΣ", " padded "};
  // Assignees are compared exactly, so "Alice" and "alice" are two people and only the second
  // "alice" is dropped.
  m.assignees = {"alice", "Alice", "alice"};
  // A dependency on the task itself and one on a task that is not in the index are both kept; only
  // the repeat goes.
  m.depends_on = {"T-404", "T-001", "T-404"};
  // Links differ from dependencies here: the task's link to itself, T-001, is left out. Case
  // counts, so T-002 and t-002 are separate targets.
  t.body = "[[T-002]] [[EPIC-001]] [[T-002]] [[T-001]] [[t-002]]";
  ASSERT_TRUE(write(t).has_value());
  EXPECT_EQ(rows("SELECT name FROM tags ORDER BY name"),
            (Rows{{"' padded '"}, {"'backend'"}, {"'οδος'"}}));
  EXPECT_EQ(rows("SELECT tag FROM task_tags ORDER BY tag"),
            (Rows{{"' padded '"}, {"'backend'"}, {"'οδος'"}}));
  EXPECT_EQ(rows("SELECT assignee FROM task_assignees ORDER BY assignee"),
            (Rows{{"'Alice'"}, {"'alice'"}}));
  EXPECT_EQ(rows("SELECT depends_on FROM dependencies ORDER BY depends_on"),
            (Rows{{"'T-001'"}, {"'T-404'"}}));
  EXPECT_EQ(rows("SELECT src_id, target_id FROM wikilinks ORDER BY target_id"),
            (Rows{{"'T-001'", "'EPIC-001'"}, {"'T-001'", "'T-002'"}, {"'T-001'", "'t-002'"}}));
}

TEST_F(TaskRows, ChecklistKeepsOrderAndTheFirstItemOfARepeatedId) {
  TaskFile t = task("T-001");
  // The second item is written with capitals and a fraction of a second. Its identifier is stored
  // in lower case, and its time is cut to 09:30:00 rather than rounded up to 09:30:01.
  t.metadata.checklist = {
      {uuid("0190a000-0000-7000-8000-00000000000a"), "one", false, std::nullopt},
      {uuid("0190A000-0000-7000-8000-00000000000B"), "two", true,
       Instant::parse_rfc3339("2025-03-01T09:30:00.9Z").value()},
      {uuid("0190a000-0000-7000-8000-00000000000c"), "three", false, std::nullopt},
  };
  ASSERT_TRUE(write(t).has_value());
  EXPECT_EQ(
      rows("SELECT item_id, task_id, text, done, completed_at, position FROM task_checklist "
           "ORDER BY position"),
      (Rows{{"'0190a000-0000-7000-8000-00000000000a'", "'T-001'", "'one'", "0", "NULL", "0"},
            {"'0190a000-0000-7000-8000-00000000000b'", "'T-001'", "'two'", "1",
             "'2025-03-01T09:30:00Z'", "1"},
            {"'0190a000-0000-7000-8000-00000000000c'", "'T-001'", "'three'", "0", "NULL", "2"}}));

  // Writing the same task again replaces its rows rather than clashing with them.
  ASSERT_TRUE(write(t).has_value());

  // A copy of the file under another identifier carries the same item identifiers.
  TaskFile copy = t;
  copy.metadata.id = EntityId("T-002");
  ASSERT_TRUE(write(copy).has_value());
  // Both tasks keep three rows, so an item identifier has to be unique within its task only, not
  // across the index.
  EXPECT_EQ(rows("SELECT task_id, count(*) FROM task_checklist GROUP BY task_id ORDER BY task_id"),
            (Rows{{"'T-001'", "3"}, {"'T-002'", "3"}}));

  // An id repeated within one checklist: the first item of it is the one indexed.
  t.metadata.checklist.push_back(
      {uuid("0190a000-0000-7000-8000-00000000000a"), "one again", true, std::nullopt});
  t.metadata.checklist.push_back(
      {uuid("0190a000-0000-7000-8000-00000000000d"), "four", false, std::nullopt});
  ASSERT_TRUE(write(t).has_value());
  // The position is the item's place in the file's list, not a count of stored rows. The repeated
  // item at place 3 is skipped, so "four" has position 4 and the gap stays.
  EXPECT_EQ(rows("SELECT text, done, position FROM task_checklist WHERE task_id = 'T-001' "
                 "ORDER BY position"),
            (Rows{{"'one'", "0", "0"},
                  {"'two'", "1", "1"},
                  {"'three'", "0", "2"},
                  {"'four'", "0", "4"}}));
}

// A task row can lose its match with the file in two ways, by a new identifier or by a new path.
// Either way one row must remain.
TEST_F(TaskRows, IdentifierAndPathMovesLeaveNoStaleRows) {
  TaskFile t = task("T-001");
  t.metadata.tags = {"a"};
  t.body = "[[T-009]]";
  ASSERT_TRUE(write(t, "x.md").has_value());

  // Same file, new identifier: the old identifier's row and children are gone; its outgoing
  // wikilinks are not tied to the row and stay until that identifier is written or removed.
  t.metadata.id = EntityId("T-002");
  ASSERT_TRUE(write(t, "x.md").has_value());
  EXPECT_EQ(rows("SELECT id FROM tasks"), (Rows{{"'T-002'"}}));
  // The tag now belongs to T-002 alone, since the tag row of T-001 went away with its task.
  EXPECT_EQ(rows("SELECT task_id FROM task_tags"), (Rows{{"'T-002'"}}));

  // Same identifier, another file: the row follows the identifier to its new path.
  ASSERT_TRUE(write(t, "y.md").has_value());
  EXPECT_EQ(rows("SELECT id, path FROM tasks"),
            (Rows{{"'T-002'", "'" + path_text(dir_ / "tasks/y.md") + "'"}}));
  // After three writes of the same title a single match remains. An entry left over from an
  // earlier identifier or path would raise the count.
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'title'"), "1");
}

// A parse error gives its detail without the path, whereas another kind of error gives its full
// text with the kind in front.
TEST(IndexerHelpers, ParseErrorMessageAndHash) {
  EXPECT_EQ(parse_error_message(OpError::parse("/p/tasks/T-1.md", "missing frontmatter")),
            "missing frontmatter");
  EXPECT_EQ(parse_error_message(OpError::internal("x")), "internal error: x");
  EXPECT_EQ(content_hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(IndexerHelpers, ModificationTimeFallsBackToTheClock) {
  using namespace std::chrono;
  // The pinned clock carries an extra nanosecond, so a result that came from it can be told by its
  // last digit.
  platform::ScopedClock clock([] { return sys_days{2025y / January / 1} + 1ns; });
  // Seconds and nanoseconds are joined into one number: 1714867200 s and 123 ns give
  // 1714867200000000123.
  EXPECT_EQ(mtime_ns_or_now(timespec{1714867200, 123}), 1714867200'000000123);
  // This time is one nanosecond before the epoch, -1 in all. A negative time is not used, and the
  // clock's value is returned instead.
  EXPECT_EQ(mtime_ns_or_now(timespec{-1, 999'999'999}), 1735689600'000000001);
}

}  // namespace
}  // namespace corvane::index
