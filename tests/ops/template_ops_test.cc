/*
 * Creates tasks and documents from templates through the operation runner and checks what ends up
 * in the files, the index, the audit entries and the task counter. A test typically writes a
 * template, sets the counter, runs the operation and reads the result back from disk. The counter
 * holds the last number taken: instantiating a task moves it on, while a document may show the
 * next id but leaves the counter alone, so many tests check it after each step. Previews must
 * match the later execution, and undo works from the data stored with the audit entry.
 */
#include "ops/template_ops.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "parser/doc_file.h"
#include "parser/task_file.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::has_text;
using testing::js;
using testing::read_file;

class TemplateOpsTest : public testing::OpFixture {
 protected:
  TaskFile read_task(std::string_view id) {
    auto f = parser::read_taskfile(ctx_->project.dir, task_path(id));
    // Fatal assertions can't be used in a function that returns a value, so the failure is
    // recorded and an empty task handed back. The checks that follow in the test then run, and
    // probably fail too.
    if (!f) ADD_FAILURE() << f.error().to_string();
    return f.value_or(TaskFile{});
  }
  // The id becomes the file name, and a request finds the template by it. Task and document
  // templates lie in separate folders, so the same id can exist in both.
  void task_template(std::string_view id, std::string_view text) {
    dir_.write(fmt::format("proj/.corvane/templates/task/{}.md", id), text);
  }
  void doc_template(std::string_view id, std::string_view text) {
    dir_.write(fmt::format("proj/.corvane/templates/doc/{}.md", id), text);
  }
  // The default is an empty object and not null, because the operation refuses null vars, as the
  // refusal cases below show.
  json::Value instantiate(std::string_view tmpl, std::string_view title,
                          json::Value vars = json::Value::object()) {
    return ok("template.instantiate_task",
              json::Value{{"template_id", tmpl}, {"title", title}, {"vars", std::move(vars)}});
  }
};

// ---- template.instantiate_task --------------------------------------------------------------

TEST_F(TemplateOpsTest, TaskTakesTheNextNumberAndTheBuiltinVariables) {
  // With 6 as the last number taken, the new task gets 7, padded to three digits as T-007, and the
  // counter ends at 7.
  set_task_counter(6);
  const json::Value input = js(R"({"template_id": "meeting-notes", "title": "Standup"})");
  auto r = run("template.instantiate_task", input);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->mutating()->output,
            (json::Value{{"id", "T-007"}, {"path", task_path_text("T-007")}}));
  EXPECT_EQ(task_counter(), 7u);
  const TaskFile f = read_task("T-007");
  EXPECT_EQ(f.metadata.title, "Standup");
  EXPECT_EQ(f.metadata.status.str(), "in-progress");
  ASSERT_TRUE(f.metadata.created_at.has_value());
  // Both times come from one instant in whole seconds. Two separate clock readings could differ
  // when a second ends between them.
  EXPECT_EQ(f.metadata.created_at, f.metadata.updated_at);
  EXPECT_EQ(f.metadata.created_at->nanos, 0u);
  // Compares with the date stored in the task, not with today's, so the check also holds when the
  // test runs across midnight.
  EXPECT_TRUE(has_text(f.body, "## Meeting on " + f.metadata.created_at->date().to_string()));
  // The placeholders without a value render as nothing.
  EXPECT_TRUE(has_text(f.body, "Attendees: \n"));

  auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_name, "template.instantiate_task");
  EXPECT_EQ(rows[0].params_hash, ops::params_digest(input));
  EXPECT_EQ(rows[0].files_changed, std::vector<std::string>{task_path_text("T-007")});
  EXPECT_EQ(rows[0].undo_data, R"({"path":")" + task_path_text("T-007") + R"("})");
  EXPECT_EQ(db("SELECT title FROM tasks WHERE id = 'T-007'"), "'Standup'");

  auto op = registry_.get("template.instantiate_task");
  ASSERT_TRUE(op->undo(*ctx_, *rows[0].undo_data).has_value());
  EXPECT_FALSE(std::filesystem::exists(task_path("T-007")));
  // Undo removes the file but does not give the number back. The counter stays at 7, so an id that
  // was once handed out is not used for a different task.
  EXPECT_EQ(task_counter(), 7u);
}

