/*
 * Checks how audit entries are built, stored in the index and listed again. Entries go in through
 * insert_entry, which also writes a row for each distinct file with the prior status of the task,
 * and come back through list_entries, newest first, with filters and paging. The tests share one
 * index opened in a temporary directory and take its lock for each access. The insert and ids
 * helpers lock for themselves, so the tests release their own lock before calling them.
 */
#include "ops/audit.h"

#include <gtest/gtest.h>

#include "index/db_rows.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::DbRow;
using testing::TempDir;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = index::IndexHandle::open_for_project(dir_.path());
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    index_.emplace(*h);
  }

  // Takes just the fields that the tests vary; "h" fills the place of the parameter hash. The
  // entry carries no prior status read by its operation, so insert_entry has to work it out from
  // the operation and the undo record.
  void insert(std::string id, std::string op, std::string actor, std::string ts,
              std::vector<std::string> files, std::optional<std::string> undo = std::nullopt) {
    AuditEntry e{std::move(id), std::move(op), std::move(actor), "h", std::move(ts), std::move(files),
                 std::move(undo)};
    auto lock = index_->lock();
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
  }

  // Reduces a listing to its ids, in order. A failed listing is reported as a test failure and
  // then counts as empty, so the caller's comparison can still run.
  std::vector<std::string> ids(const AuditQuery& q, std::optional<std::uint64_t> limit = {},
                               std::optional<std::uint64_t> offset = {}) {
    auto lock = index_->lock();
    auto list = audit::list_entries(lock->conn(), q, limit, offset);
    EXPECT_TRUE(list.has_value()) << list.error().to_string();
    std::vector<std::string> out;
    for (const auto& e : list.value_or(std::vector<AuditEntry>{})) out.push_back(e.id);
    return out;
  }

  // Declared before index_, so it is destroyed after it: the index is closed while its directory
  // still exists.
  TempDir dir_;
  // Optional because opening the index can fail; SetUp fills it once the result has been checked.
  std::optional<index::IndexHandle> index_;
};

TEST(AuditEntryMake, FillsIdActorAndOffsetTimestamp) {
  using namespace std::chrono;
  // Replaces the clock for the rest of the test, so the timestamp can be compared exactly, down to
  // its three digits of milliseconds and the offset written as +00:00 instead of Z.
  platform::ScopedClock clock([] {
    return platform::SysTime(sys_days{2025y / March / 4} + 5h + 6min + 7s + 120ms);
  });
  const AuditEntry e = AuditEntry::make("task.update", Actor::plugin("p"), "h", {"/a"}, "u");
  EXPECT_EQ(e.timestamp, "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(e.actor, "plugin:p");
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(Actor::mcp("x").audit_label(), "mcp:x");
  EXPECT_EQ(Actor::ui().audit_label(), "ui");
  EXPECT_EQ(Actor::cli().audit_label(), "cli");
}

TEST_F(AuditTest, FiltersOrderAndPaging) {
  // a2 and a3 share a timestamp, so their order in the results comes from the id, descending like
  // the time. a4 has no files and therefore cannot match a path filter.
  insert("a1", "task.update", "cli", "2025-01-01T00:00:00+00:00", {"/p/tasks/T-1.md"});
  insert("a2", "task.create", "mcp:x", "2025-01-02T00:00:00+00:00", {"/p/tasks/T_2.md"}, "undo");
  insert("a3", "task.update", "cli", "2025-01-02T00:00:00+00:00", {"/p/docs/a.md"});
  insert("a4", "doc.update", "cli", "2025-01-03T00:00:00+00:00", {});

  EXPECT_EQ(ids({}), (std::vector<std::string>{"a4", "a3", "a2", "a1"}));
  EXPECT_EQ(ids({.actor = "cli"}), (std::vector<std::string>{"a4", "a3", "a1"}));
  EXPECT_EQ(ids({.op_name = "task.update"}), (std::vector<std::string>{"a3", "a1"}));
  // Both bounds are inclusive: with the same time as since and until, the two entries of that time
  // remain.
  EXPECT_EQ(ids({.since = "2025-01-02T00:00:00+00:00", .until = "2025-01-02T00:00:00+00:00"}),
            (std::vector<std::string>{"a3", "a2"}));
  // Bounds are compared as text. A bare date is a prefix of that day's timestamps and sorts before
  // them, so as since it takes in the whole day.
  EXPECT_EQ(ids({.since = "2025-01-02"}), (std::vector<std::string>{"a4", "a3", "a2"}));
  EXPECT_EQ(ids({.path = "/p/tasks"}), (std::vector<std::string>{"a2", "a1"}));
  // "_" keeps its LIKE meaning: T_2 also matches a path with any character there.
  EXPECT_EQ(ids({.path = "/p/tasks/T_1"}), (std::vector<std::string>{"a1"}));
  // Filters combine with AND: a2 falls out by its actor and a4 by its operation. "2026" sorts
  // after each timestamp of 2025 and so works as an upper bound.
  EXPECT_EQ(ids({.actor = "cli", .op_name = "task.update", .since = "2025-01-01", .until = "2026",
                 .path = "/p/"}),
            (std::vector<std::string>{"a3", "a1"}));
  // A limit of 0 is raised to 1, so the newest entry is still returned.
  EXPECT_EQ(ids({}, 0), (std::vector<std::string>{"a4"}));
  EXPECT_EQ(ids({}, 2, 1), (std::vector<std::string>{"a3", "a2"}));
  EXPECT_TRUE(ids({}, 5000, 10).empty());
}

// The file list is stored as JSON text and the undo record as a blob. An empty record must stay
// distinct from a missing one, which is stored as null.
TEST_F(AuditTest, StoredFormsReadBack) {
  insert("b1", "x", "cli", "t", {"C:\\p\\tasks\\T-1.md"}, "");
  insert("b2", "x", "cli", "t", {});
  {
    auto lock = index_->lock();
    auto stmt = lock->conn().prepare("SELECT files_changed, typeof(undo_data) FROM audit_log ORDER BY id");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_text(0), R"(["C:\\p\\tasks\\T-1.md"])");
    EXPECT_EQ(stmt->column_text(1), "blob");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_text(0), "[]");
    EXPECT_EQ(stmt->column_text(1), "null");
  }
  // The JSON form doubles each backslash, but the filter takes the path as it is written outside
  // JSON.
  EXPECT_EQ(ids({.path = "C:\\p\\tasks"}), (std::vector<std::string>{"b1"}));
  auto lock = index_->lock();
  // One unreadable file list must not make the whole log unreadable: the entry is still listed,
  // with no files. Both entries have the timestamp "t", so b2 comes first by its id.
  ASSERT_TRUE(lock->conn().execute("UPDATE audit_log SET files_changed = 'not json' WHERE id = 'b2'").has_value());
  auto list = audit::list_entries(lock->conn(), {}, std::nullopt, std::nullopt).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b2");
  EXPECT_TRUE(list[0].files_changed.empty());
  EXPECT_FALSE(list[0].undo_data.has_value());
  EXPECT_EQ(list[1].undo_data, std::optional<std::string>(""));
}

