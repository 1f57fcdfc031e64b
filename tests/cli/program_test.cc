/*
 * Runs the command-line program in temporary folders and checks what a user would meet: exit code,
 * both output streams and the files left on disk. Most tests create a project with init, run
 * further commands in it and parse the JSON that a piped standard output receives; a terminal gets
 * styled text instead. Several tests damage, move or half-change a project between two commands,
 * and the next command must bring the index back into step with the files. Some also open the
 * index directly, to empty it or to compare its rows with the files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "cli/style.h"
#include "common/json.h"
#include "index/index_db.h"
#include "support/cli_process.h"
#include "support/cli_project.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::CliRunner;
using testing::Stdout;
using testing::TempDir;

using testing::no_project_line;

// The keys of a JSON object's text in the order they were written.
std::vector<std::string> key_order(const std::string& text) {
  // Uses the order-keeping parser, because the order the keys were written in is the very thing
  // under test. Text that does not parse gives an empty list, which then fails the caller's
  // comparison.
  auto v = json::parse_ordered(text);
  std::vector<std::string> keys;
  if (v) {
    for (const auto& item : v->items()) keys.push_back(item.key());
  }
  return keys;
}

// Each test gets its own fixture object, and with it a work folder and a runner that it shares
// with no other test.
class ProgramTest : public ::testing::Test {
 protected:
  // Standard output is a pipe unless a test says otherwise, so commands answer in JSON even
  // without --json.
  CliOutcome run(const std::vector<std::string>& args, const fs::path& cwd,
                 Stdout out = Stdout::Pipe, std::size_t columns = 100) {
    return cli_.run(args, cwd, out, columns);
  }
  CliOutcome run(const std::vector<std::string>& args) { return run(args, work_.path()); }

  // Bad JSON is a non-fatal failure that shows both streams; the null returned lets the test go on
  // to its next check.
  static json::Value parsed(const CliOutcome& o) {
    auto v = json::parse(o.out);
    EXPECT_TRUE(v.has_value()) << "not JSON: " << o.out << "\nstderr: " << o.err;
    return v ? *v : json::Value();
  }

  // Creates a project below the work folder with `init` and returns its root.
  fs::path make_project(const std::string& rel, std::vector<std::string> extra = {}) {
    // The path is given relative to the work folder, and extra options follow the fixed ones. A
    // failed init is reported but the path is still returned, so later checks in the test fail
    // too.
    std::vector<std::string> args{"init", rel, "--name", "Demo"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliOutcome o = run(args);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return work_ / rel;
  }

  TempDir work_;
  CliRunner cli_;
};

TEST_F(ProgramTest, HelpVersionAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
    std::string err_prefix;
  };
  // An empty prefix means that the stream must be empty. The help text goes to standard output
  // with code 0 when it was asked for, but to standard error with code 2 when the arguments are
  // missing.
  const Case cases[] = {
      {"version", {"--version"}, 0, "corvane-cli 0.5.0\n", ""},
      {"help", {"--help"}, 0, "Corvane — local-first project management.", ""},
      {"no arguments: help as a usage error",
       {},
       2,
       "",
       "Corvane — local-first project management."},
      {"only a global option", {"--json"}, 2, "", "error: "},
      {"unknown subcommand", {"tasks"}, 2, "", "error: "},
      {"-V after a subcommand", {"status", "-V"}, 2, "", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome o = run(c.args);
    EXPECT_EQ(o.exit_code, c.code);
    EXPECT_TRUE(o.out.starts_with(c.out_prefix)) << o.out;
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    // Every string starts with the empty prefix, so the check above proves nothing in this case
    // and emptiness is tested on its own.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(o.out, "");
    }
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
  // Compared in full, since the prefix check in the table would let further text follow the
  // version line.
  EXPECT_EQ(run({"--version"}).out, "corvane-cli 0.5.0\n");
}

// Exit code 3 stands for a missing project, apart from usage errors (2) and file system errors
// (4).
TEST_F(ProgramTest, StatusOutsideAnyProject) {
  const CliOutcome o = run({"status"});
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.err, no_project_line(work_.path()));
  EXPECT_EQ(o.out, "");
}

TEST_F(ProgramTest, InitThenStatusInJson) {
  const CliOutcome init = run({"init", "demo", "--name", "Demo", "--json"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(key_order(init.out),
            (std::vector<std::string>{"id", "index", "name", "root", "starter"}));
  const json::Value v = parsed(init);
  EXPECT_EQ(v["root"], "demo") << "the path as typed";
  EXPECT_EQ(v["name"], "Demo");
  EXPECT_EQ(v["starter"], "empty");
  EXPECT_EQ(v["index"], json::Value::parse(R"({"docs": 0, "tasks": 0})"));
  const auto project_json = json::parse(testing::read_file(work_ / "demo" / "project.json"));
  ASSERT_TRUE(project_json.has_value());
  // The id that init prints must be the one it stored, not one made up for the output.
  EXPECT_EQ(v["id"], (*project_json)["id"]);
  EXPECT_EQ(v["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(fs::is_regular_file(work_ / "demo" / ".corvane" / "index.db"));

  // Without --json, a pipe on standard output gets JSON too.
  const CliOutcome status = run({"status"}, work_ / "demo");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // Unlike init, which echoes the path as typed, status reports the absolute root of the project
  // it found.
  EXPECT_EQ(key_order(status.out),
            (std::vector<std::string>{"name", "root", "schema_version", "task_count"}));
  EXPECT_EQ(parsed(status), json::Value({{"name", "Demo"},
                                         {"root", (work_ / "demo").string()},
                                         {"schema_version", 2},
                                         {"task_count", 0}}));
  EXPECT_EQ(status.err, "");
}

TEST_F(ProgramTest, InitRejectsBadArgumentsBeforeTouchingTheDisk) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The first case has two faults, and the error must name the blank name: the name is checked
  // before the starter.
  const Case cases[] = {
      {"blank name wins over a bad starter",
       {"init", "p", "--name", "   ", "--starter", "nope"},
       "error: invalid input: --name must not be empty\n"},
      {"empty name",
       {"init", "p", "--name", ""},
       "error: invalid input: --name must not be empty\n"},
      {"starter compared exactly",
       {"init", "p", "--name", "x", "--starter", "Sample"},
       "error: invalid input: --starter must be one of `empty`, `sample`, `personal`, `marketing`, "
       "got `Sample`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome o = run(c.args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, c.err);
    // Arguments are checked first, so a refused init must not leave even the target folder behind.
    EXPECT_FALSE(fs::exists(work_ / "p"));
  }
}

TEST_F(ProgramTest, InitStarters) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--starter", "empty"}}) {
    // The size of the extra arguments, 0 or 2, gives the two runs separate folders, "empty0" and
    // "empty2".
    const std::string dir = "empty" + std::to_string(extra.size());
    std::vector<std::string> args{"init", dir, "--name", "E", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliOutcome o = run(args);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(parsed(o)["starter"], "empty");
  }

  const CliOutcome sample = run({"init", "s", "--name", "S", "--starter", "sample", "--json"});
  ASSERT_EQ(sample.exit_code, 0) << sample.err;
  const json::Value v = parsed(sample);
  EXPECT_EQ(v["starter"], "sample");
  const auto tasks = v["index"]["tasks"].get<std::uint64_t>();
  EXPECT_GT(tasks, 0u);
  EXPECT_GT(v["index"]["docs"].get<std::uint64_t>(), 0u);
  std::size_t task_files = 0;
  // Counts the Markdown files directly in the tasks folder, as an independent measure for the
  // number that init reports.
  for (const auto& e : fs::directory_iterator(work_ / "s" / "tasks")) {
    task_files += e.path().extension() == ".md";
  }
  EXPECT_EQ(tasks, task_files);
  const CliOutcome status = run({"status"}, work_ / "s");
  EXPECT_EQ(parsed(status)["task_count"], tasks);
}

// A second init is refused with or without a starter. The starter run matters most: its files must
// not be copied before the existing project.json is noticed.
TEST_F(ProgramTest, InitWhereAProjectExists) {
  const fs::path root = make_project("p");
  const std::string before = testing::read_file(root / "project.json");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--starter", "sample"}}) {
    std::vector<std::string> args{"init", "p", "--name", "Again"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliOutcome o = run(args);
    EXPECT_EQ(o.exit_code, 4);
    EXPECT_EQ(o.err,
              "error: filesystem error at p/project.json: project.json already exists at "
              "this root\n");
  }
  EXPECT_EQ(testing::read_file(root / "project.json"), before);
  EXPECT_TRUE(fs::is_empty(root / "tasks")) << "no starter file was copied into the project";
  EXPECT_TRUE(fs::is_empty(root / "docs"));
}

TEST_F(ProgramTest, InitCreatesMissingParentsAndIgnoresProject) {
  const fs::path elsewhere = make_project("elsewhere");
  // The new project must land below the current folder, not in the one named by --project. The
  // name keeps its outer spaces: a blank name is refused, but others are stored untrimmed.
  const CliOutcome o =
      run({"--project", elsewhere.string(), "init", "a/b/c", "--name", "  Spaced  ", "--json"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(fs::exists(work_ / "a" / "b" / "c" / "project.json"));
  EXPECT_EQ(parsed(o)["name"], "  Spaced  ");
  EXPECT_EQ(parsed(o)["root"], "a/b/c");
}

// On a terminal the output is for people: styled lines, exactly so.
TEST_F(ProgramTest, HumanOutputOnATerminal) {
  const CliOutcome init =
      run({"init", "demo", "--name", " My project "}, work_.path(), Stdout::Terminal);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const auto project_json = json::parse(testing::read_file(work_ / "demo" / "project.json"));
  const std::string id = (*project_json)["id"];
  EXPECT_EQ(init.out, style::bold_green("Initialized") + "  My project \n  " +
                          style::cyan("root:") + " " + style::dim("demo") + "\n  " +
                          style::cyan("id:") + " " + style::dim(id) + "\n  " +
                          style::cyan("indexed:") + " tasks=0 docs=0\n");

  const fs::path root = work_ / "demo";
  const CliOutcome status = run({"status"}, root, Stdout::Terminal);
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, style::bold(" My project ") + "\n  " + style::cyan("root:") + " " +
                            style::dim(root.string()) + "\n  " + style::cyan("schema:") +
                            " v2\n  " + style::cyan("tasks:") + " 0\n");

  // An explicit --json wins over the terminal, so the output can be parsed again.
  const CliOutcome forced = run({"status", "--json"}, root, Stdout::Terminal);
  EXPECT_EQ(parsed(forced)["task_count"], 0);
}

// Names and paths come from files others may share; on a terminal their control characters are
// shown, not obeyed. JSON keeps them.
TEST_F(ProgramTest, ControlCharactersAreShownOnTerminals) {
  const CliOutcome init = run({"init", "p", "--name", "a\x1b[2Jb"}, work_.path(), Stdout::Terminal);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_NE(init.out.find("a␛[2Jb"), std::string::npos) << init.out;
  EXPECT_EQ(init.out.find("\x1b[2J"), std::string::npos);
  // The piped JSON must decode to the raw name: replacing controls is a matter of display and does
  // not change what was stored.
  EXPECT_EQ(parsed(run({"status"}, work_ / "p"))["name"], "a\x1b[2Jb");

  const std::string odd = "x\x1b[31my";
  // With both streams on the terminal the error text is captured in out, which is why err is not
  // the one compared here.
  const CliOutcome on_terminal =
      run({"--project", odd, "status"}, work_.path(), Stdout::TerminalBoth);
  EXPECT_EQ(on_terminal.exit_code, 3);
  EXPECT_EQ(on_terminal.out,
            "error: no project found at x␛[31my (and no `.corvane/project.json` in any parent)\n");
  const CliOutcome piped = run({"--project", odd, "status"});
  EXPECT_EQ(piped.err, no_project_line(odd));
}

TEST_F(ProgramTest, StatusCountsEveryIndexedTask) {
  // The files exist before init runs, so this also shows that init indexes a folder already filled
  // with tasks and a document. The ids are padded to four digits, from T-0001 to T-1500.
  for (int i = 1; i <= 1500; ++i) {
    work_.write(fmt::format("big/tasks/T-{:04}.md", i),
                fmt::format("---\nid: T-{:04}\ntitle: Task {}\n---\n", i, i));
  }
  work_.write("big/docs/readme.md", "# Readme\n");
  const CliOutcome init = run({"init", "big", "--name", "Big"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(parsed(init)["index"], json::Value::parse(R"({"docs": 1, "tasks": 1500})"));
  const CliOutcome status = run({"status"}, work_ / "big");
  EXPECT_EQ(parsed(status)["task_count"], 1500);
}

TEST_F(ProgramTest, ProjectDiscovery) {
  const fs::path outer = make_project("outer");
  const fs::path inner = make_project("outer/docs/inner");
  fs::create_directories(outer / "docs" / "notes");
  // Returns the root that a command reports when it is started in the given folder; by default the
  // command is a plain status, which has to find the project by walking up.
  auto root_from = [&](const fs::path& cwd, std::vector<std::string> args = {"status"}) {
    const CliOutcome o = run(args, cwd);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return parsed(o)["root"].get<std::string>();
  };
  EXPECT_EQ(root_from(outer / "docs" / "notes"), outer.string());
  EXPECT_EQ(root_from(inner / "tasks"), inner.string()) << "the nearest project wins";
  EXPECT_EQ(root_from(outer / "docs", {"--project", "..", "status"}), outer.string())
      << "a relative --project is canonical in the result";

  // With --project the named folder itself must be a project. Its parent is one here, and the
  // command still fails.
  const CliOutcome sub = run({"--project", "docs", "status"}, outer);
  EXPECT_EQ(sub.exit_code, 3);
  EXPECT_EQ(sub.err, no_project_line("docs")) << "no parent of --project is tested";

  // The walk tests 32 directories, the current one included.
  fs::path deep = outer;
  // Puts deep 31 levels below outer. Counting deep as the first directory, outer is the 32nd and
  // is still found; from one level further down it would be the 33rd, and the walk gives up before
  // it.
  for (int i = 0; i < 31; ++i) deep /= "d";
  fs::create_directories(deep / "d");
  EXPECT_EQ(root_from(deep), outer.string());
  const CliOutcome too_deep = run({"status"}, deep / "d");
  EXPECT_EQ(too_deep.exit_code, 3);
  EXPECT_EQ(too_deep.err, no_project_line(deep / "d"));
}

// One folder can be named in several ways. If its files were indexed under more than one spelling,
// tasks would be listed twice or would outlive their deletion, so paths must be stored under the
// canonical root.
TEST_F(ProgramTest, ProjectsReachedThroughRelativePathsDotsAndLinks) {
  fs::create_directories(work_ / "dot");
  fs::create_directories(work_ / "real");
  fs::create_directory_symlink(work_ / "real", work_ / "ln");
  struct Case {
    std::string name;
    fs::path cwd;
    std::string typed;
    std::vector<std::string> project;
    fs::path canonical;
  };
  // The second case passes no --project and relies on discovery from the current folder. The link
  // case is typed as "ln", but its paths must come out under "real".
  const Case cases[] = {
      {"relative", work_.path(), "rel", {"--project", "rel"}, work_ / "rel"},
      {"dot", work_ / "dot", ".", {}, work_ / "dot"},
      {"dot as --project", work_ / "dot", ".", {"--project", "."}, work_ / "dot"},
      {"link", work_.path(), "ln", {"--project", "ln"}, work_ / "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two dot cases share one folder, so whatever an earlier case left there is removed;
    // otherwise init would refuse the second one. Removing something that does not exist does no
    // harm.
    fs::remove_all(c.canonical / ".corvane");
    for (const char* dir : {"tasks", "docs", "epics", "sprints", "milestones"}) {
      fs::remove_all(c.canonical / dir);
    }
    fs::remove(c.canonical / "project.json");
    // Puts the case's --project option in front of the command and runs it in the case's folder.
    auto cmd = [&](std::vector<std::string> args) {
      args.insert(args.begin(), c.project.begin(), c.project.end());
      const CliOutcome o = run(args, c.cwd);
      EXPECT_EQ(o.exit_code, 0) << o.err;
      return parsed(o);
    };
    const CliOutcome init = run({"init", c.typed, "--name", "X", "--starter", "personal"}, c.cwd);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    EXPECT_EQ(parsed(init)["root"], c.typed) << "printed as typed";
    const int tasks = parsed(init)["index"]["tasks"].get<int>();
    // Guards the steps below, which update T-001 and delete T-002 and still need tasks left to
    // list.
    ASSERT_GT(tasks, 2);
    // The trailing slash keeps a sibling whose name merely begins with the same letters from
    // passing as a path below the root.
    const std::string under = fs::canonical(c.canonical).string() + "/";

    cmd({"task", "create", "--title", "New"});
    cmd({"task", "update", "T-001", "--title", "Changed"});
    cmd({"task", "delete", "T-002"});
    // One task was created and one deleted, so the count is back at its starting value.
    EXPECT_EQ(cmd({"status"})["task_count"], tasks);
    std::set<std::string> ids;
    std::size_t hits = 0;
    for (const auto& hit : cmd({"task", "list"})) {
      ++hits;
      ids.insert(hit["id"].get<std::string>());
      if (hit["id"] == "T-001") {
        EXPECT_EQ(hit["title"], "Changed");
      }
      EXPECT_TRUE(hit["path"].get<std::string>().starts_with(under))
          << hit["path"];
    }
    // Fewer distinct ids than hits would mean that one task was listed twice.
    EXPECT_EQ(hits, ids.size());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(tasks));
    EXPECT_FALSE(ids.contains("T-002"));

    // One bookkeeping row per file, each keyed by its path under the canonical root.
    std::size_t files = 0;
    for (const char* dir : {"tasks", "docs", "epics", "sprints", "milestones"}) {
      if (!fs::exists(c.canonical / dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(c.canonical / dir)) {
        if (e.path().extension() == ".md") ++files;
      }
    }
    // Opens the index from the test itself, after the commands have ended, to see rows that the
    // program's output does not show.
    auto index = index::IndexHandle::open_for_project(c.canonical);
    ASSERT_TRUE(index.has_value());
    auto lock = index->lock();
    auto stmt = lock->conn().prepare("SELECT path FROM files_meta");
    std::size_t rows = 0;
    while (stmt->step().value_or(false)) {
      ++rows;
      const std::string path(stmt->column_text(0));
      EXPECT_TRUE(path.starts_with(under)) << path;
      EXPECT_TRUE(fs::exists(path)) << path;
    }
    // Together with the checks in the loop this rules out both a file without a row and a second
    // row for the same file.
    EXPECT_EQ(rows, files);
  }
}

TEST_F(ProgramTest, AMissingOrEmptiedIndexIsRebuiltWhenTheProjectIsOpened) {
  const std::string rebuilt = "index was empty; rebuilt it from the project files";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"deleted",
       [](const fs::path& root) {
         // The -wal and -shm files are SQLite's companions to the database and go with it, so that
         // nothing of the old index remains.
         for (const char* f : {"index.db", "index.db-wal", "index.db-shm"}) {
           fs::remove(root / ".corvane" / f);
         }
       }},
      {"emptied (an interrupted first rebuild)",
       [](const fs::path& root) {
         // The handle and its lock are local to this function, so both are gone before the program
         // opens the index. An assertion that fails here leaves only this function, not the test.
         auto index = index::IndexHandle::open_for_project(root);
         ASSERT_TRUE(index.has_value());
         auto lock = index->lock();
         for (const char* sql : {"DELETE FROM tasks", "DELETE FROM docs", "DELETE FROM epics",
                                 "DELETE FROM sprints", "DELETE FROM milestones",
                                 "DELETE FROM files_meta"}) {
           ASSERT_TRUE(lock->conn().execute(sql).has_value()) << sql;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table gives each case a folder of its own: p0, then p1.
    const std::string name = fmt::format("p{}", &c - cases);
    const CliOutcome init = run({"init", name, "--name", "X", "--starter", "personal"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
    const json::Value tasks = parsed(init)["index"]["tasks"];
    const fs::path root = work_ / name;
    c.damage(root);

    CliOutcome o = run({"-v", "status"}, root);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(parsed(o)["task_count"], tasks);
    EXPECT_NE(o.err.find(rebuilt), std::string::npos) << o.err;
    // The first status must have stored the rebuilt index, so the second finds it filled and has
    // nothing to report.
    o = run({"-v", "status"}, root);
    EXPECT_EQ(parsed(o)["task_count"], tasks);
    EXPECT_EQ(o.err.find(rebuilt), std::string::npos) << "rebuilt once";
  }
}

TEST_F(ProgramTest, AChangeLeftUnfinishedIsInStepForTheNextCommand) {
  const fs::path root = make_project("p");
  ASSERT_EQ(run({"task", "create", "--title", "a"}, root).exit_code, 0);
  ASSERT_EQ(run({"task", "create", "--title", "b"}, root).exit_code, 0);
  // What a create, an update and a delete killed after their file changes leave behind.
  work_.write("p/tasks/T-003.md", "---\nid: T-003\ntitle: created\n---\n");
  // Rewrites the task that the first create made, so the index still holds the title "a" until the
  // list is worked through.
  work_.write("p/tasks/T-001.md", "---\nid: T-001\ntitle: updated\n---\n");
  fs::remove(root / "tasks/T-002.md");
  // One path per line, relative to the project root. The deleted T-002 has to be listed too, since
  // no file is left on disk to point to its row.
  work_.write("p/.corvane/pending-reindex", "tasks/T-003.md\ntasks/T-001.md\ntasks/T-002.md\n");

  const CliOutcome list = run({"task", "list"}, root);
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::vector<std::string> titles;
  for (const auto& hit : parsed(list)) titles.push_back(hit["title"].get<std::string>());
  std::sort(titles.begin(), titles.end());
  // "b" is gone, "a" has its new title and the third task has appeared. Sorting first makes the
  // check independent of the listing order.
  EXPECT_EQ(titles, (std::vector<std::string>{"created", "updated"}));
  EXPECT_EQ(parsed(run({"status"}, root))["task_count"], 2);
  // The list must go once its paths are handled, or later commands would take the change for
  // unfinished.
  EXPECT_FALSE(fs::exists(root / ".corvane/pending-reindex"));
}

TEST_F(ProgramTest, AMovedOrCopiedProjectIsReindexedUnderItsNewFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> carry;
  };
  const Case cases[] = {
      {"moved", [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }},
      {"copied",
       [](const fs::path& from, const fs::path& to) {
         fs::copy(from, to, fs::copy_options::recursive);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = make_project(c.name + "-before", {"--starter", "personal"});
    const int tasks = parsed(run({"status"}, from))["task_count"].get<int>();
    ASSERT_GT(tasks, 1);
    const fs::path to = work_ / (c.name + "-after");
    c.carry(from, to);

    // The first command in the new folder is a delete on purpose: the rebuild has to come before
    // the change itself, so that the right file is removed and its row goes with it. The rebuild
    // is only a warning, and the command still succeeds.
    const CliOutcome deleted = run({"task", "delete", "T-001"}, to);
    ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(deleted.err, fmt::format("warning: the index held paths outside {}, as after the "
                                       "project was moved or copied; rebuilt it from the project "
                                       "files\n",
                                       fs::canonical(to).string()));
    const CliOutcome status = run({"status"}, to);
    EXPECT_EQ(parsed(status)["task_count"], tasks - 1);
    EXPECT_EQ(status.err, "") << "rebuilt once";
    for (const auto& hit : parsed(run({"task", "list"}, to))) {
      EXPECT_TRUE(hit["path"].get<std::string>().starts_with(fs::canonical(to).string() + "/"))
          << hit["path"];
    }
    const json::Value stats = parsed(run({"index-stats"}, to));
    // Zero in both counts means that the index and the folder agree in either direction: no row
    // without a file and no file without a row.
    EXPECT_EQ(stats["orphaned_rows"], 0);
    EXPECT_EQ(stats["missing_from_index"], 0);
  }
  // The original of the copy keeps its index as it was.
  const CliOutcome original = run({"status"}, work_ / "copied-before");
  EXPECT_EQ(original.err, "");
  // The delete ran in the copy alone, so the original still has one task more.
  EXPECT_GT(parsed(original)["task_count"], parsed(run({"status"}, work_ / "copied-after"))["task_count"]);
}

TEST_F(ProgramTest, AnIndexFileThatIsNotADatabaseIsSetAsideAndRebuilt) {
  const fs::path root = make_project("p", {"--starter", "personal"});
  const json::Value tasks = parsed(run({"status"}, root))["task_count"];
  const std::string junk = "not a database, only some text that is long enough to be read\n";
  // Overwrites the database with plain text, which makes it a file that exists but cannot be
  // opened as an index.
  work_.write("p/.corvane/index.db", junk);

  const CliOutcome o = run({"status"}, root);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(parsed(o)["task_count"], tasks);
  const std::string db = (fs::canonical(root) / ".corvane/index.db").string();
  const std::string head =
      "warning: " + db + " was not a database; moved it to ";
  // No audit entry or key can be read from plain text, hence the zeros; the byte count is the size
  // of the junk file that was set aside.
  const std::string tail = fmt::format(
      " and built a fresh index from the project files; kept 0 audit entries and 0 idempotency "
      "keys (the audit history and idempotency keys stay in the moved file); the moved file is "
      "kept until you remove it; {} now keeps 1 copy of the index, {} bytes\n",
      (fs::canonical(root) / ".corvane").string(), junk.size());
  // Both ends have to match before the name is cut out between them: with a shorter message the
  // length computed below would wrap around.
  ASSERT_TRUE(o.err.starts_with(head)) << o.err;
  ASSERT_TRUE(o.err.ends_with(tail)) << o.err;
  const std::string aside = o.err.substr(head.size(), o.err.size() - head.size() - tail.size());
  EXPECT_TRUE(aside.starts_with(db + ".damaged-")) << aside;
  // The old file is moved, not rewritten, so its bytes must still be the same.
  EXPECT_EQ(testing::read_file(aside), junk);

  const CliOutcome again = run({"status"}, root);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(parsed(again)["task_count"], tasks);
}

TEST_F(ProgramTest, AFolderInPlaceOfTheUnfinishedChangeListIsRefusedByName) {
  const fs::path root = make_project("p");
  // A change needs this path for its list of files, so a folder there must stop the command with
  // an error that names the path.
  fs::create_directory(root / ".corvane/pending-reindex");
  const CliOutcome o = run({"task", "create", "--title", "a"}, root);
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.err, "error: filesystem error at " +
                       (fs::canonical(root) / ".corvane/pending-reindex").string() +
                       ": is not a regular file; remove it\n");
  // Once the folder is out of the way the same command works, so the refusal left nothing behind
  // that blocks later changes.
  fs::remove(root / ".corvane/pending-reindex");
  EXPECT_EQ(run({"task", "create", "--title", "a"}, root).exit_code, 0);
}

// Content that does not parse counts as bad input (code 2), while a project.json that cannot be
// read as a file is a file system error (code 4).
TEST_F(ProgramTest, BrokenProjectFiles) {
  const fs::path root = make_project("p");
  work_.write("p/project.json", "{");
  CliOutcome o = run({"status"}, root);
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(o.err.starts_with("error: parse error in " + (root / "project.json").string() + ": "))
      << o.err;

  fs::remove(root / "project.json");
  fs::create_directory(root / "project.json");
  o = run({"status"}, root);
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_TRUE(o.err.starts_with("error: filesystem error at " + (root / "project.json").string()))
      << o.err;
}

// The reader of the pipe is gone, so the write fails with EPIPE. The program must report that and
// exit by itself; SIGPIPE, whose default action ends a process, must not cut it short.
TEST_F(ProgramTest, ClosedStandardOutputEndsWithAnIoError) {
  const fs::path root = make_project("p");
  const CliOutcome o = run({"status", "--json"}, root, Stdout::ClosedPipe);
  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.err, "error: io error: Broken pipe\n");
}

TEST_F(ProgramTest, ClosedStandardOutputNeverTurnsIntoTheLogFile) {
  const fs::path root = make_project("p");
  // With descriptor 1 closed at the start, the next file opened would get that number, since POSIX
  // hands out the lowest free one. With -v that could be a log file, and the result would be
  // written into it.
  const CliOutcome o = run({"status", "--json", "-v"}, root, Stdout::Closed);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  ASSERT_TRUE(fs::exists(cli_.log_dir()));
  for (const auto& entry : fs::directory_iterator(cli_.log_dir())) {
    // The project name in quotes is part of the JSON result, so finding it in a log file would
    // show that output had leaked there.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(entry.path()).find("\"Demo\""), std::string::npos)
        << "the command's output went into " << entry.path();
  }
}

TEST_F(ProgramTest, VerboseSetsUpLoggingWhereverItIsWritten) {
  const fs::path root = make_project("p");
  // make_project has already run a command without -v, so a log folder here would come from that
  // quiet run.
  EXPECT_FALSE(fs::exists(cli_.log_dir())) << "nothing is logged without --verbose";

  const CliOutcome o = run({"status", "-v"}, root);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(parsed(o)["name"], "Demo") << "standard output carries only the result";
  EXPECT_TRUE(fs::exists(cli_.log_dir() / "log-manifest.json"));
  const auto manifest = json::parse(testing::read_file(cli_.log_dir() / "log-manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["platform"], "linux");
  EXPECT_TRUE(fs::exists(cli_.log_dir() / "latest.log"));
}

}  // namespace
}  // namespace corvane::cli
