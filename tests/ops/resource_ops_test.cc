/*
 * Runs the theme, plugin, template and project export operations by name against a project on disk
 * and compares the JSON or the error text that comes back. The tests put files under `dir_`, where
 * the project itself is `proj`, also reached as `root_`; then `ok` returns the output of a call
 * that must succeed and `error` the text of one that must fail. Several tests change the disk
 * between two calls, by removing a folder or planting links and FIFOs, and count on the next call
 * to see the change.
 */
#include "ops/resource_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ops/op_fixture.h"
#include "support/json.h"
#include "support/unreadable_file.h"

namespace corvane {
namespace {

using testing::has_text;
using testing::js;

// Adds a plugin folder to the common fixture, beside the project and not inside it.
class ResourceOpsTest : public testing::OpFixture {
 protected:
  // The initialiser needs `dir_`, which belongs to the base class and so exists by the time this
  // member is set up. Members of this class are also destroyed before the base, so the variable's
  // guard goes before the folder does.
  testing::ScopedEnv plugins_{"CORVANE_PLUGINS_DIR", path_text(dir_ / "plugins")};
};

TEST_F(ResourceOpsTest, ListingsIgnoreTheirInput) {
  // Neither listing has parameters, so a null, a number, an unknown field and an array must all
  // give the answer for an empty object, not a type error.
  for (const char* name : {"theme.list", "plugin.list"}) {
    SCOPED_TRACE(name);
    const json::Value want = ok(name, json::Value::object());
    for (const char* input : {"null", "42", R"({"anything": 1})", "[1, 2]"}) {
      EXPECT_EQ(ok(name, js(input)), want) << input;
    }
  }
  const json::Value themes = ok("theme.list", nullptr);
  // An assertion, because the last theme is read by its index below.
  ASSERT_EQ(themes.size(), 10u);
  EXPECT_EQ(themes[0],
            (json::Value{{"base", "dark"}, {"builtin", true}, {"id", "aurora"}, {"name", "Aurora"}}));
  EXPECT_EQ(themes[9]["id"], "windows-xp");
}

TEST_F(ResourceOpsTest, ThemeReadPrefersTheProjectFile) {
  // The file is called `mine.json` but is found as `slate`: the id inside the file counts, not the
  // file's name.
  dir_.write("proj/.corvane/themes/mine.json",
             R"({"id": "slate", "name": "Alpha", "version": "2", "base": "light", "tokens": {"--a": "b"}})");
  // The listing gives a summary only. The version and the tokens of this theme appear in
  // theme.read, not here.
  EXPECT_EQ(ok("theme.list", nullptr)[0],
            (json::Value{{"base", "light"}, {"builtin", false}, {"id", "slate"}, {"name", "Alpha"}}));
  EXPECT_EQ(ok("theme.read", js(R"({"id": "slate"})")),
            js(R"({"base": "light", "id": "slate", "name": "Alpha", "tokens": {"--a": "b"}, "version": "2"})"));
  // Parameters may also come as an array in the order of the fields, so a lone `aurora` stands for
  // the id.
  EXPECT_EQ(ok("theme.read", js(R"(["aurora"])")), ok("theme.read", js(R"({"id": "aurora"})")));
  EXPECT_EQ(ok("theme.read", js(R"({"id": "aurora"})"))["$schema"].is_string(), true);
}

TEST_F(ResourceOpsTest, ReadAndTemplateListRefusals) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // Each `want` is only a part of the error text. An id of the right type that matches no theme is
  // an internal error, while input of the wrong shape is a serialization error; the empty array
  // counts as a parameter list of length 0.
  const Case cases[] = {
      {"theme.read", R"({"id": "nope"})", "internal error: theme not found: nope"},
      {"theme.read", "{}", "serialization error: missing field `id`"},
      {"theme.read", R"({"id": 1})", "serialization error: invalid type"},
      {"theme.read", "[]", "serialization error: invalid length 0"},
      {"template.list", "{}", "serialization error: missing field `kind`"},
      {"template.list", R"({"kind": "epic"})", "serialization error: unknown variant `epic`"},
      {"template.list", "null", "serialization error: invalid type: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.input));
    EXPECT_TRUE(has_text(error(c.name, js(c.input)), c.want));
  }
}

TEST_F(ResourceOpsTest, PluginListShowsEveryPluginFolder) {
  // Nothing has been written to the plugin folder yet, which must list as an empty array and not
  // as an error.
  EXPECT_EQ(ok("plugin.list", nullptr), json::Value::array());
  dir_.write("plugins/good/plugin.json",
             R"({"id":"good","name":"Good","version":"1","manifest_version":1,"permissions":["search"]})");
  // A lone brace is not valid JSON, so no id can be read from this manifest. The plugin is listed
  // all the same, under the name of its folder.
  dir_.write("plugins/broken/plugin.json", "{");
  const json::Value list = ok("plugin.list", nullptr);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["manifest"]["id"], "broken");
  EXPECT_EQ(list[0]["valid"], false);
  EXPECT_TRUE(list[0]["error"].is_string());
  EXPECT_EQ(list[1]["manifest"]["id"], "good");
  EXPECT_EQ(list[1]["valid"], true);
  // A valid plugin has no `error` key at all, not one that is null.
  EXPECT_FALSE(list[1].contains("error"));
}

TEST_F(ResourceOpsTest, TemplateListByKind) {
  const json::Value tasks = ok("template.list", js(R"({"kind": "task"})"));
  std::vector<std::string> ids;
  for (const auto& t : tasks) {
    EXPECT_EQ(t["kind"], "task");
    ids.push_back(t["id"]);
  }
  EXPECT_EQ(ids.size(), 4u);
  const json::Value docs = ok("template.list", js(R"(["doc"])"));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["label"], "Onboarding");
  EXPECT_EQ(docs[1]["label"], "README");
  // A kind whose folder is gone lists as empty. The export differs: for it a missing tasks folder
  // is an error.
  std::filesystem::remove_all(root_ / ".corvane/templates/task");
  EXPECT_EQ(ok("template.list", js(R"({"kind": "task"})")), json::Value::array());
}

