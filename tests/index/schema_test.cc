/*
 * Checks the index's SQLite schema directly: columns, constraints, cascades, indexes, triggers,
 * the full-text table and the migration steps. The fixture opens a new database in a temporary
 * directory and holds the index lock during the test, which is what keeps conn() usable. Tests
 * send raw SQL and compare results as SQL literals, using try_exec where a statement is meant to
 * be refused and its message matters. One test works without the fixture: it builds an older
 * database by running only the earlier steps, then opens it normally to see it upgraded.
 */
#include "index/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <span>
#include <string>
#include <utility>

#include "db_rows.h"
#include "index/index_db.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

using testing::db_exec;
using testing::db_rows;
using testing::db_value;
using testing::DbRow;
using testing::TempDir;

// Members are destroyed in reverse order, so the lock is released before the handle closes and the
// directory is deleted last. Keep the fields in this order.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening creates the file and brings it to the current schema. A failed ASSERT in SetUp keeps
    // the test body from running, so tests can rely on both optionals being filled.
    auto h = IndexHandle::open(dir_ / "index.db");
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    handle_.emplace(std::move(*h));
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    lock_.emplace(std::move(*lock));
  }

  // Usable only while lock_ holds a value; a test that resets lock_ has to go through another lock
  // afterwards.
  index::sqlite::Connection& conn() { return lock_->conn(); }

  // The id also forms the path, title and body: T-001 gives '/p/T-001.md', 'Title T-001' and 'Body
  // of T-001'. The full-text tests search for these words, so changing the wording changes their
  // counts. Arguments go into the SQL unescaped and must not contain a quote.
  void insert_task(std::string_view id, std::string_view status = "todo",
                   std::string_view priority = "medium") {
    db_exec(conn(), fmt::format("INSERT INTO tasks (id, path, project, title, body, status, "
                                "priority, created_at, updated_at, content_hash) VALUES ('{0}', "
                                "'/p/{0}.md', 'P', 'Title {0}', 'Body of {0}', '{1}', '{2}', 'c', "
                                "'u', 'h')",
                                id, status, priority));
  }

  // Hands the error back so that a test can check SQLite's own message.
  Status try_exec(std::string_view sql) { return conn().execute_batch(sql); }

  TempDir dir_;
  std::optional<IndexHandle> handle_;
  std::optional<IndexLock> lock_;
};

TEST_F(Schema, TasksHasItsColumnsInOrderAndNoStatusCheck) {
  // The cid is the column's position, so a column that moved fails this as surely as a missing
  // one.
  EXPECT_EQ(db_rows(conn(), "SELECT name FROM pragma_table_info('tasks') ORDER BY cid"),
            (std::vector<DbRow>{{"'id'"},
                                {"'path'"},
                                {"'project'"},
                                {"'title'"},
                                {"'body'"},
                                {"'status'"},
                                {"'priority'"},
                                {"'due'"},
                                {"'assigned_to'"},
                                {"'created_at'"},
                                {"'updated_at'"},
                                {"'content_hash'"},
                                {"'order_key'"},
                                {"'extra_json'"},
                                {"'description'"},
                                {"'parent_id'"},
                                {"'story_points'"},
                                {"'start_date'"},
                                {"'estimated_completion'"},
                                {"'completed_at'"},
                                {"'sprint'"},
                                {"'epic'"}}));
  const std::string sql = db_value(conn(), "SELECT sql FROM sqlite_master WHERE name = 'tasks'");
  EXPECT_EQ(sql.find("CHECK (status IN"), std::string::npos) << sql;
  EXPECT_NE(sql.find("CHECK (priority IN"), std::string::npos) << sql;

  // The database takes any text as a status, so 'review' goes in, while the priority 'urgent'
  // below is refused by the remaining check.
  insert_task("T-001", "review");
  auto bad = try_exec(
      "INSERT INTO tasks (id, path, project, title, body, status, priority, created_at, "
      "updated_at, content_hash) VALUES ('T-002', '/p/2', 'P', 't', 'b', 'todo', 'urgent', 'c', "
      "'u', 'h')");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "CHECK constraint failed: priority IN ('low','medium','high','critical')");
}

