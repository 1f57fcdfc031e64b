/*
 * Reindexes and removes single files against a real index database, then compares the stored rows
 * with the exact values expected. Tests write a file under the fixture's root, call a reindex
 * function on it and read the tables back as SQL literals, so text is quoted, numbers are bare and
 * a missing value reads NULL. A reindex returns true when it processed the file, which includes
 * recording a parse failure, and false when the bytes were unchanged. Expected timestamps follow
 * the fixture's clock, which tests move with advance. The later tests cover a poisoned lock and
 * stored values of the wrong type.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "index/admin.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "index_fixture.h"
#include "ops/op_fixture.h"
#include "support/derived_rows.h"
#include "support/json.h"

namespace corvane::index {
namespace {

using namespace std::chrono_literals;
using testing::DbRow;
using Rows = std::vector<DbRow>;

// One reindex of this text puts a row in each table that task_and_children reads. T-002 need not
// exist, because neither a dependency nor a link requires its target to have a row.
constexpr std::string_view kTask1 =
    "---\n"
    "id: T-001\n"
    "title: First\n"
    "tags:\n"
    "  - ui\n"
    "assignees:\n"
    "  - alice\n"
    "depends_on:\n"
    "  - T-002\n"
    "checklist:\n"
    "  - id: 0190a000-0000-7000-8000-000000000001\n"
    "    text: step\n"
    "    done: false\n"
    "---\n"
    "Links to [[T-002]].\n";

class Reindex : public testing::IndexFixture {
 protected:
  Result<bool> task(std::string_view rel) {
    return reindex_task_file(*handle_, project_, root_ / rel);
  }

  // Tests read these columns by position: 1 is the modification time, 2 the size, 3 the hash, 4
  // the parse outcome, 5 the parse error and 6 the index time. A path without a row gives an empty
  // result, so indexing with [0] needs a reindex first.
  Rows meta(std::string_view rel) {
    return rows(
        fmt::format("SELECT kind, mtime_ns, size_bytes, content_hash, parsed_ok, "
                    "parse_error, last_indexed_at FROM files_meta WHERE path = '{}'",
                    key(rel)));
  }

  // Gathers the tables in a fixed order so that two snapshots can be compared with ==. Task rows
  // come first and carry no label.
  Rows task_and_children() {
    Rows out = rows("SELECT * FROM tasks");
    for (std::string_view table :
         {"task_tags", "task_assignees", "task_checklist", "dependencies", "wikilinks", "tags"}) {
      // The table name is selected as a literal first column, so a row reads {'tags', 'ui'} and
      // cannot be mistaken for a row of another table.
      for (auto& r : rows(fmt::format("SELECT '{}', * FROM {}", table, table))) out.push_back(r);
    }
    return out;
  }
};

TEST_F(Reindex, UnchangedFileOnlyTouchesItsBookkeeping) {
  const auto p = write("tasks/T-001.md", kTask1);
  ASSERT_EQ(task("tasks/T-001.md"), true);
  const Rows first = meta("tasks/T-001.md");
  const Rows entity = task_and_children();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][4], "1");
  EXPECT_EQ(first[0][3], "'" + content_hash(kTask1) + "'");

  // Same bytes, newer modification time: still unchanged, and the bookkeeping takes the new
  // modification time, so the row does not read as stale.
  advance(1h);
  write("tasks/T-001.md", kTask1);
  // A quick rewrite could get the same time as the first write on a coarse file clock; five more
  // seconds make the difference certain.
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + 5s);
  ASSERT_EQ(task("tasks/T-001.md"), false);
  Rows second = meta("tasks/T-001.md");
  // The index time moves with the clock even though the call reported no change.
  EXPECT_EQ(second[0][6], "'2025-03-01T10:30:00+00:00'");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(second[0][1], std::to_string(mtime_ns_or_now(st.st_mtim)));
  EXPECT_NE(second[0][1], first[0][1]);
  // The two columns allowed to change were checked above; copying their old values back lets one
  // comparison cover the other five.
  second[0][6] = first[0][6];
  second[0][1] = first[0][1];
  EXPECT_EQ(second, first);
  EXPECT_EQ(task_and_children(), entity);
  auto stats = index::index_stats(*handle_, project_.dir);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->stale_rows, 0u);
}

TEST_F(Reindex, ParseFailureIsRecordedAndRetriedEveryTime) {
  write("tasks/T-001.md", kTask1);
  ASSERT_EQ(task("tasks/T-001.md"), true);

  const std::string broken = "no front matter here\n";
  write("tasks/T-001.md", broken);
  // The first round meets new bytes. The second meets the same bytes and hash as the recorded
  // failure, so it is the one that shows a failed parse is never skipped as unchanged.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // A failing file is never "unchanged": it is parsed again on every call.
    ASSERT_EQ(task("tasks/T-001.md"), true);
    // The modification time is taken from the row itself and so is not tested here. The size (21
    // bytes) and hash are those of the broken text, so a failure still records which content was
    // seen.
    EXPECT_EQ(meta("tasks/T-001.md"),
              (Rows{{"'task'", meta("tasks/T-001.md")[0][1], std::to_string(broken.size()),
                     "'" + content_hash(broken) + "'", "0", "'missing frontmatter'",
                     "'" + now_text() + "'"}}));
  }
  // The task row and its cascading children are gone; its outgoing links and tags stay.
  EXPECT_EQ(task_and_children(), (Rows{{"'wikilinks'", "'T-001'", "'T-002'"}, {"'tags'", "'ui'"}}));

  write("tasks/T-001.md", kTask1);
  ASSERT_EQ(task("tasks/T-001.md"), true);
  EXPECT_EQ(value("SELECT COUNT(*) FROM task_checklist"), "1");
}

TEST_F(Reindex, FailuresLeaveTheIndexAsItWas) {
  write("tasks/T-001.md", kTask1);
  ASSERT_EQ(task("tasks/T-001.md"), true);
  const Rows before = task_and_children();

  // A file that does not exist is a file system error, and it names the path in the same form as
  // the index keys.
  auto missing = task("tasks/T-404.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(missing.error().path(), key("tasks/T-404.md"));

  // A new task whose rows fail part-way leaves none of them.
  std::string copy(kTask1);
  // The first match is the id line, so only the task's own id changes. The checklist item keeps
  // the id it has in T-001, which is allowed because item ids are unique only within a task.
  copy.replace(copy.find("T-001"), 5, "T-003");
  write("tasks/T-003.md", copy);
  {
    // A TEMP trigger exists only on the connection that made it, so it has to be created on the
    // handle's own. The block ends the lock before the reindex needs it.
    auto lock = handle_->lock();
    testing::db_exec(lock->conn(),
                     "CREATE TEMP TRIGGER fail_checklist BEFORE INSERT ON task_checklist "
                     "BEGIN SELECT RAISE(ABORT, 'checklist refused'); END");
  }
  auto refused = task("tasks/T-003.md");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "index error: checklist refused");
  // With this trigger gone, the next failure can come only from the tag trigger.
  testing::db_exec(handle_->lock()->conn(), "DROP TRIGGER fail_checklist");

  // A changed file whose rows fail keeps the rows of its previous content.
  std::string changed(kTask1);
  changed.replace(changed.find("First"), 5, "Second");
  write("tasks/T-001.md", changed);
  {
    auto lock = handle_->lock();
    // This fails through an SQL function's error instead of RAISE(ABORT), so undoing the earlier
    // writes is checked for both kinds of failure.
    testing::db_exec(lock->conn(),
                     "CREATE TEMP TRIGGER fail_tags BEFORE INSERT ON task_tags "
                     "BEGIN SELECT json('not json'); END");
  }
  auto failed = task("tasks/T-001.md");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "index error: malformed JSON");

  EXPECT_EQ(task_and_children(), before);
  // The single row is T-001's: the refused T-003 left no bookkeeping. The connection is shared, so
  // a transaction left open here would swallow the next caller's writes.
  EXPECT_EQ(value("SELECT COUNT(*) FROM files_meta"), "1");
  EXPECT_FALSE(handle_->lock()->conn().in_transaction());
}

TEST_F(Reindex, InvalidUtf8IsReplacedButHashedRaw) {
  // The byte ff never occurs in UTF-8, and c3 starts a two-byte sequence that the newline does not
  // complete. Each becomes the three bytes ef bf bd, so the repaired text is four bytes longer
  // than the file, while the size and hash stay those of the raw bytes.
  const std::string bytes = "---\nid: T-001\ntitle: Bad \xff byte\n---\nbody \xc3\n";
  write("tasks/T-001.md", bytes);
  ASSERT_EQ(task("tasks/T-001.md"), true);
  EXPECT_EQ(rows("SELECT title, body, content_hash FROM tasks"),
            (Rows{{"'Bad \xef\xbf\xbd byte'", "'body \xef\xbf\xbd\n'",
                   "'" + content_hash(bytes) + "'"}}));
  EXPECT_EQ(meta("tasks/T-001.md")[0][2], std::to_string(bytes.size()));
}

TEST_F(Reindex, DocumentsTakeTheProjectNameAndTheirHeading) {
  struct Case {
    std::string name;
    std::string text;
    DbRow want;  // project, title, created_at, updated_at
  };
  // A front matter title wins over a heading, only a level-one heading counts as a title, and a
  // project given in the metadata replaces the project's name.
  const std::vector<Case> cases = {
      {"no front matter", "intro\n# Roadmap\n", {"'Proj'", "'Roadmap'", "NULL", "now"}},
      {"no heading", "## Notes\n", {"'Proj'", "NULL", "NULL", "now"}},
      {"title only", "---\ntitle: Design\n---\n# Other\n", {"'Proj'", "'Design'", "NULL", "now"}},
      {"task-style metadata",
       "---\nid: D-1\ntitle: Plan\nproject: Elsewhere\ncreated_at: 2024-01-02T03:04:05Z\n---\n",
       {"'Elsewhere'", "'Plan'", "'2024-01-02T03:04:05+00:00'", "now"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("docs/sub/d.md", c.text);
    ASSERT_EQ(reindex_doc_file(*handle_, project_, root_ / "docs/sub/d.md"), true);
    // The word now in the table is filled in here, because the clock moves one second after each
    // case. A row left over from the previous case would therefore show an old update time.
    DbRow want = c.want;
    want[3] = "'" + now_text() + "'";
    EXPECT_EQ(rows("SELECT project, title, created_at, updated_at FROM docs"), Rows{want});
    EXPECT_EQ(value("SELECT path FROM docs"), "'" + key("docs/sub/d.md") + "'");
    advance(1s);
  }

  // A document whose front matter is not terminated loses its row.
  write("docs/sub/d.md", "---\ntitle: x\n");
  ASSERT_EQ(reindex_doc_file(*handle_, project_, root_ / "docs/sub/d.md"), true);
  EXPECT_EQ(value("SELECT COUNT(*) FROM docs"), "0");
  EXPECT_EQ(meta("docs/sub/d.md")[0][5], "'frontmatter block is not terminated by ---'");
}

TEST_F(Reindex, PlanningFiles) {
  write("sprints/SP-001.md",
        "---\nid: SP-001\nname: Sprint 1\nstart_date: 2025-03-03\nend_date: 2025-03-14\n---\n");
  write("milestones/MS-001.md",
        "---\nid: MS-001\nname: Beta\ndate: 2025-06-01\nparent_id: EPIC-001\nstatus: planned\n"
        "updated_at: 2025-01-01T00:00:00Z\n---\n");
  write("epics/EPIC-001.md",
        "---\nid: EPIC-001\nname: Launch\ncode: LCH\ncolor: var(--cat-1)\n---\n");
  // The milestone is indexed before the epic it names as its parent, so a parent id may point at a
  // row that is not there yet.
  ASSERT_EQ(reindex_sprint_file(*handle_, project_, root_ / "sprints/SP-001.md"), true);
  ASSERT_EQ(reindex_milestone_file(*handle_, project_, root_ / "milestones/MS-001.md"), true);
  ASSERT_EQ(reindex_epic_file(*handle_, project_, root_ / "epics/EPIC-001.md"), true);
  const std::string now = "'" + now_text() + "'";
  // Both times fall back to the index time when the file gives none.
  EXPECT_EQ(rows("SELECT id, path, name, start_date, end_date, status, created_at, updated_at "
                 "FROM sprints"),
            (Rows{{"'SP-001'", "'" + key("sprints/SP-001.md") + "'", "'Sprint 1'", "'2025-03-03'",
                   "'2025-03-14'", "NULL", now, now}}));
  // A milestone's project is its own, never the project's name.
  EXPECT_EQ(rows("SELECT id, name, date, parent_id, project, status, created_at, updated_at "
                 "FROM milestones"),
            (Rows{{"'MS-001'", "'Beta'", "'2025-06-01'", "'EPIC-001'", "NULL", "'planned'", now,
                   "'2025-01-01T00:00:00+00:00'"}}));
  EXPECT_EQ(rows("SELECT id, name, code, status, color, created_at FROM epics"),
            (Rows{{"'EPIC-001'", "'Launch'", "'LCH'", "NULL", "'var(--cat-1)'", now}}));
  EXPECT_EQ(rows("SELECT kind FROM files_meta ORDER BY kind"),
            (Rows{{"'epic'"}, {"'milestone'"}, {"'sprint'"}}));

  // Renaming the epic's identifier in its file leaves one row under the new identifier.
  write("epics/EPIC-001.md", "---\nid: EPIC-002\nname: Launch\n---\n");
  // The old row has to be replaced by path: replacing by identifier alone would leave EPIC-001 and
  // EPIC-002 both pointing at this file.
  ASSERT_EQ(reindex_epic_file(*handle_, project_, root_ / "epics/EPIC-001.md"), true);
  EXPECT_EQ(rows("SELECT id, path FROM epics"),
            (Rows{{"'EPIC-002'", "'" + key("epics/EPIC-001.md") + "'"}}));

  // Two files with one identifier: the one reindexed last owns the row.
  write("epics/copy.md", "---\nid: EPIC-002\nname: Copy\n---\n");
  ASSERT_EQ(reindex_epic_file(*handle_, project_, root_ / "epics/copy.md"), true);
  EXPECT_EQ(rows("SELECT name, path FROM epics"),
            (Rows{{"'Copy'", "'" + key("epics/copy.md") + "'"}}));
  // The file that lost the row keeps its bookkeeping and still counts as parsed, although no epic
  // row names its path.
  EXPECT_EQ(meta("epics/EPIC-001.md")[0][4], "1");
}

TEST_F(Reindex, RemovePath) {
  write("tasks/T-001.md", kTask1);
  write("tasks/T-002.md", "---\nid: T-002\ntitle: Second\ntags:\n  - ui\n---\nSee [[T-001]]\n");
  ASSERT_EQ(task("tasks/T-001.md"), true);
  ASSERT_EQ(task("tasks/T-002.md"), true);

  // Removing a path that was never indexed succeeds and changes nothing.
  ASSERT_TRUE(remove_path(*handle_, root_ / "tasks/never.md").has_value());
  EXPECT_EQ(value("SELECT COUNT(*) FROM files_meta"), "2");

  ASSERT_TRUE(remove_path(*handle_, root_ / "tasks/T-001.md").has_value());
  // The tag row carries its task's update time and row id.
  const Rows order = rows("SELECT updated_at, rowid FROM tasks WHERE id = 'T-002'");
  ASSERT_EQ(order.size(), 1u);
  // The removed task's own link to T-002 is gone, unlike after a parse failure, while T-002's link
  // to it stays. The expected task row is read from the index itself, so the id check below is
  // what proves it is T-002.
  EXPECT_EQ(task_and_children(), (Rows{rows("SELECT * FROM tasks")[0],
                                       {"'task_tags'", "'T-002'", "'ui'", order[0][0], order[0][1]},
                                       {"'wikilinks'", "'T-002'", "'T-001'"},
                                       {"'tags'", "'ui'"}}));
  EXPECT_EQ(rows("SELECT id FROM tasks"), (Rows{{"'T-002'"}}));
  EXPECT_EQ(rows("SELECT path FROM files_meta"), (Rows{{"'" + key("tasks/T-002.md") + "'"}}));

  write("docs/a.md", "# A\n");
  ASSERT_EQ(reindex_doc_file(*handle_, project_, root_ / "docs/a.md"), true);
  ASSERT_TRUE(remove_path(*handle_, root_ / "docs/a.md").has_value());
  EXPECT_EQ(value("SELECT COUNT(*) FROM docs"), "0");
}

TEST_F(Reindex, EveryUserReportsAPoisonedLock) {
  try {
    // The exception has to leave the scope while the lock is held, since that is what poisons it.
    // Catching the exception does not undo this.
    auto lock = handle_->lock();
    throw std::runtime_error("fatal");
  } catch (const std::runtime_error&) {
  }
  const std::string want =
      "internal error: index mutex poisoned: poisoned lock: another task failed inside";
  // The file exists, so the reindex cannot fail for want of it.
  write("tasks/T-001.md", kTask1);
  EXPECT_EQ(task("tasks/T-001.md").error().to_string(), want);
  EXPECT_EQ(remove_path(*handle_, root_ / "tasks/T-001.md").error().to_string(), want);
  EXPECT_EQ(rebuild_all(*handle_, project_).error().to_string(), want);
  EXPECT_EQ(index::index_stats(*handle_, project_.dir).error().to_string(), want);
}

// Uses the operations fixture because the way out that the messages name is run here as the
// index.rebuild operation.
class ReindexInAProject : public testing::OpFixture {};

// The rows a reindex reads of the file it indexes, and the task row a removal reads, name their
// row and the way out when they hold a value the indexer never writes; a rebuild clears them.
TEST_F(ReindexInAProject, RefusedStoredValueNamesItsRowUntilARebuild) {
  ok("task.create", testing::js(R"({"title": "One"})"));
  const std::filesystem::path path = task_path("T-001");
  using testing::with_way_out;
  // Drops the bool so that reindexing and removing fit the same Status signature.
  const auto reindex = [&]() -> Status {
    auto r = reindex_task_file(ctx_->index, ctx_->project, path);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto remove = [&] { return remove_path(ctx_->index, path); };
  struct Case {
    std::string name;
    std::string sql;
    std::function<Status()> call;
    std::string want;
  };
  // SQLite column types are only preferences: a blob stays a blob in a text column, and 'yes'
  // stays text in an integer column because it does not convert to a number.
  const std::vector<Case> cases = {
      {"stored hash as bytes", "UPDATE files_meta SET content_hash = x'00'", reindex,
       with_way_out("index error: column content_hash holds blob, expected text",
                    "row " + path_text(path) + " of table files_meta")},
      {"parse outcome as text", "UPDATE files_meta SET parsed_ok = 'yes'", reindex,
       with_way_out("index error: column parsed_ok holds text, expected integer",
                    "row " + path_text(path) + " of table files_meta")},
      {"task id as bytes", "UPDATE tasks SET id = x'00'", remove,
       with_way_out("index error: column id holds blob, expected text",
                    "row " + path_text(path) + " of table tasks")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_exec(c.sql);
    auto refused = c.call();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), c.want);
    // The rebuild also clears the planted value, so the next case starts from good rows.
    ok("index.rebuild", json::Value::object());
    auto again = c.call();
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
  }
}

}  // namespace
}  // namespace corvane::index
