/*
 * Runs the built program as a separate process and compares its exit code, both output streams and
 * the files it leaves behind with exact expectations. Runs on a terminal expect the human wording
 * and other runs expect JSON, except for export, whose text is the same in both. The fixture adds
 * access to the settings file and an in-process export that serves as the expected text. Several
 * tests carry state from one run to the next, so the order of their steps matters. The expected
 * codes are 0 for success, 1 for serialization errors, 2 for invalid input or a parse error, 3 for
 * no project and 4 for filesystem and io errors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/index_stats.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/time.h"
#include "project/export.h"
#include "project/project.h"
#include "support/cli_process.h"
#include "support/cli_project.h"
#include "support/temp_dir.h"
#include "support/unreadable_file.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::read_file;
using testing::Stdout;
using testing::TempDir;

using testing::no_project_line;

// Writes a file, creating its parent folders.
fs::path put(const fs::path& p, std::string_view text) {
  // An output stream creates a file but no folders, so the parents have to exist before the next
  // line.
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // program started afterwards sees the whole text. Existing content is replaced.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Names of the direct entries only, hidden ones included, so a leftover temporary file shows up in
// a comparison. Iteration order is unspecified, hence the sort.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The workspace commands (me, plugin list, export, index-stats, update-fields) run through the
// built program, in a fresh project with a private home folder.
class WorkspaceProgramTest : public testing::CliProjectTest {
 protected:
  fs::path settings_file() const { return cli_.home() / "config/corvane/settings.json"; }

  void write_settings(const std::string& text) const {
    put(settings_file(), text);
  }

  // Text that does not parse becomes a default Value instead of failing here, so the comparisons
  // made by the caller have to notice it.
  json::Value stored_settings() const {
    return json::parse(read_file(settings_file())).value_or(json::Value());
  }

  // Loads the project from disk on each call and exports it through the library, which gives the
  // text the program has to match. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value. A failed export yields an empty string, so callers should check
  // that the result has content.
  std::string library_export(ProjectExportFormatInput format) const {
    auto project = Project::load(root_);
    EXPECT_TRUE(project.has_value());
    ProjectExportInput input;
    input.format = format;
    auto text = project::export_project(*project, input);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }
};

// ---- me ------------------------------------------------------------------------------------------

TEST_F(WorkspaceProgramTest, MeShowSetAndClearInBothModes) {
  // One command line with the exact output expected from it in each mode.
  struct Step {
    std::vector<std::string> args;
    std::string human;
    std::string json;
  };
  // The steps build on each other: nothing stored, set, show, clear, nothing stored again. The set
  // step passes padded values, and "  ada \t" has to come back as "ada". The following show also
  // reports the tone "blue", which no argument supplied, so it is the default for a new identity.
  const Step steps[] = {
      {{"me", "show"},
       "No identity set. Run `corvane-cli me set --id <id> --display-name <name>`.\n",
       "{\n  \"me\": null\n}\n"},
      {{"me", "set", "--id", "  ada \t", "--display-name", " Ada L. "},
       "Identity saved: Ada L.  (ada)\n",
       "{\n  \"display_name\": \"Ada L.\",\n  \"id\": \"ada\",\n  \"ok\": true\n}\n"},
      {{"me", "show"},
       "Ada L.  (ada)\n",
       "{\n  \"me\": {\n    \"avatar_tone\": \"blue\",\n    \"display_name\": \"Ada L.\",\n"
       "    \"id\": \"ada\"\n  }\n}\n"},
      {{"me", "clear"}, "Identity cleared.\n", "{\n  \"ok\": true\n}\n"},
      {{"me", "show"},
       "No identity set. Run `corvane-cli me set --id <id> --display-name <name>`.\n",
       "{\n  \"me\": null\n}\n"},
  };
  // Each step runs once per mode; show and set give the same answer twice, clear clears twice.
  for (const Step& step : steps) {
    // The label is the subcommand, which three of the five steps share; the expected text tells
    // those apart.
    SCOPED_TRACE(step.args[1]);
    const CliOutcome human = run(step.args, Stdout::Terminal);
    EXPECT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, step.human);
    // No --json is passed: away from a terminal the answer is JSON by itself.
    const CliOutcome json = run(step.args);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, step.json);
    EXPECT_EQ(json.err, "");
  }
  // Clearing without an identity still writes the file.
  ASSERT_TRUE(fs::exists(settings_file()));
  // The member is removed, not stored as null.
  EXPECT_FALSE(stored_settings().contains("me"));
}

TEST_F(WorkspaceProgramTest, MeWorksOutsideAnyProjectAndIgnoresProjectOption) {
  // Both ways of finding a project are closed here: the option names a folder that is not there,
  // and the working folder lies outside the project. A command that looked for one would fail.
  const CliOutcome o = cli_.run({"--project", "/nowhere", "me", "set", "--id", "u",
                                 "--display-name", "U"},
                                work_.path());
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(stored_settings()["me"]["id"], "u");
}

TEST_F(WorkspaceProgramTest, MeSetKeepsToneAndMembersItDoesNotKnow) {
  // Each value differs from what a rewrite from defaults would give. The tone is violet where a
  // new identity gets blue, "pronouns" and "pinned" are unknown members inside known objects, and
  // "theme" has its keys in non-alphabetical order.
  write_settings(R"({"theme": {"b": 1, "a": 2}, "auto_update": false,
    "me": {"id": "old", "display_name": "Old", "avatar_tone": "violet", "pronouns": "she"},
    "tray": {"enabled": false, "close_action": "exit", "pinned": true}})");
  ok({"me", "set", "--id", "new", "--display-name", "New"});
  // The raw text is kept next to the parsed value because order is checked on the text. The
  // searched piece ends with the brace that closes the whole object, so it matches only if "theme"
  // is the last member and still has "b" before "a".
  const std::string text = read_file(settings_file());
  const json::Value s = stored_settings();
  // Only the id and the name change; the tone and the unknown member stay with the identity.
  EXPECT_EQ(s["me"], (json::Value{{"id", "new"},
                                  {"display_name", "New"},
                                  {"avatar_tone", "violet"},
                                  {"pronouns", "she"}}));
  EXPECT_EQ(s["theme"], (json::Value{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(s["tray"]["pinned"], true);
  EXPECT_EQ(s["auto_update"], false);
  // Unknown members follow the known ones and keep their own order.
  EXPECT_NE(text.find("\"theme\": {\n    \"b\": 1,\n    \"a\": 2\n  }\n}"), std::string::npos)
      << text;

  // Clearing drops the identity with its unknown members and leaves the rest of the settings
  // alone.
  ok({"me", "clear"});
  const json::Value cleared = stored_settings();
  EXPECT_FALSE(cleared.contains("me"));
  EXPECT_EQ(cleared["theme"], (json::Value{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(cleared["tray"]["pinned"], true);
}

TEST_F(WorkspaceProgramTest, MeFailures) {
  // A settings text and a command that has to refuse to work, with the exact error it prints.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string settings;  // written before the run when not empty
    int exit_code;
    std::string err;
  };
  const std::string path = settings_file().string();
  // The first case leaves both values blank and expects the complaint about --id, so the id is
  // checked first. In the last case the column is that of the offending value: in {"me": 1} the
  // digit is the eighth character. Clear fails there as well, because it has to read the file
  // before it can write the rest back.
  const Case cases[] = {
      {"blank id", {"me", "set", "--id", "  ", "--display-name", ""}, "", 2,
       "error: invalid input: --id must be non-empty\n"},
      {"blank name", {"me", "set", "--id", "u", "--display-name", " \t"}, "", 2,
       "error: invalid input: --display-name must be non-empty\n"},
      {"damaged file, show", {"me", "show"}, "{", 2,
       "error: parse error in " + path +
           ": settings.json: EOF while parsing an object at line 1 column 1\n"},
      {"damaged file, clear", {"me", "clear"}, "{\"me\": 1}", 2,
       "error: parse error in " + path +
           ": settings.json: invalid type: integer `1`, expected struct Identity at line 1 "
           "column 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case wrote, so that the cases without settings start with no file.
    // On a path that does not exist this does nothing.
    fs::remove_all(settings_file().parent_path());
    if (!c.settings.empty()) write_settings(c.settings);
    const CliOutcome o = run(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    // Nothing was written: no file where there was none, the damaged one as it was.
    if (c.settings.empty()) {
      EXPECT_FALSE(fs::exists(settings_file()));
    } else {
      EXPECT_EQ(read_file(settings_file()), c.settings);
    }
  }
}

TEST_F(WorkspaceProgramTest, MeSettingsThatAreAFolderFailWithExitCodeFour) {
  // A folder in place of the file makes reading fail for every user, including one whom permission
  // bits do not stop.
  fs::create_directories(settings_file());
  for (const char* sub : {"show", "clear"}) {
    SCOPED_TRACE(sub);
    const CliOutcome o = run({"me", sub});
    EXPECT_EQ(o.exit_code, 4);
    // Only the start is compared, because the system's own wording follows it.
    EXPECT_TRUE(o.err.starts_with("error: filesystem error at " + settings_file().string() + ": "))
        << o.err;
  }
}

TEST_F(WorkspaceProgramTest, MeShowsControlCharactersHarmlessly) {
  // The doubled backslashes put JSON escapes into the file, so the program itself decodes them to
  // ESC, BEL and DEL.
  write_settings("{\"me\": {\"id\": \"u\\u001b[2J\", \"display_name\": \"A\\u0007\\u007f\"}}");
  const CliOutcome o = run({"me", "show"}, Stdout::Terminal);
  // Each control character is printed as its visible Unicode symbol: U+2407 for BEL, U+2421 for
  // DEL and U+241B for ESC. The "[2J" after ESC stays as plain text, so the terminal runs no
  // command.
  EXPECT_EQ(o.out, "A\xE2\x90\x87\xE2\x90\xA1  (u\xE2\x90\x9B[2J)\n");
}

// ---- plugin list ---------------------------------------------------------------------------------

TEST_F(WorkspaceProgramTest, PluginListWithoutPlugins) {
  // Having no plugins is a success in both modes: a dimmed sentence for people, an empty array for
  // programs.
  const CliOutcome human = run({"plugin", "list"}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "\x1b[2mNo plugins installed under ~/.config/corvane/plugins/\x1b[0m\n");
  const CliOutcome json = run({"plugin", "list"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
}

// The plugin table at 100 columns, and the error lines of the invalid plugins.
constexpr std::string_view kPluginTable =
    "┌────────┬─────────────┬─────────┬───────┬────────────────────────┬───────────────────┐\n"
    "│ \x1b[1mID\x1b[0m     ┆ \x1b[1mName\x1b[0m        ┆ \x1b[1mVersion\x1b[0m ┆ \x1b[1mValid\x1b[0m ┆ \x1b[1mMCP tools\x1b[0m              ┆ \x1b[1mPermissions\x1b[0m       │\n"
    "╞════════╪═════════════╪═════════╪═══════╪════════════════════════╪═══════════════════╡\n"
    "│ \x1b[38;5;14malpha\x1b[39m  ┆ Alpha Tools ┆ \x1b[38;5;8m1.2.0\x1b[39m   ┆ \x1b[38;5;10myes\x1b[39m   ┆ \x1b[38;5;8malpha:hello, alpha:bye\x1b[39m ┆ \x1b[38;5;8mtask.read, search\x1b[39m │\n"
    "│ \x1b[38;5;14mbeta\x1b[39m   ┆ beta        ┆ \x1b[38;5;8m0.0.0\x1b[39m   ┆ \x1b[38;5;9mno\x1b[39m    ┆ \x1b[38;5;8m—\x1b[39m                      ┆ \x1b[38;5;8m—\x1b[39m                 │\n"
    "│ \x1b[38;5;14mbroken\x1b[39m ┆ broken      ┆ \x1b[38;5;8m0.0.0\x1b[39m   ┆ \x1b[38;5;9mno\x1b[39m    ┆ \x1b[38;5;8m—\x1b[39m                      ┆ \x1b[38;5;8m—\x1b[39m                 │\n"
    "└────────┴─────────────┴─────────┴───────┴────────────────────────┴───────────────────┘\n";
// The text shown to people replaces the escape character with a visible symbol, while the JSON
// answer keeps the real one. Column 61 is the closing quote of the bad value: its opening quote is
// at 51, the escape takes six characters as written in the file, up to 57, and "[2J" ends at 60.
constexpr std::string_view kPluginErrors =
    "\x1b[1m\x1b[31merror\x1b[39m\x1b[0m beta: plugin beta: manifest parse failed: unknown variant `␛[2J`, expected `settings` or `sidebar` at line 2 column 61\n"
    "\x1b[1m\x1b[31merror\x1b[39m\x1b[0m broken: plugin broken: manifest parse failed: EOF while parsing an object at line 1 column 1\n";

TEST_F(WorkspaceProgramTest, PluginListShowsValidAndInvalidPlugins) {
  const fs::path plugins = cli_.home() / "plugins";
  // The table lists each tool under its plugin, so "hello" becomes "alpha:hello", and joins
  // several tools or permissions with a comma.
  put(plugins / "alpha/plugin.json",
                      R"({"id": "alpha", "name": "Alpha Tools", "version": "1.2.0",
                          "manifest_version": 1, "permissions": ["task.read", "search"],
                          "mcp_tools": [{"name": "hello", "description": "d"},
                                        {"name": "bye", "description": "d"}]})");
  // The location holds an escape sequence, which the error text repeats.
  put(plugins / "beta/plugin.json",
      "{\"id\": \"beta\", \"name\": \"Beta\", \"version\": \"0.1.0\", \"manifest_version\": 1,\n"
      " \"panels\": [{\"id\": \"p\", \"label\": \"l\", \"location\": \"\\u001b[2J\"}]}\n");
  // This text holds no id at all, so the listed id "broken" has to come from the folder name. For
  // beta too, nothing from the failed manifest is used: the table shows "beta" and 0.0.0, not
  // "Beta" and 0.1.0.
  put(plugins / "broken/plugin.json", "{");

  // Runs from outside the project, since listing plugins needs none. Invalid plugins do not fail
  // the command: they stay in the table on standard output, and their reasons go to standard
  // error.
  const CliOutcome human = cli_.run({"plugin", "list"}, work_.path(), Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, std::string(kPluginTable));
  EXPECT_EQ(human.err, std::string(kPluginErrors));

  const CliOutcome json = run({"plugin", "list"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto list = json::parse(json.out);
  ASSERT_TRUE(list.has_value()) << json.out;
  // Must stop the test when the size is wrong, since the lines below index three elements. The
  // order is alpha, beta, broken.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["manifest"]["id"], "alpha");
  EXPECT_EQ((*list)[0]["valid"], true);
  // A valid plugin has no "error" member at all, not an empty or null one.
  EXPECT_FALSE((*list)[0].contains("error"));
  EXPECT_EQ((*list)[1]["valid"], false);
  EXPECT_EQ((*list)[1]["error"],
            "plugin beta: manifest parse failed: unknown variant `\x1b[2J`, expected `settings` or "
            "`sidebar` at line 2 column 61");
  EXPECT_EQ((*list)[2]["manifest"]["id"], "broken");
}

// ---- index-stats ---------------------------------------------------------------------------------

TEST_F(WorkspaceProgramTest, IndexStatsInBothModes) {
  // Builds the human report from the numbers of the JSON answer, so the two modes are checked
  // against each other without fixing values that vary, such as the database size. The time is
  // passed separately because the report words it differently from the JSON.
  const auto health = [](const json::Value& s, const std::string& last) {
    return fmt::format(
        "\x1b[36m\x1b[1mIndex Health\x1b[0m\x1b[39m\n"
        "  tasks indexed      : {}\n"
        "  docs indexed       : {}\n"
        "  files on disk      : {}\n"
        "  orphaned rows      : {}\n"
        "  missing from index : {}\n"
        "  stale rows         : {}\n"
        "  last indexed at    : {}\n"
        "  db size            : {} bytes\n",
        s["tasks_indexed"].get<std::uint64_t>(), s["docs_indexed"].get<std::uint64_t>(),
        s["files_on_disk"].get<std::uint64_t>(), s["orphaned_rows"].get<std::uint64_t>(),
        s["missing_from_index"].get<std::uint64_t>(), s["stale_rows"].get<std::uint64_t>(), last,
        s["db_size_bytes"].get<std::uint64_t>());
  };

  const json::Value fresh = ok({"index-stats"});
  EXPECT_TRUE(fresh["last_indexed_at"].is_null());
  EXPECT_EQ(fresh["tasks_indexed"], 0);
  EXPECT_GT(fresh["db_size_bytes"].get<std::uint64_t>(), 0u);
  // Eight members, one for each line of the report below its heading; a new member needs a new
  // line in the lambda above.
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_EQ(run({"index-stats"}, Stdout::Terminal).out, health(fresh, "(never)"));

  // The command indexes the task it creates, while the next line puts a file on disk behind the
  // index's back. That gives 1 indexed, 2 on disk and 1 missing, and it shows that index-stats
  // only reports and does not index the file itself.
  ok({"task", "create", "--title", "One"});
  put(root_ / "tasks/T-050.md", "---\nid: T-050\ntitle: Not indexed\n---\n");
  const json::Value later = ok({"index-stats"});
  EXPECT_EQ(later["tasks_indexed"], 1);
  EXPECT_EQ(later["files_on_disk"], 2);
  EXPECT_EQ(later["missing_from_index"], 1);
  ASSERT_TRUE(later["last_indexed_at"].is_string());
  const std::string at = later["last_indexed_at"];
  EXPECT_TRUE(at.ends_with("Z")) << at;
  // The JSON time goes through the formatter that the next test checks on its own, which gives the
  // text the report has to show.
  auto instant = Instant::parse_rfc3339(at);
  ASSERT_TRUE(instant.has_value());
  EXPECT_EQ(run({"index-stats"}, Stdout::Terminal).out, health(later, cmd::utc_seconds_text(*instant)));
}

TEST(IndexStatsTime, WholeSecondsInUtc) {
  struct Case {
    Instant at;
    std::string want;
  };
  // The second case shows that fractions are dropped, not rounded: rounding 23:59:59.999999999
  // would turn February 29 into March 1. The third lies before 1970, at -82677 seconds, where the
  // day and the time of day have to be rounded down and not towards zero.
  const Case cases[] = {
      {Instant{0, 0}, "1970-01-01 00:00:00 UTC"},
      {Instant::from_parts(Date{2024, 2, 29}, 23, 59, 59, 999'999'999), "2024-02-29 23:59:59 UTC"},
      {Instant::from_parts(Date{1969, 12, 31}, 1, 2, 3), "1969-12-31 01:02:03 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::utc_seconds_text(c.at), c.want);
}

TEST_F(WorkspaceProgramTest, IndexStatsOutsideAnyProject) {
  // The work folder is not inside a project, so the search for one has to fail.
  const CliOutcome o = cli_.run({"index-stats"}, work_.path());
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_EQ(o.err, no_project_line(work_.path()));
}

// ---- export --------------------------------------------------------------------------------------

TEST_F(WorkspaceProgramTest, ExportToStandardOutputAndToFiles) {
  // Two tasks, one with a tag and one without, come from the program, while the document is
  // written straight to disk.
  ok({"task", "create", "--title", "First", "--tag", "a"});
  ok({"task", "create", "--title", "Second"});
  put(root_ / "docs/guide.md", "---\ntitle: Guide\n---\nText\n");
  struct Case {
    std::vector<std::string> args;
    ProjectExportFormatInput format;
  };
  const Case cases[] = {
      {{"export"}, ProjectExportFormatInput::Json},
      {{"export", "--format", "json"}, ProjectExportFormatInput::Json},
      {{"export", "--format", "ndjson"}, ProjectExportFormatInput::Ndjson},
      // --json changes nothing: NDJSON stays NDJSON.
      {{"--json", "export", "--format", "ndjson"}, ProjectExportFormatInput::Ndjson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Taken once for each case; the exports below do not change the project, so the same text
    // holds for all three runs.
    const std::string want = library_export(c.format);
    // Guards the expectation itself. If the library export failed it would be empty, and a program
    // that printed nothing would then match it.
    EXPECT_NE(want.find("Guide"), std::string::npos);
    for (Stdout out : {Stdout::Pipe, Stdout::Terminal}) {
      const CliOutcome o = run(c.args, out);
      EXPECT_EQ(o.exit_code, 0) << o.err;
      EXPECT_EQ(o.out, want);
      EXPECT_EQ(o.err, "");
    }

    // Into a file: nothing printed, the file created, then replaced whole by a shorter export.
    const fs::path file = work_ / "out/export.txt";
    fs::create_directories(file.parent_path());
    // Twice the length of the new export. If the old content were overwritten without being cut,
    // the second half of the x's would remain and the comparison below would fail.
    put(file, std::string(want.size() * 2, 'x'));
    std::vector<std::string> to_file = c.args;
    to_file.insert(to_file.end(), {"--out", file.string()});
    const CliOutcome o = run(to_file, Stdout::Terminal);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(read_file(file), want);
    // The export is the only entry, so no temporary file is left next to it.
    EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"export.txt"});
  }
}

TEST_F(WorkspaceProgramTest, ExportIntoADeviceWritesInPlace) {
  // Replacing the target by renaming a new file over it would turn the device into a regular file
  // when the test runs with enough rights. The check below makes sure it is still a character
  // device.
  const CliOutcome o = run({"export", "--out", "/dev/null"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  struct stat st{};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(WorkspaceProgramTest, ExportFailures) {
  // The working folder is part of each case because one of them has to run outside the project.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path cwd;
    int exit_code;
    std::string err_prefix;
  };
  const std::string unknown = "error: invalid input: internal error: unknown export format ";
  // Format names are matched exactly, so capitals are refused. The xml case outside a project
  // expects code 3 and not 2, which fixes the order: first the project, then the format. Where the
  // system's wording may vary, the expected text stops early.
  const Case cases[] = {
      {"capital letters", {"export", "--format", "NDJSON"}, root_, 2,
       unknown + "`NDJSON` (expected `json` or `ndjson`)\n"},
      {"other format", {"export", "--format", "xml", "--out", "x.xml"}, root_, 2,
       unknown + "`xml` (expected `json` or `ndjson`)\n"},
      {"empty format", {"export", "--format", ""}, root_, 2,
       unknown + "`` (expected `json` or `ndjson`)\n"},
      {"outside a project the project comes first", {"export", "--format", "xml"}, work_.path(),
       3, no_project_line(work_.path())},
      {"missing folder", {"export", "--out", "no/such/dir/x.json"}, root_, 4,
       "error: io error: No such file or directory"},
      {"a folder", {"export", "--out", "tasks"}, root_, 4, "error: io error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome o = cli_.run(c.args, c.cwd);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // A refused format must not create the output file, and a missing parent folder is reported, not
  // created.
  EXPECT_FALSE(fs::exists(root_ / "x.xml"));
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

// Entries of tasks/ and docs/ that are no regular file are left out and the export succeeds; a
// regular file that cannot be read still fails it, and no file is written.
TEST_F(WorkspaceProgramTest, ExportLeavesOutEntriesThatAreNoRegularFiles) {
  ok({"task", "create", "--title", "Kept"});
  put(root_ / "docs/guide.md", "# Guide\n");
  put(work_ / "outside.md", "---\nid: T-009\ntitle: Secret\n---\n");
  // Every unwanted entry from here on has a name ending in .md, so the name alone cannot rule it
  // out; the program has to look at what kind of entry it is.
  fs::create_directories(root_ / "docs/notes.md");
  fs::create_directories(root_ / "tasks/T-005.md");
  fs::create_symlink("T-404.md", root_ / "tasks/T-006.md");
  fs::create_symlink("gone.md", root_ / "docs/dangling.md");
  // Opening a FIFO for reading waits until somebody writes. An export that opened one of these
  // would hang instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "tasks/T-007.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / "docs/pipe.md").c_str(), 0600), 0);
  // These links lead to a real, readable file outside the project. A check that followed them
  // would see a regular file and export its content.
  fs::create_symlink(work_ / "outside.md", root_ / "tasks/T-009.md");
  fs::create_symlink(work_ / "outside.md", root_ / "docs/outside.md");

  for (const char* format : {"json", "ndjson"}) {
    SCOPED_TRACE(format);
    const CliOutcome o = run({"export", "--format", format});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> paths;
    // Collects the value of each "path" member without parsing, which works for both formats. The
    // key with its colon is 7 characters, so the search for the opening quote starts right after
    // it, with or without a space. For "path": "/p/a" found at 0, the quotes are at 8 and 13,
    // which gives a length of 13 - 8 - 1 = 4.
    for (std::size_t at = o.out.find("\"path\":"); at != std::string::npos;
         at = o.out.find("\"path\":", at + 1)) {
      const std::size_t open = o.out.find('"', at + 7);
      paths.push_back(o.out.substr(open + 1, o.out.find('"', open + 1) - open - 1));
    }
    // Only the real task and the real document remain, tasks before documents.
    EXPECT_EQ(paths, (std::vector<std::string>{(root_ / "tasks/T-001.md").string(),
                                               (root_ / "docs/guide.md").string()}));
  }

  const fs::path file = work_ / "export.json";
  // Comes after the loop, because the runs there need to read this same file.
  testing::ScopedUnreadableFile unreadable(root_ / "tasks/T-001.md");
  // Root, for example, can read the file whatever its mode, and then the failure cannot be
  // provoked. The checks above have already run by now.
  if (!unreadable.holds()) GTEST_SKIP() << "this process reads past permission bits";
  const CliOutcome o = run({"export", "--out", file.string()});
  EXPECT_EQ(o.exit_code, 4);
  // The error names the file that could not be read, not the output file.
  EXPECT_TRUE(o.err.starts_with("error: filesystem error at " + (root_ / "tasks/T-001.md").string() +
                                ": "))
      << o.err;
  EXPECT_FALSE(fs::exists(file));
}

// A write cut short (here by a file-size limit, as a full disk would) leaves the earlier export.
TEST_F(WorkspaceProgramTest, FailedExportKeepsTheEarlierFile) {
  // Task files far larger than the limit, which the index (well below it) never sees.
  for (int i = 1; i <= 3; ++i) {
    // Each body is 1 MiB, so the three together exceed 3 MiB and the export has to cross the 2 MiB
    // limit set below, while each of these files stays under it.
    put(root_ / fmt::format("tasks/T-{:03}.md", i),
        fmt::format("---\nid: T-{:03}\ntitle: Big\n---\n{}\n", i, std::string(1 << 20, 'x')));
  }
  const fs::path file = work_ / "exports/project.json";
  const std::string earlier = "{\"earlier\": true}\n";
  put(file, earlier);

  // The limit and the ignored signal are inherited by the program.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default this signal ends a process that writes past the limit. Ignored, it lets the write
  // fail with an error the program can report, which is the "File too large" expected below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // special rights.
  small.rlim_cur = 2 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the test process too, so just this one run happens under it, and the
  // results are checked after it is lifted.
  const CliOutcome o = run({"export", "--out", file.string()});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(o.exit_code, 4);
  EXPECT_EQ(o.err, "error: io error: File too large\n");
  EXPECT_EQ(read_file(file), earlier);
  // The partly written text must not stay behind under another name either.
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"project.json"});
}

// ---- update-fields -------------------------------------------------------------------------------

TEST_F(WorkspaceProgramTest, UpdateFieldsReplacesTheCustomFields) {
  // Two kinds of field, one of them with options, to show that members specific to a kind reach
  // the project file.
  const fs::path file = put(
      work_ / "fields.json",
      R"([{"id": "effort", "label": "Effort", "kind": "number"},
          {"id": "area", "label": "Area", "kind": "select", "options": ["ui", "db"]}])");
  const json::Value out = ok({"update-fields", "--file", file.string()});
  EXPECT_EQ(out["output"], (json::Value{{"count", 2}}));
  EXPECT_TRUE(out["audit_id"].is_string());
  auto project = json::parse(read_file(root_ / "project.json"));
  ASSERT_TRUE(project.has_value());
  ASSERT_EQ((*project)["custom_fields"].size(), 2u);
  EXPECT_EQ((*project)["custom_fields"][1]["options"], (json::Value{"ui", "db"}));

  // An empty list leaves the project without custom fields; human mode prints the ok line.
  const fs::path empty = put(work_ / "empty.json", " [ ]\n");
  const CliOutcome human = run({"update-fields", "--file", empty.string()}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("ok (")) << human.out;
  EXPECT_NE(human.out.find("\"count\": 0"), std::string::npos) << human.out;
  // The file is read again; the two fields of the first run are gone, so a list replaces the
  // earlier one and is not merged into it.
  project = json::parse(read_file(root_ / "project.json"));
  EXPECT_TRUE((*project)["custom_fields"].empty());
}

TEST_F(WorkspaceProgramTest, UpdateFieldsPreviewWritesNothing) {
  const fs::path file =
      put(work_ / "fields.json", R"([{"id": "e", "label": "E", "kind": "text"}])");
  // The whole text is kept, so any change at all is noticed, including one in formatting or a
  // timestamp.
  const std::string before = read_file(root_ / "project.json");
  const std::string path = (root_ / "project.json").string();
  const CliOutcome human =
      run({"update-fields", "--file", file.string(), "--preview"}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // The prefixes are put before the full path, so a project in /tmp/p gives
  // "a//tmp/p/project.json" with two slashes. The last line counts the fields.
  EXPECT_EQ(human.out, "--- a/" + path + "\n+++ b/" + path + "\n+1 fields\n");
  const json::Value preview = ok({"update-fields", "--file", file.string(), "--preview"});
  ASSERT_EQ(preview["changes"].size(), 1u);
  EXPECT_EQ(preview["changes"][0]["path"], path);
  EXPECT_EQ(read_file(root_ / "project.json"), before);
}

// A path named on the command line is read as given, whatever kind of file it is.
TEST_F(WorkspaceProgramTest, UpdateFieldsReadsPipesAndFifos) {
  const std::string fields = R"([{"id": "effort", "label": "Effort", "kind": "number"}])";
  const fs::path fifo = work_ / "fields.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    // Where the list arrives from: "fifo", or a pipe named as "/dev/fd/<n>" (what a process
    // substitution hands over) or as "/dev/stdin".
    std::string source;
  };
  const Case cases[] = {
      {"a FIFO", "fifo"}, {"process substitution", "/dev/fd/"}, {"standard input", "/dev/stdin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the list first. Without this, the field left by the previous case would let the next
    // one pass even if nothing was read.
    ok({"update-fields", "--file", put(work_ / "none.json", "[]").string()});
    CliOutcome o;
    if (c.source == "fifo") {
      // Opening a FIFO for writing waits for a reader, and the run below returns only when the
      // program has ended, so the two have to happen in separate threads.
      std::thread writer([&] {
        // A reader that leaves early makes the write fail instead of ending the test binary.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // The mask belongs to this thread alone; the rest of the test binary and the program keep
        // their own handling of the signal.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        auto fd = open_file(fifo, O_WRONLY);
        if (!fd) return;
        EXPECT_EQ(::write(fd->get(), fields.data(), fields.size()),
                  static_cast<ssize_t>(fields.size()));
      });
      o = run({"update-fields", "--file", fifo.string()});
      // Releases the writer if the program never opened the FIFO.
      const auto unblock = open_file(fifo, O_RDONLY | O_NONBLOCK);
      // The writer may still be waiting in its open call, so joining without the open above could
      // wait forever. That open returns at once even when nobody is writing.
      writer.join();
    } else {
      // Only the reading end reaches the program; the list and the end of input wait in the pipe.
      int ends[2];
      // Both ends start as not inheritable. If the program held a copy of the writing end, it
      // would never see the end of input.
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      const Fd read_end(ends[0]);
      Fd write_end(ends[1]);
      // Clears the close-on-exec flag, so the descriptor keeps its number in the program and the
      // /dev/fd name built from it is valid there.
      ASSERT_EQ(::fcntl(read_end.get(), F_SETFD, 0), 0);
      // Nobody reads yet, but the 55 bytes fit into the pipe's buffer, so this write does not
      // block.
      ASSERT_EQ(::write(write_end.get(), fields.data(), fields.size()),
                static_cast<ssize_t>(fields.size()));
      (void)write_end.close();
      const std::string named = "/dev/fd/" + std::to_string(read_end.get());
      // Here the pipe becomes the program's standard input and the option names /dev/stdin; in the
      // other case the option names the descriptor directly.
      if (c.source == "/dev/stdin") cli_.set_stdin_file(named);
      o = run({"update-fields", "--file", c.source == "/dev/stdin" ? c.source : named});
      cli_.set_stdin_file("/dev/null");
    }
    EXPECT_EQ(o.exit_code, 0) << o.err;
    auto project = json::parse(read_file(root_ / "project.json"));
    ASSERT_TRUE(project.has_value());
    ASSERT_EQ((*project)["custom_fields"].size(), 1u);
    EXPECT_EQ((*project)["custom_fields"][0]["id"], "effort");
  }
}

// Covers each stage at which a list can be refused. The size case reads a device that never ends,
// so only the limit of 16777216 bytes, which is 16 * 1024 * 1024, lets the command finish.
TEST_F(WorkspaceProgramTest, UpdateFieldsFailures) {
  const auto file = [&](const std::string& name, const std::string& text) {
    return put(work_ / name, text).string();
  };
  const std::string missing = (work_ / "missing.json").string();
  const std::string object = file("object.json", "{}");
  const std::string bom = file("bom.json", "\xEF\xBB\xBF[]");
  // The byte E9 starts a three-byte sequence in UTF-8, but a quote follows it, so the text is
  // invalid before JSON comes into play.
  const std::string latin1 = file("latin1.json", "[\"caf\xE9\"]");
  const std::string trailing = file("trailing.json", "[] []");
  // Valid JSON and an array, but its elements are no fields. It serves two cases, one that fails
  // at the project and one that fails at the elements.
  const std::string numbers = file("numbers.json", "[1, 2]");
  const std::string unknown_kind = file("kind.json", R"([{"id": "a", "label": "A", "kind": "x"}])");
  struct Case {
    std::string name;
    std::string file;
    fs::path cwd;
    int exit_code;
    std::string err_prefix;
  };
  // The cases fix the order of the checks. A missing file outside a project gives 2, so the file
  // is read first. A readable array outside a project gives 3, so the project comes next. The same
  // array inside a project gives 1, so the elements are looked at last. Export does it the other
  // way round and looks for the project first.
  const Case cases[] = {
      {"missing file", missing, root_, 2,
       "error: invalid input: failed to read " + missing + ": No such file or directory\n"},
      {"missing file outside a project", missing, work_.path(), 2,
       "error: invalid input: failed to read " + missing + ": No such file or directory\n"},
      {"a folder", work_.path().string(), root_, 2,
       "error: invalid input: failed to read " + work_.path().string() + ": Is a directory\n"},
      {"endless input", "/dev/zero", root_, 2,
       "error: invalid input: failed to read /dev/zero: larger than the limit of 16777216 "
       "bytes\n"},
      {"not UTF-8", latin1, root_, 2,
       "error: invalid input: failed to read " + latin1 + ": stream did not contain valid UTF-8\n"},
      {"byte-order mark", bom, root_, 2,
       "error: invalid input: " + bom + " is not valid JSON: expected value at line 1 column 1\n"},
      {"text after the array", trailing, root_, 2,
       "error: invalid input: " + trailing + " is not valid JSON: trailing characters"},
      {"not an array", object, root_, 2,
       "error: invalid input: expected a JSON array of custom fields in " + object + "\n"},
      {"good file outside a project", numbers, work_.path(), 3, no_project_line(work_.path())},
      {"elements that are no fields", numbers, root_, 1, "error: serialization error: "},
      {"an unknown kind", unknown_kind, root_, 1, "error: serialization error: "},
  };
  const std::string before = read_file(root_ / "project.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome o = cli_.run({"update-fields", "--file", c.file}, c.cwd);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // One comparison after the loop covers all cases, since none of them may have changed the
  // project.
  EXPECT_EQ(read_file(root_ / "project.json"), before);
}

}  // namespace
}  // namespace corvane::cli
