#include "index/rebuild.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "common/diag.h"
#include "index/indexer.h"
#include "index_fixture.h"
#include "parser/doc_file.h"
#include "store/paths.h"
#include "support/sqlite_writes.h"
#include "support/temp_dir.h"

namespace corvane::index {
namespace {

using namespace std::chrono_literals;
using testing::DbRow;
using Rows = std::vector<DbRow>;

// Every table holding rows derived from files.
constexpr std::string_view kDerivedTables[] = {
    "tasks",          "docs",           "tags",       "task_tags", "dependencies",
    "task_assignees", "task_checklist", "comments",   "wikilinks", "sprints",
    "milestones",     "epics",          "files_meta",
};

std::string task_text(std::string_view id, std::string_view extra_front = {},
                      std::string_view body = "Body\n") {
  return fmt::format("---\nid: {}\ntitle: Task {}\n{}---\n{}", id, id, extra_front, body);
}

class Rebuild : public testing::IndexFixture {
 protected:
  // A project touching every kind, every child table and both kinds of failure.
  void write_project() {
    write("tasks/T-001.md",
          task_text("T-001",
                    "status: in-progress\npriority: high\ntags:\n  - Backend\n  - ui\n"
                    "assignees:\n  - alice\n  - bob\ndepends_on:\n  - T-002\n  - T-404\n"
                    "checklist:\n  - id: 0190a000-0000-7000-8000-000000000001\n    text: one\n"
                    "    done: true\n    completed_at: 2025-02-01T10:00:00Z\n"
                    "  - id: 0190a000-0000-7000-8000-000000000002\n    text: two\n"
                    "    done: false\nsprint: Sprint 1\nepic: Launch\nteam: core\n"
                    "created_at: 2025-01-01T00:00:00Z\n",
                    "See [[T-002]] and [[EPIC-001]], also [[T-001]].\n"));
    write("tasks/T-002.md", task_text("T-002", "tags:\n  - backend\n", "Back to [[T-001]]\n"));
    write("tasks/sub/T-003.md", task_text("T-003", "parent_id: T-001\nstory_points: 3\n"));
    write("tasks/broken.md", "---\nid: T-009\n");
    write("tasks/.hidden.md", task_text("T-010"));
    write("docs/guide.md", "# Guide\nRead [[T-001]].\n");
    write("docs/deep/notes.md", "---\nid: N-1\ntitle: Notes\nproject: Side\n---\ntext\n");
    write("docs/.drafts/x.md", "# Hidden\n");
    write("docs/bad.md", "---\n: [\n---\n");
    write("sprints/SP-001.md",
          "---\nid: SP-001\nname: Sprint 1\nstart_date: 2025-03-03\nend_date: 2025-03-14\n---\n");
    write("milestones/MS-001.md", "---\nid: MS-001\nname: Beta\ndate: 2025-06-01\n---\n");
    write("epics/EPIC-001.md", "---\nid: EPIC-001\nname: Launch\n---\n");
  }

  Result<RebuildCounts> rebuild() { return rebuild_all(*handle_, project_); }

  // Every derived table, each headed by its name, rows ordered by all their columns.
  Rows snapshot() {
    Rows out;
    for (std::string_view table : kDerivedTables) {
      out.push_back({std::string(table)});
      const std::string columns =
          value(fmt::format("SELECT group_concat(name, ', ') FROM pragma_table_info('{}')", table));
      const std::string sql =
          fmt::format("SELECT * FROM {} ORDER BY {}", table, columns.substr(1, columns.size() - 2));
      for (auto& r : rows(sql)) out.push_back(r);
    }
    return out;
  }

  // The triggers on `tasks` with their stored text.
  Rows triggers() {
    return rows(
        "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'tasks' "
        "ORDER BY name");
  }

  // Every table, index and trigger of the index with its text.
  Rows schema() {
    return rows("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY name");
  }

