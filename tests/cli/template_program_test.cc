/*
 * Runs the built program's template and theme commands in a project folder and compares exit
 * codes, output, error text and the files left behind. Tests first write template or theme files
 * under `.corvane`, then call the program, often once with plain output, which is JSON, and once
 * with `Stdout::Terminal`, which gives tables, diffs or short messages. The long constants hold
 * the exact terminal tables, colour codes included. One test at the top calls the variable
 * conversion directly, without a process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/commands/template.h"
#include "common/json.h"
#include "support/cli_process.h"
#include "support/cli_project.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliOutcome;
using testing::read_file;
using testing::Stdout;
using testing::TempDir;

using testing::no_project_line;

// Human output at 100 columns.
constexpr std::string_view kEmptyLists =
    "\x1b[36m\x1b[1mtask templates\x1b[0m\x1b[39m\n"
    "┌────┬───────┬─────────────┬───────────┐\n"
    "│ \x1b[1mID\x1b[0m ┆ \x1b[1mLabel\x1b[0m ┆ \x1b[1mDescription\x1b[0m ┆ \x1b[1mVariables\x1b[0m │\n"
    "╞════╪═══════╪═════════════╪═══════════╡\n"
    "└────┴───────┴─────────────┴───────────┘\n"
    "\n"
    "\x1b[36m\x1b[1mdoc templates\x1b[0m\x1b[39m\n"
    "┌────┬───────┬─────────────┬───────────┐\n"
    "│ \x1b[1mID\x1b[0m ┆ \x1b[1mLabel\x1b[0m ┆ \x1b[1mDescription\x1b[0m ┆ \x1b[1mVariables\x1b[0m │\n"
    "╞════╪═══════╪═════════════╪═══════════╡\n"
    "└────┴───────┴─────────────┴───────────┘\n"
    "\n";
// Expected tables for the templates written in ListBothKindsAndOne. Without front matter, chore
// falls back to its id as label and a dash as description. The bug row lists `steps`, which its
// front matter declares, followed by `area`, which appears just in its body. The escape character
// in its description is shown as a visible symbol, so it cannot colour the terminal.
constexpr std::string_view kBothKinds =
    "\x1b[36m\x1b[1mtask templates\x1b[0m\x1b[39m\n"
    "┌───────┬───────┬───────────────────┬─────────────┐\n"
    "│ \x1b[1mID\x1b[0m    ┆ \x1b[1mLabel\x1b[0m ┆ \x1b[1mDescription\x1b[0m       ┆ \x1b[1mVariables\x1b[0m   │\n"
    "╞═══════╪═══════╪═══════════════════╪═════════════╡\n"
    "│ \x1b[38;5;14mbug\x1b[39m   ┆ Bug   ┆ Report a ␛[31mbug ┆ \x1b[38;5;8msteps, area\x1b[39m │\n"
    "│ \x1b[38;5;14mchore\x1b[39m ┆ chore ┆ —                 ┆ \x1b[38;5;8mtitle\x1b[39m       │\n"
    "└───────┴───────┴───────────────────┴─────────────┘\n"
    "\n"
    "\x1b[36m\x1b[1mdoc templates\x1b[0m\x1b[39m\n"
    "┌──────┬───────┬─────────────┬───────────┐\n"
    "│ \x1b[1mID\x1b[0m   ┆ \x1b[1mLabel\x1b[0m ┆ \x1b[1mDescription\x1b[0m ┆ \x1b[1mVariables\x1b[0m │\n"
    "╞══════╪═══════╪═════════════╪═══════════╡\n"
    "│ \x1b[38;5;14mspec\x1b[39m ┆ Spec  ┆ —           ┆ \x1b[38;5;8mtitle\x1b[39m     │\n"
    "└──────┴───────┴─────────────┴───────────┘\n"
    "\n";
// Rows are ordered by id with the project's own theme sorted in among the built-in ones, so `mine`
// falls between `hot-dog-stand` and `paper`. Adding or renaming a built-in theme changes this
// table, and a longer id or name also shifts the column widths.
constexpr std::string_view kThemeTable =
    "┌────────────────────────┬────────────────────────┬───────┬──────────┐\n"
    "│ \x1b[1mID\x1b[0m                     ┆ \x1b[1mName\x1b[0m                   ┆ \x1b[1mBase\x1b[0m  ┆ \x1b[1mBuilt-in\x1b[0m │\n"
    "╞════════════════════════╪════════════════════════╪═══════╪══════════╡\n"
    "│ \x1b[38;5;14maurora\x1b[39m                 ┆ Aurora                 ┆ dark  ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mdirected-energy\x1b[39m        ┆ Directed Energy        ┆ dark  ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mhot-dog-stand\x1b[39m          ┆ Hot Dog Stand          ┆ light ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mmine\x1b[39m                   ┆ Mine␛]0;x␇             ┆ dark  ┆ \x1b[38;5;11mno\x1b[39m       │\n"
    "│ \x1b[38;5;14mpaper\x1b[39m                  ┆ Paper                  ┆ light ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mpatient-geometry-dark\x1b[39m  ┆ Patient Geometry Dark  ┆ dark  ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mpatient-geometry-light\x1b[39m ┆ Patient Geometry Light ┆ light ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mslate\x1b[39m                  ┆ Slate                  ┆ dark  ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mturned-down\x1b[39m            ┆ Turned Down            ┆ dark  ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mvantril\x1b[39m                ┆ Vantril                ┆ dark  ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "│ \x1b[38;5;14mwindows-xp\x1b[39m             ┆ Windows XP             ┆ light ┆ \x1b[38;5;10myes\x1b[39m      │\n"
    "└────────────────────────┴────────────────────────┴───────┴──────────┘\n";

// Compares compact text rather than JSON values, so key order is checked too. Order is by byte:
// "B" comes before "a", and "a" before "ab". Spaces around a key and equals signs in a value
// survive.
TEST(VarsToJson, LastValueWinsAndKeysComeOutSorted) {
  struct Case {
    std::string name;
    std::vector<VarPair> vars;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, "{}"},
      {"last of a repeated key", {{"a", "1"}, {"a", "2"}}, R"({"a":"2"})"},
      {"byte order, prefix first",
       {{"b", "x"}, {"ab", "y"}, {"a", ""}, {"B", "z"}},
       R"({"B":"z","a":"","ab":"y","b":"x"})"},
      {"texts as they are", {{" k ", "= v ="}}, R"({" k ":"= v ="})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_compact(vars_to_json(c.vars)), c.want);
  }
}

// The template and theme commands run through the built program in a fresh project.
class TemplateProgramTest : public testing::CliProjectTest {
 protected:
  // Writes a file at a path relative to the project root, creating parent folders first and
  // replacing earlier content. Binary mode keeps line endings and control bytes exactly as the
  // test spells them.
  void put(const std::string& rel, std::string_view text) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Removes the templates the project was created with, leaving empty folders.
  void clear_templates() const {
    // Clearing both folders lets a test state the full listing, with no templates but its own.
    // They are recreated empty so that the listing meets folders without files, not missing
    // folders.
    for (const char* kind : {"task", "doc"}) {
      const fs::path dir = root_ / ".corvane/templates" / kind;
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
  }
};

// JSON output puts `doc` before `task`, while the terminal prints the task table first. An empty
// kind still gets its key with an empty array, or a table with just its header, and `--kind`
// leaves the other kind out altogether.
TEST_F(TemplateProgramTest, ListWithoutTemplates) {
  clear_templates();
  EXPECT_EQ(run({"template", "list"}).out, "{\n  \"doc\": [],\n  \"task\": []\n}\n");
  EXPECT_EQ(run({"template", "list", "--kind", "doc"}).out, "{\n  \"doc\": []\n}\n");
  EXPECT_EQ(run({"template", "list"}, Stdout::Terminal).out, std::string(kEmptyLists));
}

TEST_F(TemplateProgramTest, ListBothKindsAndOne) {
  clear_templates();
  // The doubled backslash puts the two characters \e in the file. Inside YAML double quotes they
  // stand for the escape character, so the description holds a real control code by the time it is
  // listed.
  put(".corvane/templates/task/bug.md",
      "---\nlabel: Bug\ndescription: \"Report a \\e[31mbug\"\nvariables: [steps]\n---\n"
      "{{steps}} {{area}}\n");
  put(".corvane/templates/task/chore.md", "Plain {{title}}\n");
  put(".corvane/templates/doc/spec.md", "---\nlabel: Spec\n---\n# {{title}}\n");

  const CliOutcome human = run({"template", "list"}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, std::string(kBothKinds));

  // The one-kind listing must equal the first part of the full listing, so the expected text is
  // cut just before the doc heading. The blank line after the task table stays in.
  const CliOutcome task_only = run({"template", "list", "--kind", "task"}, Stdout::Terminal);
  EXPECT_EQ(task_only.out, std::string(kBothKinds).substr(0, std::string(kBothKinds).find(
                                                                 "\x1b[36m\x1b[1mdoc templates")));

  const json::Value both = ok({"template", "list"});
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(both["task"].size(), 2u);
  EXPECT_EQ(both["task"][0]["id"], "bug");
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments. The order matters as well: the declared variable first, then the one found in the
  // text.
  EXPECT_EQ(both["task"][0]["variables"], (json::Value{"steps", "area"}));
  EXPECT_EQ(both["doc"][0]["label"], "Spec");
  const json::Value doc_only = ok({"template", "list", "--kind", "doc"});
  EXPECT_EQ(doc_only, (json::Value{{"doc", both["doc"]}}));
}

TEST_F(TemplateProgramTest, ListRejectsOtherKinds) {
  // Kinds are matched exactly, with no trimming or case folding. An empty string counts as a given
  // kind and is refused, not treated as a missing option.
  for (const std::string kind : {"Task", "tasks", "", " doc"}) {
    SCOPED_TRACE(kind);
    const CliOutcome o = run({"template", "list", "--kind", kind});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "error: invalid input: --kind must be task or doc, got `" + kind + "`\n");
    EXPECT_EQ(o.out, "");
  }
  // With both a bad kind and no project, the missing project is reported, with exit code 3 instead
  // of 2. Checking the kind before looking for the project would change this result.
  const CliOutcome outside = cli_.run({"template", "list", "--kind", "Task"}, work_.path());
  EXPECT_EQ(outside.exit_code, 3);
  EXPECT_EQ(outside.err, no_project_line(work_.path()));
}

TEST_F(TemplateProgramTest, NewTaskSendsTheVariables) {
  put(".corvane/templates/task/v.md",
      "---\nid: {{id}}\ntitle: \"{{title}}\"\nstatus: todo\n---\n[{{a}}] [{{b}}] [{{c}}]\n");
  // Covers the variable rules from command line to file: `b=x=y` splits at the first equals sign
  // and gives x=y, the second value for a replaces the first, and `c=` gives an empty text. The
  // body therefore reads [2] [x=y] [].
  const json::Value out =
      ok({"template", "new-task", "--template-id", "v", "--title", "From template", "--var",
          "b=x=y", "--var", "a=1", "--var", "a=2", "--var", "c="});
  EXPECT_EQ(out["output"]["id"], "T-001");
  EXPECT_TRUE(out["audit_id"].is_string());
  const std::string text = read_file(root_ / "tasks/T-001.md");
  // The template puts the title in quotes, yet the saved task is expected to hold it without them,
  // so this search would miss a plain copy of the template's line.
  EXPECT_NE(text.find("title: From template"), std::string::npos) << text;
  EXPECT_NE(text.find("[2] [x=y] []\n"), std::string::npos) << text;

  // No variables are passed this time, and the placeholders become empty text instead of causing
  // an error or staying in the file. The number moves on to T-002 because the first call really
  // created its task.
  const CliOutcome human =
      run({"template", "new-task", "--template-id", "v", "--title", "Second"}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("ok (")) << human.out;
  EXPECT_NE(read_file(root_ / "tasks/T-002.md").find("[] [] []\n"), std::string::npos);
}

TEST_F(TemplateProgramTest, NewDocAndItsPreview) {
  put(".corvane/templates/doc/note.md", "# {{title}}\n\nBy {{who}}\n");
  const std::string path = (root_ / "docs/notes/n.md").string();
  // Builds the same command line with or without `--preview`, so the preview and the real run
  // differ in nothing but that flag.
  const auto args = [](const std::string& title, bool preview) {
    std::vector<std::string> out = {"template",   "new-doc", "--template-id", "note",  "--rel-path",
                                    "notes/n.md", "--title", title,           "--var", "who=me"};
    if (preview) out.push_back("--preview");
    return out;
  };
  const CliOutcome human = run(args("Notes", true), Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // For a new file the diff consists of added lines alone, without a hunk header. Both header
  // lines name the full path under the project root, not the relative path from the command line.
  EXPECT_EQ(human.out, "--- a/" + path + "\n+++ b/" + path + "\n+# Notes\n+\n+By me\n");
  const json::Value created = ok(args("Notes", true));
  ASSERT_EQ(created["changes"].size(), 1u) << created;
  EXPECT_EQ(created["changes"][0], (json::Value{{"after", "# Notes\n\nBy me\n"},
                                                {"before", nullptr},
                                                {"kind", "create"},
                                                {"path", path}}));
  // Two previews have run by now, and neither may leave even the parent folder behind. The check
  // has to come before the real run below, which creates it.
  EXPECT_FALSE(fs::exists(root_ / "docs/notes"));

  const json::Value out = ok(args("Notes", false));
  EXPECT_TRUE(out["audit_id"].is_string());
  EXPECT_EQ(read_file(path), "# Notes\n\nBy me\n");

  // Over an existing document the preview shows the replacement with the earlier text.
  const CliOutcome again = run(args("Other", true), Stdout::Terminal);
  // Unchanged lines carry a leading space, so the empty line between heading and text appears as a
  // single space. Just the heading differs, giving one removed and one added line.
  EXPECT_EQ(again.out, "--- a/" + path + "\n+++ b/" + path + "\n-# Notes\n+# Other\n \n By me\n");
  const json::Value change = ok(args("Other", true))["changes"][0];
  EXPECT_EQ(change["kind"], "update");
  EXPECT_EQ(change["before"], "# Notes\n\nBy me\n");
  EXPECT_EQ(read_file(path), "# Notes\n\nBy me\n");
}

TEST_F(TemplateProgramTest, NewTaskPreviewShowsTheTaskWithoutTakingItsNumber) {
  put(".corvane/templates/task/v.md", "---\nid: {{id}}\ntitle: \"{{title}}\"\n---\n{{id}}\n");
  // The project file is read before and after, because a preview that used up a number would show
  // there even though no task file appears.
  const std::string counters_before = read_file(root_ / "project.json");
  const std::vector<std::string> args = {"template", "new-task", "--template-id", "v",
                                         "--title",  "Draft",    "--preview"};
  const std::string path = (root_ / "tasks/T-001.md").string();
  const CliOutcome human = run(args, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("--- a/" + path + "\n+++ b/" + path + "\n+---\n+id: T-001\n"))
      << human.out;
  EXPECT_TRUE(human.out.ends_with("+T-001\n")) << human.out;
  // This is a second preview with the same arguments. It must arrive at T-001 again, which shows
  // that the first one did not move the numbering forward.
  const json::Value change = ok(args)["changes"][0];
  EXPECT_EQ(change["kind"], "create");
  EXPECT_EQ(change["path"], path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(root_ / "project.json"), counters_before);
}

TEST_F(TemplateProgramTest, InstantiationFailuresKeepTheOperationsError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string err_prefix;
  };
  // A missing template is a filesystem error with exit code 4 that names the file looked for. A
  // doc name without `.md` ends as an internal error with exit code 1, and its message suggests
  // the corrected name.
  const Case cases[] = {
      {"unknown task template",
       {"template", "new-task", "--template-id", "nope", "--title", "t"},
       4,
       "error: filesystem error at " + (root_ / ".corvane/templates/task/nope.md").string() +
           ": No such file or directory\n"},
      {"unknown doc template",
       {"template", "new-doc", "--template-id", "x", "--rel-path", "x.md", "--title", "t"},
       4,
       "error: filesystem error at " + (root_ / ".corvane/templates/doc/x.md").string() +
           ": No such file or directory\n"},
      {"a name no doc may have",
       {"template", "new-doc", "--template-id", "note", "--rel-path", "notes/x", "--title", "t"},
       1,
       "error: internal error: invalid doc name `notes/x`: a doc's file name must end in `.md`, "
       "and no file or folder name on its path may begin with a dot; try `notes/x.md`\n"},
  };
  // The bad-name row uses this template, so its failure cannot come from a missing template as in
  // the other two rows.
  put(".corvane/templates/doc/note.md", "# {{title}}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome o = run(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    // Just the start of the error is compared, so further text may follow it. Standard output must
    // stay empty.
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(root_ / "docs/notes"));
}

TEST_F(TemplateProgramTest, ThemeListInBothModes) {
  put(".corvane/themes/mine.json",
      R"({"id": "mine", "name": "Mine\u001b]0;x\u0007", "base": "dark", "version": "1",
          "tokens": {}})");
  const CliOutcome human = run({"theme", "list"}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, std::string(kThemeTable));
  const json::Value themes = ok({"theme", "list"});
  ASSERT_TRUE(themes.is_array());
  // Ten built-in themes plus the one written above.
  EXPECT_EQ(themes.size(), 11u);
}

TEST_F(TemplateProgramTest, ThemeShowPrintsTheSameInBothModes) {
  // Keys are written out of order on purpose. The output must have them sorted at both levels and
  // indented by two spaces, with `$schema` kept.
  put(".corvane/themes/mine.json",
      "{\"version\": \"2.0\", \"name\": \"Mine\x7f\", \"id\": \"mine\", \"$schema\": \"s\",\n"
      " \"tokens\": {\"z\": \"#000\", \"a\": \"#fff\"}, \"base\": \"light\"}");
  const CliOutcome json = run({"theme", "show", "mine"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const std::string want =
      "{\n  \"$schema\": \"s\",\n  \"base\": \"light\",\n  \"id\": \"mine\",\n"
      "  \"name\": \"Mine\x7f\",\n  \"tokens\": {\n    \"a\": \"#fff\",\n    \"z\": \"#000\"\n"
      "  },\n  \"version\": \"2.0\"\n}\n";
  EXPECT_EQ(json.out, want);
  const CliOutcome human = run({"theme", "show", "mine"}, Stdout::Terminal);
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // The same text, with the delete character made visible.
  std::string shown = want;
  // One raw byte, 0x7F, becomes the three UTF-8 bytes of the visible delete symbol. JSON mode
  // prints the byte unchanged, and this is the sole difference between the two outputs.
  shown.replace(shown.find('\x7f'), 1, "\xE2\x90\xA1");
  EXPECT_EQ(human.out, shown);

  const CliOutcome builtin = run({"theme", "show", "slate"});
  EXPECT_EQ(builtin.exit_code, 0) << builtin.err;
  // The built-in theme's text must be identical in both modes.
  EXPECT_EQ(run({"theme", "show", "slate"}, Stdout::Terminal).out, builtin.out);
}

TEST_F(TemplateProgramTest, ThemeFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path cwd;
    int exit_code;
    std::string err;
  };
  // Even a built-in theme such as `slate` cannot be shown outside a project. The exit code is 3
  // there as well as for an unknown theme, so the message is what tells them apart.
  const Case cases[] = {
      {"unknown theme", {"theme", "show", "nope"}, root_, 3, "error: not found: theme nope\n"},
      {"outside a project", {"theme", "show", "slate"}, work_.path(), 3,
       no_project_line(work_.path())},
      {"list outside a project", {"theme", "list"}, work_.path(), 3,
       no_project_line(work_.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes the working folder explicitly, since two of the rows must start outside the project.
    const CliOutcome o = cli_.run(c.args, c.cwd);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace corvane::cli