TEST_F(TemplateOpsTest, TitlesReadBackExactlyFromEveryTemplate) {
  // An unquoted template of the user's own beside the shipped ones, which quote the title.
  task_template("plain", "---\nid: {{id}}\ntitle: {{title}}\nstatus: todo\ntags:\n  - {{title}}\n---\n{{title}}\n");
  // Single quotes need their own escaping: an apostrophe is doubled, so it's becomes 'it''s',
  // while a backslash stands for itself. Escaping every title as for double quotes would change
  // some of them here.
  task_template("single", "---\nid: {{id}}\ntitle: '{{title}}'\nstatus: todo\n---\n");
  // Each title would be misread, or would break the front matter, in at least one template if
  // pasted in raw: 2024 would turn into a number, null into nothing, a leading dash into a list,
  // and outer spaces would be lost.
  const char* const titles[] = {
      "Fix: login",      "Issue #12",         "say \"hi\"",   "C:\\path\\to",    "- not a list",
      "-",               "it's",              "line one\nstatus: done",          "cr\r\npriority: low",
      "2024",            "null",              "[bracket]",    "{brace}",         "*star",
      " padded ",        "tab\tin",           "é ✓ 漢字",
  };
  std::set<std::string> templates{"plain", "single", "bug-report", "meeting-notes", "sprint",
                                  "weekly-review"};
  for (const std::string& tmpl : templates) {
    for (const char* title : titles) {
      SCOPED_TRACE(fmt::format("{}: {}", tmpl, json::debug_quote(title)));
      const json::Value out = instantiate(tmpl, title);
      const std::string id = out["id"];
      const TaskFile f = read_task(id);
      EXPECT_EQ(f.metadata.title, title);
      // Two of the titles carry a second line that looks like a field. If a line break got through
      // unescaped, status or priority would change, or an unknown key would land in extra.
      EXPECT_NE(f.metadata.status.str(), "done");
      EXPECT_EQ(f.metadata.priority == TaskPriority::Low, false);
      EXPECT_TRUE(f.metadata.extra.empty()) << read_file(task_path(id));
      if (tmpl == "plain") {
        EXPECT_EQ(f.metadata.tags, std::vector<std::string>{title});
        // Escaping is for the front matter only; the body takes the title exactly as given.
        EXPECT_EQ(f.body, std::string(title) + "\n");
      }
    }
  }
}

TEST_F(TemplateOpsTest, VariablesOverrideBuiltinsAndOnlyRenderText) {
  task_template("v", "---\nid: {{id}}\ntitle: \"{{title}}\"\nstory_points: {{points}}\nlabel: {{label}}\n"
                     "created_at: {{now}}\n---\n{{id}} {{date}} {{steps}} {{ title }}\n");
  const json::Value out = instantiate(
      "v", "ignored",
      json::Value{{"title", "From vars"}, {"points", "3"}, {"label", "x"}, {"id", "T-999"},
                  {"date", "someday"}});
  // The id variable does not decide the task's id: file and front matter keep the number that was
  // taken, while {{id}} in the body does render as T-999.
  EXPECT_EQ(out["id"], "T-001");
  const TaskFile f = read_task("T-001");
  EXPECT_EQ(f.metadata.id.str(), "T-001");
  EXPECT_EQ(f.metadata.title, "From vars");
  // Variables are text, but the rendered file is parsed afterwards, so the string "3" ends up as
  // the number 3.
  EXPECT_EQ(f.metadata.story_points, 3u);
  EXPECT_EQ(f.metadata.extra.at("label"), "x");
  // The two spaces after someday surround {{steps}}, which has no value and renders as nothing. {{
  // title }} with inner spaces is not a placeholder and stays as written.
  EXPECT_EQ(f.body, "T-999 someday  {{ title }}\n");
}

TEST_F(TemplateOpsTest, TaskNeverReplacesAnExistingFile) {
  // Both files are put on disk without a reindex and without moving the counter, so only the files
  // show that 1 and 2 are taken. Creation skips them, takes 3 and leaves the counter at 3.
  dir_.write("proj/tasks/T-001.md", "---\nid: T-001\ntitle: Kept\n---\n");
  dir_.write("proj/tasks/T-002.md", "---\nid: T-002\ntitle: Kept too\n---\n");
  EXPECT_EQ(instantiate("sprint", "New")["id"], "T-003");
  EXPECT_EQ(read_task("T-001").metadata.title, "Kept");
  EXPECT_EQ(task_counter(), 3u);
}