  // The full-text index seen through queries: its rows, and the rows each term matches.
  Rows full_text() {
    Rows out = rows("SELECT rowid, title, body FROM tasks_fts ORDER BY rowid");
    for (std::string_view term : {"backend", "body", "see", "task", "t"}) {
      out.push_back(
          {std::string(term), value(fmt::format("SELECT group_concat(rowid) FROM tasks_fts WHERE "
                                                "tasks_fts MATCH '{}' ORDER BY rowid",
                                                term))});
    }
    return out;
  }
};

TEST_F(Rebuild, IndexesEveryKindAndRecordsParseFailures) {
  write_project();
  diag::ScopedCapture capture;
  auto counts = rebuild();
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (RebuildCounts{3, 2}));

  const std::string now = "'" + now_text() + "'";
  // The text is the YAML reader's own.
  const std::string yaml_error =
      parser::parse_docfile(testing::read_file(root_ / "docs/bad.md"), root_ / "docs/bad.md")
          .error()
          .message();
  EXPECT_EQ(rows("SELECT substr(path, length('" + key("") +
                 "') + 1), kind, parsed_ok, "
                 "parse_error, last_indexed_at = " +
                 now + " FROM files_meta ORDER BY path"),
            (Rows{{"'docs/bad.md'", "'doc'", "0", "'" + yaml_error + "'", "1"},
                  {"'docs/deep/notes.md'", "'doc'", "1", "NULL", "1"},
                  {"'docs/guide.md'", "'doc'", "1", "NULL", "1"},
                  {"'epics/EPIC-001.md'", "'epic'", "1", "NULL", "1"},
                  {"'milestones/MS-001.md'", "'milestone'", "1", "NULL", "1"},
                  {"'sprints/SP-001.md'", "'sprint'", "1", "NULL", "1"},
                  {"'tasks/T-001.md'", "'task'", "1", "NULL", "1"},
                  {"'tasks/T-002.md'", "'task'", "1", "NULL", "1"},
                  {"'tasks/broken.md'", "'task'", "0",
                   "'frontmatter block is not terminated by ---'", "1"},
                  {"'tasks/sub/T-003.md'", "'task'", "1", "NULL", "1"}}));
  EXPECT_EQ(rows("SELECT name FROM tags ORDER BY name"), (Rows{{"'backend'"}, {"'ui'"}}));
  EXPECT_EQ(rows("SELECT * FROM wikilinks ORDER BY 1, 2"),
            (Rows{{"'T-001'", "'EPIC-001'"}, {"'T-001'", "'T-002'"}, {"'T-002'", "'T-001'"}}));
  EXPECT_EQ(rows("SELECT path = '" + key("docs/deep/notes.md") + "', project FROM docs ORDER BY 1"),
            (Rows{{"0", "'Proj'"}, {"1", "'Side'"}}));

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "corvane::index");
  EXPECT_EQ(events[0].level, diag::Level::Warn);
  EXPECT_EQ(events[0].message, "task parse failed; recording in files_meta");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].first, "path");
  EXPECT_EQ(events[0].fields[0].second, key("tasks/broken.md"));
  EXPECT_EQ(events[0].fields[1].first, "error");
  EXPECT_EQ(events[0].fields[1].second,
            fmt::format("parse error in {}: frontmatter block is not terminated by ---",
                        key("tasks/broken.md")));
  EXPECT_EQ(events[1].message, "doc parse failed; recording in files_meta");
}

