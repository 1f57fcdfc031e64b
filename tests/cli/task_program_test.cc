/*
 * Runs the `task` commands of the built program against a project on disk and compares what they
 * print with what they leave behind: the task files, the audit log and the index. `ok` supplies
 * the JSON of a run that should succeed, while `run` gives the raw outcome, where exit codes,
 * error texts or terminal output matter. Most tests go from a create to a change and then read the
 * file back through `read_task`. The later ones put the commands under strain, with an index that
 * refuses writes, many processes at once, and special files or links in the project folders.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <algorithm>
#include <set>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "common/json.h"
#include "common/time.h"
#include "index/db_rows.h"
#include "index/index_db.h"
#include "index/sqlite.h"
#include "ops/audit.h"
#include "parser/task_file.h"
#include "support/cli_process.h"
#include "support/cli_project.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/unreadable_file.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::CliRunner;
using testing::js;
using testing::read_file;
using testing::Stdout;
using testing::TempDir;

// The task commands run through the built program in a fresh project.
class TaskProgramTest : public testing::CliProjectTest {
 protected:
  fs::path task_path(const std::string& id) const { return root_ / "tasks" / (id + ".md"); }

  // A file that cannot be read is recorded as a failure and an empty task is returned, so the
  // calling test goes on and its own checks fail as well, without a crash.
  TaskFile read_task(const std::string& id) {
    auto f = parser::read_taskfile(store::RootDir::open(root_).value(), task_path(id));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
    return f.value_or(TaskFile{});
  }
};

TEST_F(TaskProgramTest, CreateWithEveryOption) {
  const json::Value out = ok(
      {"task",        "create",      "--title",      "Login page", "--description",  "desc",
       "--status",    "in-progress", "--priority",   "high",       "--story-points", "5",
       "--parent-id", "T-100",       "--due",        "2025-07-01", "--start",        "2025-06-01",
       "--estimate",  "2025-06-20",  "--tag",        "ui",         "--tag",          "a,b",
       "--assignees", "bob,carol",   "--depends-on", "T-200",      "--depends-on",   "T-201",
       "--body",      "Body\n",      "--json"});
  const std::string path = (root_ / "tasks/T-001.md").string();
  // The reply has two members, `output` and `audit_id`, and nothing more.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["output"], (json::Value{{"id", "T-001"}, {"path", path}}));
  const std::vector<AuditEntry> entries = audit_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(out["audit_id"], entries[0].id);
  EXPECT_EQ(entries[0].actor, "cli");

  const TaskFile f = read_task("T-001");
  const TaskMetadata& m = f.metadata;
  EXPECT_EQ(m.title, "Login page");
  EXPECT_EQ(m.description, "desc");
  EXPECT_EQ(m.status.str(), "in-progress");
  EXPECT_EQ(m.priority, TaskPriority::High);
  EXPECT_EQ(m.story_points, 5u);
  // T-100, T-200 and T-201 do not exist in this project: a create stores such references without
  // requiring their tasks.
  EXPECT_EQ(m.parent_id, EntityId("T-100"));
  EXPECT_EQ(m.due, (Date{2025, 7, 1}));
  EXPECT_EQ(m.start_date, (Date{2025, 6, 1}));
  EXPECT_EQ(m.estimated_completion, (Date{2025, 6, 20}));
  // A tag is taken whole, so "a,b" stays one tag, while the single `--assignees` value is split at
  // its comma.
  EXPECT_EQ(m.tags, (std::vector<std::string>{"ui", "a,b"}));
  EXPECT_EQ(m.assignees, (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(m.depends_on, (std::vector<std::string>{"T-200", "T-201"}));
  EXPECT_EQ(f.body, "Body\n");
}

TEST_F(TaskProgramTest, CreateAssignsTheConfiguredUser) {
  // The settings are looked up below the runner's own home directory, so the test does not depend
  // on the settings of the user who runs it.
  const fs::path settings = cli_.home() / "config/corvane/settings.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings)
      << R"({"me": {"id": "alice", "display_name": "Alice", "avatar_tone": "rose"}})";
  ok({"task", "create", "--title", "a", "--assignees", "bob", "--assign-me"});
  // The configured user comes first, although `--assign-me` stands after `--assignees` on the
  // command line.
  EXPECT_EQ(read_task("T-001").metadata.assignees, (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(TaskProgramTest, CreatePreviewWritesNothing) {
  const std::string project_json = read_file(root_ / "project.json");
  const CliOutcome human =
      run({"task", "create", "--title", "Draft", "--preview"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  const std::string path = (root_ / "tasks/T-001.md").string();
  // The path is absolute, so the header has a double slash after `a` and `b`. The line `+---` is
  // the opening line of the task file's front matter, marked as added.
  EXPECT_TRUE(human.out.starts_with("--- a/" + path + "\n+++ b/" + path + "\n+---\n+id: T-001\n"))
      << human.out;
  EXPECT_NE(human.out.find("\n+title: Draft\n"), std::string::npos);
  // Every line of the new file is an added line.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < human.out.size(); ++i) {
    if (human.out[i] == '\n') ++lines;
  }
  // A leading space marks an unchanged line in a diff, and a new file has none.
  EXPECT_EQ(human.out.find("\n "), std::string::npos);
  EXPECT_GT(lines, 4u);

  const json::Value preview = ok({"task", "create", "--title", "Draft", "--preview"});
  ASSERT_EQ(preview["changes"].size(), 1u);
  EXPECT_EQ(preview["changes"][0]["kind"], "create");
  // The second preview names T-001 again, so the first one did not use up the number.
  EXPECT_EQ(preview["changes"][0]["path"], path);
  EXPECT_TRUE(preview["changes"][0]["before"].is_null());

  EXPECT_FALSE(fs::exists(root_ / "tasks/T-001.md"));
  EXPECT_EQ(read_file(root_ / "project.json"), project_json);
  EXPECT_TRUE(audit_entries().empty());
}

TEST_F(TaskProgramTest, RepeatingAnIdempotencyKeyGivesTheSameResult) {
  const json::Value first = ok({"task", "create", "--title", "a", "--idempotency-key", "k1"});
  const json::Value again = ok({"task", "create", "--title", "a", "--idempotency-key", "k1"});
  // The whole reply is compared, audit id included, so the second run must have given back the
  // stored result and not made a new one.
  EXPECT_EQ(again, first);
  EXPECT_FALSE(fs::exists(root_ / "tasks/T-002.md"));
  EXPECT_EQ(audit_entries().size(), 1u);
  // The same key for another operation is a collision.
  const CliOutcome clash = run({"task", "delete", "T-001", "--idempotency-key", "k1"});
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_EQ(clash.err,
            "error: internal error: idempotency key collision: stored op `task.create`, requested "
            "`task.delete`\n");
  // The refused delete must fail before it touches the file.
  EXPECT_TRUE(fs::exists(root_ / "tasks/T-001.md"));
}

TEST_F(TaskProgramTest, UpdateClearsSetsAndMergesTags) {
  ok({"task",           "create",     "--title",     "a",          "--description", "d",
      "--due",          "2025-01-01", "--start",     "2025-01-02", "--estimate",    "2025-01-03",
      "--story-points", "3",          "--parent-id", "T-9",        "--tag",         "a",
      "--tag",          "b",          "--tag",       "a"});
  const json::Value out =
      ok({"task", "update", "T-001", "--clear-description", "--clear-due", "--clear-start",
          "--clear-estimate", "--clear-story-points", "--clear-parent-id", "--tag-remove", "a",
          "--tag-add", "c", "--tag-add", "c", "--title", "b"});
  EXPECT_EQ(out["output"], (json::Value{{"id", "T-001"}, {"path", task_path("T-001").string()}}));
  TaskMetadata m = read_task("T-001").metadata;
  EXPECT_EQ(m.title, "b");
  // Each optional counts as true when it holds a value, so one field left uncleared is enough to
  // fail the check.
  EXPECT_FALSE(m.description || m.due || m.start_date || m.estimated_completion || m.story_points ||
               m.parent_id);
  // The create was given a, b, a. Removing `a` leaves no copy of it, and `c`, though given twice,
  // is added once, which leaves b, c.
  EXPECT_EQ(m.tags, (std::vector<std::string>{"b", "c"}));

  // A clear flag and a value together: the value wins.
  ok({"task", "update", "T-001", "--clear-due", "--due", "2026-02-02", "--tag-remove", "b",
      "--tag-remove", "c"});
  m = read_task("T-001").metadata;
  EXPECT_EQ(m.due, (Date{2026, 2, 2}));
  EXPECT_TRUE(m.tags.empty());

  // The tag merge reads the task first: a missing one fails with its file-system error.
  const CliOutcome missing = run({"task", "update", "T-404", "--tag-add", "x"});
  // A missing task gives code 4 here because reading its file fails; `show` reports the same
  // absence as "not found" with code 3.
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_TRUE(missing.err.starts_with("error: filesystem error at " + task_path("T-404").string()))
      << missing.err;
}

TEST_F(TaskProgramTest, UpdatePreviewShowsTheDiff) {
  ok({"task", "create", "--title", "old title"});
  const std::string before = read_file(task_path("T-001"));
  const CliOutcome o =
      run({"task", "update", "T-001", "--title", "new title", "--tag-add", "x", "--preview"},
          Stdout::Terminal);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The old and the new line must be neighbours, so the title is shown as one replaced line.
  EXPECT_NE(o.out.find("\n-title: old title\n+title: new title\n"), std::string::npos) << o.out;
  // The front matter's `---` appears with a leading space, as an unchanged line around the change.
  EXPECT_NE(o.out.find("\n ---\n"), std::string::npos);
  EXPECT_EQ(read_file(task_path("T-001")), before);
  // The single entry is that of the create; the preview adds none.
  EXPECT_EQ(audit_entries().size(), 1u);
}

TEST_F(TaskProgramTest, DoneTimeFollowsTheStatus) {
  ok({"task", "create", "--title", "a"});
  ok({"task", "update", "T-001", "--status", "done"});
  const std::optional<Instant> done_at = read_task("T-001").metadata.completed_at;
  ASSERT_TRUE(done_at.has_value());
  ok({"task", "update", "T-001", "--status", "done", "--title", "b"});
  // Setting `done` on a task that is already done keeps the first completion time, even when the
  // same update changes another field.
  EXPECT_EQ(read_task("T-001").metadata.completed_at, done_at);
  ok({"task", "update", "T-001", "--status", "in-progress"});
  // Leaving `done` clears the time, so a later completion cannot inherit the old one.
  EXPECT_FALSE(read_task("T-001").metadata.completed_at.has_value());

  // Status names are compared with their case, so `Done` is not the workflow's `done`.
  const CliOutcome bad = run({"task", "update", "T-001", "--status", "Done"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "error: internal error: unknown status `Done` \u2014 it is not in this project's "
            "workflow\n");
}

TEST_F(TaskProgramTest, ShowGivesTheTaskAndItsTimeInStatus) {
  ok({"task", "create", "--title", "a", "--body", "the body"});
  ok({"task", "update", "T-001", "--status", "blocked"});
  ok({"task", "update", "T-001", "--title", "renamed"});
  const std::vector<AuditEntry> entries = audit_entries();
  ASSERT_EQ(entries.size(), 3u);
  const json::Value shown = ok({"task", "show", "T-001"});
  EXPECT_EQ(shown["kind"], "task");
  EXPECT_EQ(shown["body"], "the body");
  EXPECT_EQ(shown["path"], task_path("T-001").string());
  EXPECT_EQ(shown["metadata"]["title"], "renamed");
  EXPECT_EQ(shown["metadata"]["status"], "blocked");
  // In "blocked" since the update that set it, not since the rename.
  EXPECT_EQ(shown["status_since"], entries[1].timestamp);
  // Only the type is checked, because the value depends on how long the commands took.
  EXPECT_TRUE(shown["seconds_in_status"].is_number_unsigned());

  const CliOutcome human = run({"task", "show", "T-001"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("renamed"), std::string::npos);
  EXPECT_NE(human.out.find("the body"), std::string::npos);
}

TEST_F(TaskProgramTest, ShowErrorsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // The start of the error text, not all of it: two of the cases end in a detail that the test
    // leaves open.
    std::string err;
  };
  const Case cases[] = {
      {{"task", "show", "T-404"}, 3, "error: not found: task T-404\n"},
      {{"task", "show", ".hidden"},
       1,
       "error: internal error: invalid id: id must not start with '.'\n"},
      {{"task", "delete", "T-404"},
       4,
       "error: filesystem error at " + task_path("T-404").string() + ": "},
      {{"task", "create", "--title", "x", "--due", "2025-13-01"},
       1,
       "error: serialization error: "},
  };
  for (const Case& c : cases) {
    // The label uses the second and third arguments, so a new case needs at least three.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const CliOutcome o = run(c.args);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // A failed command keeps standard output empty, so a script reading it never takes an error
    // for a result.
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(TaskProgramTest, DeleteAndItsPreview) {
  ok({"task", "create", "--title", "a", "--body", "x\ny"});
  const std::string text = read_file(task_path("T-001"));
  const CliOutcome preview = run({"task", "delete", "T-001", "--preview"}, Stdout::Terminal);
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  // The four dashes are the diff's minus sign followed by the front matter's `---`.
  EXPECT_NE(preview.out.find("\n----\n-id: T-001\n"), std::string::npos) << preview.out;
  EXPECT_TRUE(preview.out.ends_with("\n-x\n-y\n")) << preview.out;
  const json::Value as_json = ok({"task", "delete", "T-001", "--preview"});
  EXPECT_EQ(as_json["changes"][0]["kind"], "delete");
  // The JSON preview carries the complete text of the file, so the deleted task could be restored
  // from it.
  EXPECT_EQ(as_json["changes"][0]["before"], text);
  EXPECT_TRUE(as_json["changes"][0]["after"].is_null());
  EXPECT_TRUE(fs::exists(task_path("T-001")));

  const CliOutcome human = run({"task", "delete", "T-001"}, Stdout::Terminal);
  ASSERT_EQ(human.exit_code, 0) << human.err;
  const std::vector<AuditEntry> entries = audit_entries();
  ASSERT_EQ(entries.size(), 2u);
  // The log is listed newest first, so entry 0 is the delete and entry 1 the create.
  EXPECT_TRUE(human.out.starts_with("ok (" + entries[0].id + ")\n{\n")) << human.out;
  EXPECT_FALSE(fs::exists(task_path("T-001")));
  EXPECT_EQ(run({"task", "show", "T-001"}).exit_code, 3);
}

TEST_F(TaskProgramTest, ListFiltersTheTasks) {
  // An empty project: an empty array, or the empty table.
  EXPECT_EQ(ok({"task", "list"}), json::Value::array());
  const CliOutcome empty = run({"task", "list"}, Stdout::Terminal);
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_NE(empty.out.find("ID"), std::string::npos);
  // The table ends with its bottom right corner and one line break, so even an empty list is drawn
  // with a closed frame.
  EXPECT_TRUE(empty.out.ends_with("┘\n")) << empty.out;

  ok({"task", "create", "--title", "Login form", "--priority", "high", "--tag", "ui"});
  ok({"task", "create", "--title", "Login api", "--status", "blocked", "--tag", "api"});
  ok({"task", "create", "--title", "Logout", "--priority", "high", "--tag", "ui"});
  // Documents never show up in a task list.
  std::ofstream(root_ / "docs" / "login.md") << "# Login notes\nlogin\n";

  // Puts `task list` before the given filters and returns the ids sorted, so the checks do not
  // depend on the order in which the program lists its hits.
  auto ids = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"task", "list"});
    std::vector<std::string> out;
    for (const auto& hit : ok(args)) {
      EXPECT_EQ(hit["kind"], "task");
      out.push_back(hit["id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"T-001", "T-002", "T-003"}));
  EXPECT_EQ(ids({"--query", "login"}), (V{"T-001", "T-002"}));
  // A query of blanks alone filters nothing, just as if it had not been given.
  EXPECT_EQ(ids({"--query", "   "}), (V{"T-001", "T-002", "T-003"}));
  EXPECT_EQ(ids({"--status", "blocked"}), (V{"T-002"}));
  EXPECT_EQ(ids({"--priority", "high", "--tag", "ui"}), (V{"T-001", "T-003"}));
  // Filters are combined with "and": "login" matches T-001 and T-002, the tag `ui` T-001 and
  // T-003, and only T-001 is in both.
  EXPECT_EQ(ids({"--query", "login", "--tag", "ui"}), (V{"T-001"}));
  // A limit of 0 is raised to 1; it means neither "no tasks" nor "no limit".
  EXPECT_EQ(ids({"--limit", "0"}).size(), 1u);

  const CliOutcome table = run({"task", "list"}, Stdout::Terminal);
  ASSERT_EQ(table.exit_code, 0) << table.err;
  for (const char* text : {"T-001", "Login form", "blocked", "high"}) {
    EXPECT_NE(table.out.find(text), std::string::npos) << text;
  }
}

// A write whose file the index refuses stands and is recorded: a warning names the file, and the
// next command brings it into the index. A write whose audit entry cannot be stored says that its
// change stands.
TEST_F(TaskProgramTest, AWriteTheIndexRefusesSaysWhatStands) {
  ok({"task", "create", "--title", "first"});
  // Opens a connection for one piece of SQL and closes it on return, so the test holds no lock on
  // the database while the program runs.
  auto exec = [&](std::string_view sql) {
    auto c = index::sqlite::Connection::open((root_ / ".corvane" / "index.db").string(),
                                             SQLITE_OPEN_READWRITE);
    // A failed ASSERT returns from the lambda alone; the test goes on and fails at its later
    // checks.
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    testing::db_exec(*c, sql);
  };
  // Marked as a later release's index, whose triggers an opening leaves alone.
  const std::string later = testing::later_release_warning(root_ / ".corvane" / "index.db");
  // Inserts and updates are both refused, so the program cannot get the file's row in by either
  // way. ABORT undoes the statement and hands the text "refused" to the caller, which is how it
  // gets into the warning below.
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON files_meta BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END; "
       "CREATE TRIGGER refuse_update BEFORE UPDATE ON files_meta BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END; " +
       std::string(testing::kLaterReleaseStep));
  CliOutcome o = run({"task", "create", "--title", "second"});
  // The task file is the actual result, so an index that lags behind it is worth a warning but not
  // a failing exit code.
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, later +
                       "warning: tasks/T-002.md: the change could not be brought into the index; "
                       "listed for the next command (index error: refused)\n");
  EXPECT_TRUE(fs::exists(task_path("T-002")));
  // Deleting the version row takes the mark of a later release away again, so the following
  // command treats the index as its own and catches up with the file.
  exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update; "
       "DELETE FROM schema_version WHERE version = 999");
  const json::Value found = ok({"task", "list", "--query", "second"});
  ASSERT_EQ(found.size(), 1u) << found;
  EXPECT_EQ(found[0]["id"], "T-002");
  // The list of files still to be indexed is gone once the command has dealt with them.
  EXPECT_FALSE(fs::exists(root_ / ".corvane" / "pending-reindex"));
  // Both creates were recorded, including the one whose file the index refused.
  EXPECT_EQ(audit_entries().size(), 2u);

  // A comment has no index rows: its error says only that the change stands.
  exec("CREATE TRIGGER refuse_entry BEFORE INSERT ON audit_log BEGIN "
       "SELECT RAISE(ABORT, 'no entry'); END; " +
       std::string(testing::kLaterReleaseStep));
  o = run({"task", "comment", "add", "T-001", "--body", "hello"});
  EXPECT_NE(o.exit_code, 0);
  EXPECT_EQ(o.err, later +
                       "error: index error: no entry; the change to "
                       ".corvane/comments/T-001.jsonl was made, but no audit entry was recorded\n");
  exec("DROP TRIGGER refuse_entry; DELETE FROM schema_version WHERE version = 999");
  EXPECT_NE(read_file(root_ / ".corvane" / "comments" / "T-001.jsonl").find("hello"),
            std::string::npos);
  // The count stays at two: the comment was written to its file, but its entry was refused.
  EXPECT_EQ(audit_entries().size(), 2u);
}

// An index whose -wal or -shm file another user owns (as one a program run by root leaves) can be
// read, but a write that meets that file names it: a warning says the task's file is left for the
// next command, and the error that its change stands without an audit entry; once the file can be
// written, the next command brings the task into the index.
TEST_F(TaskProgramTest, AWriteRefusedByAnIndexFileNamesTheFile) {
  ok({"task", "create", "--title", "first"});
  struct Case {
    const char* name;
    bool wal_too;  // besides the -shm file
    // The file that the error must name. When both are read-only it is the -wal file; the -shm
    // file is named only when it alone is.
    const char* named;
  };
  const Case cases[] = {
      {"the log and the shared-memory file", true, ".corvane/index.db-wal"},
      {"the shared-memory file alone", false, ".corvane/index.db-shm"},
  };
  // The number of tasks that exist so far. It is raised before each create, so the first case
  // expects T-002 and the second T-003.
  std::size_t tasks = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("T-{:03}", ++tasks);
    {
      // A connection of this process keeps both files beside the database while it lives, and
      // a write of its own leaves the log with content, as another user's program would (SQLite
      // gives an empty log the database's permission bits where its owner opens it).
      auto held = index::sqlite::Connection::open((root_ / ".corvane" / "index.db").string(),
                                                  SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(held.has_value()) << held.error().to_string();
      testing::db_exec(*held, "PRAGMA user_version = 0");
      // Declared outside the `if` so that the read-only mode lasts to the end of the block. The
      // guards are destroyed before `held`, as they were created after it, so the modes are lifted
      // while both files are still there.
      std::optional<testing::ScopedUnreadableFile> wal;
      if (c.wal_too) wal.emplace(root_ / ".corvane" / "index.db-wal", 0444);
      testing::ScopedUnreadableFile shm(root_ / ".corvane" / "index.db-shm", 0444);
      // The mode bits do not stop a process with enough privileges from writing, and then there is
      // no refusal to test.
      if (!shm.holds() || (wal && !wal->holds())) {
        GTEST_SKIP() << "capabilities this sandbox keeps";
      }
      // The list runs before the create, so it must show one task fewer than `tasks`. It also
      // proves that reading works with these files read-only.
      EXPECT_EQ(ok({"task", "list"}).size(), tasks - 1);
      const CliOutcome o = run({"task", "create", "--title", "refused"});
      EXPECT_EQ(o.exit_code, 4);
      const std::string refused =
          fmt::format("filesystem error at {}: the file cannot be written; Corvane needs to "
                      "write the index's files even to read it",
                      (root_ / c.named).string());
      // The same cause, {1}, appears twice: once in the warning about the index and once in the
      // error about the audit entry.
      EXPECT_EQ(o.err, fmt::format("warning: tasks/{0}.md: the change could not be brought into "
                                   "the index; listed for the next command ({1})\nerror: {1}; "
                                   "the change to tasks/{0}.md was made, but no audit entry was "
                                   "recorded\n",
                                   id, refused));
    }
    EXPECT_TRUE(fs::exists(task_path(id)));
    // The block above has ended and the files can be written again, so this list brings the new
    // task in and counts it.
    EXPECT_EQ(ok({"task", "list"}).size(), tasks);
    // In both cases only "first" has an entry, since neither refused create could be recorded.
    EXPECT_EQ(audit_entries().size(), 1u);
  }
}

TEST_F(TaskProgramTest, EightProcessesCreatingAtOnce) {
  constexpr int kProcesses = 8, kEach = 50;
  // All the inner lists exist before the threads start and each thread appends to its own one, so
  // no lock is needed.
  std::vector<std::vector<std::string>> ids(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const CliOutcome o =
            cli_.run({"task", "create", "--title", fmt::format("p{} #{}", p, i)}, root_);
        // A failed ASSERT ends only this thread's work; the missing ids then show up in the counts
        // below.
        ASSERT_EQ(o.exit_code, 0) << o.err;
        auto v = json::parse(o.out);
        ASSERT_TRUE(v.has_value());
        ids[p].push_back((*v)["output"]["id"]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // 8 processes with 50 creates each must give 400 different ids. An id handed out twice would
  // make the set smaller.
  EXPECT_EQ(distinct.size(), std::size_t{kProcesses * kEach});
  std::set<std::string> titles;
  for (const auto& e : fs::directory_iterator(root_ / "tasks")) {
    // The stem of a file name is the task's id, as T-001 for "T-001.md". Each title is unique, so
    // 400 titles on disk mean that no create overwrote another's file.
    titles.insert(read_task(e.path().stem()).metadata.title);
  }
  EXPECT_EQ(titles.size(), std::size_t{kProcesses * kEach});
  EXPECT_EQ(audit_entries().size(), std::size_t{kProcesses * kEach});
}

// Runs `each(p, i)` for i in [0, per_process) in each of `processes` threads at once, every call
// a run of the program that must succeed.
void at_once(int processes, int per_process, const std::function<CliOutcome(int, int)>& each) {
  std::vector<std::thread> threads;
  for (int p = 0; p < processes; ++p) {
    // `p` is copied because the loop changes it while the threads run. The rest can be captured by
    // reference, as the threads are joined before the function returns.
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_process; ++i) {
        const CliOutcome o = each(p, i);
        ASSERT_EQ(o.exit_code, 0) << o.err;
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(TaskProgramTest, ConcurrentTagAddsAreAllKept) {
  ok({"task", "create", "--title", "shared"});
  constexpr int kProcesses = 8, kEach = 25;
  at_once(kProcesses, kEach, [&](int p, int i) {
    return run({"task", "update", "T-001", "--tag-add", fmt::format("p{}-{}", p, i)});
  });
  // Adding a tag means reading the list, extending it and writing it back. If two processes did
  // this from the same starting list, one tag would be lost and the count would fall below 8 * 25
  // = 200.
  EXPECT_EQ(read_task("T-001").metadata.tags.size(), std::size_t{kProcesses * kEach});
  // One entry for the create and 200 for the updates.
  EXPECT_EQ(audit_entries().size(), std::size_t{1 + kProcesses * kEach});
}

TEST_F(TaskProgramTest, ConcurrentUpdatesOfDifferentFieldsAllSurvive) {
  ok({"task", "create", "--title", "shared"});
  // Each process sets its own field again and again; the last value of each must be on disk.
  const std::vector<std::vector<std::string>> fields = {
      {"--title", "t"}, {"--description", "d"}, {"--body", "b"}, {"--story-points", ""},
      {"--due", "2030-01-"}, {"--start", "2031-01-"}, {"--estimate", "2032-01-"},
      {"--parent-id", "T-"}};
  constexpr int kEach = 12;
  at_once(static_cast<int>(fields.size()), kEach, [&](int p, int i) {
    const auto& f = fields[static_cast<std::size_t>(p)];
    // A start that ends in a dash gets two digits, which the dates need: round 3 gives
    // "2030-01-03" but "t3". The parent id falls under the same rule, so it runs from T-01 to
    // T-12.
    const std::string n = f[1].ends_with('-') ? fmt::format("{:02}", i + 1) : std::to_string(i + 1);
    return run({"task", "update", "T-001", f[0], f[1] + n});
  });
  const TaskFile t = read_task("T-001");
  const TaskMetadata& m = t.metadata;
  // Each thread sends its updates one after another, so the value of round 12 is the last for its
  // field. An update that wrote back an old copy of the whole task would return another field to
  // an earlier round.
  EXPECT_EQ(m.title, "t12");
  EXPECT_EQ(m.description, "d12");
  EXPECT_EQ(t.body, "b12");
  EXPECT_EQ(m.story_points, 12u);
  EXPECT_EQ(m.due, (Date{2030, 1, 12}));
  EXPECT_EQ(m.start_date, (Date{2031, 1, 12}));
  EXPECT_EQ(m.estimated_completion, (Date{2032, 1, 12}));
  ASSERT_TRUE(m.parent_id.has_value());
  EXPECT_EQ(m.parent_id->str(), "T-12");
}

// A received project can hold FIFOs and links to devices where tasks and documents belong; no
// command may wait on them or read them without end.
TEST_F(TaskProgramTest, SpecialFilesNeitherStallNorFloodTheCommands) {
  ok({"task", "create", "--title", "real"});
  // Opening a FIFO for reading normally waits until someone opens it for writing, which nobody
  // does here, so a command that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "tasks/T-009.md").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, so a command that read this file whole would fill its
  // memory.
  fs::create_symlink("/dev/zero", root_ / "tasks/T-008.md");
  fs::create_directories(root_ / "docs");
  ASSERT_EQ(::mkfifo((root_ / "docs/x.md").c_str(), 0600), 0);

  // The link to /dev/zero leads out of the project, which the safe join refuses first.
  const std::pair<const char*, const char*> cases[] = {{"T-009", "not a regular file"},
                                                       {"T-008", "path escapes project root"}};
  for (const auto& [id, cause] : cases) {
    SCOPED_TRACE(id);
    const CliOutcome show = run({"task", "show", id});
    EXPECT_EQ(show.exit_code, 3) << show.err;
    const CliOutcome del = run({"task", "delete", id});
    EXPECT_EQ(del.exit_code, 4);
    EXPECT_NE(del.err.find(cause), std::string::npos) << del.err;
    const CliOutcome update = run({"task", "update", id, "--title", "x"});
    EXPECT_NE(update.exit_code, 0);
    EXPECT_NE(update.err.find(cause), std::string::npos) << update.err;
  }
  // Only the real task is listed and counted; the FIFO and the link are passed over without
  // failing the command.
  EXPECT_EQ(ok({"task", "list"}).size(), 1u);
  EXPECT_EQ(ok({"status"})["task_count"], 1);

  // The full rebuild of init walks past them too.
  TempDir other;
  // The folder holds tasks before `init` runs, so `init` has to index files that it did not
  // create.
  fs::create_directories(other / "tasks");
  ASSERT_EQ(::mkfifo((other / "tasks/T-001.md").c_str(), 0600), 0);
  other.write("tasks/T-002.md", "---\nid: T-002\ntitle: kept\n---\n");
  const CliOutcome init = cli_.run({"init", ".", "--name", "Other"}, other.path());
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const CliOutcome list = cli_.run({"task", "list"}, other.path());
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("T-002"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("T-001"), std::string::npos) << list.out;
}

// A cloned repository may carry `tasks -> /somewhere`: nothing may be written, deleted or read
// through it, while a link that stays inside the project keeps working.
TEST_F(TaskProgramTest, LayoutFolderLinkedOutsideIsRefused) {
  TempDir outside;
  outside.write("T-001.md", "---\nid: T-001\ntitle: someone else's\n---\n");
  // The project's own folder has to go before a link can take its name.
  fs::remove_all(root_ / "tasks");
  fs::create_directory_symlink(outside.path(), root_ / "tasks");
  const std::string escape = "path escapes project root";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"task", "create", "--title", "x"},
        std::vector<std::string>{"task", "delete", "T-001"},
        std::vector<std::string>{"task", "delete", "T-001", "--preview"},
        std::vector<std::string>{"task", "update", "T-001", "--title", "y"}}) {
    SCOPED_TRACE(args[1]);
    const CliOutcome o = run(args);
    EXPECT_EQ(o.exit_code, 4);
    EXPECT_NE(o.err.find(escape), std::string::npos) << o.err;
  }
  // Nothing behind the link is in the index, so `show` reports the task as not found and does not
  // mention the path.
  EXPECT_EQ(run({"task", "show", "T-001"}).exit_code, 3);
  EXPECT_EQ(read_file(outside / "T-001.md"), "---\nid: T-001\ntitle: someone else's\n---\n");
  // One entry means that the refused create left no file in the outside folder, not even a
  // temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);

  // Removes the link itself and leaves the folder it points to as it is.
  fs::remove(root_ / "tasks");
  fs::create_directories(root_ / "store/tasks");
  // A relative target is resolved from the folder that holds the link, so this leads to
  // `store/tasks` inside the project.
  fs::create_directory_symlink("store/tasks", root_ / "tasks");
  const json::Value created = ok({"task", "create", "--title", "inside"})["output"];
  ASSERT_TRUE(created.is_object());
  // The id is taken from the reply, so the test does not depend on whether the refused create used
  // up a number.
  const std::string file = created["id"].get<std::string>() + ".md";
  // The reported path goes through `tasks` as the project's layout has it, while the file itself
  // lies in `store/tasks`.
  EXPECT_EQ(created["path"], (root_ / "tasks" / file).string());
  EXPECT_TRUE(fs::exists(root_ / "store/tasks" / file));
  EXPECT_EQ(ok({"task", "list"}).size(), 1u);
}

}  // namespace
}  // namespace corvane::cli
