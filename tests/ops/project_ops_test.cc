/*
 * Tests the three operations that rewrite settings in project.json: the status workflow, the
 * custom fields and the project image. Tables of inputs pin the refusals and their wording, and
 * longer tests follow a change through its stored result, its audit entry and the undo record in
 * that entry, which is then handed back to the operation's undo. The image tests also track the
 * picture file under assets, which has to stay in step with the field in project.json. Many checks
 * rely on entries() listing the newest audit entry first, so an undo record is read right after
 * the change that made it.
 */
#include "ops/project_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;
using testing::read_file;

// Shared base of the settings tests. ProjectImageTest further down derives from it and adds
// helpers for picture files.
class ProjectOpsTest : public testing::OpFixture {
 protected:
  // Loads from disk at each call, so a check sees what an operation really stored and not a copy
  // kept in memory.
  ProjectFile project() { return Project::load(root_).value().file; }
  std::string project_json() const { return path_text(root_ / "project.json"); }

  // The fixed preview of a project-settings operation.
  OperationPreview settings_change(std::string after) const {
    // One Update of project.json with an empty third member. Only the closing text differs between
    // operations, for example "5 statuses", "0 fields" or "clear image".
    return OperationPreview{{PreviewChange{project_json(), PreviewKind::Update, std::nullopt,
                                           std::move(after)}}};
  }
};

// ---- project.update_statuses ----------------------------------------------------------------

TEST_F(ProjectOpsTest, StatusWorkflowRules) {
  // statuses is the JSON text of the list alone; the loop wraps it as {"statuses": ...}.
  struct Case {
    std::string statuses;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"([])", "the status workflow must not be empty"},
      {R"([{"id": "todo"}])", "the last status must keep id `done` (the done anchor)"},
      {R"([{"id": "done"}])", "the first status must keep id `todo` (the not-started anchor)"},
      {R"([{"id": "todo"}, {"id": "todo"}, {"id": "done"}])",
       "`todo` is reserved for the first status"},
      {R"([{"id": "todo"}, {"id": "done"}, {"id": "done"}])",
       "`done` is reserved for the last status"},
      {R"([{"id": "todo"}, {"id": "review"}, {"id": "review"}, {"id": "done"}])",
       "duplicate status id: review"},
      {R"([{"id": "todo"}, {"id": "In-Progress"}, {"id": "done"}])",
       "status id `In-Progress` must be a kebab-case slug (lowercase letters, digits, hyphens)"},
      {R"([{"id": "todo"}, {"id": "in_progress"}, {"id": "done"}])", "status id `in_progress`"},
      {R"([{"id": "todo"}, {"id": ""}, {"id": "done"}])", "status id `` must be"},
      {R"([{"id": "todo"}, {"id": "caf\u00e9"}, {"id": "done"}])",
       "status id `caf\u00e9` must be a kebab-case slug"},
      {R"([{"id": "todo"}, {"id": "x", "label": " \u3000\t"}, {"id": "done"}])",
       "status `x` must have a non-empty label"},
      {R"([{"id": "todo"}, {"id": "Bad"}, {"id": "review", "label": " "}, {"id": "review"},
          {"id": "done"}])",
       "status id `Bad`"},
      {R"([{"id": "todo"}, {"id": "-"}, {"id": "a--b"}, {"id": "2nd-review", "label": null},
          {"id": "done", "label": "Done", "color": "", "icon": "x"}])",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses);
    const json::Value input = js(R"({"statuses": )" + c.statuses + "}");
    if (c.want.empty()) {
      // Accepted lists are only previewed, never called. That is why the project must still have
      // no statuses and no audit entries after the loop.
      EXPECT_EQ(preview("project.update_statuses", input).changes.size(), 1u);
      continue;
    }
    EXPECT_TRUE(testing::has_text(error("project.update_statuses", input),
                                  "internal error: " + c.want));
    EXPECT_TRUE(testing::has_text(error("project.update_statuses", input, true), c.want));
  }
  // Holds for the whole table: neither the refused calls nor the previews may have written
  // anything.
  EXPECT_TRUE(project().statuses.empty());
  EXPECT_TRUE(entries().empty());
}