TEST_F(TemplateOpsTest, TaskRefusals) {
  struct Case {
    const char* name;
    std::uint64_t counter;
    std::string input;
    std::string want;
    // Shows how far a refused call got. Input, template id and template file are checked before a
    // number is taken, so those cases leave the counter as it was. The template without an id
    // fails only once rendered, when its number is already used, and turns 4 into 5.
    std::uint64_t counter_after;
  };
  task_template("no-id", "---\ntitle: x\n---\n");
  // The largest value the counter can hold; adding one would wrap to 0 and start handing out old
  // numbers again.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"missing template", 4, R"({"template_id": "nope", "title": "t"})",
       "filesystem error at " + path_text(root_ / ".corvane/templates/task/nope.md"), 4},
      {"id leaving the folder", 4, R"({"template_id": "../../project", "title": "t"})",
       "internal error: invalid template id: ../../project", 4},
      {"id checked before the counter", kMax, R"({"template_id": "a/b", "title": "t"})",
       "invalid template id", kMax},
      {"counter overflow", kMax, R"({"template_id": "sprint", "title": "t"})",
       "internal error: counter overflow: task", kMax},
      {"rendered task without id", 4, R"({"template_id": "no-id", "title": "t"})",
       "parse error in <template>: missing required field `id`", 5},
      {"missing template id", 4, R"({"title": "t"})", "missing field `template_id`", 4},
      {"number variable", 4, R"({"template_id": "sprint", "title": "t", "vars": {"a": 1}})",
       "invalid type: integer `1`", 4},
      {"null vars", 4, R"({"template_id": "sprint", "title": "t", "vars": null})",
       "invalid type: null", 4},
      {"short array", 4, R"(["sprint"])",
       "invalid length 1, expected struct TemplateInstantiateTaskInput with 3 elements", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_task_counter(c.counter);
    EXPECT_TRUE(has_text(error("template.instantiate_task", js(c.input)), c.want));
    EXPECT_EQ(task_counter(), c.counter_after);
  }
  // No refused call leaves an audit entry, not even the one that used up a number.
  EXPECT_TRUE(entries().empty());
}