// Each entry's rows under its files keep the status of the task's prior version where an update's
// undo record reads as one: the text for a status, 1 for a creation, 0 where there is none.
TEST_F(AuditTest, EachEntryKeepsThePriorStatusOfItsTask) {
  TaskMetadata m;
  m.id = EntityId("T-1");
  m.title = "x";
  m.status = TaskStatus("in-progress");
  const std::string task_text = parser::serialize_taskfile(TaskFile{m, "body"});
  const std::string record = undo::encode_path_before(UndoUpdate{"/p/tasks/T-1.md", task_text});
  struct Case {
    const char* id;
    const char* op;
    std::optional<std::string> undo;
    const char* want;
  };
  // From c03 to c07 the record fails in turn as JSON, by text after it, by the missing earlier
  // text, by the missing front matter, and by front matter without a status. c09 and c10 carry a
  // readable record that must be ignored, because their operation is not an update.
  const Case cases[] = {
      {"c01", "task.update", record, "'in-progress'"},
      {"c02", "task.update", std::nullopt, "0"},
      {"c03", "task.update", std::string("not json"), "0"},
      {"c04", "task.update", record + " x", "0"},
      {"c05", "task.update", undo::encode_path(UndoCreate{"/p/tasks/T-1.md"}), "0"},
      {"c06", "task.update",
       undo::encode_path_before(UndoUpdate{"/p/tasks/T-1.md", "no front matter"}), "0"},
      {"c07", "task.update",
       undo::encode_path_before(UndoUpdate{"/p/tasks/T-1.md", "---\ntitle: x\n---\n"}), "0"},
      {"c08", "task.create", std::nullopt, "1"},
      {"c09", "task.create", record, "1"},
      {"c10", "checklist.add", record, "0"},
  };
  int second = 0;
  for (const Case& c : cases) {
    insert(c.id, c.op, "cli", fmt::format("2025-01-01T00:00:{:02}+00:00", ++second),
           {"/p/tasks/T-1.md"}, c.undo);
  }
  // A path named twice gives one row. Both files get the status from the entry's single record,
  // although that record is about T-1.
  insert("c11", "task.update", "cli", "2025-01-01T00:00:11+00:00",
         {"/p/tasks/T-1.md", "/p/tasks/T-2.md", "/p/tasks/T-1.md"}, record);
  auto lock = index_->lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Values come back as SQL literals, so the status text is in quotes while the markers 0 and 1
    // are bare numbers.
    EXPECT_EQ(
        testing::db_value(lock->conn(), fmt::format("SELECT prior_status FROM audit_log_files "
                                                    "WHERE audit_id = '{}'",
                                                    c.id)),
        c.want);
  }
  EXPECT_EQ(testing::db_rows(lock->conn(),
                             "SELECT path, prior_status FROM audit_log_files WHERE "
                             "audit_id = 'c11' ORDER BY path"),
            (std::vector<DbRow>{{"'/p/tasks/T-1.md'", "'in-progress'"},
                                {"'/p/tasks/T-2.md'", "'in-progress'"}}));
}