// Makes two changes in a row and undoes them newest first, so that each undo record is applied to
// the state its own change left behind.
TEST_F(ProjectOpsTest, StatusesAreReplacedAuditedAndUndone) {
  const json::Value input =
      js(R"({"statuses": [{"id": "todo"}, {"id": "in-progress", "label": "Doing"},
             {"id": "blocked"}, {"id": "review", "color": "#fff"}, {"id": "done"}]})");
  EXPECT_EQ(preview("project.update_statuses", input), settings_change("5 statuses"));
  EXPECT_TRUE(project().statuses.empty());

  EXPECT_EQ(ok("project.update_statuses", input), (json::Value{{"count", 5}}));
  // Kept to compare with the list that undoing the second change must bring back.
  const auto stored = project().statuses;
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[1].label, "Doing");
  EXPECT_EQ(stored[3].color, "#fff");
  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.op_name, "project.update_statuses");
  // The digest is taken over the input as the caller gave it.
  EXPECT_EQ(e.params_hash, ops::params_digest(input));
  EXPECT_EQ(e.files_changed, std::vector<std::string>{project_json()});
  // The project had no list of its own before, so the record holds an empty one, and undoing it
  // leads back to that state rather than to some written-out default.
  EXPECT_EQ(e.undo_data, R"({"before":[]})");

  // A second change keeps the first list for its undo, members as stored.
  ok("project.update_statuses", js(R"([[{"id": "todo"}, {"id": "done"}]])"));
  // The call above used the array form of the input, in which the list is the first element of an
  // outer array. Its entry is now the newest one, at index 0.
  const std::string undo2 = entries().at(0).undo_data.value();
  EXPECT_EQ(undo2, R"({"before":[{"id":"todo"},{"id":"in-progress","label":"Doing"},)"
                   R"({"id":"blocked"},{"id":"review","color":"#fff"},{"id":"done"}]})");
  auto op = registry_.get("project.update_statuses");
  ASSERT_TRUE(op->undo(*ctx_, undo2).has_value());
  EXPECT_EQ(project().statuses, stored);
  ASSERT_TRUE(op->undo(*ctx_, *e.undo_data).has_value());
  EXPECT_TRUE(project().statuses.empty());
  // Undo data is parsed strictly. Text after a complete JSON value is an error, and so is a record
  // without `before`, which is not read as an empty list.
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, R"({"before": []} x)").error().to_string(),
                                "serialization error"));
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, "{}").error().to_string(),
                                "missing field `before`"));
}

// Removing a status is refused while tasks hold it, and the refusal leaves project.json byte for
// byte as it was.
TEST_F(ProjectOpsTest, AStatusInUseCannotBeRemoved) {
  // The project has no stored list at this point, and `blocked` is accepted all the same.
  for (int i = 0; i < 3; ++i) ok("task.create", js(R"({"title": "b", "status": "blocked"})"));
  const std::string before = read_file(root_ / "project.json");
  const json::Value input = js(R"({"statuses": [{"id": "todo"}, {"id": "review"}, {"id": "done"}]})");
  const std::string in_use =
      "internal error: cannot delete status `blocked`: 3 task(s) still use it \u2014 move them to "
      "another status first";
  // The preview counts in the index as the call does.
  EXPECT_EQ(error("project.update_statuses", input, true), in_use);
  EXPECT_EQ(error("project.update_statuses", input), in_use);
  EXPECT_EQ(read_file(root_ / "project.json"), before);
  // The three entries come from the task.create calls; the refused change adds none.
  EXPECT_EQ(entries().size(), 3u);
  // Kept ids are not counted, so keeping blocked is fine.
  ok("project.update_statuses",
     js(R"({"statuses": [{"id": "todo"}, {"id": "blocked", "label": "Stuck"}, {"id": "done"}]})"));
  EXPECT_EQ(project().statuses.size(), 3u);
}