TEST_F(Schema, StatusMigrationIsANoOpWithoutTheCheck) {
  const std::string before = db_value(conn(), "SELECT sql FROM sqlite_master WHERE name = 'tasks'");
  // Forgetting version 11 makes the next open run that step again, this time on a table that
  // already lacks the check. The stored table text has to come out identical and the version has
  // to be recorded once more.
  db_exec(conn(), "DELETE FROM schema_version WHERE version = 11");
  // Gives up the first handle's lock before a second handle opens the same file. From here on
  // conn() must not be called.
  lock_.reset();
  auto again = IndexHandle::open(dir_ / "index.db");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  auto lock = again->lock();
  EXPECT_EQ(db_value(lock->conn(), "SELECT sql FROM sqlite_master WHERE name = 'tasks'"), before);
  EXPECT_EQ(db_value(lock->conn(), "SELECT COUNT(*) FROM schema_version WHERE version = 11"), "1");
}

TEST_F(Schema, IndexesAndTriggers) {
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no stored SQL, so the filter
  // leaves just the ones created by name.
  EXPECT_EQ(db_rows(conn(),
                    "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND "
                    "sql IS NOT NULL ORDER BY name"),
            (std::vector<DbRow>{
                {"'comments_created_at_idx'", "'comments'"},
                {"'comments_task_id_idx'", "'comments'"},
                {"'idx_audit_log_actor'", "'audit_log'"},
                {"'idx_audit_log_op_name'", "'audit_log'"},
                {"'idx_audit_log_timestamp'", "'audit_log'"},
                {"'idx_dependencies_depends_on'", "'dependencies'"},
                {"'idx_docs_project'", "'docs'"},
                {"'idx_docs_updated_at'", "'docs'"},
                {"'idx_epics_code'", "'epics'"},
                {"'idx_epics_name'", "'epics'"},
                {"'idx_files_meta_kind'", "'files_meta'"},
                {"'idx_milestones_date'", "'milestones'"},
                {"'idx_milestones_parent'", "'milestones'"},
                {"'idx_sprints_dates'", "'sprints'"},
                {"'idx_task_tags_tag'", "'task_tags'"},
                {"'idx_tasks_due'", "'tasks'"},
                {"'idx_tasks_epic'", "'tasks'"},
                {"'idx_tasks_priority'", "'tasks'"},
                {"'idx_tasks_project'", "'tasks'"},
                {"'idx_tasks_sprint'", "'tasks'"},
                {"'idx_tasks_status'", "'tasks'"},
                {"'idx_tasks_status_priority'", "'tasks'"},
                {"'idx_tasks_updated_at'", "'tasks'"},
                {"'task_assignees_assignee_idx'", "'task_assignees'"},
                {"'tasks_completed_at_idx'", "'tasks'"},
                {"'tasks_order_key_idx'", "'tasks'"},
                {"'tasks_parent_id_idx'", "'tasks'"},
                {"'wikilinks_target_idx'", "'wikilinks'"},
            }));
  EXPECT_EQ(db_rows(conn(), "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<DbRow>{{"'audit_log_files_ai'"},
                                {"'audit_log_files_summary'"},
                                {"'task_assignees_order'"},
                                {"'task_tags_order'"},
                                {"'tasks_ad'"},
                                {"'tasks_ai'"},
                                {"'tasks_au'"}}));
  // A partial index: tasks without a due date take no space in it, and SQLite uses it only for
  // queries whose conditions rule out NULL.
  EXPECT_EQ(db_value(conn(), "SELECT sql FROM sqlite_master WHERE name = 'idx_tasks_due'"),
            "'CREATE INDEX idx_tasks_due ON tasks(due) WHERE due IS NOT NULL'");
}