TEST_F(Rebuild, ReplacesEverythingDerivedAndKeepsTheAuditTrail) {
  write_project();
  ASSERT_TRUE(rebuild().has_value());
  exec(
      "INSERT INTO audit_log VALUES ('a1', 'task.create', 'cli', 'h', 't', '[\"/p/T-001.md\"]', "
      "NULL);"
      "INSERT INTO idempotency_keys VALUES ('k1', 'task.create', 'h', x'01', 't')");
  const Rows first = snapshot();

  // Nothing changed on disk: the same rows, except where the run time is written (the indexing
  // time, and the timestamps of entities whose front matter has none).
  const std::string first_run = now_text();
  advance(1h);
  ASSERT_EQ(rebuild(), (RebuildCounts{3, 2}));
  Rows second = snapshot();
  for (auto& row : second) {
    for (auto& cell : row) {
      if (cell == fmt::format("'{}'", now_text())) cell = fmt::format("'{}'", first_run);
    }
  }
  EXPECT_EQ(second, first);

  // A deleted task takes all its rows along, and a tag nobody uses any more goes too.
  std::filesystem::remove(root_ / "tasks/T-001.md");
  std::filesystem::remove_all(root_ / "epics");
  std::filesystem::remove_all(root_ / "sprints");
  std::filesystem::remove_all(root_ / "milestones");
  ASSERT_EQ(rebuild(), (RebuildCounts{2, 2}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM tasks WHERE id = 'T-001'"), "0");
  for (std::string_view table :
       {"task_assignees", "task_checklist", "dependencies", "sprints", "milestones", "epics"}) {
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {}", table)), "0") << table;
  }
  EXPECT_EQ(rows("SELECT name FROM tags"), (Rows{{"'backend'"}}));
  EXPECT_EQ(rows("SELECT * FROM wikilinks"), (Rows{{"'T-002'", "'T-001'"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'see'"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM audit_log"), "1");
  EXPECT_EQ(rows("SELECT path, timestamp, audit_id FROM audit_log_files"),
            (Rows{{"'/p/T-001.md'", "'t'", "'a1'"}}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM idempotency_keys"), "1");
}

TEST_F(Rebuild, InvalidUtf8IsIndexedWithReplacementCharacters) {
  const std::string bytes = task_text("T-001", {}, "caf\xe9\n");
  write("tasks/T-001.md", bytes);
  ASSERT_EQ(rebuild(), (RebuildCounts{1, 0}));
  EXPECT_EQ(rows("SELECT body, content_hash FROM tasks"),
            (Rows{{"'caf\xef\xbf\xbd\n'", "'" + content_hash(bytes) + "'"}}));
}

TEST_F(Rebuild, ATaskWhoseRowsFailDoesNotBlockTheRebuild) {
  const std::string item =
      "checklist:\n  - id: 0190a000-0000-7000-8000-000000000001\n    text: one\n"
      "    done: false\n";
  write("tasks/T-001.md", task_text("T-001", item + "tags:\n  - a\n"));
  write("tasks/T-002.md", task_text("T-002", item + "tags:\n  - b\n", "[[T-001]]\n"));
  write("tasks/T-003.md", task_text("T-003"));
  write("tasks/bad.md", "---\nid: T-004\n");
  // A copied task shares its checklist item ids with the original; both index.
  auto all = rebuild();
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(*all, (RebuildCounts{3, 0}));
  EXPECT_EQ(rows("SELECT task_id FROM task_checklist ORDER BY task_id"),
            (Rows{{"'T-001'"}, {"'T-002'"}}));

  exec(
      "CREATE TEMP TRIGGER fail_checklist BEFORE INSERT ON task_checklist "
      "WHEN NEW.task_id = 'T-002' BEGIN SELECT RAISE(ABORT, 'checklist refused'); END");
  diag::ScopedCapture capture;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto counts = rebuild();
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(*counts, (RebuildCounts{2, 0}));
    EXPECT_EQ(rows("SELECT id FROM tasks ORDER BY id"), (Rows{{"'T-001'"}, {"'T-003'"}}));
    // None of the failed task's rows survive, not even those written before the failure.
    EXPECT_EQ(rows("SELECT task_id, tag FROM task_tags"), (Rows{{"'T-001'", "'a'"}}));
    EXPECT_EQ(rows("SELECT name FROM tags"), (Rows{{"'a'"}}));
    EXPECT_EQ(rows("SELECT * FROM wikilinks"), Rows{});
    EXPECT_EQ(rows("SELECT parsed_ok, parse_error FROM files_meta WHERE path = '" +
                   key("tasks/T-002.md") + "'"),
              (Rows{{"0", "'index error: checklist refused'"}}));
    EXPECT_EQ(value("SELECT COUNT(*) FROM files_meta"), "4");
  }
  // One warning per file and run, in file order, although the files were indexed twice.
  const auto events = capture.events();
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "task rows failed; recording in files_meta",
                          "task parse failed; recording in files_meta",
                          "task rows failed; recording in files_meta",
                          "task parse failed; recording in files_meta",
                      }));
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].second, key("tasks/T-002.md"));
  EXPECT_EQ(events[0].fields[1].second, "index error: checklist refused");
}

