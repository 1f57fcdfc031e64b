/*
 * Runs each registered operation as a preview and then as a real call, and requires the two to
 * agree: both succeed, or both fail with equal errors. The fixture fills a project through the
 * operations themselves and keeps three ids that the input tables refer to by placeholder. The
 * first test sweeps the whole registry with malformed shapes and refused inputs; the second walks
 * ordered rows through states of the disk and the index; the third pins the start of a few preview
 * errors. In the first two the preview must run before its call, because a call that succeeds
 * changes the project that the preview would then see.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ops/op_fixture.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;

// A project holding one of everything the operations name: a task with a checklist item, a
// comment and an attachment, an epic, a sprint, a milestone, documents and templates.
class PreviewTest : public testing::OpFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since dir_, registry_ and the ok() helper used
    // below come from it.
    OpFixture::SetUp();
    dir_.write("proj/docs/guide.md", "# Guide\n");
    dir_.write("proj/docs/guides/a.md", "# A\n");
    dir_.write("proj/.corvane/templates/task/bug.md", "---\ntitle: Bug\n---\n");
    dir_.write("proj/.corvane/templates/doc/note.md", "# {{title}}\n");
    ok("index.rebuild", json::Value::object());
    ok("task.create", js(R"({"title": "T", "epic": "E", "sprint": "S"})"));
    // The ids become known only from the outputs of these calls, so they are kept here for input()
    // to put into the tables. The checklist item, comment and attachment all belong to T-001,
    // which therefore has to exist before them.
    item_ = ok("checklist.add", js(R"({"task_id": "T-001", "text": "x"})"))["item"]["id"];
    comment_ = ok("comment.add", js(R"({"task_id": "T-001", "body": "c"})"))["comment"]["id"];
    attachment_ = ok(
        "task.attachment.add",
        js(R"({"task_id": "T-001", "filename": "a.txt", "content_base64": "eA=="})"))["attachment"]
                                                                                     ["id"];
    ok("epic.create", js(R"({"name": "E"})"));
    ok("sprint.create",
       js(R"({"name": "S", "start_date": "2024-01-01", "end_date": "2024-01-14"})"));
    ok("milestone.create", js(R"({"name": "M", "date": "2024-02-01"})"));
  }

  // The input text with the ids of the fixture's item, comment and attachment in place of
  // ITEM, COMMENT and ATTACHMENT.
  json::Value input(std::string text) const {
    // Just the first pair spells its type. The braced ones after it take that type, so mark is a C
    // string and id a copy of the JSON value. No mark is part of another, so their order does not
    // matter.
    for (const auto& [mark, id] :
         {std::pair{"ITEM", item_}, {"COMMENT", comment_}, {"ATTACHMENT", attachment_}}) {
      // The search starts over after each replacement and ends because an id's text contains no
      // mark. It is case-sensitive: in {"item_id": "ITEM"} the key stays and only the value
      // changes.
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        // get<std::string>() yields the id without JSON quotes; the quotes around the mark in the
        // table text stay and enclose it.
        text.replace(at, std::string_view(mark).size(), id.get<std::string>());
      }
    }
    return js(text);
  }

  // Ids held as JSON strings, set once in SetUp. input() reads all three, and attachment_ also
  // forms part of the stored file's name in APreviewMeetsWhatItsCallMeets.
  json::Value item_, comment_, attachment_;
};

// For every operation, an input its call refuses is refused by its preview with the same error,
// whether the call refuses the input itself (its shape, an identifier, a path, an enumeration)
// or what it names. A preview runs first, so a call that changes something changes nothing the
// preview sees.
TEST_F(PreviewTest, APreviewRefusesWhatTheCallRefuses) {
  // Shapes any operation may be given; those an operation takes must preview without an error.
  const std::vector<std::string> any_shape = {"42", R"("x")", "null", "[]", "{}"};
  // Inputs each call refuses. Every operation has a row, empty where every input is taken.
  const std::map<std::string_view, std::vector<std::string>> refused = {
      {"audit.list", {R"({"limit": -1})", R"({"actor": 5})"}},
      {"checklist.add",
       {R"({"task_id": "T 1", "text": "x"})", R"({"task_id": "T-404", "text": "x"})"}},
      {"checklist.delete",
       {R"({"task_id": "T-001", "item_id": "not-a-uuid"})",
        R"({"task_id": "T-001", "item_id": "01890000-0000-7000-8000-000000000000"})"}},
      {"checklist.toggle",
       {R"({"task_id": "T-001", "item_id": "not-a-uuid"})",
        R"({"task_id": "../T-001", "item_id": "ITEM"})"}},
      {"checklist.update",
       {R"({"task_id": "T-001", "item_id": "ITEM"})",
        R"({"task_id": "T-404", "item_id": "ITEM", "text": "y"})"}},
      {"comment.add",
       {R"({"task_id": "T 1", "body": "b"})", R"({"task_id": "T-001"})", R"({"body": "b"})"}},
      {"comment.delete",
       {R"({"task_id": "T-001", "comment_id": "not-a-uuid"})",
        R"({"task_id": "T-001", "comment_id": "01890000-0000-7000-8000-000000000000"})",
        R"({"task_id": "", "comment_id": "COMMENT"})"}},
      {"comment.list", {R"({"task_id": "../x"})"}},
      {"comment.update",
       {R"({"task_id": "T-001", "comment_id": "COMMENT"})",
        R"({"task_id": "T-001", "comment_id": "01890000-0000-7000-8000-000000000000", "body": "b"})"}},
      {"doc.create", {R"({"rel_path": "../x.md"})", R"({"rel_path": 5})"}},
      {"doc.delete", {R"({"path": "../x.md"})", R"({"path": "missing.md"})"}},
      {"doc.duplicate",
       {R"({"rel_path": "../guide.md"})", R"({"rel_path": "guide.md", "to_rel": "../copy.md"})"}},
      {"doc.move",
       {R"({"from_rel": "../guide.md", "to_rel": "b.md"})",
        R"({"from_rel": "guide.md", "to_rel": "../b.md"})", R"({"from_rel": "guide.md"})"}},
      {"doc.read", {R"({"path": "../x.md"})", R"({"path": "missing.md"})"}},
      {"doc.update", {R"({"path": "../x.md", "body": "b"})", R"({"path": "guide.md"})"}},
      {"docs.tree", {R"({"root_rel": "../x"})"}},
      {"epic.activity", {R"({"epic_id": "E 1"})", R"({"epic_id": "EPIC-404"})"}},
      {"epic.create", {R"({"name": 5})", R"({"name": "E2", "color": 5})"}},
      {"epic.delete", {R"({"id": "E 1"})", R"({"id": "EPIC-404"})"}},
      {"epic.list", {R"({"status": 5})"}},
      {"epic.read", {R"({"id": "E 1"})", R"({"id": "EPIC-404"})"}},
      {"epic.update", {R"({"id": "E 1"})", R"({"id": "EPIC-404", "name": "x"})"}},
      {"explorer.tree", {R"({"root_rel": 5})"}},
      {"folder.create", {R"({"rel_path": "../x"})"}},
      {"folder.delete", {R"({"rel_path": "../x"})", R"({"rel_path": ""})", R"({"rel_path": "."})"}},
      {"folder.move",
       {R"({"from_rel": "../x", "to_rel": "y"})", R"({"from_rel": "guides", "to_rel": "../y"})",
        R"({"from_rel": "guides", "to_rel": "guides/inner"})"}},
      {"graph.read", {R"({"focus_id": 5})", R"({"kinds": ["nope"]})"}},
      {"index.rebuild", {}},
      {"index.reconcile", {}},
      {"milestone.create", {R"({"name": "M2", "date": "not-a-date"})", R"({"name": "M2"})"}},
      {"milestone.delete", {R"({"id": "M 1"})", R"({"id": "MS-404"})"}},
      {"milestone.list", {R"({"after": "not-a-date"})"}},
      {"milestone.read", {R"({"id": "M 1"})", R"({"id": "MS-404"})"}},
      {"milestone.update", {R"({"id": "M 1"})", R"({"id": "MS-001", "date": "not-a-date"})"}},
      {"plugin.list", {}},
      {"project.export", {R"({"format": "xml"})"}},
      {"project.update_fields",
       {R"({"fields": [{"id": "f", "label": "F", "kind": "select", "options": []}]})",
        R"({"fields": 5})"}},
      {"project.update_image",
       {R"({"source_path": "picture.exe"})", R"({"source_path": "a\u0000.png"})",
        R"({"source_path": 5})"}},
      {"project.update_statuses", {R"({"statuses": []})"}},
      {"search", {R"({"query": 5})", R"({"query": "x", "limit": 1.5})"}},
      {"sprint.create",
       {R"({"name": "S2", "start_date": "2024-01-01"})",
        R"({"name": "S2", "start_date": "2024-01-01", "end_date": "2024-13-01"})",
        R"({"name": "S2", "start_date": "2024-02-01", "end_date": "2024-01-01"})"}},
      {"sprint.delete", {R"({"id": "S 1"})", R"({"id": "SP-404"})"}},
      {"sprint.list", {R"({"active_only": "yes"})"}},
      {"sprint.read", {R"({"id": "S 1"})", R"({"id": "SP-404"})"}},
      {"sprint.update",
       {R"({"id": "S 1"})", R"({"id": "SP-001", "status": 5})",
        R"({"id": "SP-001", "end_date": "2023-12-31"})"}},
      {"task.activity", {R"({"task_id": "T 1"})", R"({"task_id": "T-001", "limit": -1})"}},
      {"task.attachment.add",
       {R"({"task_id": "T-001", "filename": "a.txt", "content_base64": "!!"})",
        R"({"task_id": "T-001", "filename": "../a.txt", "content_base64": "eA=="})",
        R"({"task_id": "T 1", "filename": "a.txt", "content_base64": "eA=="})",
        R"({"task_id": "T-404", "filename": "a.txt", "content_base64": "eA=="})"}},
      {"task.attachment.read",
       {R"({"task_id": "T-001", "attachment_id": "not-a-uuid"})",
        R"({"task_id": "T-404", "attachment_id": "ATTACHMENT"})"}},
      {"task.attachment.remove",
       {R"({"task_id": "T-001", "attachment_id": "not-a-uuid"})",
        R"({"task_id": "T 1", "attachment_id": "ATTACHMENT"})",
        R"({"task_id": "T-001", "attachment_id": "01890000-0000-7000-8000-000000000000"})"}},
      {"task.create",
       {R"({"title": "x", "status": "nope"})", R"({"title": "x", "parent_id": "T 1"})",
        R"({"title": "x", "story_points": 2.5})", R"({"title": "x", "due": "2024-02-30"})"}},
      {"task.delete", {R"({"id": "T 1"})", R"({"id": "T-404"})"}},
      {"task.list_by_epic", {R"({"epic_name": 5})"}},
      {"task.list_by_sprint", {R"({"sprint_name": 5})"}},
      {"task.read", {R"({"id": "T 1"})", R"({"id": "T-404"})"}},
      {"task.update",
       {R"({"id": "T 1"})", R"({"id": "T-001", "status": "nope"})",
        R"({"id": "T-001", "story_points": -1})"}},
      {"template.instantiate_doc",
       {R"({"template_id": "../note", "rel_path": "n.md", "title": "N"})",
        R"({"template_id": "note", "rel_path": "../n.md", "title": "N"})"}},
      {"template.instantiate_task",
       {R"({"template_id": "../bug", "title": "B"})", R"({"template_id": "bug"})"}},
      {"template.list", {R"({"kind": "nope"})"}},
      {"theme.list", {}},
      {"theme.read", {R"({"id": "../x"})", R"({"id": "no-such-theme"})"}},
  };
  // The table and the registry are compared both ways. A newly registered operation fails here
  // until it gets a row, and this check is non-fatal so that one run reports all the missing
  // names.
  for (std::string_view name : registry_.names()) {
    EXPECT_TRUE(refused.contains(name)) << name << " has no row";
  }
  // The other direction: a row whose operation was renamed or removed would otherwise never be
  // used below, because the main loop goes by the registry's names.
  for (const auto& [name, inputs] : refused) {
    ASSERT_NE(registry_.get(name), nullptr) << name;
  }

  // With must_refuse false, only agreement between preview and call is required, since whether a
  // shape such as {} is accepted depends on the operation. With true, the call must also fail,
  // which keeps a table row from passing after its input has become acceptable.
  const auto check = [&](std::string_view name, const json::Value& in, bool must_refuse) {
    SCOPED_TRACE(fmt::format("{} {}", name, json::to_compact(in)));
    // The first option is the replay key, absent here, and the second asks for a preview. Swapping
    // these two runs would let a successful call alter what the preview checks.
    auto previewed = run(name, in, RunOptions{std::nullopt, true});
    auto called = run(name, in);
    if (must_refuse) {
      EXPECT_FALSE(called.has_value()) << "the call took it";
    }
    // The call took the input, so the preview must take it too and there are no errors to compare.
    // The streamed error() is evaluated only when the expectation fails, that is, only when an
    // error exists.
    if (called) {
      EXPECT_TRUE(previewed.has_value()) << previewed.error().to_string();
      return;
    }
    // A failed ASSERT returns from this lambda alone, so the remaining inputs and operations are
    // still checked.
    ASSERT_FALSE(previewed.has_value())
        << "previewed what the call refuses: " << called.error().to_string();
    // Compares the error values themselves, so a preview that fails for a different reason than
    // its call does not pass.
    EXPECT_EQ(previewed.error(), called.error());
  };
  for (std::string_view name : registry_.names()) {
    // These calls are real: a shape that an operation accepts is carried out, and later inputs
    // meet the changed project. The comparison still holds because each preview runs directly
    // before its own call.
    for (const std::string& shape : any_shape) check(name, js(shape), false);
    auto row = refused.find(name);
    // A missing row was already reported above without stopping the test, so it is only skipped
    // here.
    if (row == refused.end()) continue;
    for (const std::string& text : row->second) check(name, input(text), true);
  }
}

// What a call finds in the project before it changes anything (a missing source, a taken
// destination, a file where its folders would go, a link leading out, a status still in use)
// refuses its preview with the call's own error; what the call takes, its preview takes. Each
// row is previewed, then called, in order, so a row may build on the calls before it.
TEST_F(PreviewTest, APreviewMeetsWhatItsCallMeets) {
  // Written beside the proj folder rather than in it. The link made below lies in the project's
  // assets but leads to this file, which is what the `path escapes project root` row needs.
  const std::filesystem::path outside = dir_.write("outside.png", "png");
  dir_.write("proj/docs/pic.png", "png");
  std::filesystem::create_symlink(outside, root_ / "assets" / "logo.png");
  ok("project.update_statuses", js(R"({"statuses": [{"id": "todo"}, {"id": "review"},
                                       {"id": "done"}]})"));
  // T-001 can take the status `review` only once the workflow lists it. The later row that drops
  // `review` from the list then finds a task still using it.
  ok("task.update", js(R"({"id": "T-001", "status": "review"})"));
  // The attachment's stored file is a folder now: the call cannot keep its bytes.
  const std::filesystem::path stored =
      root_ / "attachments" / "T-001" / (attachment_.get<std::string>() + "__a.txt");
  // The file has to go first, because a folder cannot be created under a name that a file holds.
  std::filesystem::remove(stored);
  std::filesystem::create_directories(stored);
  // Builds the input as a JSON value, so the path needs no escaping by hand.
  const auto image = [](const std::filesystem::path& p) {
    return json::Value{{"source_path", path_text(p)}};
  };
  struct Case {
    std::string_view op;
    json::Value input;
    std::string want;  // a text of the call's error; empty where the call succeeds
  };
  // The refused rows come first, while guide.md and guides are still in place. The accepted rows
  // then consume them: guide.md is copied before it is moved, and guides moves into archive before
  // archive is deleted. Targets such as fresh/a.md and copies/guide.md lie in folders that no
  // earlier row creates, so a missing parent folder is no ground for refusal. A path below
  // guide.md is one, because a file stands where a folder is needed.
  const Case cases[] = {
      {"doc.create", js(R"({"rel_path": "guide.md"})"), "doc already exists: guide.md"},
      {"doc.create", js(R"({"rel_path": "guides"})"), "doc already exists: guides"},
      {"doc.create", js(R"({"rel_path": "guide.md/x.md"})"), "Not a directory"},
      {"doc.move", js(R"({"from_rel": "missing.md", "to_rel": "x.md"})"), "source doc not found"},
      {"doc.move", js(R"({"from_rel": "guide.md", "to_rel": "guides/a.md"})"),
       "destination already exists: guides/a.md"},
      {"doc.move", js(R"({"from_rel": "guides", "to_rel": "x.md"})"), "is a folder"},
      {"doc.move", js(R"({"from_rel": "guide.md", "to_rel": "guide.md/x.md"})"), "Not a directory"},
      {"doc.duplicate", js(R"({"rel_path": "missing.md"})"), "source doc not found"},
      {"doc.duplicate", js(R"({"rel_path": "guide.md", "to_rel": "guides/a.md"})"),
       "copy destination already exists: guides/a.md"},
      {"doc.duplicate", js(R"({"rel_path": "guides", "to_rel": "g.md"})"), "Is a directory"},
      {"doc.duplicate", js(R"({"rel_path": "guide.md", "to_rel": "guide.md/g.md"})"),
       "Not a directory"},
      {"folder.create", js(R"({"rel_path": "guide.md/sub"})"), "Not a directory"},
      {"folder.move", js(R"({"from_rel": "missing", "to_rel": "x"})"), "source folder not found"},
      {"folder.move", js(R"({"from_rel": "guides", "to_rel": "guide.md"})"),
       "destination folder already exists: guide.md"},
      {"folder.move", js(R"({"from_rel": "guides", "to_rel": "guide.md/x"})"), "Not a directory"},
      {"folder.delete", js(R"({"rel_path": "missing"})"), "folder not found"},
      {"template.instantiate_doc",
       js(R"({"template_id": "note", "rel_path": "guide.md/n.md", "title": "N"})"),
       "Not a directory"},
      {"comment.add", js(R"({"task_id": "T-404", "body": "b"})"), task_path_text("T-404")},
      {"project.update_image", image(dir_ / "missing.png"), path_text(dir_ / "missing.png")},
      {"project.update_image", image(root_ / "assets" / "logo.png"), "path escapes project root"},
      {"project.update_statuses", js(R"({"statuses": [{"id": "todo"}, {"id": "done"}]})"),
       "cannot delete status `review`"},
      {"task.attachment.remove", input(R"({"task_id": "T-001", "attachment_id": "ATTACHMENT"})"),
       "Is a directory"},
      {"folder.create", js(R"({"rel_path": "new/deep"})"), ""},
      {"doc.create", js(R"({"rel_path": "fresh/a.md"})"), ""},
      {"doc.duplicate", js(R"({"rel_path": "guide.md", "to_rel": "copies/guide.md"})"), ""},
      {"doc.move", js(R"({"from_rel": "guide.md", "to_rel": "moved/guide.md"})"), ""},
      {"folder.move", js(R"({"from_rel": "guides", "to_rel": "archive/guides"})"), ""},
      {"folder.delete", js(R"({"rel_path": "archive"})"), ""},
      {"project.update_image", image(root_ / "docs" / "pic.png"), ""},
      {"comment.add", js(R"({"task_id": "T-001", "body": "b"})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.op, json::to_compact(c.input)));
    auto previewed = run(c.op, c.input, RunOptions{std::nullopt, true});
    auto called = run(c.op, c.input);
    // For an accepted row the preview's success matters as much as the call's: a preview stricter
    // than its call fails here.
    if (c.want.empty()) {
      EXPECT_TRUE(called.has_value()) << called.error().to_string();
      EXPECT_TRUE(previewed.has_value()) << previewed.error().to_string();
      continue;
    }
    // This ASSERT ends the whole test, unlike the one in the lambda above. Later rows rely on the
    // state left by earlier ones, so going on after an unexpected success would give misleading
    // failures.
    ASSERT_FALSE(called.has_value()) << "the call succeeded";
    // The expected text is only a fragment. The equality check below then holds the preview to the
    // complete error.
    EXPECT_TRUE(testing::has_text(called.error().to_string(), c.want));
    ASSERT_FALSE(previewed.has_value()) << "previewed what the call refuses";
    EXPECT_EQ(previewed.error(), called.error());
  }
}

// The cases of the report: each preview fails as its call does.
TEST_F(PreviewTest, RefusedInputsOfTheReportFailTheirPreview) {
  struct Case {
    std::string_view op;
    std::string input;
    std::string want;
  };
  // {} lacks both task_id and body for comment.add, so that row stops before the field's name and
  // leaves open which one is reported. task.read is missing just its id, so there the name is
  // pinned.
  const Case cases[] = {
      {"comment.delete", R"({"task_id": "T-001", "comment_id": "not-a-uuid"})",
       "serialization error: "},
      {"comment.add", "{}", "serialization error: missing field `"},
      {"task.read", "{}", "serialization error: missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The last argument asks for a preview; the calls themselves are not run in this test.
    EXPECT_TRUE(testing::starts_with(error(c.op, js(c.input), true), c.want));
  }
}

}  // namespace
}  // namespace corvane