TEST_F(Schema, FilesMetaKinds) {
  for (std::string_view kind : {"task", "doc", "sprint", "milestone", "epic", "asset"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(
        try_exec(
            fmt::format("INSERT INTO files_meta (path, kind, mtime_ns, size_bytes, "
                        "content_hash, last_indexed_at) VALUES ('/{0}', '{0}', 0, 0, 'h', 'n')",
                        kind))
            .has_value());
  }
  // The inserts above left parsed_ok out, so this reads the column's default.
  EXPECT_EQ(db_value(conn(), "SELECT DISTINCT parsed_ok FROM files_meta"), "1");
  auto bad = try_exec(
      "INSERT INTO files_meta (path, kind, mtime_ns, size_bytes, content_hash, last_indexed_at) "
      "VALUES ('/x', 'image', 0, 0, 'h', 'n')");
  ASSERT_FALSE(bad.has_value());
  // Only the start of the message is compared, so the list of kinds can grow without changing this
  // line.
  EXPECT_EQ(bad.error().message().rfind("CHECK constraint failed", 0), 0u) << bad.error().message();
}

TEST_F(Schema, DeletingATaskCascadesButKeepsWikilinksAndTags) {
  insert_task("T-001");
  insert_task("T-002");
  db_exec(conn(), R"sql(
    INSERT INTO tags VALUES ('backend');
    INSERT INTO task_tags (task_id, tag) VALUES ('T-001', 'backend'), ('T-002', 'backend');
    INSERT INTO dependencies VALUES ('T-001', 'T-404'), ('T-002', 'T-001');
    INSERT INTO task_assignees (task_id, assignee) VALUES ('T-001', 'alice');
    INSERT INTO task_checklist (item_id, task_id, text) VALUES ('i1', 'T-001', 'x');
    INSERT INTO comments VALUES ('c1', 'T-001', 'bob', 'now', 'hi');
    INSERT INTO wikilinks VALUES ('T-001', 'T-002'), ('T-002', 'T-001');
  )sql");
  // The hyphen separates tokens, so 'Title T-001' and 'Title T-002' each contain the token T.
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'T'"), "2");

  db_exec(conn(), "DELETE FROM tasks WHERE id = 'T-001'");
  EXPECT_EQ(db_rows(conn(), "SELECT task_id, tag FROM task_tags"),
            (std::vector<DbRow>{{"'T-002'", "'backend'"}}));
  // Only the dependent side is tied to a task row. T-001's own dependency goes with it, while
  // T-002 keeps its dependency on the deleted task.
  EXPECT_EQ(db_rows(conn(), "SELECT * FROM dependencies"),
            (std::vector<DbRow>{{"'T-002'", "'T-001'"}}));
  for (std::string_view table : {"task_assignees", "task_checklist", "comments"}) {
    EXPECT_EQ(db_value(conn(), fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
  }
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM wikilinks"), "2");
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM tags"), "1");
  // T-002 was inserted second and so has rowid 2; the deleted task's full-text entry is gone as
  // well.
  EXPECT_EQ(db_rows(conn(), "SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH 'T'"),
            (std::vector<DbRow>{{"2"}}));

  // The cascade also runs from the tag side: deleting a tag removes its links to tasks.
  db_exec(conn(), "DELETE FROM tags");
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM task_tags"), "0");
}

TEST_F(Schema, FullTextFollowsTitleAndBodyOnly) {
  insert_task("T-001");
  // Joins the raw blocks of the full-text index into one hex string, so any write to it shows up,
  // even one that would leave search results the same.
  const std::string fts_data = "SELECT group_concat(hex(block)) FROM tasks_fts_data";
  const std::string before = db_value(conn(), fts_data);
  db_exec(conn(), "UPDATE tasks SET status = 'done', priority = 'low' WHERE id = 'T-001'");
  EXPECT_EQ(db_value(conn(), fts_data), before);

  // The old title's words have to be taken out when the new ones go in, or a search for 'title'
  // would still find the task. Matching ignores case, so 'renamed' finds 'Renamed', and the body's
  // words remain.
  db_exec(conn(), "UPDATE tasks SET title = 'Renamed' WHERE id = 'T-001'");
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'title'"), "0");
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'renamed'"),
            "1");
  EXPECT_EQ(db_value(conn(), "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'body'"), "1");
  // The shadow tables stay consistent with the content table.
  db_exec(conn(), "INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

// A single write to the full-text table adds one small segment and merges nothing until 16
// segments have gathered on a level; then that level is merged, so the count stays bounded.
TEST_F(Schema, SingleFullTextWritesMergeOnlyWhenALevelFills) {
  // Optimizing merges whatever the 50 inserts left behind into one segment, which gives the loop a
  // known starting count.
  for (int i = 0; i < 50; ++i) insert_task(fmt::format("T-{:03}", i));
  db_exec(conn(), "INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')");
  // A segment can have several rows in this table, hence the DISTINCT.
  auto segments = [&] {
    return std::stoi(db_value(conn(), "SELECT COUNT(DISTINCT segid) FROM tasks_fts_idx"));
  };
  int before = segments();
  ASSERT_EQ(before, 1);
  // Each update is a transaction of its own and so writes one segment. Taking n modulo 50 goes
  // round the tasks: update 1 changes T-001, update 50 changes T-000, and 600 updates reach every
  // task 12 times.
  for (int n = 1; n <= 600; ++n) {
    db_exec(conn(), fmt::format("UPDATE tasks SET title = 'Revised {0} time {1}' WHERE id = "
                                "'T-{0:03}'",
                                n % 50, n));
    const int now = segments();
    // Without a merge the count grows by exactly one. With 63 segments present the new one makes
    // 64, which is the earliest point at which a merge may happen.
    if (now != before + 1) {
      // A merge: only of a level that has just gathered its 64th segment.
      ASSERT_GE(before, 63) << "update " << n;
      ASSERT_LT(now, before) << "update " << n;
    }
    // Without merges the loop would end with 601 segments; the bound allows 192 at any point.
    ASSERT_LE(now, 3 * 64) << "update " << n;
    before = now;
  }
  db_exec(conn(), "INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

TEST_F(Schema, KeysOfTheLinkTables) {
  insert_task("T-001");
  // The task depended on does not exist, and the row is accepted all the same.
  db_exec(conn(), "INSERT INTO dependencies VALUES ('T-001', 'T-999')");
  db_exec(
      conn(),
      "INSERT INTO tags VALUES ('x'); INSERT INTO task_tags (task_id, tag) VALUES ('T-001', 'x')");
  auto dup = try_exec("INSERT INTO task_tags (task_id, tag) VALUES ('T-001', 'x')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: task_tags.task_id, task_tags.tag");
  // Unlike a dependency's target, the task that an assignee row belongs to must exist.
  auto orphan =
      try_exec("INSERT INTO task_assignees (task_id, assignee) VALUES ('T-404', 'alice')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

  // A checklist item id is unique within its task only.
  insert_task("T-002");
  db_exec(conn(),
          "INSERT INTO task_checklist (item_id, task_id, text) VALUES ('i1', 'T-001', 'x')");
  db_exec(conn(),
          "INSERT INTO task_checklist (item_id, task_id, text) VALUES ('i1', 'T-002', 'x')");
  // The same item id was just accepted for another task; only a repeat within T-001 breaks the
  // key.
  auto twice =
      try_exec("INSERT INTO task_checklist (item_id, task_id, text) VALUES ('i1', 'T-001', 'y')");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(),
            "UNIQUE constraint failed: task_checklist.task_id, task_checklist.item_id");
}

TEST(SchemaMigration, AnOlderIndexKeepsItsChecklistRowsUnderTheNewKey) {
  TempDir dir;
  const std::filesystem::path db = dir / "index.db";
  {
    // The database as the program before the checklist key change left it.
    auto c = index::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    // Foreign keys are a setting of each connection and are not stored in the file.
    db_exec(*c, "PRAGMA foreign_keys = ON");
    for (const schema::Migration& m : schema::MIGRATIONS) {
      // Stops before step 12, the one under test. The version row is written after the step's SQL,
      // because the first step has to create schema_version before anything can be recorded in it.
      if (m.version > 11) continue;
      db_exec(*c, m.sql);
      db_exec(*c, fmt::format("INSERT INTO schema_version VALUES ({}, 'then')", m.version));
    }
    // One item is done and has a completion time, the other is open and has NULL, so a copy that
    // mixed up columns or lost a NULL would be noticed.
    db_exec(*c, R"sql(
      INSERT INTO tasks (id, path, project, title, body, status, priority, created_at,
                         updated_at, content_hash)
        VALUES ('T-001', '/p/T-001.md', 'P', 'One', '', 'todo', 'medium', 'c', 'u', 'h'),
               ('T-002', '/p/T-002.md', 'P', 'Two', '', 'todo', 'medium', 'c', 'u', 'h');
      INSERT INTO task_checklist (item_id, task_id, text, done, completed_at, position)
        VALUES ('i1', 'T-001', 'first', 1, '2025-01-01T00:00:00Z', 0),
               ('i2', 'T-001', 'second', 0, NULL, 1);
    )sql");
  }
  // Opening finds versions 1 to 11 recorded and applies what is still to come.
  auto h = IndexHandle::open(db);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  auto lock = h->lock();
  ASSERT_TRUE(lock.has_value());
  auto& c = lock->conn();
  EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM schema_version WHERE version = 12"), "1");
  EXPECT_EQ(db_rows(c, "SELECT * FROM task_checklist ORDER BY position"),
            (std::vector<DbRow>{{"'i1'", "'T-001'", "'first'", "1", "'2025-01-01T00:00:00Z'", "0"},
                                {"'i2'", "'T-001'", "'second'", "0", "NULL", "1"}}));
  // Here pk is the column's place in the primary key, counted from 1, and is 0 for columns outside
  // it. The key therefore starts with task_id.
  EXPECT_EQ(db_rows(c,
                    "SELECT name FROM pragma_table_info('task_checklist') WHERE pk > 0 "
                    "ORDER BY pk"),
            (std::vector<DbRow>{{"'task_id'"}, {"'item_id'"}}));
  // A copy of T-001's checklist on T-002 now fits, and the rows still follow their task.
  db_exec(c, "INSERT INTO task_checklist (item_id, task_id, text) VALUES ('i1', 'T-002', 'x')");
  // Shows that the table made by the step still cascades: T-001's two items go and T-002's copy
  // stays.
  db_exec(c, "DELETE FROM tasks WHERE id = 'T-001'");
  EXPECT_EQ(db_rows(c, "SELECT item_id, task_id FROM task_checklist"),
            (std::vector<DbRow>{{"'i1'", "'T-002'"}}));
  // Returns a row for each broken reference, so an empty result means none was left behind.
  EXPECT_EQ(db_rows(c, "PRAGMA foreign_key_check"), std::vector<DbRow>{});
}

// What an index must hold and what it may not are judged by the lists of the program's own
// objects: they are exactly what the schema steps make, trigger texts as SQLite stores them.
TEST_F(Schema, TheProgramsOwnObjectsAreWhatTheStepsMake) {
  // Names with their stored texts, of the rows of `sql`.
  const auto objects = [&](std::string_view sql) {
    // Values arrive as quoted literals, so the first and last characters are cut off: 'tasks_ad'
    // in quotes becomes the bare name.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& row : db_rows(conn(), sql)) {
      out.emplace(row[0].substr(1, row[0].size() - 2), row[1].substr(1, row[1].size() - 2));
    }
    return out;
  };
  // Both sides become sets of name and text, so the order of the lists does not matter but any
  // difference in a stored text does.
  const auto own = [](std::span<const schema::OwnObject> list) {
    std::set<std::pair<std::string, std::string>> out;
    for (const schema::OwnObject& o : list) out.emplace(o.name, o.sql);
    return out;
  };
  // Views are selected together with triggers, so adding a view to the schema fails here unless
  // this list has it too.
  EXPECT_EQ(objects("SELECT name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')"),
            own(schema::OWN_TRIGGERS));
  EXPECT_EQ(objects("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            own(schema::OWN_INDEXES));
  std::set<std::string> tables;
  // Leaves out SQLite's internal tables. The full-text table's shadow tables, such as
  // tasks_fts_data, are ordinary tables here and have to be in the list too.
  for (const auto& row : db_rows(conn(), "SELECT name FROM sqlite_master WHERE type = 'table' "
                                         "AND name NOT LIKE 'sqlite%'")) {
    tables.insert(row[0].substr(1, row[0].size() - 2));
  }
  EXPECT_EQ(tables, std::set<std::string>(schema::OWN_TABLES.begin(), schema::OWN_TABLES.end()));
}

}  // namespace
}  // namespace corvane::index