TEST_F(Rebuild, AFailureAmongManyFilesLosesOnlyThatFilesRows) {
  constexpr int kFiles = 600;
  for (int i = 1; i <= kFiles; ++i) {
    const std::string id = fmt::format("T-{:04}", i);
    write("tasks/" + id + ".md",
          task_text(id, fmt::format("tags:\n  - t{}\nchecklist:\n  - id: "
                                    "0190a000-0000-7000-8000-{:012}\n    text: x\n",
                                    i % 7, i)));
  }
  // The last file's checklist row is refused.
  exec(
      fmt::format("CREATE TEMP TRIGGER fail_checklist BEFORE INSERT ON task_checklist "
                  "WHEN NEW.task_id = 'T-{:04}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                  kFiles));
  auto counts = rebuild();
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (RebuildCounts{kFiles - 1, 0}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM tasks"), std::to_string(kFiles - 1));
  EXPECT_EQ(value("SELECT COUNT(*) FROM task_tags"), std::to_string(kFiles - 1));
  EXPECT_EQ(value("SELECT COUNT(*) FROM task_checklist"), std::to_string(kFiles - 1));
  EXPECT_EQ(value("SELECT group_concat(path) FROM files_meta WHERE parsed_ok = 0"),
            "'" + key(fmt::format("tasks/T-{:04}.md", kFiles)) + "'");
}

// A cloned repository may link a layout folder anywhere; the rebuild indexes only what lies
// inside the project, special files left out.
TEST_F(Rebuild, SkipsLayoutFoldersLeadingOutsideAndSpecialFiles) {
  testing::TempDir outside;
  outside.write("T-100.md", task_text("T-100"));
  outside.write("guide.md", "# Elsewhere\n");
  write("tasks/T-001.md", task_text("T-001"));
  ASSERT_EQ(::mkfifo((root_ / "tasks/T-002.md").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root_ / "tasks/T-003.md");
  write("store/epics/EPIC-001.md", "---\nid: EPIC-001\nname: Launch\n---\n");
  std::filesystem::create_directory_symlink("store/epics", root_ / "epics");
  std::filesystem::create_directory_symlink(outside.path(), root_ / "docs");
  std::filesystem::create_directory_symlink(outside.path(), root_ / "sprints");

  diag::ScopedCapture capture;
  auto counts = rebuild();
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (RebuildCounts{1, 0}));
  EXPECT_EQ(rows("SELECT path FROM files_meta ORDER BY path"),
            (Rows{{"'" + key("epics/EPIC-001.md") + "'"}, {"'" + key("tasks/T-001.md") + "'"}}));
  std::vector<std::string> warned;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message, "layout folder leads outside the project root; not followed");
    ASSERT_EQ(e.fields.size(), 1u);
    warned.push_back(e.fields[0].second.get<std::string>());
  }
  EXPECT_EQ(warned, (std::vector<std::string>{key("docs"), key("sprints")}));
}

TEST_F(Rebuild, OtherFailuresLeaveTheIndexAsItWas) {
  write_project();
  ASSERT_TRUE(rebuild().has_value());
  const Rows before = snapshot();
  const Rows fts_before = full_text();
  const Rows triggers_before = triggers();
  const Rows schema_before = schema();
  write("docs/new.md", "# New\n");
  write("tasks/T-005.md", task_text("T-005", {}, "Fresh words\n"));
  // A failure that is not a constraint: the rebuild ends and rolls back.
  exec("CREATE TEMP TRIGGER fail_docs BEFORE INSERT ON docs BEGIN SELECT json('x'); END");
  advance(1h);
  auto failed = rebuild();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "index error: malformed JSON");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(full_text(), fts_before);
  EXPECT_EQ(triggers(), triggers_before);
  EXPECT_EQ(schema(), schema_before);
  EXPECT_FALSE(handle_->lock()->conn().in_transaction());
}