// A key ties a call to its first result: repeating the call with the same key and input returns
// that result and does not run the change again.
TEST_F(ProjectOpsTest, StatusesReplayWithAKey) {
  const RunOptions key{std::string("s"), false};
  const json::Value input = js(R"({"statuses": [{"id": "todo"}, {"id": "done"}]})");
  ASSERT_TRUE(run("project.update_statuses", input, key).has_value());
  // Changed meanwhile: the replay returns the stored result and writes nothing.
  ok("project.update_statuses", js(R"({"statuses": [{"id": "todo"}, {"id": "x"}, {"id": "done"}]})"));
  auto again = run("project.update_statuses", input, key);
  ASSERT_TRUE(again.has_value());
  // The replay reports 2, the count from the first run, although the project now holds the three
  // statuses set in between.
  EXPECT_EQ(again->mutating()->output, (json::Value{{"count", 2}}));
  EXPECT_EQ(project().statuses.size(), 3u);
  // One entry for each of the two real changes and none for the replay.
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(ProjectOpsTest, StatusInputDecoding) {
  // In order: no list at all, a status without an id, an object where the list belongs, an array
  // form with no elements, and a bare number. All fail while the input is decoded, hence the
  // serialization error and not the internal error of the workflow rules.
  for (const char* input : {R"({})", R"({"statuses": [{"label": "x"}]})", R"({"statuses": {}})",
                            R"([])", R"(3)"}) {
    SCOPED_TRACE(input);
    EXPECT_TRUE(testing::starts_with(error("project.update_statuses", js(input)),
                                     "serialization error: "));
  }
}

// ---- project.update_fields ------------------------------------------------------------------

TEST_F(ProjectOpsTest, CustomFieldRules) {
  struct Case {
    std::string fields;
    std::string want;  // empty: accepted
  };
  // The first row breaks two rules and shows that the id is checked before the label; the row with
  // two `a` fields shows that a blank label is reported before a duplicate id. Reserved keys match
  // by exact case, so `Status` passes where `status` does not. Kinds are case-sensitive too:
  // `string` is accepted and `String` is not. A select needs an option, but that option may be an
  // empty string.
  const std::vector<Case> cases = {
      {R"([{"id": "", "label": " ", "kind": "text"}])",
       "internal error: custom field id must not be empty"},
      {R"([{"id": "status", "label": "S", "kind": "text"}])",
       "internal error: custom field id `status` collides with a reserved key"},
      {R"([{"id": "assigned_to", "label": "S", "kind": "text"}])", "`assigned_to` collides"},
      {R"([{"id": "title", "label": "S", "kind": "text"}])", "`title` collides"},
      {R"([{"id": "a", "label": "A", "kind": "text"}, {"id": "a", "label": "\u00a0", "kind": "text"}])",
       "internal error: custom field `a` must have a non-empty label"},
      {R"([{"id": "a", "label": "A", "kind": "text"}, {"id": "a", "label": "B", "kind": "date"}])",
       "internal error: duplicate custom field id: a"},
      {R"([{"id": "s", "label": "S", "kind": "select"}])",
       "internal error: select custom field `s` must have at least one option"},
      {R"([{"id": "a", "label": "A", "kind": "String"}])",
       "serialization error: unknown custom field kind: String"},
      {R"([{"id": "a", "label": "A", "kind": "dropdown"}])", "unknown custom field kind: dropdown"},
      {R"([{"id": "a", "kind": "text"}])", "serialization error: "},
      {R"([])", ""},
      {R"([{"id": "Status", "label": "S", "kind": "select", "options": [""]},
          {"id": "description", "label": "D", "kind": "number", "options": ["kept"]},
          {"id": "assignees", "label": "A", "kind": "checkbox", "required": true},
          {"id": "story_points", "label": "P", "kind": "string"}])",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const json::Value input = js(R"({"fields": )" + c.fields + "}");
    if (c.want.empty()) {
      // The expected count comes from the input itself: the empty list gives "0 fields" and the
      // last row "4 fields".
      EXPECT_EQ(preview("project.update_fields", input),
                settings_change(fmt::format("{} fields", input["fields"].size())));
      continue;
    }
    EXPECT_TRUE(testing::has_text(error("project.update_fields", input), c.want));
    EXPECT_TRUE(testing::has_text(error("project.update_fields", input, true), c.want));
  }
  EXPECT_TRUE(project().custom_fields.empty());
  EXPECT_TRUE(entries().empty());
}