// An update's entry keeps the prior status its operation read, without parsing its undo record's
// earlier text again; an update without an undo record, other operations and entries that carry
// none are read as before.
TEST_F(AuditTest, AnUpdateKeepsThePriorStatusItsOperationRead) {
  TaskMetadata m;
  m.id = EntityId("T-1");
  m.title = "x";
  m.status = TaskStatus("todo");
  const std::string record = undo::encode_path_before(
      UndoUpdate{"/p/tasks/T-1.md", parser::serialize_taskfile(TaskFile{m, "body"})});
  struct Case {
    const char* id;
    const char* op;
    std::optional<std::string> undo;
    std::optional<std::string> read;
    const char* want;
  };
  // c1 has both sources and the passed status wins; c2 has just the record and falls back to
  // parsing it. In the other cases the passed status is ignored.
  const Case cases[] = {
      {"c1", "task.update", record, "blocked", "'blocked'"},
      {"c2", "task.update", record, std::nullopt, "'todo'"},
      {"c3", "task.update", std::nullopt, "blocked", "0"},
      {"c4", "checklist.add", record, "blocked", "0"},
      {"c5", "task.create", std::nullopt, "blocked", "1"},
  };
  int second = 0;
  for (const Case& c : cases) {
    AuditEntry e{c.id, c.op, "cli", "h", fmt::format("2025-01-01T00:00:{:02}+00:00", ++second),
                 {"/p/tasks/T-1.md"}, c.undo, c.read};
    auto lock = index_->lock();
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
  }
  auto lock = index_->lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(testing::db_value(lock->conn(), fmt::format("SELECT prior_status FROM "
                                                         "audit_log_files WHERE audit_id = '{}'",
                                                         c.id)),
              c.want);
  }
}

// A listing filtered by actor or by operation reads the entries in the log's order from an index,
// so that a page costs what it holds, not what matches: the rows are those of the whole log that
// match, in its order.
TEST_F(AuditTest, ListingsByActorOrOperationFollowAnIndexInTheLogsOrder) {
  const char* actors[] = {"cli", "mcp:x", "ui"};
  const char* ops[] = {"task.update", "task.create", "doc.update"};
  // 37 and 60 have no common factor, so each id from d00 to d59 occurs once, but in an order
  // unrelated to time. The minute is i, less 1 when i % 3 is 2: i = 4 and i = 5 both give minute
  // 04.
  for (int i = 0; i < 60; ++i) {
    // Every third time is shared by two entries, which the id orders.
    insert(fmt::format("d{:02}", (i * 37) % 60), ops[i % 3], actors[(i / 3) % 3],
           fmt::format("2025-01-01T00:{:02}:00+00:00", i - i % 3 / 2), {});
  }
  // The reference result: lists the whole log without a filter and picks the matching entries
  // here. It knows just the three fields that the queries below use.
  auto all = [&](const AuditQuery& q) {
    std::vector<std::string> out;
    auto lock = index_->lock();
    const std::vector<AuditEntry> log = audit::list_entries(lock->conn(), {}, 1000, 0).value();
    for (const AuditEntry& e : log) {
      if ((!q.actor || e.actor == *q.actor) && (!q.op_name || e.op_name == *q.op_name) &&
          (!q.since || e.timestamp >= *q.since)) {
        out.push_back(e.id);
      }
    }
    return out;
  };
  const AuditQuery queries[] = {
      {.actor = "mcp:x"},
      {.op_name = "task.create"},
      {.actor = "cli", .op_name = "doc.update"},
      {.actor = "ui", .since = "2025-01-01T00:30:00+00:00"},
  };
  for (const AuditQuery& q : queries) {
    SCOPED_TRACE(q.actor.value_or("") + " " + q.op_name.value_or(""));
    const std::vector<std::string> want = all(q);
    EXPECT_EQ(ids(q, 1000), want);
    // Skips 2 and takes 5, so a query needs at least 7 matches for these iterators to be valid.
    // The smallest, "cli" with "doc.update", has exactly 7: i = 2, 11, 20 and so on up to 56.
    EXPECT_EQ(ids(q, 5, 2), std::vector<std::string>(want.begin() + 2, want.begin() + 7));
  }
  auto lock = index_->lock();
  for (const char* where :
       {"actor = 'cli'", "op_name = 'task.update'", "actor = 'cli' AND timestamp >= '2025'"}) {
    SCOPED_TRACE(where);
    const auto plan = testing::db_rows(
        lock->conn(), fmt::format("EXPLAIN QUERY PLAN SELECT id, op_name, actor, params_hash, "
                                  "timestamp, files_changed, undo_data FROM audit_log WHERE {} "
                                  "ORDER BY timestamp DESC, id DESC LIMIT 50 OFFSET 0",
                                  where));
    // The last column of a plan row is its description. SQLite mentions a TEMP B-TREE there when
    // it has to sort the matches itself, which would mean reading them all before the first page.
    for (const DbRow& step : plan) EXPECT_EQ(step.back().find("TEMP B-TREE"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
