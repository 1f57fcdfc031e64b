/*
 * Exercises replacing a document's body and the doc.read, doc.update and doc.delete operations,
 * along with their previews, refusals, audit entries and undo. The tests place files under the
 * fixture's docs folder, call operations by registered name with JSON input, and compare the bytes
 * on disk, the rows of the docs table and the audit entries. put() writes a file and indexes it,
 * while a bare dir_.write leaves the index unaware of it, and some tests depend on that
 * difference. Undo is called straight on the registered operation with the data kept in the audit
 * entry.
 */
#include "ops/doc_ops.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "index/indexer.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;
using testing::read_file;

// Paths come in two forms: doc() for filesystem calls, and doc_text() for comparing with operation
// output, audit entries and the path column.
class DocOpsTest : public testing::OpFixture {
 protected:
  std::filesystem::path doc(std::string_view rel) const { return root_ / "docs" / rel; }
  std::string doc_text(std::string_view rel) const { return path_text(doc(rel)); }

  // Writes a document and indexes it.
  void put(std::string_view rel, std::string_view text) {
    dir_.write("proj/docs/" + std::string(rel), text);
    // Indexing directly, not through an operation, keeps setup out of the audit log. A failed
    // ASSERT leaves only put(), so the test itself would go on with the file written but not
    // indexed.
    auto r = index::reindex_doc_file(ctx_->index, ctx_->project, doc(rel));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::string body_row(std::string_view rel) {
    // db() gives text as a quoted SQL literal, so callers compare with the quotes included, while
    // a count comes back bare as "0". The path is pasted into the statement, so a name used here
    // must not contain a single quote.
    return db(fmt::format("SELECT body FROM docs WHERE path = '{}'", doc_text(rel)));
  }
};

// The new body replaces everything after the closing line, with nothing trimmed. A text without a
// complete block counts as all body, so the result is the new body alone and a leading BOM goes
// with the old text.
TEST(ReplaceDocBody, KeepsTheBlockByteForByte) {
  struct Case {
    std::string name;
    std::string text;
    std::string body;
    std::string want;
  };
  // The ending added after a final closing line follows the block's own style. A last line of
  // "---\r" already has half of a CRLF, so only "\n" is added, giving "---\r\nnew". With an empty
  // body nothing is added and the text stays as it was.
  const std::vector<Case> cases = {
      {"lf", "---\ntitle: a\n---\nold\n", "new\n", "---\ntitle: a\n---\nnew\n"},
      {"crlf", "---\r\ntitle: a\r\n---\r\nold\r\n", "new", "---\r\ntitle: a\r\n---\r\nnew"},
      {"bom kept with a block", "\xEF\xBB\xBF---\nx: 1\n---\nold", "new",
       "\xEF\xBB\xBF---\nx: 1\n---\nnew"},
      {"empty body", "---\nx: 1\n---\nold", "", "---\nx: 1\n---\n"},
      {"no block", "# Old\n", "new", "new"},
      {"bom dropped without a block", "\xEF\xBB\xBF# Old\n", "new", "new"},
      {"unterminated", "---\nx: 1\nold\n", "new", "new"},
      {"body kept as given", "---\n---\n", "  \n---\n", "---\n---\n  \n---\n"},
      // A closing line that ends the file gets a line ending of its own before the body.
      {"closing at end, lf", "---\nx: 1\n---", "new\n", "---\nx: 1\n---\nnew\n"},
      {"closing at end, crlf", "---\r\nx: 1\r\n---", "new", "---\r\nx: 1\r\n---\r\nnew"},
      {"closing with cr at end", "---\r\nx: 1\r\n---\r", "new", "---\r\nx: 1\r\n---\r\nnew"},
      {"closing at end, empty body", "---\nx: 1\n---", "", "---\nx: 1\n---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_doc_body(c.text, c.body), c.want);
  }
}

TEST_F(DocOpsTest, ReadGivesBodyTitleMetadataAndPaths) {
  put("notes/plain.md", "intro\n# Heading\ntext\n");
  put("notes/titled.md", "---\ntitle: Front\n---\n# Heading\n");
  put("task-like.md", "---\nid: T-009\ntitle: Task doc\nstatus: done\n---\nb\n");

  // The returned path is resolved while rel_path echoes the input, dots included. Without front
  // matter the title comes from the heading, even though another line stands before it.
  json::Value out = ok("doc.read", js(R"({"path": "notes/../notes/plain.md"})"));
  EXPECT_EQ(json::to_compact(out),
            fmt::format(R"({{"body":"intro\n# Heading\ntext\n","kind":"doc","metadata":null,)"
                        R"("path":"{}","rel_path":"notes/../notes/plain.md","title":"Heading"}})",
                        doc_text("notes/plain.md")));
  // Input may also be an array that gives the fields in order. A front matter title wins over the
  // heading, and a block holding only a title leaves metadata null, unlike the id and status of
  // task-like.md.
  out = ok("doc.read", js(R"(["notes/titled.md"])"));
  EXPECT_EQ(out["title"], "Front");
  EXPECT_TRUE(out["metadata"].is_null());
  EXPECT_EQ(out["body"], "# Heading\n");
  out = ok("doc.read", js(R"({"path": "task-like.md"})"));
  EXPECT_EQ(out["metadata"]["id"], "T-009");
  EXPECT_EQ(out["metadata"]["status"], "done");
  EXPECT_TRUE(entries().empty());
}

TEST_F(DocOpsTest, RefusalsOfEveryOperation) {
  // doc.read refuses these three files, yet put() asserts that reindexing each one succeeds, so
  // the indexer has to take them without returning an error.
  put("bad-utf8.md", "\xff\n");
  put("open.md", "---\ntitle: x\n");
  put("bad-yaml.md", "---\ntitle: [\n---\n");
  std::filesystem::create_directories(doc("folder.md"));
  struct Case {
    std::string input;
    std::string want;
    bool all = true;  // the same for update and delete (given a body), not only for read
  };
  // Each wanted text is a piece that fits every operation tried, so "expected struct Doc" also
  // covers the longer DocUpdateInput. Shared cases with a path carry a body as well, or doc.update
  // would fail for want of it; the other two operations must tolerate the extra key.
  const std::vector<Case> cases = {
      {R"({})", "serialization error: missing field `path`"},
      {R"({"path": 1, "body": ""})", "serialization error: invalid type"},
      {R"(7)", "expected struct Doc"},
      {R"({"path": "../project.json", "body": ""})",
       "filesystem error at " + path_text(root_ / "docs" / "../project.json") +
           ": path escapes project root"},
      {R"({"path": "missing.md", "body": ""})",
       "filesystem error at " + doc_text("missing.md") + ": "},
      {R"({"path": "folder.md", "body": ""})", "filesystem error at " + doc_text("folder.md")},
      {R"({"path": "bad-utf8.md", "body": ""})",
       "filesystem error at " + doc_text("bad-utf8.md") + ": stream did not contain valid UTF-8"},
      {R"({"path": "open.md"})",
       "parse error in " + doc_text("open.md") + ": frontmatter block is not terminated by ---",
       false},
      {R"({"path": "bad-yaml.md"})", "parse error in " + doc_text("bad-yaml.md"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(testing::has_text(error("doc.read", js(c.input)), c.want));
    // The two front matter cases end here. Their inputs have no body, and replacing a body treats
    // an unterminated block as plain text, not as an error.
    if (!c.all) continue;
    for (const char* op : {"doc.update", "doc.delete"}) {
      EXPECT_TRUE(testing::has_text(error(op, js(c.input)), c.want)) << op;
      EXPECT_TRUE(testing::has_text(error(op, js(c.input), true), c.want)) << op << " preview";
    }
  }
  EXPECT_TRUE(testing::has_text(error("doc.update", js(R"(["a.md"])")),
                                "invalid length 1, expected struct DocUpdateInput with 2 elements"));
  // A refused update must not create the file it failed to find.
  EXPECT_FALSE(std::filesystem::exists(doc("missing.md")));
  EXPECT_EQ(read_file(doc("open.md")), "---\ntitle: x\n");
  EXPECT_TRUE(entries().empty());

  // No docs/ folder at all.
  std::filesystem::remove_all(root_ / "docs");
  // The error names the docs folder itself, not a.md inside it.
  EXPECT_TRUE(testing::has_text(error("doc.read", js(R"(["a.md"])")),
                                "filesystem error at " + path_text(root_ / "docs") + ": "));
}

TEST_F(DocOpsTest, UpdateKeepsCrlfFrontMatterAndPreviewShowsTheExactBytes) {
  const std::string before = "---\r\ntitle: Plan\r\n---\r\nold body\r\n";
  put("plan.md", before);
  const json::Value input = js(R"({"path": "plan.md", "body": "new body\r\n"})");
  const std::string want = "---\r\ntitle: Plan\r\n---\r\nnew body\r\n";

  // The preview carries the whole file before and after. It runs ahead of the real update so that
  // the next checks can show that it touched neither the disk nor the audit log.
  const OperationPreview p = preview("doc.update", input);
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0], (PreviewChange{doc_text("plan.md"), PreviewKind::Update, before, want}));
  EXPECT_EQ(read_file(doc("plan.md")), before);
  EXPECT_TRUE(entries().empty());

  json::Value out = ok("doc.update", input);
  EXPECT_EQ(out, (json::Value{{"path", doc_text("plan.md")}, {"rel_path", "plan.md"}}));
  EXPECT_EQ(read_file(doc("plan.md")), want);
  EXPECT_EQ(body_row("plan.md"), "'new body\r\n'");

  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.op_name, "doc.update");
  EXPECT_EQ(e.params_hash, ops::params_digest(input));
  EXPECT_EQ(e.files_changed, std::vector<std::string>{doc_text("plan.md")});
  // The undo data holds the complete former file, front matter included, not just the old body.
  EXPECT_EQ(*e.undo_data, undo::encode(UndoDocUpdate{doc_text("plan.md"), before}));

  // Undo: the earlier bytes, the index left as it was.
  auto op = registry_.get("doc.update");
  // Undoing an update restores only the file; the row keeps the new body until something reindexes
  // it. Undoing a delete brings the row back too.
  ASSERT_TRUE(op->undo(*ctx_, *e.undo_data).has_value());
  EXPECT_EQ(read_file(doc("plan.md")), before);
  EXPECT_EQ(body_row("plan.md"), "'new body\r\n'");
}

TEST_F(DocOpsTest, UpdateOfAClosingLineAtTheEndOfTheFileKeepsTheBlockClosed) {
  // With no line ending after the block, simply appending the body would give "---# Other", which
  // closes nothing, and the title could not be read back.
  put("end.md", "---\ntitle: Kept\n---");
  ok("doc.update", js(R"({"path": "end.md", "body": "# Other\n"})"));
  EXPECT_EQ(read_file(doc("end.md")), "---\ntitle: Kept\n---\n# Other\n");
  EXPECT_EQ(ok("doc.read", js(R"(["end.md"])"))["title"], "Kept");
}

TEST_F(DocOpsTest, UpdateWithAKeyReplaysTheStoredResult) {
  put("a.md", "old");
  const RunOptions key{std::string("doc-key"), false};
  auto first = run("doc.update", js(R"(["a.md", "one"])"), key);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The edit between the two runs tells a replay from a second write: had the operation run again,
  // the file would hold "one" and there would be two audit entries.
  put("a.md", "changed by hand");
  auto again = run("doc.update", js(R"(["a.md", "one"])"), key);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_json_bytes(), first->to_json_bytes());
  EXPECT_EQ(read_file(doc("a.md")), "changed by hand");
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(DocOpsTest, DeleteRemovesFileAndRowsAndUndoBringsThemBack) {
  const std::string text = "---\r\ntitle: Gone\r\n---\r\nbody\r\n";
  put("sub/gone.md", text);
  const json::Value input = js(R"({"path": "sub/gone.md"})");
  const OperationPreview p = preview("doc.delete", input);
  ASSERT_EQ(p.changes.size(), 1u);
  EXPECT_EQ(p.changes[0],
            (PreviewChange{doc_text("sub/gone.md"), PreviewKind::Delete, text, std::nullopt}));
  EXPECT_TRUE(std::filesystem::exists(doc("sub/gone.md")));

  EXPECT_EQ(ok("doc.delete", input),
            (json::Value{{"path", doc_text("sub/gone.md")}, {"rel_path", "sub/gone.md"}}));
  EXPECT_FALSE(std::filesystem::exists(doc("sub/gone.md")));
  EXPECT_EQ(db("SELECT count(*) FROM docs"), "0");
  const AuditEntry e = entries().at(0);
  EXPECT_EQ(e.files_changed, std::vector<std::string>{doc_text("sub/gone.md")});
  EXPECT_EQ(*e.undo_data, undo::encode_path_before(UndoDelete{doc_text("sub/gone.md"), text}));

  auto op = registry_.get("doc.delete");
  ASSERT_TRUE(op->undo(*ctx_, *e.undo_data).has_value());
  EXPECT_EQ(read_file(doc("sub/gone.md")), text);
  EXPECT_EQ(body_row("sub/gone.md"), "'body\r\n'");

  // Its folder gone meanwhile: the undo fails and creates nothing.
  std::filesystem::remove_all(doc("sub"));
  EXPECT_TRUE(testing::has_text(op->undo(*ctx_, *e.undo_data).error().to_string(),
                                "filesystem error at "));
  EXPECT_FALSE(std::filesystem::exists(doc("sub")));

  // A document that was never indexed is deleted all the same.
  dir_.write("proj/docs/unindexed.md", "x");
  ok("doc.delete", js(R"(["unindexed.md"])"));
  EXPECT_FALSE(std::filesystem::exists(doc("unindexed.md")));
}

TEST_F(DocOpsTest, AFailedRemovalKeepsTheRowsAndReportsTheError) {
  put("stay.md", "# Stay\n");
  {
    // The hook makes the removal fail without relying on file permissions, which a root user would
    // bypass. The inner block ends its lifetime before the checks.
    mutation::ScopedRemoveHook hook([](const std::filesystem::path&) { return EACCES; });
    EXPECT_TRUE(testing::has_text(error("doc.delete", js(R"(["stay.md"])")),
                                  "filesystem error at " + doc_text("stay.md") + ": "));
  }
  EXPECT_TRUE(std::filesystem::exists(doc("stay.md")));
  // The row has to survive a failed removal, or a document still on disk would vanish from the
  // index.
  EXPECT_EQ(db("SELECT title FROM docs"), "'Stay'");
  EXPECT_TRUE(entries().empty());
}

// A write of a file under a name no document has is refused, so every document written stays in
// the index: a reconcile afterwards finds nothing to prune and search agrees with a rebuild.
TEST_F(DocOpsTest, WritesIndexOnlyTheNamesAReconcileKeeps) {
  dir_.write("proj/.corvane/templates/doc/note.md", "# {{title}}\n\nkeptword\n");
  // These files are written without indexing, so the rows found at the end come from the
  // operations alone.
  dir_.write("proj/docs/notes.txt", "old");
  dir_.write("proj/docs/plain.md", "old");
  dir_.write("proj/docs/.drafts/d.md", "old");
  struct Call {
    std::string op;
    json::Value input;
    bool done;
  };
  // The refused names either lack the .md ending or lie in a folder that starts with a dot.
  const std::vector<Call> calls = {
      {"doc.update", js(R"({"path": "notes.txt", "body": "keptword"})"), false},
      {"doc.update", js(R"({"path": "plain.md", "body": "keptword"})"), true},
      {"doc.update", js(R"({"path": ".drafts/d.md", "body": "keptword"})"), false},
      {"template.instantiate_doc",
       js(R"({"template_id": "note", "rel_path": "t.txt", "title": "T"})"), false},
      {"template.instantiate_doc",
       js(R"({"template_id": "note", "rel_path": "t.md", "title": "T"})"), true},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(run(c.op, c.input).has_value(), c.done);
  }
  EXPECT_EQ(read_file(doc("notes.txt")), "old");
  EXPECT_EQ(read_file(doc(".drafts/d.md")), "old");
  EXPECT_FALSE(std::filesystem::exists(doc("t.txt")));
  // The inner ORDER BY fixes the order of the joined paths, with plain.md before t.md.
  EXPECT_EQ(db("SELECT group_concat(path, ',') FROM (SELECT path FROM docs ORDER BY path)"),
            fmt::format("'{},{}'", doc_text("plain.md"), doc_text("t.md")));
  EXPECT_EQ(ok("index.reconcile", json::Value::object())["pruned"], 0);
  EXPECT_EQ(ok("search", js(R"({"query": "keptword", "include_docs": true})")).size(), 2U);
}

TEST_F(DocOpsTest, UndoPathsMustLieUnderDocs) {
  put("a.md", "a");
  dir_.write("proj/tasks/T-001.md", "task");
  // One path in a sibling folder of the project, one outside the project root, and one relative
  // path that climbs upwards.
  const std::vector<std::string> outside = {path_text(root_ / "tasks" / "T-001.md"),
                                            path_text(dir_ / "outside.md"), "../x.md"};
  for (const std::string& path : outside) {
    SCOPED_TRACE(path);
    const std::string upd = undo::encode(UndoDocUpdate{path, "evil"});
    EXPECT_TRUE(testing::has_text(
        registry_.get("doc.update")->undo(*ctx_, upd).error().to_string(),
        "path escapes project root"));
    const std::string del = undo::encode_path_before(UndoDelete{path, "evil"});
    EXPECT_TRUE(testing::has_text(
        registry_.get("doc.delete")->undo(*ctx_, del).error().to_string(),
        "path escapes project root"));
  }
  EXPECT_EQ(read_file(root_ / "tasks" / "T-001.md"), "task");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside.md"));
  // The relative path "a" is no document path either, so getting the duplicate-field error shows
  // that decoding is checked before the path is.
  EXPECT_TRUE(testing::has_text(
      registry_.get("doc.update")->undo(*ctx_, R"({"path": "a", "path": "b", "before": ""})")
          .error()
          .to_string(),
      "duplicate field `path`"));
}

}  // namespace
}  // namespace corvane