TEST_F(ProjectOpsTest, FieldsAreReplacedAuditedAndUndone) {
  // The task file carries a `risk` value before any such field is defined, so the test can show
  // that defining and dropping the field leaves the file alone.
  dir_.write("proj/tasks/T-001.md", "---\nid: T-001\ntitle: t\nrisk: high\n---\n");
  const json::Value input = js(R"({"fields": [{"id": "risk", "label": "Risk", "kind": "string"}]})");
  EXPECT_EQ(ok("project.update_fields", input), (json::Value{{"count", 1}}));
  // `string` is accepted as another name for the text kind. What is stored is Text, and the undo
  // record below spells it "text".
  EXPECT_EQ(project().custom_fields,
            (std::vector<CustomField>{{"risk", "Risk", CustomFieldKind::Text, {}, false}}));
  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.files_changed, std::vector<std::string>{project_json()});
  EXPECT_EQ(e.undo_data, R"({"before":[]})");

  // Array form again, with an empty list as its first element: this call removes all custom
  // fields.
  ok("project.update_fields", js(R"([[]])"));
  // Unlike a status, a field is recorded with its default members too: the empty options and
  // required set to false.
  EXPECT_EQ(entries().at(0).undo_data,
            R"({"before":[{"id":"risk","label":"Risk","kind":"text","options":[],"required":false}]})");
  // Values that tasks hold stay in their files.
  EXPECT_EQ(read_file(root_ / "tasks" / "T-001.md"), "---\nid: T-001\ntitle: t\nrisk: high\n---\n");
  auto op = registry_.get("project.update_fields");
  ASSERT_TRUE(op->undo(*ctx_, entries().at(0).undo_data.value()).has_value());
  EXPECT_EQ(project().custom_fields.size(), 1u);
  ASSERT_TRUE(op->undo(*ctx_, *e.undo_data).has_value());
  EXPECT_TRUE(project().custom_fields.empty());
}

// ---- project.update_image -------------------------------------------------------------------

TEST(ProjectImageExtension, AllowedNamesAndRefusals) {
  struct Case {
    std::string source;
    std::string want;  // the extension, or a part of the error
  };
  // Judged by the name alone, so none of these paths has to exist. The extension is lowercased,
  // and only the last suffix counts: x.tar.gz is refused as `.gz`. A name that is just `.png` has
  // no extension, whereas `x.` has an empty one and is refused as an unsupported type.
  const std::vector<Case> cases = {
      {"/a/photo.PNG", "png"},
      {"/a/b.c/x.JpEg", "jpeg"},
      {"/a/x.svg", "svg"},
      {"/a/.png", "project image source has no file extension"},
      {"/a/noext", "project image source has no file extension"},
      {"", "project image source has no file extension"},
      {"/a/..", "project image source has no file extension"},
      {"/a/dir/", "project image source has no file extension"},
      {"/a/x.", "unsupported project image type `.` \u2014 allowed: png, jpg, jpeg, webp, gif, svg"},
      {"/a/x.tiff", "unsupported project image type `.tiff`"},
      {"/a/x.tar.gz", "unsupported project image type `.gz`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = project_image_extension(c.source);
    // want serves both outcomes. A row expected to fail that succeeds is still caught, because its
    // error text never equals an extension.
    if (r) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(testing::has_text(r.error().to_string(), "internal error: " + c.want));
    }
  }
}

// Adds helpers for source pictures, the stored copy under assets and the newest undo record.
// last_undo() and undo_last() both read entry 0, so they have to follow directly after the change
// they are about.
class ProjectImageTest : public ProjectOpsTest {
 protected:
  // A source file outside the project.
  std::string source(std::string_view name, std::string_view bytes) {
    return path_text(dir_.write("src/" + std::string(name), bytes));
  }
  json::Value set(const std::string& path) { return json::Value{{"source_path", path}}; }
  UndoProjectImage last_undo() {
    return undo::decode<UndoProjectImage>(entries().at(0).undo_data.value()).value();
  }
  std::filesystem::path asset(std::string_view name) const { return root_ / "assets" / name; }
  // Writes the field directly, without the operation, so a test can start from a value that the
  // operation would not produce, such as one naming a missing file.
  void set_image_field(std::optional<std::string> v) {
    Project p = Project::load(root_).value();
    ASSERT_TRUE(p.set_image(std::move(v)).has_value());
  }
  Status undo_last() {
    return registry_.get("project.update_image")->undo(*ctx_, entries().at(0).undo_data.value());
  }
};