TEST_F(TemplateOpsTest, PreviewsShowTheFileExecutionWritesAndTouchNothing) {
  // Neither template uses {{now}} or {{date}}. Their values could change between the preview and
  // the execution, and the two texts are compared exactly below.
  task_template("p", "---\nid: {{id}}\ntitle: \"{{title}}\"\n---\nNext: {{id}}\n");
  doc_template("note", "# {{title}}\n\nNext task: {{id}}\n");
  dir_.write("proj/docs/old.md", "# Old\n");
  set_task_counter(6);
  struct Case {
    const char* name;
    const char* op;
    std::string input;
    std::filesystem::path path;
    PreviewKind kind;
    // The old text when a document is replaced; without a value when the file is new.
    std::optional<std::string> before;
  };
  const Case cases[] = {
      {"task: the next number, provisionally", "template.instantiate_task",
       R"({"template_id": "p", "title": "Standup"})", task_path("T-007"), PreviewKind::Create,
       std::nullopt},
      {"doc in folders still missing", "template.instantiate_doc",
       R"({"template_id": "note", "rel_path": "new/deep/a.md", "title": "A"})",
       root_ / "docs/new/deep/a.md", PreviewKind::Create, std::nullopt},
      {"doc replacing a document", "template.instantiate_doc",
       R"({"template_id": "note", "rel_path": "old.md", "title": "Over"})", root_ / "docs/old.md",
       PreviewKind::Update, "# Old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew in each case, because the executions of earlier cases have added entries of
    // their own.
    const std::size_t audited = entries().size();
    const OperationPreview p = preview(c.op, js(c.input));
    ASSERT_EQ(p.changes.size(), 1u);
    EXPECT_EQ(p.changes[0].path, path_text(c.path));
    EXPECT_EQ(p.changes[0].kind, c.kind);
    EXPECT_EQ(p.changes[0].before, c.before);
    EXPECT_EQ(task_counter(), 6u);
    EXPECT_EQ(entries().size(), audited);
    EXPECT_FALSE(std::filesystem::exists(task_path("T-007")));
    EXPECT_FALSE(std::filesystem::exists(root_ / "docs/new"));
    EXPECT_EQ(read_file(root_ / "docs/old.md"), "# Old\n");

    // The execution writes exactly the text the preview showed.
    const json::Value out = ok(c.op, js(c.input));
    EXPECT_EQ(out["path"], path_text(c.path));
    EXPECT_EQ(p.changes[0].after, read_file(c.path));
    // Undoes the execution by hand so that the next case starts from the same state: no new files,
    // old.md as it was and the counter at 6. Without the reset, the task case would leave 7 and
    // the checks on 6 would fail.
    ASSERT_TRUE(std::filesystem::remove(c.path));
    std::filesystem::remove_all(root_ / "docs/new");
    if (c.before) dir_.write("proj/docs/old.md", *c.before);
    set_task_counter(6);
  }
  EXPECT_TRUE(has_text(*preview("template.instantiate_doc",
                                js(R"({"template_id": "note", "rel_path": "b.md", "title": "B"})"))
                            .changes[0]
                            .after,
                       "Next task: T-007\n"));

  // A preview refuses what the execution would refuse, still touching nothing.
  for (const char* name : {"template.instantiate_task", "template.instantiate_doc"}) {
    SCOPED_TRACE(name);
    // One input serves both operations. The task operation has no use for rel_path and must get
    // past it to the missing template.
    EXPECT_TRUE(has_text(
        error(name, js(R"({"template_id": "nope", "title": "t", "rel_path": "x.md"})"), true),
        "filesystem error at"));
  }
  EXPECT_EQ(task_counter(), 6u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs/x.md"));
}

TEST_F(TemplateOpsTest, ConcurrentCreatesAndInstantiationsNeverShareANumber) {
  constexpr int kThreads = 4, kEach = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed. The outer vector must not grow while they run.
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own handle, so a lock held inside one handle could not keep the
      // numbers apart; taking a number has to be exclusive across handles.
      auto index = index::IndexHandle::open_for_project(root_);
      ASSERT_TRUE(index.has_value());
      OpContext ctx{Actor::mcp("t"), ctx_->project, *index};
      for (int i = 0; i < kEach; ++i) {
        // Neighbouring threads start with different operations: thread 0 instantiates first while
        // thread 1 creates. Both ways of taking a number therefore compete with each other.
        const bool from_template = (t + i) % 2 == 0;
        auto r = runner::run_operation(
            ctx, registry_, from_template ? "template.instantiate_task" : "task.create",
            json::Value{{"template_id", "sprint"}, {"title", fmt::format("{}-{}", t, i)}}, {});
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ids[t].push_back(r->mutating()->output["id"]);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // Four threads with eight tasks each make 32 ids. A number given twice would shrink the set
  // below 32, and a counter of exactly 32 shows that none was skipped.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(task_counter(), std::uint64_t{kThreads * kEach});
}

// ---- template.instantiate_doc ---------------------------------------------------------------

TEST_F(TemplateOpsTest, DocRendersTheNextIdWithoutTakingIt) {
  doc_template("note", "---\nlabel: Note\n---\n# {{title}}\n\nNext task: {{id}}; {{buddy}}.\n");
  struct Case {
    std::uint64_t counter;
    std::string want;
  };
  // The id shown is the counter plus one, padded to at least three digits: 41 gives T-042, while
  // 1234 gives T-1235 with no digit cut off. The second pass writes over the document of the
  // first.
  for (const Case& c : {Case{41, "T-042"}, Case{1234, "T-1235"}}) {
    SCOPED_TRACE(c.want);
    set_task_counter(c.counter);
    const json::Value out = ok("template.instantiate_doc",
                               js(R"({"template_id": "note", "rel_path": "notes/a.md", "title": "Plan"})"));
    EXPECT_EQ(out, (json::Value{{"path", path_text(root_ / "docs/notes/a.md")}, {"rel_path", "notes/a.md"}}));
    EXPECT_EQ(read_file(root_ / "docs/notes/a.md"),
              "---\nlabel: Note\n---\n# Plan\n\nNext task: " + c.want + "; .\n");
    EXPECT_EQ(task_counter(), c.counter);
  }
  // The next free number, as task creation would take it.
  set_task_counter(0);
  // The counter alone would offer T-001, but that file exists, so the document must show T-002.
  dir_.write("proj/tasks/T-001.md", "---\nid: T-001\ntitle: Taken\n---\n");
  ok("template.instantiate_doc", js(R"({"template_id": "note", "rel_path": "b.md", "title": "P",
        "vars": {"buddy": "Ann"}})"));
  EXPECT_TRUE(has_text(read_file(root_ / "docs/b.md"), "Next task: T-002; Ann."));
}

TEST_F(TemplateOpsTest, DocUndoRemovesANewDocumentAndRestoresAReplacedOne) {
  doc_template("note", "# {{title}}\n");
  dir_.write("proj/docs/old.md", "# Old\n\nkept text\n");
  auto op = registry_.get("template.instantiate_doc");

  auto fresh = run("template.instantiate_doc", js(R"({"template_id": "note", "rel_path": "new.md", "title": "New"})"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  auto replaced = run("template.instantiate_doc", js(R"({"template_id": "note", "rel_path": "old.md", "title": "Over"})"));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(read_file(root_ / "docs/old.md"), "# Over\n");
  EXPECT_EQ(db("SELECT title FROM docs WHERE path LIKE '%old.md'"), "'Over'");

  auto rows = entries();
  ASSERT_EQ(rows.size(), 2u);
  const std::string old_path = path_text(root_ / "docs/old.md");
  const std::string new_path = path_text(root_ / "docs/new.md");
  // Newest first.
  EXPECT_EQ(rows[0].undo_data, json::to_compact(json::Ordered{{"path", old_path}, {"before", "# Old\n\nkept text\n"}}));
  // A new document stores only its path. The missing before key is what separates removing the
  // file on undo from putting old text back.
  EXPECT_EQ(rows[1].undo_data, R"({"path":")" + new_path + R"("})");

  // Undo has to bring the index along with the file, hence the title is queried again after the
  // text is compared.
  ASSERT_TRUE(op->undo(*ctx_, *rows[0].undo_data).has_value());
  EXPECT_EQ(read_file(root_ / "docs/old.md"), "# Old\n\nkept text\n");
  EXPECT_EQ(db("SELECT title FROM docs WHERE path LIKE '%old.md'"), "'Old'");
  ASSERT_TRUE(op->undo(*ctx_, *rows[1].undo_data).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs/new.md"));

  // A stored path outside docs/ is refused.
  const std::string outside = json::to_compact(
      json::Ordered{{"path", path_text(root_ / "project.json")}, {"before", "x"}});
  EXPECT_FALSE(op->undo(*ctx_, outside).has_value());
  // The stored before text is "x", so finding it here would mean the file was written despite the
  // refusal.
  EXPECT_NE(read_file(root_ / "project.json"), "x");
}

TEST_F(TemplateOpsTest, DocRefusals) {
  doc_template("note", "# {{title}}\n");
  // These bytes are not valid UTF-8. The old text of a replaced document goes into the undo data,
  // which is JSON and can't carry them, so the call is refused and the file keeps its bytes. The
  // space after \xFE also ends the escape; a b right behind it would be read as another hex digit.
  dir_.write("proj/docs/binary.md", "\xFF\xFE bytes");
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"existing file not UTF-8", R"({"template_id": "note", "rel_path": "binary.md", "title": "t"})",
       "filesystem error at " + path_text(root_ / "docs/binary.md")},
      {"path leaving docs", R"({"template_id": "note", "rel_path": "../escape.md", "title": "t"})",
       "path escapes project root"},
      {"missing template", R"({"template_id": "none", "rel_path": "x.md", "title": "t"})",
       "filesystem error at " + path_text(root_ / ".corvane/templates/doc/none.md")},
      {"invalid template id", R"({"template_id": "..", "rel_path": "x.md", "title": "t"})",
       "internal error: invalid template id: .."},
      {"missing rel_path", R"({"template_id": "note", "title": "t"})", "missing field `rel_path`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has_text(error("template.instantiate_doc", js(c.input)), c.want));
  }
  EXPECT_EQ(read_file(root_ / "docs/binary.md"), "\xFF\xFE bytes");
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.md"));
  EXPECT_TRUE(entries().empty());

  // Missing folders below docs are created on demand, as the preview test shows with new/deep, but
  // docs itself is not: without it the call fails and leaves nothing behind.
  std::filesystem::remove_all(root_ / "docs");
  EXPECT_TRUE(has_text(error("template.instantiate_doc",
                             js(R"({"template_id": "note", "rel_path": "a/b.md", "title": "t"})")),
                       "filesystem error at"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs"));
}

}  // namespace
}  // namespace corvane