TEST_F(ResourceOpsTest, PreviewsShowNothingAndNothingIsAudited) {
  // None of these operations changes a file, so each preview has to succeed with an empty list of
  // changes.
  for (const auto& [name, input] : std::vector<std::pair<std::string, std::string>>{
           {"theme.list", "{}"},
           {"theme.read", R"({"id": "slate"})"},
           {"plugin.list", "{}"},
           {"template.list", R"({"kind": "task"})"},
           {"project.export", R"({"format": "json"})"}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(preview(name, js(input)).changes.empty());
  }
  // Previews alone would not show that a real run records nothing, so two operations are also
  // executed before the log is read.
  ok("project.export", js(R"({"format": "ndjson"})"));
  ok("theme.list", nullptr);
  EXPECT_TRUE(entries().empty());
}

TEST_F(ResourceOpsTest, ExportWrapsTheTextInBody) {
  ok("task.create", js(R"({"title": "A", "tags": ["x"]})"));
  dir_.write("proj/docs/note.md", "# Note\n");
  const json::Value out = ok("project.export", js(R"({"format": "ndjson"})"));
  ASSERT_TRUE(out["body"].is_string());
  const std::string body = out["body"];
  // One task and one document make two lines, each ended by a newline.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
  EXPECT_TRUE(has_text(body, R"("kind":"doc")"));

  // Without documents the `docs` key stays, holding an empty array, so the JSON keeps its shape.
  const std::string no_docs =
      ok("project.export", js(R"({"format": "json", "include_docs": false})"))["body"];
  EXPECT_TRUE(no_docs.ends_with("\n  \"docs\": []\n}\n")) << no_docs;
  // An empty list of statuses matches no task, unlike a scope without that field, which filters
  // nothing. Documents are not touched by this filter.
  const std::string none = ok("project.export",
                              js(R"({"format": "ndjson", "scope": {"statuses": []}})"))["body"];
  EXPECT_EQ(none.find(R"("kind":"task")"), std::string::npos);
  EXPECT_TRUE(has_text(none, R"("kind":"doc")"));
  // A null scope means the same as an empty one. The `true` in second place is `include_docs`
  // written out, and the equal answers show that it is also the default.
  EXPECT_EQ(ok("project.export", js(R"(["ndjson", true, null])")),
            ok("project.export", js(R"({"format": "ndjson", "scope": {}})")));

  struct Case {
    const char* input;
    const char* want;
  };
  // Variant names are matched with their case. `include_docs` may be left out but may not be null,
  // although the scope may.
  const Case refusals[] = {
      {"{}", "missing field `format`"},
      {R"({"format": "JSON"})", "unknown variant `JSON`, expected `json` or `ndjson`"},
      {R"({"format": "json", "include_docs": null})", "invalid type: null"},
      {R"({"format": "json", "scope": {"tags": "x"}})", "invalid type"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(has_text(error("project.export", js(c.input)), c.want));
  }
}

TEST_F(ResourceOpsTest, ExportReadsProjectJsonAfresh) {
  // Another process changes the workflow after this context was opened.
  Project p = Project::load(root_).value();
  // This is a second Project object, so the open context still has the old name in memory and the
  // new one can reach the output only from the file.
  p.file.name = "Renamed";
  ASSERT_TRUE(p.save().has_value());
  const std::string body = ok("project.export", js(R"({"format": "json"})"))["body"];
  EXPECT_TRUE(has_text(body, R"("name": "Renamed")")) << body;
}

TEST_F(ResourceOpsTest, ExportWithoutATasksFolderFails) {
  // The error names the folder, so a caller can tell a missing folder from one without tasks.
  std::filesystem::remove_all(root_ / "tasks");
  EXPECT_TRUE(has_text(error("project.export", js(R"({"format": "json"})")),
                       "filesystem error at " + path_text(root_ / "tasks")));
}

// A project holding every kind of entry that is no regular file in tasks/ and docs/ at once:
// each is left out and the export succeeds; a regular file that cannot be read still fails it.
TEST_F(ResourceOpsTest, ExportLeavesOutEntriesThatAreNoRegularFiles) {
  namespace fs = std::filesystem;
  ok("task.create", js(R"({"title": "Kept"})"));
  dir_.write("proj/docs/guide.md", "# Guide\n");
  // The text has the front matter of a task, with the id that the link in tasks/ is named after,
  // so it is the place of the file and not its content that must keep it out.
  dir_.write("outside.md", "---\nid: T-009\ntitle: Secret\n---\n");
  ok("folder.create", js(R"({"rel_path": "notes.md"})"));
  fs::create_directories(root_ / "tasks/T-005.md");
  fs::create_symlink("T-404.md", root_ / "tasks/T-006.md");
  fs::create_symlink("gone.md", root_ / "docs/dangling.md");
  // Opening a FIFO for reading normally waits for a writer, so an export that opened one would
  // hang here and not just fail.
  ASSERT_EQ(::mkfifo((root_ / "tasks/T-007.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / "docs/pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "outside.md", root_ / "tasks/T-009.md");
  fs::create_symlink(dir_ / "outside.md", root_ / "docs/outside.md");

  const std::string body = ok("project.export", js(R"({"format": "ndjson"})"))["body"];
  std::vector<std::string> paths;
  // Cuts the body at its newlines and takes the path out of each line. For "ab\ncd\n", `at` goes
  // from 0 to 3 to 6, the size, and the loop ends; this relies on the last line having its newline
  // too.
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t nl = body.find('\n', at);
    paths.push_back(json::parse(std::string_view(body).substr(at, nl - at)).value()["data"]["path"]);
    at = nl + 1;
  }
  // Tasks come before documents, and only the two regular files are left of all that was planted.
  EXPECT_EQ(paths, (std::vector<std::string>{path_text(root_ / "tasks/T-001.md"),
                                             path_text(root_ / "docs/guide.md")}));

  testing::ScopedUnreadableFile unreadable(root_ / "docs/guide.md");
  // Permission bits do not stop a process with root's rights, so the last check is skipped there.
  // The checks above have run by then.
  if (!unreadable.holds()) GTEST_SKIP() << "this process reads past permission bits";
  EXPECT_TRUE(has_text(error("project.export", js(R"({"format": "json"})")),
                       "filesystem error at " + path_text(root_ / "docs/guide.md") + ": "));
}

// A template file that a link leads out of the project is left out of the listing, as a FIFO
// is; the other templates are still listed.
TEST_F(ResourceOpsTest, TemplateListLeavesOutLinksLeadingOutAndFifos) {
  const json::Value before = ok("template.list", js(R"({"kind": "task"})"));
  // With an empty list the comparison at the end could pass without showing that the other
  // templates are still there.
  ASSERT_FALSE(before.empty());
  const std::filesystem::path dir = root_ / ".corvane/templates/task";
  dir_.write("outside.md", "---\nlabel: Secret\n---\n");
  std::filesystem::create_symlink(dir_ / "outside.md", dir / "outside.md");
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(ok("template.list", js(R"({"kind": "task"})")), before);
}

}  // namespace
}  // namespace corvane