TEST_F(ProjectImageTest, SetReplaceClearAndUndoEachStep) {
  // The picture is stored under a fixed name with the source's extension in lowercase, so
  // photo.PNG becomes assets/project-image.png.
  EXPECT_EQ(ok("project.update_image", set(source("photo.PNG", "png-1"))),
            (json::Value{{"image", "assets/project-image.png"}}));
  EXPECT_EQ(read_file(asset("project-image.png")), "png-1");
  EXPECT_EQ(project().image, "assets/project-image.png");
  AuditEntry e = entries().at(0);
  EXPECT_EQ(e.files_changed, std::vector<std::string>{project_json()});
  // With no earlier image the three prior members are null. Only the written path is recorded,
  // which is what the undo has to remove.
  EXPECT_EQ(*e.undo_data,
            R"({"prior_field":null,"prior_abs_path":null,"prior_bytes_b64":null,"wrote_abs_path":")" +
                path_text(asset("project-image.png")) + R"("})");

  // Replacing by a jpg removes the png; the undo record keeps its bytes and both paths.
  ok("project.update_image", set(source("b.jpg", "jpg-2")));
  EXPECT_FALSE(std::filesystem::exists(asset("project-image.png")));
  EXPECT_EQ(read_file(asset("project-image.jpg")), "jpg-2");
  // A change of extension changes the file name, so the old path and the new one differ. Since the
  // png is gone from disk, its bytes have to be in the record for the undo to restore it.
  EXPECT_EQ(last_undo(), (UndoProjectImage{"assets/project-image.png",
                                           path_text(asset("project-image.png")),
                                           base64::encode(std::string_view("png-1")),
                                           path_text(asset("project-image.jpg"))}));
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_FALSE(std::filesystem::exists(asset("project-image.jpg")));
  EXPECT_EQ(read_file(asset("project-image.png")), "png-1");
  EXPECT_EQ(project().image, "assets/project-image.png");

  // Clear removes the file; undo puts file and field back.
  EXPECT_EQ(ok("project.update_image", js("{}")), (json::Value{{"image", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(asset("project-image.png")));
  EXPECT_FALSE(project().image.has_value());
  // Clearing writes no file, so its undo has nothing to remove and only puts the old one back.
  EXPECT_EQ(last_undo().wrote_abs_path, std::nullopt);
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_EQ(read_file(asset("project-image.png")), "png-1");
  EXPECT_EQ(project().image, "assets/project-image.png");

  // Undo of the first set: the written file goes, the field is cleared.
  ok("project.update_image", js(R"({"source_path": null})"));
  ok("project.update_image", set(source("c.gif", "gif")));
  // The clear just before left no image, so this set starts from the same state as the first one,
  // and its undo has to empty the field.
  EXPECT_EQ(last_undo().prior_field, std::nullopt);
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_FALSE(std::filesystem::exists(asset("project-image.gif")));
  EXPECT_FALSE(project().image.has_value());
}

// Both sources are png, so the old and the new picture share one path. The undo must leave the old
// bytes there, and not end with the file removed because it was the one written.
TEST_F(ProjectImageTest, SameNameIsReplacedInPlace) {
  ok("project.update_image", set(source("a.png", "one")));
  ok("project.update_image", set(source("b.png", "two")));
  EXPECT_EQ(read_file(asset("project-image.png")), "two");
  EXPECT_EQ(last_undo().prior_bytes_b64, base64::encode(std::string_view("one")));
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_EQ(read_file(asset("project-image.png")), "one");
}

TEST_F(ProjectImageTest, ClearingAMissingFileOrNoImage) {
  ok("project.update_image", js("[]"));
  // With no image set, clearing succeeds and leaves a record with all four members empty.
  EXPECT_EQ(last_undo(), UndoProjectImage{});
  set_image_field("assets/gone.png");
  ok("project.update_image", js("[null]"));
  // The field named a file that does not exist, so its path is recorded without bytes. The undo
  // then restores the field but creates no file.
  EXPECT_EQ(last_undo(), (UndoProjectImage{"assets/gone.png", path_text(asset("gone.png")),
                                           std::nullopt, std::nullopt}));
  ASSERT_TRUE(undo_last().has_value());
  EXPECT_EQ(project().image, "assets/gone.png");
  EXPECT_FALSE(std::filesystem::exists(asset("gone.png")));
}

TEST_F(ProjectImageTest, SourceRefusalsTouchNothing) {
  const std::string fifo = path_text(dir_ / "src" / "pipe.png");
  // Writing this file creates the src folder, which mkfifo and the folder below it need.
  dir_.write("src/keep", "");
  // Opening a FIFO that has no writer can block, so the operation has to recognise it as no
  // regular file instead of trying to read it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ / "src" / "dir.png");
  // Exactly the largest size allowed. The big.png row adds one byte and is refused with 5242881;
  // the last step of the test shows that 5242880 bytes are accepted.
  const std::string limit(kMaxProjectImageBytes, 'x');
  struct Case {
    std::string source;
    std::string want;
  };
  // The name is checked before the disk: missing.tiff is refused for its type and not because it
  // is missing, and an empty path is refused for having no extension before anyone asks whether it
  // is absolute.
  const std::vector<Case> cases = {
      {"", "internal error: project image source has no file extension"},
      {"rel/photo.png", "internal error: project image source must be an absolute path"},
      {fifo, "internal error: project image source is not a regular file: " + fifo},
      {path_text(dir_ / "src" / "dir.png"), "is not a regular file"},
      {path_text(dir_ / "src" / "missing.png"),
       "filesystem error at " + path_text(dir_ / "src" / "missing.png") + ": "},
      {path_text(dir_ / "src" / "missing.tiff"), "unsupported project image type `.tiff`"},
      {source("big.png", limit + "y"),
       "internal error: project image too large (5242881 bytes) \u2014 max is 5242880 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string got = error("project.update_image", set(c.source));
    EXPECT_TRUE(testing::has_text(got, c.want));
    // The preview must give the call's full text, not merely contain the expected part.
    EXPECT_EQ(error("project.update_image", set(c.source), true), got);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "assets" / "project-image.png"));
  EXPECT_FALSE(project().image.has_value());
  EXPECT_TRUE(entries().empty());

  ok("project.update_image", set(source("exact.png", limit)));
  EXPECT_EQ(std::filesystem::file_size(asset("project-image.png")), kMaxProjectImageBytes);
}

// A source inside the project is project content: read beneath the root, through no link that
// leads out of it, however the path is spelled. One outside is the user's own, links and all.
TEST_F(ProjectImageTest, ASourceInsideTheProjectIsReadBeneathTheRoot) {
  const std::filesystem::path secret = dir_.write("secret.png", "secret");
  dir_.write("proj/docs/pic.png", "inside");
  std::filesystem::create_directories(root_ / "assets");
  std::filesystem::create_symlink(secret, root_ / "assets" / "logo.png");
  // A link to a folder: in docs/out/secret.png the way out of the project lies in the middle of
  // the path and not at its end.
  std::filesystem::create_symlink(dir_.path(), root_ / "docs" / "out");
  // A relative target is resolved from the link's own folder, so this one leads from assets to
  // docs/pic.png and stays inside the project.
  std::filesystem::create_symlink("../docs/pic.png", root_ / "assets" / "in.png");
  std::filesystem::create_symlink(secret, dir_ / "link.png");
  struct Case {
    std::filesystem::path source;
    std::string want;  // the picture set, or the error's text
  };
  // The second row reaches logo.png by way of `..` and must be refused like the first. The last
  // one is a link too, but it lies outside the project, so it is followed.
  const Case cases[] = {
      {root_ / "assets" / "logo.png", "path escapes project root"},
      {root_ / "docs" / ".." / "assets" / "logo.png", "path escapes project root"},
      {root_ / "docs" / "out" / "secret.png", "path escapes project root"},
      {root_ / "assets" / "in.png", "inside"},
      {root_ / "docs" / "pic.png", "inside"},
      {dir_ / "link.png", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_text(c.source));
    const json::Value input = set(path_text(c.source));
    auto r = run("project.update_image", input);
    if (c.want == "inside" || c.want == "secret") {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(asset("project-image.png")), c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The error names the source as the caller spelled it, with `..` left in, and not the place a
    // link leads to.
    EXPECT_EQ(r.error().to_string(),
              fmt::format("filesystem error at {}: {}", path_text(c.source), c.want));
    EXPECT_EQ(error("project.update_image", input, true), r.error().to_string());
  }
  // One entry for each of the three rows that set a picture; the three refused ones leave none.
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(ProjectImageTest, AFieldOutsideAssetsIsNeverReadOrRemoved) {
  dir_.write("outside.png", "secret");
  // Three ways to name something other than an asset: a path climbing out of the root, a file
  // inside the root but not in assets, and an absolute path.
  for (const std::string field : {"../outside.png", "project.json", "/etc/hostname"}) {
    SCOPED_TRACE(field);
    // Set, then its undo.
    set_image_field(field);
    ok("project.update_image", set(source("a.png", "new")));
    UndoProjectImage u = last_undo();
    EXPECT_EQ(u.prior_field, field);
    // Joining an absolute path replaces the left side, so for the last field this is /etc/hostname
    // itself and not a path below the root.
    EXPECT_EQ(u.prior_abs_path, path_text(root_ / field));
    // The path is recorded but the file's bytes are not, so an undo record cannot carry content
    // from outside assets.
    EXPECT_EQ(u.prior_bytes_b64, std::nullopt);
    ASSERT_TRUE(undo_last().has_value());
    // The undo restores the field's text as it was, although the operation does not touch the file
    // it names.
    EXPECT_EQ(project().image, field);
    EXPECT_FALSE(std::filesystem::exists(asset("project-image.png")));
    // Clear, then its undo.
    ok("project.update_image", js("{}"));
    EXPECT_EQ(last_undo().prior_bytes_b64, std::nullopt);
    ASSERT_TRUE(undo_last().has_value());
    EXPECT_EQ(project().image, field);
    EXPECT_EQ(read_file(dir_ / "outside.png"), "secret");
    EXPECT_TRUE(std::filesystem::exists(root_ / "project.json"));
  }
  // Searches the complete records from all rounds, while the checks above look only at
  // prior_bytes_b64.
  for (const AuditEntry& e : entries()) EXPECT_FALSE(testing::has_text(*e.undo_data, "c2VjcmV0"));
}

TEST_F(ProjectImageTest, UndoChecksTheWholeRecordFirst) {
  ok("project.update_image", set(source("a.png", "png")));
  auto op = registry_.get("project.update_image");
  // The picture really in use. A record that pairs this path with a fault elsewhere would delete
  // the picture if the undo acted before it had checked everything.
  const std::string wrote = path_text(asset("project-image.png"));
  struct Case {
    UndoProjectImage rec;
    std::string want;
  };
  // The members are prior field, prior path, prior bytes and written path. project.json lies in
  // the root and is still refused, so the limit is the assets folder. The last two rows have a
  // valid written path and fail only on the prior path or on the bytes.
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, std::nullopt, path_text(root_ / "project.json")},
       "path escapes project root"},
      {{std::nullopt, std::nullopt, std::nullopt, path_text(dir_ / "outside.png")},
       "path escapes project root"},
      {{"x", path_text(root_ / "tasks" / "T-001.md"), base64::encode(std::string_view("x")), wrote},
       "path escapes project root"},
      {{"x", path_text(asset("old.png")), "not base64!", wrote},
       "internal error: invalid base64 in undo: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(testing::has_text(op->undo(*ctx_, undo::encode(c.rec)).error().to_string(),
                                  c.want));
  }
  // Nothing was touched by the refused records.
  EXPECT_EQ(read_file(asset("project-image.png")), "png");
  EXPECT_EQ(project().image, "assets/project-image.png");
  EXPECT_FALSE(std::filesystem::exists(root_ / "tasks" / "T-001.md"));
  // A repeated member is an error; neither of the two values is chosen silently.
  EXPECT_TRUE(testing::has_text(
      op->undo(*ctx_, R"({"prior_field": "a", "prior_field": "b"})").error().to_string(),
      "duplicate field `prior_field`"));
}