// The rebuild builds some indexes once from the finished tables; they come back with their own
// text, and queries find rows through them.
TEST_F(Rebuild, IndexesComeBackWithTheirText) {
  const Rows fresh = schema();
  write_project();
  ASSERT_TRUE(rebuild().has_value());
  EXPECT_EQ(schema(), fresh);
  ASSERT_TRUE(rebuild().has_value());
  EXPECT_EQ(schema(), fresh);
  EXPECT_EQ(value("SELECT group_concat(id) FROM tasks INDEXED BY idx_tasks_status "
                  "WHERE status = 'todo' ORDER BY id"),
            value("SELECT group_concat(id) FROM tasks NOT INDEXED WHERE status = 'todo' "
                  "ORDER BY id"));
  EXPECT_EQ(value("PRAGMA integrity_check"), "'ok'");
}

// While it loads, the rebuild goes without the triggers that give an older program's tag and
// assignee rows their task's order, and without the indexes that read those rows in that order.
// Whether it finishes or fails midway, they are back and keep working: rows an older program
// writes take their task's order, and the indexes give the rows in the order a plain sort does.
TEST_F(Rebuild, TagAndAssigneeOrderHoldsAfterARebuildAndAfterAFailedOne) {
  const Rows fresh = schema();
  const std::string cache_size = value("PRAGMA cache_size");
  write_project();
  write("tasks/T-004.md", task_text("T-004", "tags:\n  - ui\nassignees:\n  - alice\n"));
  write("tasks/T-005.md", task_text("T-005",
                                    "updated_at: 2025-01-01T00:00:00Z\ntags:\n  - ui\n"
                                    "assignees:\n  - alice\n"));
  const struct {
    std::string_view name;
    bool fails;
  } cases[] = {{"rebuild", false}, {"failed rebuild", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure once every task is written: the documents come next.
    if (c.fails) {
      exec("CREATE TEMP TRIGGER fail_docs BEFORE INSERT ON docs BEGIN SELECT json('x'); END");
    }
    advance(1h);
    EXPECT_EQ(rebuild().has_value(), !c.fails);
    if (c.fails) exec("DROP TRIGGER temp.fail_docs");
    EXPECT_EQ(schema(), fresh);
    EXPECT_EQ(value("PRAGMA cache_size"), cache_size);
    EXPECT_EQ(value("PRAGMA integrity_check"), "'ok'");

    const struct {
      std::string_view table, column, name, index;
    } reads[] = {{"task_tags", "tag", "ui", "idx_task_tags_tag"},
                 {"task_assignees", "assignee", "alice", "task_assignees_assignee_idx"}};
    for (const auto& r : reads) {
      const auto read = [&](std::string_view how) {
        return rows(
            fmt::format("SELECT task_id, updated_at, task_row FROM {} {} WHERE {} = '{}' "
                        "ORDER BY updated_at DESC, task_row DESC",
                        r.table, how, r.column, r.name));
      };
      const Rows ordered = read(fmt::format("INDEXED BY {}", r.index));
      EXPECT_EQ(ordered.size(), 3u) << r.table;
      EXPECT_EQ(ordered, read("NOT INDEXED")) << r.table;
    }

    // Rows written the way an older program writes them.
    exec(
        "INSERT OR IGNORE INTO tags (name) VALUES ('legacy');"
        "INSERT INTO task_tags (task_id, tag) VALUES ('T-005', 'legacy');"
        "INSERT INTO task_assignees (task_id, assignee) VALUES ('T-005', 'carol')");
    const Rows task_order = rows("SELECT updated_at, rowid FROM tasks WHERE id = 'T-005'");
    EXPECT_EQ(rows("SELECT updated_at, task_row FROM task_tags WHERE tag = 'legacy'"), task_order);
    EXPECT_EQ(rows("SELECT updated_at, task_row FROM task_assignees WHERE assignee = 'carol'"),
              task_order);
    exec(
        "DELETE FROM task_tags WHERE tag = 'legacy';"
        "DELETE FROM task_assignees WHERE assignee = 'carol'");
  }
}

// The rows of a rebuild are loaded in bulk: SQLite keeps no copy of the pages each tag or
// assignee row touches, in case that one row had to be undone, so its temporary files take less
// than the index it builds.
TEST_F(Rebuild, TemporaryFilesTakeLessThanTheIndex) {
  for (int i = 1; i <= 1000; ++i) {
    const std::string id = fmt::format("T-{:04}", i);
    write("tasks/" + id + ".md",
          task_text(id, fmt::format("tags:\n  - t{}\n  - u{}\n  - v{}\nassignees:\n  - a{}\n  "
                                    "- b{}\n",
                                    i % 7, i % 11, i % 13, i % 5, i % 3)));
  }
  handle_.reset();
  std::uint64_t temporary = 0;
  std::uint64_t index_bytes = 0;
  {
    testing::SqliteWriteCounter counter;
    auto h = IndexHandle::open_for_project(root_);
    ASSERT_TRUE(h.has_value());
    handle_.emplace(std::move(*h));
    counter.reset();
    ASSERT_EQ(rebuild(), (RebuildCounts{1000, 0}));
    temporary = counter.writes().temporary;
    index_bytes = std::stoull(value("PRAGMA page_count")) * std::stoull(value("PRAGMA page_size"));
    handle_.reset();
  }
  EXPECT_LT(temporary, index_bytes);
}

// The rebuilt index is in the database file itself, not only in the write-ahead log, so the
// file's size tells how large the index is.
TEST_F(Rebuild, LeavesTheIndexInTheDatabaseFile) {
  write_project();
  for (int i = 10; i < 60; ++i) {
    write(fmt::format("tasks/T-{:03}.md", i), task_text(fmt::format("T-{:03}", i)));
  }
  ASSERT_TRUE(rebuild().has_value());
  const std::uint64_t pages = std::stoull(value("PRAGMA page_count"));
  const std::uint64_t page_size = std::stoull(value("PRAGMA page_size"));
  ASSERT_GT(pages, 1u);
  EXPECT_EQ(std::filesystem::file_size(handle_->db_path()), pages * page_size);
}

// The rebuild fills the full-text table without its triggers; afterwards they are back with the
// schema's own text and keep following edits and deletions.
TEST_F(Rebuild, FullTextTriggersComeBackAndKeepFollowingTheTasks) {
  const Rows schema_triggers = triggers();
  ASSERT_EQ(schema_triggers.size(), 3u);
  write_project();
  // A duplicate id: the later file's rows replace the earlier file's.
  write("tasks/z/T-002.md", task_text("T-002", {}, "Duplicate words\n"));
  ASSERT_TRUE(rebuild().has_value());
  EXPECT_EQ(triggers(), schema_triggers);
  EXPECT_EQ(value("SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'words'"),
            value("SELECT COUNT(*) FROM tasks WHERE body LIKE '%words%'"));
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");

  const auto t2 = write("tasks/T-002.md", task_text("T-002", {}, "Renamed quokka\n"));
  ASSERT_EQ(reindex_task_file(*handle_, project_, t2), true);
  std::filesystem::remove(root_ / "tasks/sub/T-003.md");
  ASSERT_TRUE(remove_path(*handle_, root_ / "tasks/sub/T-003.md").has_value());
  const struct {
    std::string_view term;
    std::string matches;
  } cases[] = {
      {"quokka", "'T-002'"},
      {"words", "NULL"},
      {"see", "'T-001'"},
      {"task", "'T-001,T-002'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(fmt::format("SELECT group_concat(id) FROM (SELECT id FROM tasks WHERE rowid IN "
                                "(SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH '{}') "
                                "ORDER BY id)",
                                c.term)),
              c.matches)
        << c.term;
  }
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

// Single writes merge no full-text segments, so the rebuild leaves the table as one segment (a
// project this size fills the write buffer several times), keeping its merge setting.
TEST_F(Rebuild, LeavesTheFullTextTableAsOneSegment) {
  for (int t = 0; t < 40; ++t) {
    std::string body;
    for (int w = 0; w < 2000; ++w) body += fmt::format("w{}x{} ", t, w);
    const std::string id = fmt::format("T-{:03}", t);
    write(fmt::format("tasks/{}.md", id), task_text(id, {}, body + "\n"));
  }
  ASSERT_TRUE(rebuild().has_value());
  EXPECT_EQ(value("SELECT COUNT(DISTINCT segid) FROM tasks_fts_idx"), "1");
  EXPECT_EQ(value("SELECT v FROM tasks_fts_config WHERE k = 'automerge'"), "0");
  EXPECT_EQ(value("SELECT group_concat(rowid) FROM tasks_fts WHERE tasks_fts MATCH 'w7x1999'"),
            value("SELECT group_concat(rowid) FROM tasks WHERE id = 'T-007'"));
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

// A count of the tasks reads the index SQLite takes for the narrowest. The rebuild builds it ahead
// of the table's wider indexes, which take more pages: in a large project it then lies within the
// part of the file that reads go through the memory map for, not past the wide ones.
TEST_F(Rebuild, TheIndexACountReadsLiesBeforeTheWideOnes) {
  constexpr std::string_view kStatuses[] = {"todo", "in-progress", "done", "blocked"};
  constexpr std::string_view kPriorities[] = {"low", "medium", "high", "critical"};
  for (int i = 0; i < 50; ++i) {
    const std::string id = fmt::format("T-{:03}", i);
    write(fmt::format("tasks/{}.md", id),
          task_text(id, fmt::format("status: {}\npriority: {}\n", kStatuses[i % 4],
                                    kPriorities[i / 4 % 4])));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(rebuild().has_value());
    const Rows plan = rows("EXPLAIN QUERY PLAN SELECT count(*) FROM tasks");
    ASSERT_EQ(plan.size(), 1u);
    const std::string detail = plan[0].back();
    const std::size_t at = detail.find("USING COVERING INDEX ");
    ASSERT_NE(at, std::string::npos) << detail;
    std::string counted = detail.substr(at + 21);
    if (counted.ends_with('\'')) counted.pop_back();
    EXPECT_EQ(value(fmt::format(
                  "SELECT (SELECT max(pageno) FROM dbstat WHERE name = '{0}') < "
                  "(SELECT min(s.pageno) FROM dbstat s JOIN sqlite_master m ON m.name = s.name "
                  "WHERE m.type = 'index' AND m.tbl_name = 'tasks' AND "
                  "(SELECT count(*) FROM pragma_index_info(m.name)) > "
                  "(SELECT count(*) FROM pragma_index_info('{0}')))",
                  counted)),
              "1")
        << counted;
  }
}

// The rebuild and reindexing file by file must agree on every row, so that the index does not
// depend on how it was built.
TEST_F(Rebuild, EqualsReindexingEachFileInTurn) {
  write_project();
  // A later file with a task's identifier: its rows replace those of the earlier one in every
  // table.
  write("tasks/z/T-001.md",
        task_text("T-001", "tags:\n  - ops\nassignees:\n  - carol\ndepends_on:\n  - T-003\n",
                  "Links [[T-003]]\n"));
  ASSERT_TRUE(rebuild().has_value());
  const Rows rebuilt = snapshot();
  const Rows fts_rebuilt = full_text();
  ASSERT_EQ(rebuilt.size(), 41u);
  const Rows triggers_rebuilt = triggers();

  handle_.reset();
  std::filesystem::remove_all(root_ / ".corvane");
  auto fresh = index::IndexHandle::open_for_project(root_);
  ASSERT_TRUE(fresh.has_value());
  handle_.emplace(std::move(*fresh));
  using Reindex =
      Result<bool> (*)(const IndexHandle&, const Project&, const std::filesystem::path&);
  const std::pair<std::string_view, Reindex> kinds[] = {
      {"tasks", &reindex_task_file},     {"docs", &reindex_doc_file},
      {"sprints", &reindex_sprint_file}, {"milestones", &reindex_milestone_file},
      {"epics", &reindex_epic_file},
  };
  for (const auto& [dir, reindex] : kinds) {
    for (const auto& p : store::walk_layout_folder(project_.dir, dir)) {
      ASSERT_EQ(reindex(*handle_, project_, p), true) << p;
    }
  }

  EXPECT_EQ(snapshot(), rebuilt);
  EXPECT_EQ(full_text(), fts_rebuilt);
  EXPECT_EQ(triggers(), triggers_rebuilt);
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

}  // namespace
}  // namespace corvane::index