TEST_F(ProjectImageTest, UndoArrayFormTakesAllFourFields) {
  ok("project.update_image", set(source("a.png", "png")));
  auto op = registry_.get("project.update_image");
  // Dumped as JSON, which gives a quoted and escaped string that can be pasted into the array
  // texts below.
  const std::string wrote = json::to_compact(json::Value(path_text(asset("project-image.png"))));
  struct Case {
    std::string data;
    std::string want;
  };
  // The count must be exactly four. Shorter arrays are refused by their length, while a fifth
  // element is reported as trailing characters.
  const Case cases[] = {
      {"[null, null, null]", "invalid length 3, expected struct UndoProjectImage with 4 elements"},
      {"[]", "invalid length 0, expected struct UndoProjectImage with 4 elements"},
      {"[null, null, null, " + wrote + ", null]", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = op->undo(*ctx_, c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(testing::has_text(r.error().to_string(), c.want)) << r.error().to_string();
  }
  // The refused records left the picture alone.
  EXPECT_EQ(read_file(asset("project-image.png")), "png");
  EXPECT_EQ(project().image, "assets/project-image.png");

  // The same written path with three nulls is a valid record: the file is removed, and the null
  // prior field clears the image.
  ASSERT_TRUE(op->undo(*ctx_, "[null, null, null, " + wrote + "]").has_value());
  EXPECT_FALSE(std::filesystem::exists(asset("project-image.png")));
  EXPECT_EQ(project().image, std::nullopt);
}

// A preview reads and checks what the call reads and checks before its first change, and fails
// as it would; it changes nothing.
TEST_F(ProjectImageTest, PreviewChecksWhatTheCallChecks) {
  const std::string photo = source("photo.png", "png");
  EXPECT_EQ(preview("project.update_image", set(photo)), settings_change("set image"));
  EXPECT_EQ(preview("project.update_image", js("{}")), settings_change("clear image"));
  EXPECT_EQ(preview("project.update_image", js(R"({"source_path": null})")),
            settings_change("clear image"));
  EXPECT_FALSE(std::filesystem::exists(asset("project-image.png")));
  // This remove() deletes a folder only if it is empty, so it relies on the previews above having
  // left nothing in assets. A plain file then takes the folder's place.
  std::filesystem::remove(root_ / "assets");
  dir_.write("proj/assets", "a file where the folder goes");
  // Two sources that do not exist, one of them also of a refused type, then a good photo that can
  // no longer be stored because assets is a file, and an input of the wrong type.
  for (const json::Value& input :
       {set("/no/such/file.png"), set("/no/such/file.tiff"), set(photo), js("[1]")}) {
    SCOPED_TRACE(input.dump());
    // The two runs may be evaluated in either order. That does no harm, because both are refused
    // and change nothing.
    EXPECT_EQ(error("project.update_image", input, true), error("project.update_image", input));
  }
  // For the good photo the error has to point at assets, the place that blocks the write, and not
  // at the source.
  EXPECT_TRUE(testing::has_text(error("project.update_image", set(photo), true),
                                path_text(root_ / "assets")));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ProjectImageTest, ReplayWithAKey) {
  const RunOptions key{std::string("img"), false};
  const json::Value input = set(source("a.png", "1"));
  ASSERT_TRUE(run("project.update_image", input, key).has_value());
  ok("project.update_image", js("{}"));
  // The image was cleared after the first run. Repeating that run with its key must not set it
  // again, so the field stays empty and the entries stay at two: the set and the clear.
  ASSERT_TRUE(run("project.update_image", input, key).has_value());
  EXPECT_FALSE(project().image.has_value());
  EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
}  // namespace corvane
