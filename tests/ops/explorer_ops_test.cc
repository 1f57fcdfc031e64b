/*
 * Drives the document, folder, tree and index operations by name on a project folder and compares
 * files on disk, index rows and audit entries. The fixture supplies the docs/ paths, row counts
 * and replay of the newest undo record that the tests build on. Tests of a change seed files, run
 * the operation, check its output and record, and often feed the undo data back. Tests of refused
 * calls look at what is left on disk, and several also at the audit entries. Hooks stand in for
 * failing renames, unreadable files and another process changing folders in the middle of an
 * operation.
 */
#include "ops/explorer_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "index/indexer.h"
#include "index/rebuild.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "support/json.h"
#include "support/store_faults.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::has_text;
using testing::js;
using testing::read_file;
using testing::Resolution;

// Compared whole against an error's cause in the path tests and as a fragment of the full error
// text elsewhere, so a reworded message breaks both kinds of check.
const std::string kEscape = "path escapes project root";

class ExplorerOpsTest : public testing::OpFixture {
 protected:
  // Worked out afresh on each call and never created here, so tests may remove the docs folder or
  // put a link in its place and go on using this path.
  fs::path docs() const { return root_ / "docs"; }
  // The docs folder opened beneath the project, as the operations open it.
  store::RootDir docs_dir() const { return explorer_ops::open_docs(ctx_->project).value(); }
  std::string doc_text(std::string_view rel) const { return path_text(docs() / rel); }
  // Writes through dir_, so the project root must be the folder "proj" inside it for this and
  // docs() to name the same place. The file goes straight to disk, past the operations, so a test
  // that needs its index row has to reindex or reconcile afterwards.
  void write_doc(std::string_view rel, std::string_view text) {
    dir_.write("proj/docs/" + std::string(rel), text);
  }
  std::string doc_rows(std::string_view path) {
    return db(fmt::format("SELECT count(*) FROM files_meta WHERE path = '{}'", path));
  }
  // A folder outside the project, reached through the link docs/ext.
  fs::path link_outside() {
    // The folder is a sibling of the project, while docs/ext/... reads like a path inside docs/. A
    // check on the text alone would accept it; the escape shows only when the link is resolved.
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "sub");
    dir_.write("outside/sub/keep.md", "# Keep\n");
    fs::create_directory_symlink(outside, docs() / "ext");
    return outside;
  }
  // Takes the front of the list, so entries() has to give the newest first. With no entries it
  // records a failure and returns a blank entry, since front() on an empty list is undefined.
  AuditEntry last_entry() {
    auto all = entries();
    if (all.empty()) {
      ADD_FAILURE() << "no audit entry";
      return {};
    }
    return all.front();
  }
  // Hands the newest entry's undo data straight to the named operation, so the name must be that
  // of the operation that wrote the entry. The entry is not used up by this: calling it twice
  // replays the same record, which the folder.move test relies on. An entry without undo data
  // passes an empty string.
  Status undo_last(std::string_view name) {
    return registry_.get(name)->undo(*ctx_, last_entry().undo_data.value_or(""));
  }
};

// ---- paths ------------------------------------------------------------------------------------

TEST(CopyNameParts, FinalComponentAndParent) {
  // The parent keeps its spelling apart from separators at its end: "x/./y/z.md" gives "x/./y",
  // and "a//b.md" gives "a". No file has to exist for the split.
  struct Case {
    std::string rel, parent, stem;
  };
  // Only the last extension goes, so "a.tar.gz" leaves "a.tar", and a leading dot is no extension,
  // so ".hidden" stays whole. A trailing "/" or "/." is dropped first, which makes "a/." the name
  // "a" without a parent. Where no final name is left, as in "" or "a/b/..", the stem falls back
  // to "untitled".
  for (const Case& c : {
           Case{"notes/intro.md", "notes", "intro"},
           Case{"intro.md", "", "intro"},
           Case{"notes/plan.txt", "notes", "plan"},
           Case{"readme", "", "readme"},
           Case{".hidden", "", ".hidden"},
           Case{"a.tar.gz", "", "a.tar"},
           Case{"notes/", "", "notes"},
           Case{"a/.", "", "a"},
           Case{"x/./y/z.md", "x/./y", "z"},
           Case{"a//b.md", "a", "b"},
           Case{"", "", "untitled"},
           Case{"..", "", "untitled"},
           Case{"a/b/..", "a/b", "untitled"},
           Case{"./b.md", ".", "b"},
       }) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(explorer_ops::copy_name_parts(c.rel),
              (explorer_ops::CopyNameParts{c.parent, c.stem}));
  }
}

// Resolution folds the dot parts beneath docs/ and gives back a full path. An absolute path is
// taken too when it already lies in docs/, and an empty path means docs/ itself.
TEST_F(ExplorerOpsTest, ResolveFolderPath) {
  struct Case {
    std::string rel;
    std::optional<fs::path> want;  // none: escape
  };
  // A ".." is fine while the path stays inside: "a/./b/../c.md" becomes a/c.md, but "a/../../x"
  // climbs one level too many. The docs2 row shares its leading text with docs/, so the comparison
  // has to go by whole path components and not by string prefix.
  for (const Case& c : {
           Case{"notes/intro.md", docs() / "notes/intro.md"},
           Case{"sub/../top.md", docs() / "top.md"},
           Case{"a/./b/../c.md", docs() / "a/c.md"},
           Case{"", docs()},
           Case{".", docs()},
           Case{"guides/", docs() / "guides"},
           Case{path_text(docs() / "in.md"), docs() / "in.md"},
           Case{"../outside.md", std::nullopt},
           Case{"a/../../x", std::nullopt},
           Case{path_text(root_ / "docs2/x.md"), std::nullopt},
       }) {
    SCOPED_TRACE(c.rel);
    auto r = explorer_ops::resolve_folder_path(root_, c.rel);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().cause()->text, kEscape);
    }
  }
  // The error quotes the path as it was asked for, with its ".." still in it, so the reader can
  // recognise the input.
  auto escape = explorer_ops::resolve_folder_path(root_, "../outside.md");
  EXPECT_EQ(escape.error().path(), path_text(docs()) + "/../outside.md");

  // With docs/ itself gone the error names that folder and not x.md, telling a broken project
  // apart from a missing document.
  fs::remove_all(docs());
  auto missing = explorer_ops::resolve_folder_path(root_, "x.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path(), path_text(docs()));
}

// Candidates run "intro copy.md", "intro copy 2.md", "intro copy 3.md", and the first free one
// wins. There is no "copy 1".
TEST_F(ExplorerOpsTest, CopyNamesSkipTakenFilesAndFolders) {
  EXPECT_EQ(explorer_ops::derive_copy_name(root_, docs_dir(), "notes/intro.md").value(),
            "notes/intro copy.md");
  write_doc("notes/intro copy.md", "x");
  // A folder holds a name just as a file does. With "intro copy.md" and this folder present, the
  // next free name is number 3.
  fs::create_directories(docs() / "notes/intro copy 2.md");
  EXPECT_EQ(explorer_ops::derive_copy_name(root_, docs_dir(), "notes/intro.md").value(),
            "notes/intro copy 3.md");
  // The copy gets the .md ending whatever the source had, so that the result is a document name.
  EXPECT_EQ(explorer_ops::derive_copy_name(root_, docs_dir(), "plan.txt").value(), "plan copy.md");
  auto out = explorer_ops::derive_copy_name(root_, docs_dir(), "../x.md");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().cause()->text, kEscape);
}

TEST_F(ExplorerOpsTest, CopyNamesStopAt999) {
  write_doc("a copy.md", "");
  // "a copy.md" and the numbers 2 to 999 make 999 taken names, which is all the candidates tried.
  // Freeing the last one below shows that 999 itself is still within the range.
  for (int n = 2; n <= 999; ++n) write_doc(fmt::format("a copy {}.md", n), "");
  auto out = explorer_ops::derive_copy_name(root_, docs_dir(), "a.md");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "internal error: could not derive non-colliding copy name");
  fs::remove(docs() / "a copy 999.md");
  EXPECT_EQ(explorer_ops::derive_copy_name(root_, docs_dir(), "a.md").value(), "a copy 999.md");
}

// A permission error gets one pause and one more attempt; other errors come back at once. The
// retry's own outcome is the one reported.
TEST_F(ExplorerOpsTest, RenameRetriesOnceOnPermissionDenied) {
  struct Case {
    std::string name;
    std::vector<int> results;  // errno of each attempt, 0 for success
    int want_attempts;
    int want_errno;  // 0: success
  };
  // In "denied twice" the first attempt fails with EACCES and the second with EPERM, and the
  // caller sees EPERM. EXDEV is not a permission error, so one attempt is all it gets.
  for (const Case& c : {
           Case{"first attempt", {0}, 1, 0},
           Case{"denied then allowed", {EACCES, 0}, 2, 0},
           Case{"denied twice", {EACCES, EPERM}, 2, EPERM},
           Case{"other failure", {EXDEV}, 1, EXDEV},
       }) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // The first hook answers in place of the rename and the second in place of the wait, so no
    // file is touched and the test does not sleep. The first reads results by the running count,
    // so each row needs one value for each attempt that will be made.
    explorer_ops::ScopedRenameHooks hooks({
        [&](const fs::path&, const fs::path&, bool) { return c.results[attempts++]; },
        [&](std::chrono::milliseconds ms) { pauses.push_back(ms); },
    });
    auto r = explorer_ops::rename_with_retry(store::RootDir(), "/a", "/b");
    EXPECT_EQ(attempts, c.want_attempts);
    // The pause lies between attempts: two attempts make one pause, a single attempt makes none.
    EXPECT_EQ(pauses.size(), static_cast<std::size_t>(c.want_attempts - 1));
    if (c.want_errno == 0) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // The failure is pinned on the destination path, not on the source.
      EXPECT_EQ(r.error().path(), "/b");
      EXPECT_EQ(r.error().cause()->code, c.want_errno);
    }
  }
}

TEST_F(ExplorerOpsTest, RenameWithoutReplacing) {
  write_doc("a.md", "A");
  write_doc("b.md", "B");
  // The caller supplies the error to return for a taken destination, and it must come back
  // unchanged, so each operation can word its own refusal.
  const OpError exists = OpError::internal("taken");
  auto r = explorer_ops::rename_with_retry(docs_dir(), docs() / "a.md", docs() / "b.md", &exists);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), exists);
  EXPECT_EQ(read_file(docs() / "b.md"), "B");

  // Where the file system does not know the flag, the destination is tested first.
  explorer_ops::ScopedRenameHooks hooks({
      [](const fs::path& from, const fs::path& to, bool no_replace) {
        // Only the call carrying the flag is refused; the plain call goes on to the real rename,
        // which would replace b.md without a word. That b.md still reads "B" below therefore rests
        // on the test made before that call.
        if (no_replace) return EINVAL;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      nullptr,
  });
  r = explorer_ops::rename_with_retry(docs_dir(), docs() / "a.md", docs() / "b.md", &exists);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(docs() / "b.md"), "B");
  ASSERT_TRUE(
      explorer_ops::rename_with_retry(docs_dir(), docs() / "a.md", docs() / "c.md", &exists));
  EXPECT_EQ(read_file(docs() / "c.md"), "A");
}

// ---- doc.create -------------------------------------------------------------------------------

TEST_F(ExplorerOpsTest, CreateContent) {
  // Each row is run with its path added, then followed through the output, the file, the index row
  // and the audit entry.
  struct Case {
    std::string rel;
    std::string input;
    std::string want;
  };
  // A body that is not empty is written exactly as given and the title is then left out, as in
  // "x". An empty or null body counts as none, so the heading is written. A null or absent title
  // becomes "Untitled", but an empty title is a value and gives "# " with nothing after it.
  for (const Case& c : {
           Case{"a.md", "{}", "# Untitled\n\n"},
           Case{"b.md", R"({"title": "Plan"})", "# Plan\n\n"},
           Case{"c.md", R"({"title": ""})", "# \n\n"},
           Case{"d.md", R"({"title": "Plan", "body": ""})", "# Plan\n\n"},
           Case{"e.md", R"({"title": "Plan", "body": "x"})", "x"},
           Case{"notes/deep/new.md", R"({"body": null, "title": null})", "# Untitled\n\n"},
       }) {
    SCOPED_TRACE(c.rel);
    json::Value input = js(c.input);
    // Added before the call so that the digest checked below is taken over the same input the
    // operation was given, null members included.
    input["rel_path"] = c.rel;
    json::Value out = ok("doc.create", input);
    EXPECT_EQ(out, (json::Value{{"path", doc_text(c.rel)}, {"rel_path", c.rel}}));
    EXPECT_EQ(read_file(docs() / c.rel), c.want);
    EXPECT_EQ(doc_rows(doc_text(c.rel)), "1");
    const AuditEntry e = last_entry();
    EXPECT_EQ(e.op_name, "doc.create");
    EXPECT_EQ(e.files_changed, std::vector<std::string>{doc_text(c.rel)});
    EXPECT_EQ(e.undo_data, undo::encode(UndoDocCreate{doc_text(c.rel)}));
    EXPECT_EQ(e.params_hash, ops::params_digest(input));
  }
}

TEST_F(ExplorerOpsTest, CreateErrors) {
  write_doc("taken.md", "x");
  link_outside();
  struct Case {
    json::Value input;
    std::string want;
  };
  for (const Case& c : {
           Case{js(R"({"rel_path": "taken.md"})"), "internal error: doc already exists: taken.md"},
           Case{js(R"({"rel_path": ""})"), "internal error: doc already exists: "},
           Case{js(R"({"rel_path": "../x.md"})"), kEscape},
           Case{js(R"({"rel_path": "ext/new.md"})"), kEscape},
           Case{js(R"({"rel_path": "ext/sub/keep.md"})"), kEscape},
           Case{js(R"({"title": "x"})"), "missing field `rel_path`"},
       }) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_TRUE(has_text(error("doc.create", c.input), c.want));
  }
  // Refused calls leave nothing beyond the link: no new file, the old one unchanged, and no audit
  // entry.
  EXPECT_FALSE(fs::exists(dir_ / "outside/new.md"));
  EXPECT_EQ(read_file(dir_ / "outside/sub/keep.md"), "# Keep\n");
  EXPECT_TRUE(entries().empty());
}

// What doc.create makes stays in the index: a reconcile and a rebuild keep it, and search finds
// it after either.
TEST_F(ExplorerOpsTest, CreatedDocsStayIndexedThroughAReconcileAndARebuild) {
  // The names cover the top level, new nested folders, a second dot inside a name and two dots in
  // a row. Creation, reconcile and rebuild must all agree that these are documents, or one of them
  // would drop what another had added.
  const std::vector<std::string> rels = {"top.md", "notes/deep/new.md", "a.b.md", "notes/x..md"};
  for (const std::string& rel : rels) {
    ok("doc.create", json::Value{{"rel_path", rel}, {"title", "kept"}});
  }
  const auto found = [&] {
    std::vector<std::string> out;
    for (const json::Value& hit : ok("search", js(R"({"query": "kept"})"))) {
      out.push_back(hit["path"].get<std::string>());
    }
    // Both lists are sorted, so the order in which search ranks its hits does not matter here.
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> want;
  for (const std::string& rel : rels) want.push_back(doc_text(rel));
  std::sort(want.begin(), want.end());
  // Fatal, because the comparisons after the reconcile and the rebuild mean nothing unless all
  // four documents were found to begin with.
  ASSERT_EQ(found(), want);
  const json::Value reconciled = ok("index.reconcile", json::Value::object());
  // A prune count above zero would mean that the reconcile does not recognise a path that creation
  // had put in the index.
  EXPECT_EQ(reconciled["pruned"], 0);
  EXPECT_EQ(found(), want);
  ok("index.rebuild", json::Value::object());
  EXPECT_EQ(found(), want);
}

TEST_F(ExplorerOpsTest, CreatePreviewAndUndo) {
  write_doc("taken.md", "x");
  OperationPreview p = preview("doc.create", js(R"({"rel_path": "new.md", "title": "T"})"));
  // The preview carries the full text the call would write, and the next line shows that it wrote
  // nothing.
  EXPECT_EQ(p.changes, (std::vector<PreviewChange>{
                           {doc_text("new.md"), PreviewKind::Create, std::nullopt, "# T\n\n"}}));
  EXPECT_FALSE(fs::exists(docs() / "new.md"));
  // A file already there refuses the preview as it refuses the call.
  const json::Value taken = js(R"({"rel_path": "taken.md", "title": "T"})");
  EXPECT_EQ(error("doc.create", taken, true), "internal error: doc already exists: taken.md");
  EXPECT_EQ(read_file(docs() / "taken.md"), "x");

  ok("doc.create", js(R"({"rel_path": "n/new.md"})"));
  ASSERT_TRUE(undo_last("doc.create"));
  EXPECT_FALSE(fs::exists(docs() / "n/new.md"));
  EXPECT_EQ(doc_rows(doc_text("n/new.md")), "0");

  // Undo after the file is gone by hand still drops the rows; a record outside docs/ is refused.
  ok("doc.create", js(R"({"rel_path": "gone.md"})"));
  fs::remove(docs() / "gone.md");
  ASSERT_TRUE(undo_last("doc.create"));
  EXPECT_EQ(doc_rows(doc_text("gone.md")), "0");
  auto bad = registry_.get("doc.create")
                 ->undo(*ctx_, undo::encode(UndoDocCreate{path_text(root_ / "project.json")}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(fs::exists(root_ / "project.json"));
}

// ---- doc.move ---------------------------------------------------------------------------------

// A moved document is indexed at its new name; its undo gives the rows back to the old name only
// where that is a document's name (a file moved away from another name gets none, as a rebuild
// would give it none).
TEST_F(ExplorerOpsTest, MoveRenamesAndReindexes) {
  // The destination is the same in all rows and two folders deep, so the move has to make
  // archive/2024 itself.
  const std::string to = "archive/2024/old.md";
  // The second value is the row count a reconcile gives the source under its old name. A .txt file
  // and a file in a dot folder have none, yet all three have one row once moved to old.md.
  for (const auto& [from, rows] :
       {std::pair{"notes/intro.md", "1"}, std::pair{"notes/intro.txt", "0"},
        std::pair{".drafts/intro.md", "0"}}) {
    SCOPED_TRACE(from);
    write_doc(from, "# Intro\n\n");
    ok("index.reconcile", json::Value::object());
    EXPECT_EQ(doc_rows(doc_text(from)), rows);
    const json::Value input{{"from_rel", from}, {"to_rel", to}};
    json::Value out = ok("doc.move", input);
    EXPECT_EQ(out, (json::Value{{"from_rel", from}, {"to_rel", to}, {"path", doc_text(to)}}));
    EXPECT_FALSE(fs::exists(docs() / from));
    EXPECT_EQ(read_file(docs() / to), "# Intro\n\n");
    EXPECT_EQ(doc_rows(doc_text(from)), "0");
    EXPECT_EQ(doc_rows(doc_text(to)), "1");
    // Kept as a copy, because the same undo data is replayed a second time after the first undo
    // has succeeded.
    const AuditEntry e = last_entry();
    EXPECT_EQ(e.files_changed, (std::vector<std::string>{doc_text(from), doc_text(to)}));
    EXPECT_EQ(e.undo_data, undo::encode(UndoDocMove{doc_text(from), doc_text(to)}));

    ASSERT_TRUE(undo_last("doc.move"));
    EXPECT_EQ(read_file(docs() / from), "# Intro\n\n");
    EXPECT_EQ(doc_rows(doc_text(from)), rows);
    EXPECT_EQ(doc_rows(doc_text(to)), "0");
    // Nothing to prune shows that the undo left no row behind for a file that is not there.
    EXPECT_EQ(ok("index.reconcile", json::Value::object())["pruned"], 0);
    // Nothing at the moved place any more: the undo does nothing.
    ASSERT_TRUE(registry_.get("doc.move")->undo(*ctx_, *e.undo_data));
    EXPECT_EQ(read_file(docs() / from), "# Intro\n\n");
    // Clears the folders made in this round, so the next row finds the destination free.
    fs::remove_all(docs() / "notes");
    fs::remove_all(docs() / ".drafts");
    fs::remove_all(docs() / "archive");
  }
}

TEST_F(ExplorerOpsTest, MoveErrors) {
  write_doc("a.md", "A");
  write_doc("b.md", "B");
  fs::create_directories(docs() / "folder");
  link_outside();
  struct Case {
    std::string from, to, want;
  };
  // The rows pin the order of the checks. A missing source with an escaping destination reports
  // the escape, so the destination's place is judged before the source is looked for. A folder is
  // named as a folder even though "moved" would not do as a document name. The link "ext" is
  // refused itself, not moved as an entry.
  for (const Case& c : {
           Case{"a.md", "a.md", "internal error: destination already exists: a.md"},
           Case{"a.md", "b.md", "internal error: destination already exists: b.md"},
           Case{
               "missing.md", "c.md",
               fmt::format("filesystem error at {}: source doc not found", doc_text("missing.md"))},
           Case{"missing.md", "../x.md", kEscape},
           Case{"folder", "moved",
                fmt::format("filesystem error at {}: is a folder", doc_text("folder"))},
           Case{"ext/sub/keep.md", "in.md", kEscape},
           Case{"a.md", "ext/a.md", kEscape},
           Case{"ext", "inside", kEscape},
       }) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    json::Value input{{"from_rel", c.from}, {"to_rel", c.to}};
    EXPECT_TRUE(has_text(error("doc.move", input), c.want));
  }
  // Both sides of the refused moves still hold their own text, so neither a replacement nor a
  // partial move took place.
  EXPECT_EQ(read_file(docs() / "a.md"), "A");
  EXPECT_EQ(read_file(docs() / "b.md"), "B");
  EXPECT_TRUE(fs::is_directory(docs() / "folder"));
  EXPECT_FALSE(fs::exists(docs() / "moved"));
  EXPECT_EQ(read_file(dir_ / "outside/sub/keep.md"), "# Keep\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(ExplorerOpsTest, MovePreviewAndGuardedUndo) {
  write_doc("a.md", "A");
  OperationPreview p = preview("doc.move", js(R"({"from_rel": "a.md", "to_rel": "x.md"})"));
  // A move is shown as a deletion and a creation, without contents, since the text does not
  // change.
  EXPECT_EQ(p.changes, (std::vector<PreviewChange>{
                           {doc_text("a.md"), PreviewKind::Delete, std::nullopt, std::nullopt},
                           {doc_text("x.md"), PreviewKind::Create, std::nullopt, std::nullopt}}));
  EXPECT_TRUE(
      has_text(error("doc.move", js(R"({"from_rel": "missing.md", "to_rel": "x.md"})"), true),
               "source doc not found"));

  ok("doc.move", js(R"({"from_rel": "a.md", "to_rel": "b.md"})"));
  // Something new at the original place is never replaced by the undo.
  write_doc("a.md", "new");
  // The record still fits and b.md is in place, but a.md is occupied again. The undo fails and
  // leaves both files as they are.
  auto r = undo_last("doc.move");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(has_text(r.error().to_string(), "already exists"));
  EXPECT_EQ(read_file(docs() / "a.md"), "new");
  EXPECT_EQ(read_file(docs() / "b.md"), "A");
}

// ---- doc.duplicate ----------------------------------------------------------------------------

TEST_F(ExplorerOpsTest, DuplicateDerivesNamesAndCopiesBytes) {
  // A byte order mark, CRLF line ends and front matter are all things a pass through a text parser
  // could alter, so an equal result shows that the raw bytes were copied.
  const std::string bytes = "\xEF\xBB\xBF---\r\ntitle: x\r\n---\r\n# Intro\r\n";
  write_doc("notes/intro.md", bytes);
  // The call is the same each time; what differs is the copies already on disk, so each round must
  // look at the folder again.
  for (const std::string want :
       {"notes/intro copy.md", "notes/intro copy 2.md", "notes/intro copy 3.md"}) {
    json::Value out = ok("doc.duplicate", js(R"({"rel_path": "notes/intro.md"})"));
    EXPECT_EQ(
        out,
        (json::Value{{"rel_path", "notes/intro.md"}, {"to_rel", want}, {"path", doc_text(want)}}));
    EXPECT_EQ(read_file(docs() / want), bytes);
    EXPECT_EQ(doc_rows(doc_text(want)), "1");
  }
  // The stem of the source is now "intro copy", and " copy" is added to that as to any other name.
  // The number is not counted up from it.
  EXPECT_EQ(ok("doc.duplicate", js(R"({"rel_path": "notes/intro copy.md"})"))["to_rel"],
            "notes/intro copy copy.md");
  EXPECT_EQ(ok("doc.duplicate",
               js(R"({"rel_path": "notes/intro.md", "to_rel": "new/dir/x.md"})"))["path"],
            doc_text("new/dir/x.md"));
  EXPECT_EQ(doc_rows(doc_text("new/dir/x.md")), "1");
  const AuditEntry e = last_entry();
  EXPECT_EQ(e.files_changed, std::vector<std::string>{doc_text("new/dir/x.md")});
  EXPECT_EQ(e.undo_data, undo::encode(UndoDocDuplicate{doc_text("new/dir/x.md")}));
  ASSERT_TRUE(undo_last("doc.duplicate"));
  EXPECT_FALSE(fs::exists(docs() / "new/dir/x.md"));
  // Undo takes back the file but not the folders that were made for it.
  EXPECT_TRUE(fs::is_directory(docs() / "new/dir"));
  EXPECT_EQ(doc_rows(doc_text("new/dir/x.md")), "0");
  EXPECT_EQ(read_file(docs() / "notes/intro.md"), bytes);
}

TEST_F(ExplorerOpsTest, DuplicateErrors) {
  write_doc("a.md", "A");
  fs::create_directories(docs() / "folder");
  link_outside();
  struct Case {
    json::Value input;
    std::string want;
  };
  // Here the source is checked first: a missing source with an escaping destination reports the
  // source, the opposite of doc.move. The error for a folder as source names that folder.
  for (const Case& c : {
           Case{js(R"({"rel_path": "a.md", "to_rel": "a.md"})"),
                "internal error: copy destination already exists: a.md"},
           Case{
               js(R"({"rel_path": "missing.md", "to_rel": "../x.md"})"),
               fmt::format("filesystem error at {}: source doc not found", doc_text("missing.md"))},
           Case{js(R"({"rel_path": "ext/sub/keep.md", "to_rel": "in.md"})"), kEscape},
           Case{js(R"({"rel_path": "a.md", "to_rel": "ext/sub/copy.md"})"), kEscape},
           Case{js(R"({"rel_path": "folder", "to_rel": "new/place/x.md"})"), doc_text("folder")},
       }) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_TRUE(has_text(error("doc.duplicate", c.input), c.want));
  }
  // The folder was refused before any destination folder was made.
  EXPECT_FALSE(fs::exists(docs() / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/sub/copy.md"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ExplorerOpsTest, DuplicatePreviewNamesTheDerivedDestination) {
  write_doc("intro.md", "# Intro\n");
  // Takes the first candidate, so the preview has to go through the same search as the call and
  // arrive at number 2.
  write_doc("intro copy.md", "x");
  OperationPreview p = preview("doc.duplicate", js(R"({"rel_path": "intro.md"})"));
  EXPECT_EQ(p.changes,
            (std::vector<PreviewChange>{
                {doc_text("intro copy 2.md"), PreviewKind::Create, std::nullopt, std::nullopt}}));
  EXPECT_FALSE(fs::exists(docs() / "intro copy 2.md"));
}

// ---- document names ---------------------------------------------------------------------------

// Every name (file and folder) below docs/ with the text of each file, "/" after a folder's.
std::map<std::string, std::string> docs_tree(const fs::path& docs) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(docs)) {
    const std::string rel = e.path().lexically_relative(docs).string();
    // Folders get an entry of their own, so an empty folder left behind by a refused operation
    // shows up when two trees are compared.
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

// Each operation that names a document refuses, executed and previewed, a name that no document
// may have, stating the rule and a name that keeps to it, before anything under docs/ changes or
// any entry is recorded; a document's name goes through.
TEST_F(ExplorerOpsTest, EveryOperationNamingADocumentHoldsTheNameToOneRule) {
  // template.instantiate_doc needs a template to reach its name check; the id "note" used below is
  // this file's name.
  dir_.write("proj/.corvane/templates/doc/note.md", "# {{title}}\n");
  // The wording is fixed in one place because every operation must give the same refusal,
  // differing only in the name and the suggestion.
  const auto refusal = [](std::string_view rel, std::string_view like) {
    return fmt::format(
        "internal error: invalid doc name `{}`: a doc's file name must end in `.md`, and no file "
        "or folder name on its path may begin with a dot; try `{}`",
        rel, like);
  };
  struct Name {
    std::string rel;
    std::string like;  // empty: the name is a document's
  };
  // The suggestion puts .md in place of the last extension, so "a.md.txt" gives "a.md", and strips
  // the leading dot from each part, so "notes/.git/sub/a" gives "notes/git/sub/a.md". For ".md"
  // the dot goes first and the ending is then added: "md.md". Dot parts are folded and an absolute
  // path is shown relative to docs/. The ending is case-sensitive, so "a.MD" is refused, while the
  // inner dots of "x..md" are fine.
  const std::vector<Name> names = {
      {"a", "a.md"},
      {"a.txt", "a.md"},
      {"a.MD", "a.md"},
      {"a.md.txt", "a.md"},
      {"notes/deep/plan.txt", "notes/deep/plan.md"},
      {"notes/.hidden.md", "notes/hidden.md"},
      {".drafts/a.md", "drafts/a.md"},
      {"notes/.git/sub/a", "notes/git/sub/a.md"},
      {".md", "md.md"},
      {"notes/../b.txt", "b.md"},
      {"notes/", "notes.md"},
      {doc_text("abs.txt"), "abs.md"},
      {"a.md", ""},
      {"notes/deep/a.md", ""},
      {"x..md", ""},
  };
  // The input of each operation that gives the document `rel` its name.
  const std::vector<std::pair<std::string, std::function<json::Value(const std::string&)>>> ops = {
      {"doc.create",
       [](const std::string& rel) {
         return json::Value{{"rel_path", rel}};
       }},
      {"doc.move",
       [](const std::string& rel) {
         return json::Value{{"from_rel", "src.md"}, {"to_rel", rel}};
       }},
      {"doc.duplicate",
       [](const std::string& rel) {
         // The destination is always given here; the derived name is put to the rule separately,
         // after the loop.
         return json::Value{{"rel_path", "src.md"}, {"to_rel", rel}};
       }},
      {"template.instantiate_doc",
       [](const std::string& rel) {
         return json::Value{{"template_id", "note"}, {"rel_path", rel}, {"title", "T"}};
       }},
      {"doc.update",
       [](const std::string& rel) {
         return json::Value{{"path", rel}, {"body", "new"}};
       }},
  };
  for (const auto& [op, input_of] : ops) {
    for (const Name& n : names) {
      SCOPED_TRACE(op + " " + n.rel);
      // Each pairing of operation and name starts from an empty docs/ holding src.md, the source
      // for the move and the duplicate, so no earlier success can occupy a name.
      fs::remove_all(docs());
      write_doc("src.md", "# Src\n");
      // The file doc.update is to change, where a file can be.
      if (op == "doc.update" && !n.rel.ends_with('/')) {
        // Folding the path first matters for "notes/../b.txt", whose "notes" folder does not
        // exist. Joining an absolute name to docs() yields that name itself, and taking it
        // relative to docs() again gives "abs.txt".
        write_doc((docs() / n.rel).lexically_normal().lexically_relative(docs()).string(), "old");
      }
      ok("index.reconcile", json::Value::object());
      const auto before = docs_tree(docs());
      // Read after the reconcile, because a reconcile records an entry of its own and would throw
      // the count off by one.
      const std::size_t recorded = entries().size();
      const json::Value input = input_of(n.rel);
      if (!n.like.empty()) {
        // The preview goes first, then the call, and one snapshot serves for both, so a change
        // made by either would be caught.
        EXPECT_EQ(error(op, input, true), refusal(n.rel, n.like));
        EXPECT_EQ(error(op, input), refusal(n.rel, n.like));
        EXPECT_EQ(docs_tree(docs()), before);
        EXPECT_EQ(entries().size(), recorded);
        continue;
      }
      ok(op, input);
      EXPECT_EQ(doc_rows(doc_text(n.rel)), "1");
      EXPECT_EQ(entries().size(), recorded + 1);
    }
  }
  // A derived copy name is held to the rule too; a file under another name may be given a
  // document's.
  fs::remove_all(docs());
  write_doc(".drafts/a.md", "A");
  write_doc("b.txt", "B");
  // No destination is given, so the copy would land beside its source in .drafts, a folder no
  // document may lie in. Naming a destination outside it, as done below, makes the same source
  // acceptable.
  EXPECT_EQ(error("doc.duplicate", js(R"({"rel_path": ".drafts/a.md"})")),
            refusal(".drafts/a copy.md", "drafts/a copy.md"));
  // The rule is for the name a document is given, not for the one it had, so a .txt file can be
  // turned into a document by moving it.
  ok("doc.move", js(R"({"from_rel": "b.txt", "to_rel": "b.md"})"));
  EXPECT_EQ(read_file(docs() / "b.md"), "B");
  ok("doc.duplicate", js(R"({"rel_path": ".drafts/a.md", "to_rel": "a.md"})"));
  EXPECT_EQ(read_file(docs() / "a.md"), "A");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// ---- folder.create ----------------------------------------------------------------------------

TEST_F(ExplorerOpsTest, FolderCreate) {
  // The trailing slash comes back in the output as it was sent, while the audit entry and the undo
  // record hold the path without it.
  const json::Value input = js(R"({"rel_path": "a/b/c/"})");
  EXPECT_EQ(ok("folder.create", input), (json::Value{{"rel_path", "a/b/c/"}}));
  EXPECT_TRUE(fs::is_directory(docs() / "a/b/c"));
  AuditEntry e = last_entry();
  EXPECT_EQ(e.files_changed, std::vector<std::string>{doc_text("a/b/c")});
  EXPECT_EQ(e.undo_data, undo::encode(UndoFolderCreate{doc_text("a/b/c")}));
  EXPECT_EQ(e.params_hash, ops::params_digest(input));
  ASSERT_TRUE(undo_last("folder.create"));
  EXPECT_FALSE(fs::exists(docs() / "a/b/c"));
  // One call made a, a/b and a/b/c, but undo removes only the folder that was named. The parents
  // stay.
  EXPECT_TRUE(fs::is_directory(docs() / "a/b"));

  // An existing folder is success; its undo leaves it once something was put in it.
  ok("folder.create", js(R"({"rel_path": "a"})"));
  ASSERT_TRUE(undo_last("folder.create"));
  EXPECT_TRUE(fs::is_directory(docs() / "a/b"));

  // The folder exists already and the preview still lists it as a creation, since the call would
  // succeed either way.
  EXPECT_EQ(preview("folder.create", js(R"({"rel_path": "a"})")).changes,
            (std::vector<PreviewChange>{
                {doc_text("a"), PreviewKind::Create, std::nullopt, std::nullopt}}));
}

TEST_F(ExplorerOpsTest, FolderCreateErrors) {
  write_doc("notes.md", "x");
  link_outside();
  struct Case {
    json::Value input;
    std::string want;
  };
  // An input array is read by position, so [] lacks its one element and ["a", "b"] has one too
  // many. The first row finds a file where the folder should go, and only the start of its message
  // is compared because what follows is not of interest here.
  for (const Case& c : {
           Case{js(R"({"rel_path": "notes.md"})"),
                fmt::format("filesystem error at {}", doc_text("notes.md"))},
           Case{js(R"({"rel_path": "../up"})"), kEscape},
           Case{js(R"({"rel_path": "ext/new"})"), kEscape},
           Case{js(R"([])"), "struct FolderCreateInput with 1 element"},
           Case{js(R"(["a", "b"])"), "fewer elements in array"},
           Case{js(R"({"rel_path": 3})"), "invalid type"},
       }) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_TRUE(has_text(error("folder.create", c.input), c.want));
  }
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(has_text(error("folder.create", js(R"({"rel_path": "../up"})"), true), kEscape));
  // A missing docs folder is not made on the way to making a folder below it; the call fails and
  // names docs/.
  fs::remove_all(docs());
  EXPECT_TRUE(has_text(error("folder.create", js(R"({"rel_path": "x"})")),
                       fmt::format("filesystem error at {}:", path_text(docs()))));
  EXPECT_FALSE(fs::exists(docs()));
}

// ---- folder.move ------------------------------------------------------------------------------

TEST_F(ExplorerOpsTest, FolderMoveMovesEverythingAndCountsDocuments) {
  // Four files of different kinds move, but only a.md has a document's name: the others are a
  // picture, a Markdown file in a dot folder and a .txt file. That is why moved_count is 1.
  write_doc("guides/a.md", "# A\n");
  write_doc("guides/img.png", "png");
  write_doc("guides/.notes/b.md", "# B\n");
  write_doc("guides/keep.txt", "# T\n");
  ASSERT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, docs() / "guides/a.md"));
  // A non-Markdown file that was indexed must not leave a row behind.
  ASSERT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, docs() / "guides/keep.txt"));

  const json::Value input = js(R"({"from_rel": "guides", "to_rel": "archive/2024/guides"})");
  EXPECT_EQ(
      ok("folder.move", input),
      (json::Value{{"from_rel", "guides"}, {"to_rel", "archive/2024/guides"}, {"moved_count", 1}}));
  EXPECT_FALSE(fs::exists(docs() / "guides"));
  for (const char* f : {"a.md", "img.png", ".notes/b.md", "keep.txt"}) {
    EXPECT_TRUE(fs::exists(docs() / "archive/2024/guides" / f)) << f;
  }
  // The pattern ends in "/" and so takes in all that lay below the old folder, including the row
  // that keep.txt had been given by hand.
  EXPECT_EQ(
      db(fmt::format("SELECT count(*) FROM files_meta WHERE path LIKE '{}%'", doc_text("guides/"))),
      "0");
  EXPECT_EQ(doc_rows(doc_text("archive/2024/guides/a.md")), "1");
  AuditEntry e = last_entry();
  // Lists the documents alone, old place before new, whereas the undo record needs just the two
  // folders.
  EXPECT_EQ(e.files_changed, (std::vector<std::string>{doc_text("guides/a.md"),
                                                       doc_text("archive/2024/guides/a.md")}));
  EXPECT_EQ(e.undo_data,
            undo::encode(UndoFolderMove{doc_text("guides"), doc_text("archive/2024/guides")}));

  // The undo moves the whole folder back, picture included, and the index row follows the
  // document.
  ASSERT_TRUE(undo_last("folder.move"));
  EXPECT_TRUE(fs::exists(docs() / "guides/img.png"));
  EXPECT_EQ(doc_rows(doc_text("guides/a.md")), "1");
  EXPECT_EQ(doc_rows(doc_text("archive/2024/guides/a.md")), "0");
  // Gone from the moved place: the undo does nothing.
  ASSERT_TRUE(undo_last("folder.move"));
  EXPECT_TRUE(fs::exists(docs() / "guides/a.md"));
}

// A source that is one file moves like a folder; a plain Markdown file is its only document,
// and it is indexed again at the new place when the new name is a Markdown name too.
TEST_F(ExplorerOpsTest, FolderMoveOfASingleFile) {
  struct Case {
    std::string name, to;
    bool link;
    // Doubles as the expected row count at the new place: 1 means a document arrived there, 0 that
    // none did.
    std::size_t want_count;
  };
  // The middle row starts as a document and ends as a .txt file, so it loses its row and gains
  // none. In the last row lonely.md is a link to a document, which moves as a link and is not
  // indexed under either name.
  for (const Case& c : {
           Case{"markdown", "moved/lonely.md", false, 1},
           Case{"renamed away from .md", "moved/lonely.txt", false, 0},
           Case{"a link is not a document", "moved/lonely.md", true, 0},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs());
    write_doc("target.md", "# Target\n");
    if (c.link) {
      fs::create_symlink(docs() / "target.md", docs() / "lonely.md");
    } else {
      write_doc("lonely.md", "# Lonely\n");
      ASSERT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, docs() / "lonely.md"));
    }
    const json::Value input{{"from_rel", "lonely.md"}, {"to_rel", c.to}};
    EXPECT_EQ(ok("folder.move", input)["moved_count"], c.want_count);
    // symlink_status looks at the link itself, so this shows that the entry arrived and not merely
    // that its target exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(docs() / c.to)));
    EXPECT_EQ(doc_rows(doc_text(c.to)), c.want_count == 1 ? "1" : "0");
    // Expected changes: the old name when a real document left it, then the new name when a
    // document arrived. For the link the list is empty, although the move took place.
    std::vector<std::string> files;
    if (!c.link) files.push_back(doc_text("lonely.md"));
    if (c.want_count == 1) files.push_back(doc_text(c.to));
    EXPECT_EQ(last_entry().files_changed, files);
    if (c.link) continue;
    EXPECT_EQ(doc_rows(doc_text("lonely.md")), "0");

    ASSERT_TRUE(undo_last("folder.move"));
    EXPECT_EQ(read_file(docs() / "lonely.md"), "# Lonely\n");
    EXPECT_EQ(doc_rows(doc_text("lonely.md")), "1");
    EXPECT_EQ(doc_rows(doc_text(c.to)), "0");
  }
}

TEST_F(ExplorerOpsTest, FolderMoveErrors) {
  write_doc("a/x.md", "x");
  write_doc("b/y.md", "y");
  link_outside();
  struct Case {
    std::string from, to, want;
  };
  // Moving "a" to "a/b/c" would put the folder inside itself, and an empty source means docs/
  // itself, which "moved" would lie within. For these two just the start of the message is
  // compared, since the reason that follows is not pinned.
  for (const Case& c : {
           Case{"a", "a", "internal error: destination folder already exists: a"},
           Case{"a", "b", "internal error: destination folder already exists: b"},
           Case{
               "missing", "c",
               fmt::format("filesystem error at {}: source folder not found", doc_text("missing"))},
           Case{"a", "a/b/c", fmt::format("filesystem error at {}: ", doc_text("a/b/c"))},
           Case{"", "moved", fmt::format("filesystem error at {}: ", doc_text("moved"))},
           Case{"a", "../a", kEscape},
           Case{"ext/sub", "in", kEscape},
           Case{"a", "ext/a", kEscape},
       }) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_TRUE(has_text(error("folder.move", json::Value{{"from_rel", c.from}, {"to_rel", c.to}}),
                         c.want));
  }
  // Nothing was created inside the source for a move into itself.
  EXPECT_FALSE(fs::exists(docs() / "a/b"));
  EXPECT_TRUE(fs::exists(docs() / "a/x.md"));
  EXPECT_TRUE(fs::exists(dir_ / "outside/sub/keep.md"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/a"));
  EXPECT_TRUE(entries().empty());
  // The preview checks what the call checks before it changes anything, and fails as it does.
  EXPECT_EQ(preview("folder.move", js(R"({"from_rel": "a", "to_rel": "x"})")).changes,
            (std::vector<PreviewChange>{{doc_text("a"), PreviewKind::Update, "a", "x"}}));
  // The error of the preview is compared with that of the call, not with a fixed text, so the two
  // cannot come to differ.
  for (const json::Value& input : {js(R"({"from_rel": "a", "to_rel": "../x"})"),
                                   js(R"({"from_rel": "missing", "to_rel": "x"})")}) {
    EXPECT_EQ(error("folder.move", input, true), error("folder.move", input));
  }
}

// A folder move whose moved documents the index cannot all take now: the move stands and is
// recorded, and what the index could not take stays listed for the next command.
TEST_F(ExplorerOpsTest, FolderMoveWhoseDocumentsTheIndexCannotTakeNowStands) {
  // x.md is indexed before the move and y.md is not, so the final row for b/y.md can only have
  // come from reindexing after it.
  write_doc("a/x.md", "# X\n");
  ASSERT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, docs() / "a/x.md"));
  write_doc("a/y.md", "# Y\n");
  {
    // A document that cannot be read at the new place for now.
    testing::ScopedReadOpenHook unreadable(
        [](const fs::path& p) { return p.filename() == "y.md" ? EMFILE : 0; });
    // Both documents count as moved, because the number tells what was renamed and not what the
    // index managed to take.
    EXPECT_EQ(ok("folder.move", js(R"({"from_rel": "a", "to_rel": "b"})"))["moved_count"], 2);
  }
  EXPECT_EQ(last_entry().op_name, "folder.move");
  EXPECT_EQ(doc_rows(doc_text("b/x.md")), "1");
  EXPECT_EQ(doc_rows(doc_text("a/x.md")), "0");
  EXPECT_EQ(doc_rows(doc_text("b/y.md")), "0");
  // This file keeps the documents still owed to the index. It goes away once they have been taken
  // in, as the end of the test checks.
  EXPECT_TRUE(fs::exists(root_ / ".corvane" / "pending-reindex"));
  // The next change brings it in.
  ok("folder.create", js(R"({"rel_path": "c"})"));
  EXPECT_EQ(doc_rows(doc_text("b/y.md")), "1");
  EXPECT_FALSE(fs::exists(root_ / ".corvane" / "pending-reindex"));
}

// ---- folder.delete ----------------------------------------------------------------------------

// Every file a deletion takes, whatever it is, is in its preview, its count, its audit entry and
// its undo record, which writes each back byte for byte (over whatever is there since) with the
// index rows it had. What the record cannot hold refuses the deletion and its preview alike, and
// nothing goes.
TEST_F(ExplorerOpsTest, FolderDeleteRecordsEveryFileItRemoves) {
  const std::string bom = "\xEF\xBB\xBF# A\r\nline\r\n";
  // The length is given because the data holds a zero byte, at which a plain C string would end.
  // The escapes and letters come to 10 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  struct Case {
    std::string name;
    // Below docs/f.
    std::map<std::string, std::string> files;
    // Puts in what the undo record cannot hold, and names it below docs/f.
    std::function<std::string()> unrecordable = {};
  };
  // The first seven rows can be recorded and are undone byte for byte. The last three each add one
  // entry beside ordinary files, and that single entry is enough to refuse the whole deletion.
  const std::vector<Case> cases = {
      {"a document", {{"a.md", bom}}},
      {"a .txt document", {{"notes.txt", "# Notes\n"}}},
      {"an extensionless document", {{"README", "# Read me\n"}}},
      {"a picture", {{"img.png", png}}},
      {"a nested folder", {{"sub/b.md", "# B\n"}, {"sub/deeper/c.txt", "c"}}},
      {"hidden names and capitals", {{".notes/c.md", "c"}, {".DS_Store", "x"}, {"README.MD", "r"}}},
      {"every kind at once",
       {{"a.md", bom},
        {"notes.txt", "n"},
        {"README", "r"},
        {"img.png", png},
        {"sub/b.md", "# B\n"},
        {".notes/c.md", "c"}}},
      {"a link",
       {{"a.md", "# A\n"}, {"sub/b.md", "# B\n"}},
       [&] {
         // The link leads to f/a.md, which is inside the folder and readable. It is refused even
         // so, because the record holds file contents and not links.
         fs::create_symlink("../a.md", docs() / "f/sub/to-a");
         return std::string("sub/to-a");
       }},
      {"a FIFO",
       {{"a.md", "# A\n"}},
       [&] {
         // A FIFO has no stored content to write back, and opening one to read can wait for a
         // writer.
         EXPECT_EQ(::mkfifo((docs() / "f/pipe").c_str(), 0600), 0);
         return std::string("pipe");
       }},
      {"a name that is not UTF-8",
       {{"a.md", "# A\n"}},
       [&] {
         // The byte 0xFF never occurs in valid UTF-8, so this name cannot be put down as text and
         // read back the same.
         write_doc("f/sub/bad\xff.txt", "b");
         return std::string("sub/bad\xff.txt");
       }},
  };
  const json::Value input = js(R"({"rel_path": "f"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs() / "f");
    std::vector<fs::path> files;
    for (const auto& [rel, bytes] : c.files) {
      write_doc("f/" + rel, bytes);
      files.push_back(docs() / "f" / rel);
    }
    // Paths compare part by part, and both the preview and the audit entry are expected in this
    // order.
    std::sort(files.begin(), files.end());
    const std::string unrecordable = c.unrecordable ? c.unrecordable() : "";
    ok("index.reconcile", json::Value::object());
    std::map<fs::path, std::string> rows_before;
    // Remembered for each file, since a picture or a .txt file has no row before the deletion and
    // must not gain one from the undo.
    for (const fs::path& p : files) rows_before[p] = doc_rows(path_text(p));
    const std::string before = testing::listing(docs());
    const std::size_t entries_before = entries().size();

    // The preview has to come first: after a successful call there would be no folder left to
    // preview.
    auto previewed = run("folder.delete", input, RunOptions{std::nullopt, true});
    auto called = run("folder.delete", input);
    if (!unrecordable.empty()) {
      ASSERT_FALSE(called.has_value());
      ASSERT_FALSE(previewed.has_value());
      // The whole error is compared, so preview and call must agree on the path and the cause as
      // well as on the wording.
      EXPECT_EQ(previewed.error(), called.error());
      EXPECT_EQ(called.error().path(), doc_text("f/" + unrecordable));
      EXPECT_TRUE(has_text(called.error().to_string(), "nothing was deleted"))
          << called.error().to_string();
      EXPECT_EQ(testing::listing(docs()), before);
      EXPECT_EQ(entries().size(), entries_before);
      continue;
    }
    ASSERT_TRUE(previewed.has_value()) << previewed.error().to_string();
    ASSERT_TRUE(called.has_value()) << called.error().to_string();
    std::vector<PreviewChange> want_changes;
    std::vector<std::string> want_files;
    for (const fs::path& p : files) {
      want_changes.push_back({path_text(p), PreviewKind::Delete, std::nullopt, std::nullopt});
      want_files.push_back(path_text(p));
    }
    // The folder itself comes last in the audit entry, but it is neither in the preview nor in
    // deleted_count, which deal with files.
    want_files.push_back(doc_text("f"));
    EXPECT_EQ(previewed->preview()->changes, want_changes);
    EXPECT_EQ(called->mutating()->output,
              (json::Value{{"rel_path", "f"}, {"deleted_count", files.size()}}));
    EXPECT_FALSE(fs::exists(docs() / "f"));
    EXPECT_EQ(
        db(fmt::format("SELECT count(*) FROM files_meta WHERE path LIKE '{}%'", doc_text("f/"))),
        "0");
    EXPECT_EQ(last_entry().files_changed, want_files);

    // Puts a different file where the first one was, so that the undo has something to overwrite.
    // It also brings back the folder before the undo runs.
    write_doc(fs::path(files.front()).lexically_relative(docs()).native(), "new");
    ASSERT_TRUE(undo_last("folder.delete"));
    for (const auto& [rel, bytes] : c.files) EXPECT_EQ(read_file(docs() / "f" / rel), bytes) << rel;
    for (const fs::path& p : files) EXPECT_EQ(doc_rows(path_text(p)), rows_before[p]) << p;
  }
}

TEST_F(ExplorerOpsTest, FolderDeleteRefusals) {
  write_doc("a.md", "# A\n");
  ASSERT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, docs() / "a.md"));
  const fs::path outside = link_outside();
  struct Case {
    std::string rel, want;
  };
  // The first five rows are different spellings of docs/ itself: "x/.." folds to it and an
  // absolute path names it outright. For "ext" the link is not taken away either; it leads
  // outside, and so it counts as an escape.
  for (const Case& c : {
           Case{"", "internal error: refusing to delete the docs folder itself"},
           Case{".", "internal error: refusing to delete the docs folder itself"},
           Case{"./", "internal error: refusing to delete the docs folder itself"},
           Case{"x/..", "internal error: refusing to delete the docs folder itself"},
           Case{path_text(docs()), "internal error: refusing to delete the docs folder itself"},
           Case{"a.md", fmt::format("filesystem error at {}: not a folder", doc_text("a.md"))},
           Case{"missing",
                fmt::format("filesystem error at {}: folder not found", doc_text("missing"))},
           Case{"ext/sub", kEscape},
           Case{"ext", kEscape},
           Case{"..", kEscape},
       }) {
    SCOPED_TRACE(c.rel);
    EXPECT_TRUE(has_text(error("folder.delete", json::Value{{"rel_path", c.rel}}), c.want));
  }
  // Checks the file behind the link first, since deleting through ext would have taken exactly
  // that one.
  EXPECT_EQ(read_file(outside / "sub/keep.md"), "# Keep\n");
  EXPECT_EQ(read_file(docs() / "a.md"), "# A\n");
  EXPECT_EQ(doc_rows(doc_text("a.md")), "1");
  EXPECT_TRUE(entries().empty());
  // The preview refuses what the call refuses, with the same error.
  EXPECT_EQ(error("folder.delete", js(R"({"rel_path": "missing"})"), true),
            fmt::format("filesystem error at {}: folder not found", doc_text("missing")));
  EXPECT_EQ(error("folder.delete", js(R"({"rel_path": "a.md"})"), true),
            fmt::format("filesystem error at {}: not a folder", doc_text("a.md")));
}

TEST_F(ExplorerOpsTest, FolderDeleteRefusesAnUndoRecordTooLargeToStore) {
  write_doc("big/a.md", std::string(4000, 'x'));
  {
    // The limit belongs to the connection, which is reached through the lock. The block ends
    // before the deletion is run, so the lock is free again by then.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    ::sqlite3_limit(lock->conn().raw(), SQLITE_LIMIT_LENGTH, 1000);
  }
  // The record would have to hold the 4000 bytes of a.md, while the connection now takes values of
  // at most 1000 bytes. As nothing could be undone, the file has to stay.
  EXPECT_TRUE(has_text(error("folder.delete", js(R"({"rel_path": "big"})")),
                       "internal error: undo record too large to store: "));
  EXPECT_EQ(read_file(docs() / "big/a.md"), std::string(4000, 'x'));
}

TEST_F(ExplorerOpsTest, FolderDeleteEmptyFolderAndUndo) {
  fs::create_directories(docs() / "empty");
  // No file went, hence 0, but the folder is still named in the entry and its removal can be
  // undone.
  EXPECT_EQ(ok("folder.delete", js(R"({"rel_path": "empty"})"))["deleted_count"], 0);
  EXPECT_EQ(last_entry().files_changed, std::vector<std::string>{doc_text("empty")});
  ASSERT_TRUE(undo_last("folder.delete"));
  EXPECT_TRUE(fs::is_directory(docs() / "empty"));
  // A record naming a place outside docs/ is refused.
  auto r = registry_.get("folder.delete")
               ->undo(*ctx_, undo::encode(UndoFolderDelete{path_text(dir_ / "elsewhere"), {}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// A branch below the folder deeper than a removal goes: the deletion and its preview refuse it
// alike, before anything is removed; one at the bound goes whole. A folder move takes a branch of
// any depth with its one rename, and its preview agrees.
TEST_F(ExplorerOpsTest, ABranchDeeperThanTheRemovalGoesIsRefusedBeforeAnythingGoes) {
  // docs/f holding zzz.md, a branch of `levels` folders with leaf.md at its end, and aaa.md.
  const auto reset = [&](int levels) {
    // Clears g as well, because a folder move in an earlier case may have left its result there.
    fs::remove_all(docs() / "f");
    fs::remove_all(docs() / "g");
    write_doc("f/zzz.md", "# Z\n");
    fs::path leaf = docs() / "f";
    // The count is of folders below f, so 255 levels put the leaf file in the 255th folder.
    for (int i = 0; i < levels; ++i) leaf /= "d";
    leaf /= "leaf.md";
    write_doc(leaf.lexically_relative(docs()).native(), "# Leaf\n");
    write_doc("f/aaa.md", "# A\n");
    // All three files are indexed, so a refusal can be shown to have left each row in place.
    for (const fs::path& p : {docs() / "f/zzz.md", leaf, docs() / "f/aaa.md"}) {
      EXPECT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, p));
    }
    return leaf;
  };
  struct Case {
    std::string name;
    int levels;
    std::string op;
    std::string input;
    bool refused;
  };
  // The bound lies at 255 folders below the one deleted; one more is refused. The move has the
  // same 256 levels and goes through, as it does not walk the branch to take it away.
  const std::vector<Case> cases = {
      {"delete at the bound", 255, "folder.delete", R"({"rel_path": "f"})", false},
      {"delete past the bound", 256, "folder.delete", R"({"rel_path": "f"})", true},
      {"move past the bound", 256, "folder.move", R"({"from_rel": "f", "to_rel": "g"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path leaf = reset(c.levels);
    const std::string before = testing::listing(docs());
    const std::size_t entries_before = entries().size();
    auto previewed = run(c.op, js(c.input), RunOptions{std::nullopt, true});
    auto called = run(c.op, js(c.input));
    if (!c.refused) {
      ASSERT_TRUE(previewed.has_value()) << previewed.error().to_string();
      ASSERT_TRUE(called.has_value()) << called.error().to_string();
      EXPECT_FALSE(fs::exists(docs() / "f"));
      EXPECT_EQ(entries().size(), entries_before + 1);
      if (c.op == "folder.delete") {
        // Three files are previewed, and the audit entry adds the folder itself to make four.
        EXPECT_EQ(previewed->preview()->changes.size(), 3u);
        EXPECT_EQ(last_entry().files_changed.size(), 4u);
        EXPECT_EQ(doc_rows(path_text(leaf)), "0");
      } else {
        // The leaf keeps its path relative to f and is looked for under g, so the deepest document
        // was indexed again after the move.
        EXPECT_EQ(doc_rows(path_text(docs() / "g" / leaf.lexically_relative(docs() / "f"))), "1");
      }
      continue;
    }
    ASSERT_FALSE(called.has_value());
    ASSERT_FALSE(previewed.has_value());
    EXPECT_EQ(previewed.error(), called.error());
    // The error names the folder that lies too deep, the 256th below f, and carries ELOOP as its
    // code.
    fs::path deepest = docs() / "f";
    for (int i = 0; i < c.levels; ++i) deepest /= "d";
    EXPECT_EQ(called.error().path(), path_text(deepest));
    EXPECT_EQ(called.error().cause()->code, ELOOP);
    // The listing would show it if zzz.md or aaa.md, which lie beside the branch, had gone before
    // the depth was noticed.
    EXPECT_EQ(testing::listing(docs()), before);
    EXPECT_EQ(entries().size(), entries_before);
    for (const fs::path& p : {docs() / "f/zzz.md", leaf, docs() / "f/aaa.md"}) {
      EXPECT_EQ(doc_rows(path_text(p)), "1") << p;
    }
  }
}

// A deletion that still fails part-way, the folder having changed since its plan looked at it,
// records what it removed with the undo record that writes it back, and keeps its key: a retry
// under the key is not run again. A file that came since is never removed.
TEST_F(ExplorerOpsTest, ADeletionFailingPartWayRecordsWhatItRemoved) {
  const fs::path dir = docs() / "f";
  // Kept in sorted order, because the list of removed files built from it below is compared with
  // the audit entry as it stands.
  const std::vector<std::string> files_in = {"f/a.md", "f/img.png", "f/m/c.md", "f/sub/b.md"};
  // The store opens docs/f while the plan is being made as well. This marker file is there once
  // the removal has begun, so a change that waits for it comes after the plan.
  const auto removing = [&] { return fs::exists(root_ / ".corvane" / "pending-reindex"); };
  struct Case {
    std::string name;
    // What another process does as the store is about to open the folder docs/f lies in, while
    // the removal runs; true once it did.
    std::function<bool()> change;
  };
  const std::vector<Case> cases = {
      {"a file put in the folder before it goes",
       [&] {
         // Also waits until a.md is gone, so at least one file has been removed by the time the
         // new one appears.
         if (!removing() || fs::exists(dir / "a.md")) return false;
         dir_.write("proj/docs/f/late.txt", "late");
         return true;
       }},
      {"a file put in the folder as its removal begins",
       [&] {
         if (!removing()) return false;
         dir_.write("proj/docs/f/m/late.txt", "late");
         return true;
       }},
      {"a branch grown past the bound after the plan",
       [&] {
         if (!removing()) return false;
         fs::path p = dir / "m";
         // Adds 256 folders below m, one more than a removal goes down, at a moment when the plan
         // has already found the folder acceptable.
         for (int i = 0; i < 256; ++i) p /= "d";
         fs::create_directories(p);
         return true;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    for (const std::string& f : files_in) {
      write_doc(f, "# " + f + "\n");
      if (f.ends_with(".md")) {
        ASSERT_TRUE(index::reindex_doc_file(ctx_->index, ctx_->project, docs() / f));
      }
    }
    const std::size_t entries_before = entries().size();
    // Each case needs a key of its own; with a shared one the second case would be taken for a
    // retry of the first.
    const RunOptions keyed{fmt::format("key-{}", ++n), false};
    // Held outside the block so that the result outlives the hook, which must be gone before the
    // retry and the undo run.
    std::optional<Result<OperationResult>> called;
    {
      bool done = false;
      testing::ScopedParentOpenHook hook([&](const fs::path& p) {
        // Tried at each opening of docs/f until the change reports that it was made. The assertion
        // after the call keeps a case from passing when its change never came about.
        if (!done && p == dir) done = c.change();
      });
      called.emplace(run("folder.delete", js(R"({"rel_path": "f"})"), keyed));
      ASSERT_TRUE(done);
    }
    const Result<OperationResult>& r = *called;
    ASSERT_FALSE(r.has_value());
    for (const char* late : {"late.txt", "m/late.txt"}) {
      // Each late file belongs to one case, and the third case has none.
      if (!fs::exists(dir / late)) continue;
      EXPECT_EQ(read_file(dir / late), "late");
      if (std::string_view(late) == "m/late.txt") {
        EXPECT_TRUE(has_text(r.error().to_string(), "came after the deletion read the folder"))
            << r.error().to_string();
      }
    }
    const auto indexed = [](const std::string& f) { return f.ends_with(".md") ? "1" : "0"; };
    // Read from the disk and not fixed beforehand, so the test holds however far the removal got.
    // A file that is gone must have lost its row, and one still there must have kept it.
    std::vector<std::string> gone;
    for (const std::string& f : files_in) {
      if (!fs::exists(docs() / f)) {
        gone.push_back(doc_text(f));
        EXPECT_EQ(doc_rows(doc_text(f)), "0") << f;
      } else {
        EXPECT_EQ(doc_rows(doc_text(f)), indexed(f)) << f;
      }
    }
    if (gone.empty()) {
      // The removal met the change first: nothing went, and nothing is recorded.
      EXPECT_EQ(entries().size(), entries_before);
      continue;
    }
    ASSERT_EQ(entries().size(), entries_before + 1);
    const AuditEntry e = last_entry();
    // The error carries the id of the audit entry, so whoever sees the failure can find the record
    // that undoes it.
    EXPECT_TRUE(has_text(r.error().to_string(), fmt::format("before the failure stands, recorded "
                                                            "as audit entry {}",
                                                            e.id)));
    std::vector<std::string> want = gone;
    want.push_back(path_text(dir));
    EXPECT_EQ(e.files_changed, want);
    // Run before the undo, while the folder is still half removed. Carrying on under the same key
    // would mean a second deletion with a different plan.
    auto again = run("folder.delete", js(R"({"rel_path": "f"})"), keyed);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(has_text(again.error().to_string(), "is not run again under this key"));
    // Afterwards all four files are checked, those that were removed and those that were not.
    ASSERT_TRUE(undo_last("folder.delete"));
    for (const std::string& f : files_in) {
      EXPECT_EQ(read_file(docs() / f), "# " + f + "\n");
      EXPECT_EQ(doc_rows(doc_text(f)), indexed(f)) << f;
    }
  }
}

// ---- a folder swapped for a link --------------------------------------------------------------

// Whether a path a store call was given names docs/guides or something below it.
bool names_guides(const fs::path& root, const fs::path& p) {
  // Paths may come in absolute, relative to the project with "docs/" in front, or relative to
  // docs/ itself, so all are brought to the last form. The slash in the final comparison keeps a
  // sibling such as "guides2" from matching.
  std::string rel = p.is_absolute() ? p.lexically_relative(root / "docs").native() : p.native();
  if (rel.starts_with("docs/")) rel.erase(0, 5);
  return rel == "guides" || rel.starts_with("guides/");
}

// Each change the explorer makes below docs/guides, with that folder swapped for a link leading
// out of the project just before one of its accesses after the other, as another process could:
// nothing outside is created, changed, renamed or removed, and the operation fails, unless its
// change was made before the swap (in the folder now moved aside).
TEST_F(ExplorerOpsTest, ChangesBelowAFolderSwappedForALinkOutStayInside) {
  const fs::path outside = dir_ / "outside";
  const auto reset = [&] {
    // The folder moved aside must go too, or the next rename onto that name would fail on a folder
    // with content.
    fs::remove_all(docs());
    fs::remove_all(root_ / "aside");
    fs::remove_all(outside);
    for (const char* f : {"guides/a.md", "guides/sub/c.md", "top.md", "other/d.md"}) {
      write_doc(f, "# Mine\n");
    }
    // The outside folder looks like the one it stands in for.
    dir_.write("outside/a.md", "# Outside\n");
    dir_.write("outside/sub/c.md", "# Outside\n");
  };
  const auto call = [&](std::string op, json::Value input) {
    // The operation name and the input are copied into the closure because it runs later, in the
    // loop, when the arguments of this call no longer exist.
    return [this, op, input]() -> Status {
      auto r = run(op, input);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    };
  };
  struct Case {
    std::string name;
    std::function<Status()> change;
    std::function<void()> before = {};
    // Whether the change was made in the folder moved aside, when it can be before a swap.
    std::function<bool()> made = {};
  };
  // For the two undo rows the operation itself runs in the preparation step, before the hook is
  // set, so the swap falls within the undo alone. Only moving a folder in may succeed, and then
  // its file must be in the folder that was moved aside.
  const std::vector<Case> cases = {
      {"doc.create", call("doc.create", js(R"({"rel_path": "guides/new.md"})"))},
      {"doc.move out", call("doc.move", js(R"({"from_rel": "guides/a.md", "to_rel": "m.md"})"))},
      {"doc.move in", call("doc.move", js(R"({"from_rel": "top.md", "to_rel": "guides/b.md"})"))},
      {"doc.duplicate", call("doc.duplicate", js(R"({"rel_path": "guides/a.md"})"))},
      {"folder.create", call("folder.create", js(R"({"rel_path": "guides/sub/new"})"))},
      {"folder.move out", call("folder.move", js(R"({"from_rel": "guides/sub", "to_rel": "m"})"))},
      {"folder.move in",
       call("folder.move", js(R"({"from_rel": "other", "to_rel": "guides/other"})")),
       {},
       [&] { return fs::exists(root_ / "aside/other/d.md"); }},
      {"folder.delete", call("folder.delete", js(R"({"rel_path": "guides"})"))},
      {"folder.delete below", call("folder.delete", js(R"({"rel_path": "guides/sub"})"))},
      {"undo of doc.create", [&] { return undo_last("doc.create"); },
       [&] { ok("doc.create", js(R"({"rel_path": "guides/new.md"})")); }},
      {"undo of folder.delete", [&] { return undo_last("folder.delete"); },
       [&] { ok("folder.delete", js(R"({"rel_path": "guides/sub"})")); }},
  };
  // Paths can be resolved in two ways, by the kernel or step by step, and both have to withstand
  // each swap.
  for (const Resolution how : {Resolution::Kernel, Resolution::Walk}) {
    for (const Case& c : cases) {
      // The swap comes before the first access, then before the second, and so on, until the
      // change makes no more.
      for (int at = 1;; ++at) {
        SCOPED_TRACE(fmt::format("{}, {}, swapped before access {}", c.name,
                                 testing::resolution_name(how), at));
        reset();
        if (c.before) c.before();
        // Taken after the preparation step, so what is compared is the effect of the change and
        // the swap.
        const auto outside_before = testing::listing(outside);
        std::optional<testing::ScopedWalkOnly> walk;
        if (how == Resolution::Walk) walk.emplace();
        int seen = 0;
        bool swapped = false;
        Status result;
        {
          testing::ScopedParentOpenHook hook([&](const fs::path& p) {
            // The order of the tests matters: an access is counted only if it names guides and no
            // swap has happened yet. The swap is then made once, just before access number "at"
            // goes on.
            if (swapped || !names_guides(root_, p) || ++seen < at) return;
            swapped = true;
            fs::rename(docs() / "guides", root_ / "aside");
            fs::create_directory_symlink(outside, docs() / "guides");
          });
          result = c.change();
        }
        // No swap means the change made fewer accesses than "at", so all positions have been
        // tried. The number of accesses need not be known here, and the loop follows if it
        // changes.
        if (!swapped) break;
        if (result) {
          EXPECT_TRUE(c.made && c.made()) << "succeeded";
        }
        EXPECT_EQ(testing::listing(outside), outside_before);
      }
    }
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// ---- trees ------------------------------------------------------------------------------------

TEST(DocTitle, FirstHeadingLine) {
  testing::TempDir dir;
  const store::RootDir folder = store::RootDir::open(dir.path()).value();
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  // Front matter is not skipped, so its comment "# wip" is taken as the title. A heading needs one
  // "#", a space and some text: "#    ", "## Part" and "#Title" do not count. The trimming covers
  // the ideographic and the no-break space. One invalid byte anywhere in the file means no title,
  // even after a good heading.
  for (const Case& c : {
           Case{"plain", "# Title\nbody", "Title"},
           Case{"blank heading first", "#    \n# Real title\n", "Real title"},
           Case{"front matter comment", "---\n# wip\ntitle: x\n---\n# Later\n", "wip"},
           Case{"no heading", "## Part\n#Title\ntext\n", std::nullopt},
           Case{"spaced", "  #   Spaced title  \n", "Spaced title"},
           Case{"crlf and unicode spaces", "\xE3\x80\x80# T\xC2\xA0\r\n", "T"},
           Case{"empty", "", std::nullopt},
           Case{"not utf-8", "# T\n\xFF", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explorer_ops::read_doc_title(folder, dir.write(c.name, c.text)), c.want);
  }
  // A file that cannot be found gives no title, not an error, so a tree can still list its name.
  EXPECT_EQ(explorer_ops::read_doc_title(folder, dir / "missing"), std::nullopt);
}

TEST(KindFromExtension, ClassifiesByLastExtension) {
  using K = ExplorerNodeKind;
  struct Case {
    std::string name;
    K want;
  };
  // Case is ignored, and only what follows the last dot counts, so "archive.tar.gz" is judged by
  // "gz". A bare ".md" is a document here, although std::filesystem sees no extension in that
  // name. With nothing after the dot, or no dot at all, the kind is the general File.
  for (const Case& c : {
           Case{"Guide.MD", K::Doc},
           Case{".md", K::Doc},
           Case{"page.Md", K::Doc},
           Case{"diagram.svg", K::Image},
           Case{"Photo.JPEG", K::Image},
           Case{"clip.webm", K::Video},
           Case{"scan.PDF", K::Pdf},
           Case{"data.tsv", K::Csv},
           Case{"App.svelte", K::Code},
           Case{"config.yml", K::Code},
           Case{"archive.tar.gz", K::File},
           Case{"README", K::File},
           Case{"notes.", K::File},
           Case{"Makefile", K::File},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explorer_ops::kind_from_extension(c.name), c.want);
  }
}

TEST_F(ExplorerOpsTest, DocsTreeByteExact) {
  write_doc("c.md", "# C\n");
  write_doc("B.md", "no title\n");
  write_doc("b/inner.md", "---\ntitle: x\n---\n# Inner\n");
  write_doc("A/.hidden.md", "# H\n");
  write_doc("Notes.MD", "# N\n");
  write_doc("image.png", "png");
  write_doc(".git/x.md", "# G\n");
  // Folders come before files and each group is sorted without regard to case: A, b, then B.md,
  // c.md. The dot names, Notes.MD and image.png are left out, yet folder A is listed although its
  // one file is hidden. A document without a heading has a null title.
  const std::string want =
      R"([{"children":[],"kind":"folder","name":"A","rel_path":"A","title":null},)"
      R"({"children":[{"children":[],"kind":"doc","name":"inner.md","rel_path":"b/inner.md","title":"Inner"}],)"
      R"("kind":"folder","name":"b","rel_path":"b","title":null},)"
      R"({"children":[],"kind":"doc","name":"B.md","rel_path":"B.md","title":null},)"
      R"({"children":[],"kind":"doc","name":"c.md","rel_path":"c.md","title":"C"}])";
  EXPECT_EQ(ok("docs.tree", js("{}")).dump(), want);
  EXPECT_EQ(ok("docs.tree", js(R"({"root_rel": "."})")).dump(), want);
  // Paths are given relative to the requested root, so the file is "inner.md" here and not
  // "b/inner.md".
  EXPECT_EQ(
      ok("docs.tree", js(R"({"root_rel": "b"})")).dump(),
      R"([{"children":[],"kind":"doc","name":"inner.md","rel_path":"inner.md","title":"Inner"}])");
}

TEST_F(ExplorerOpsTest, DocsTreeRootsAndErrors) {
  write_doc("intro.md", "# I\n");
  // A root that does not exist gives an empty tree, whereas one that is a file is an error.
  EXPECT_EQ(ok("docs.tree", js(R"({"root_rel": "missing"})")), json::Value::array());
  EXPECT_TRUE(has_text(error("docs.tree", js(R"({"root_rel": ".."})")), kEscape));
  EXPECT_TRUE(has_text(error("docs.tree", js(R"({"root_rel": "intro.md"})")),
                       fmt::format("filesystem error at {}:", doc_text("intro.md"))));
  EXPECT_TRUE(has_text(error("docs.tree", js(R"(["a", "b"])")), "fewer elements in array"));
  EXPECT_TRUE(has_text(error("docs.tree", js(R"(3)")), "struct DocsTreeInput"));
  fs::remove_all(docs());
  // The same holds for docs/ itself as long as no root is asked for. With a root named, the
  // missing docs folder becomes an error that points at docs/.
  EXPECT_EQ(ok("docs.tree", js("{}")), json::Value::array());
  EXPECT_TRUE(has_text(error("docs.tree", js(R"({"root_rel": "guides"})")),
                       fmt::format("filesystem error at {}:", path_text(docs()))));
}

TEST_F(ExplorerOpsTest, TreesFollowOnlyLinksInsideDocs) {
  link_outside();
  write_doc("real/a.md", "# A\n");
  // These links stay inside docs/ and are listed under their own names. The ones leading out, ext
  // and out.md, and the dangling one are missing from the result without causing an error.
  fs::create_directory_symlink(docs() / "real", docs() / "alias");
  fs::create_symlink(docs() / "real/a.md", docs() / "link.md");
  fs::create_symlink(dir_ / "outside/sub/keep.md", docs() / "out.md");
  fs::create_symlink(docs() / "nowhere.md", docs() / "dangling.md");
  // A cycle: real/loop leads back to real.
  fs::create_directory_symlink(docs() / "real", docs() / "real/loop");
  const json::Value tree = ok("docs.tree", js("{}"));
  std::vector<std::string> top;
  for (const auto& n : tree) top.push_back(n["rel_path"]);
  EXPECT_EQ(top, (std::vector<std::string>{"alias", "real", "link.md"}));
  // The loop folder is listed, its walk stops there.
  const json::Value& real = tree[1];
  ASSERT_EQ(real["children"].size(), 2u);
  EXPECT_EQ(real["children"][0]["rel_path"], "real/loop");
  EXPECT_EQ(real["children"][0]["children"], json::Value::array());
  // The title is read through the link, from real/a.md.
  EXPECT_EQ(tree[2]["title"], "A");

  const json::Value explorer = ok("explorer.tree", js("{}"));
  std::vector<std::string> docs_section;
  // The docs section is the fifth child of the explorer tree, and it must choose its entries just
  // as docs.tree does.
  for (const auto& n : explorer[4]["children"]) docs_section.push_back(n["rel_path"]);
  EXPECT_EQ(docs_section, (std::vector<std::string>{"alias", "real", "link.md"}));
}

// A docs or tasks folder that is a link is followed only while it stays inside the project: the
// trees list nothing from one leading out.
TEST_F(ExplorerOpsTest, TreesDoNotFollowLayoutFoldersLeadingOut) {
  dir_.write("outside/docs/secret.md", "# Secret doc\n");
  dir_.write("outside/docs/sub/deeper.md", "# Secret deeper\n");
  dir_.write("outside/tasks/T-009.md", "---\nid: T-009\ntitle: Secret task\nstatus: todo\n---\n");
  dir_.write("proj/notes/inside.md", "# Inside\n");
  fs::remove_all(docs());
  fs::remove_all(root_ / "tasks");
  fs::create_directory_symlink(dir_ / "outside/tasks", root_ / "tasks");
  for (const Resolution how : {Resolution::Kernel, Resolution::Walk}) {
    SCOPED_TRACE(testing::resolution_name(how));
    std::optional<testing::ScopedWalkOnly> walk;
    if (how == Resolution::Walk) walk.emplace();
    // Removes the link and not what it leads to. On the second pass this is the link to notes/
    // left by the first, and on the first pass there is nothing to remove, which is no error.
    fs::remove(docs());
    fs::create_directory_symlink(dir_ / "outside/docs", docs());
    EXPECT_EQ(ok("docs.tree", js("{}")), json::Value::array());
    EXPECT_TRUE(has_text(error("docs.tree", js(R"({"root_rel": "sub"})")), kEscape));
    const json::Value tree = ok("explorer.tree", js("{}"));
    EXPECT_EQ(tree[0]["children"], json::Value::array());
    EXPECT_EQ(tree[4]["children"], json::Value::array());
    // Searched without its first letter, so that both the titles with "Secret" and the file name
    // "secret.md" would be found.
    EXPECT_FALSE(has_text(json::to_compact(tree), "ecret"));

    // One leading to a folder inside the project is followed.
    fs::remove(docs());
    fs::create_directory_symlink(root_ / "notes", docs());
    EXPECT_EQ(ok("docs.tree", js("{}"))[0]["title"], "Inside");
    EXPECT_EQ(ok("explorer.tree", js("{}"))[4]["children"][0]["title"], "Inside");
  }
}

TEST_F(ExplorerOpsTest, DeepFoldersStopAtTheDepthLimit) {
  std::string rel;
  for (int i = 0; i < 70; ++i) rel += "d/";
  fs::create_directories(docs() / rel);
  json::Value tree = ok("docs.tree", js("{}"));
  int depth = 0;
  const json::Value* n = &tree;
  // Goes down the first child until a list is empty, so depth counts the levels that hold a
  // folder. Of the 70 folders made, 65 are listed, and the last of them has no children.
  while (!n->empty()) {
    n = &(*n)[0]["children"];
    ++depth;
  }
  EXPECT_EQ(depth, 65);
}

TEST_F(ExplorerOpsTest, ExplorerTreeOfAnEmptyProject) {
  // The five sections appear in a fixed order even when none of their folders exists, which lets
  // the other tests pick a section by position. The root_rel in the input has no effect.
  for (const char* d : {"tasks", "epics", "sprints", "milestones", "docs"})
    fs::remove_all(root_ / d);
  EXPECT_EQ(
      ok("explorer.tree", js(R"({"root_rel": "x"})")).dump(),
      R"([{"children":[],"id":null,"kind":"section","metadata":{},"name":"Tasks","rel_path":"tasks","title":null},)"
      R"({"children":[],"id":null,"kind":"section","metadata":{},"name":"Epics","rel_path":"epics","title":null},)"
      R"({"children":[],"id":null,"kind":"section","metadata":{},"name":"Sprints","rel_path":"sprints","title":null},)"
      R"({"children":[],"id":null,"kind":"section","metadata":{},"name":"Milestones","rel_path":"milestones","title":null},)"
      R"({"children":[],"id":null,"kind":"section","metadata":{},"name":"Docs","rel_path":"docs","title":null}])");
  // A docs entry that is a file is an error, unlike one that is missing.
  dir_.write("proj/docs", "a file");
  EXPECT_TRUE(has_text(error("explorer.tree", js("{}")),
                       fmt::format("filesystem error at {}:", path_text(docs()))));
}

TEST_F(ExplorerOpsTest, ExplorerTreeEntities) {
  dir_.write("proj/tasks/sub/T-002.md",
             "---\nid: T-002\ntitle: beta task\nstatus: done\npriority: high\nstory_points: 0\n"
             "epic: Alpha\ncreated_at: 2024-05-01T10:20:30Z\n---\n");
  dir_.write(
      "proj/tasks/T-001.md",
      "---\nid: T-001\ntitle: Alpha task\nstatus: todo\nepic: Alpha\ndue: 2024-06-01\n"
      "depends_on: [T-002]\nattachments:\n"
      "- id: 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\n  filename: scan.PDF\n  rel_path: a/scan.PDF\n"
      "  size_bytes: 12\n  content_type: application/pdf\n  added_by: me\n"
      "  added_at: 2024-05-01T10:20:01.5Z\n---\n");
  dir_.write("proj/tasks/broken.md", "no front matter");
  // This third task brings the epic Alpha to two done out of three, which is what the rounding
  // below is tested with.
  dir_.write("proj/tasks/T-003.md",
             "---\nid: T-003\ntitle: third\nstatus: done\nepic: Alpha\n---\n");
  dir_.write("proj/epics/EPIC-001.md", "---\nid: EPIC-001\nname: Alpha\ncolor: '#fff'\n---\n");
  dir_.write("proj/epics/EPIC-002.md", "---\nid: EPIC-002\nname: beta\n---\n");
  dir_.write("proj/epics/bad.md", "---\nname: [\n---\n");
  dir_.write("proj/sprints/SP-001.md",
             "---\nid: SP-001\nname: Sprint\nstart_date: 2000-01-01\nend_date: 2000-01-10\n---\n");
  dir_.write("proj/milestones/MS-001.md",
             "---\nid: MS-001\nname: M\ndate: 2030-01-01\nparent_id: EPIC-001\n---\n");
  // The files were written directly, so the index has to be brought level before figures such as
  // epic progress can be expected from it.
  ASSERT_TRUE(index::rebuild_all(ctx_->index, ctx_->project));

  const json::Value tree = ok("explorer.tree", js("{}"));
  ASSERT_EQ(tree.size(), 5u);
  const json::Value& tasks = tree[0]["children"];
  // broken.md is left out without an error. The names sort without regard to case, so "Alpha task"
  // comes before "beta task".
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["name"], "Alpha task");
  EXPECT_EQ(tasks[1]["name"], "beta task");
  // The path is made from the section and the id; the subfolder "sub" that holds the file does not
  // appear in it.
  EXPECT_EQ(tasks[1]["rel_path"], "tasks/T-002");
  EXPECT_EQ(tasks[1]["created_at"], "2024-05-01T10:20:30+00:00");
  // Zero points is a value and must not turn into null, which is what a task without points shows
  // below.
  EXPECT_EQ(tasks[1]["metadata"]["story_points"], 0);
  // Missing timestamps are left out altogether, while missing members of the metadata are written
  // as null.
  EXPECT_FALSE(tasks[1].contains("updated_at"));
  EXPECT_EQ(tasks[0]["metadata"].dump(),
            R"({"assignees":[],"attachment_count":1,"checklist_count":0,"completed_at":null,)"
            R"("depends_on_count":1,"due":"2024-06-01","epic":"Alpha","priority":"medium",)"
            R"("sprint":null,"start_date":null,"story_points":null,"tags":[]})");
  EXPECT_EQ(tasks[0]["status"], "todo");
  EXPECT_EQ(tasks[0]["size_bytes"], fs::file_size(root_ / "tasks/T-001.md"));
  // An attachment becomes a child of its task, and its kind comes from the file name: "scan.PDF"
  // is a pdf. Its id and size are those in the front matter, with no file behind them in this
  // test.
  EXPECT_EQ(tasks[0]["children"].dump(),
            R"([{"children":[],"created_at":"2024-05-01T10:20:01.500+00:00",)"
            R"("id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","kind":"pdf",)"
            R"("metadata":{"content_type":"application/pdf","task_id":"T-001"},"name":"scan.PDF",)"
            R"("rel_path":"a/scan.PDF","size_bytes":12,"title":null}])");

  const json::Value& epics = tree[1]["children"];
  ASSERT_EQ(epics.size(), 2u);
  EXPECT_EQ(epics[0]["rel_path"], "epics/EPIC-001");
  // Two of three tasks are done: 66.66... is rounded to one decimal, 66.7. The progress shown here
  // has fewer members than the one epic.list gives.
  EXPECT_EQ(
      epics[0]["metadata"].dump(),
      R"({"color":"#fff","description":null,"progress":{"done_tasks":2,"progress_pct":66.7,"total_tasks":3}})");
  EXPECT_EQ(epics[1]["metadata"]["progress"].dump(),
            R"({"done_tasks":0,"progress_pct":0.0,"total_tasks":0})");
  EXPECT_FALSE(epics[1].contains("status"));

  // Both end days count, so 1 to 10 January makes 10 days, and the day stops at 10 however long
  // ago that was. The dates lie in the past so that the result does not depend on today.
  EXPECT_EQ(
      tree[2]["children"][0]["metadata"].dump(),
      R"({"end_date":"2000-01-10","progress":{"day":10,"is_active":false,"is_overdue":true,)"
      R"("not_started":false,"progress_pct":100.0,"total_days":10},"start_date":"2000-01-01"})");
  EXPECT_EQ(tree[3]["children"][0]["metadata"].dump(),
            R"({"date":"2030-01-01","parent_id":"EPIC-001"})");
}

TEST_F(ExplorerOpsTest, ExplorerDocsSection) {
  write_doc("Guide.MD", "# Guide\n");
  write_doc("data.tsv", "a\tb\n");
  write_doc(".env", "x");
  fs::create_directories(docs() / "empty");
  // The first pair is the access time and the second the modification time, with half a second in
  // nanoseconds. Only the second may show up, as 10:21:01.500.
  const struct timespec times[2] = {{1714558830, 0}, {1714558861, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (docs() / "data.tsv").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (docs() / "Guide.MD").c_str(), times, 0), 0);
  EXPECT_EQ(
      ok("explorer.tree", js("{}"))[4]["children"].dump(),
      R"([{"children":[],"id":null,"kind":"folder","metadata":{},"name":"empty","rel_path":"empty","title":null},)"
      R"({"children":[],"id":null,"kind":"csv","metadata":{},"name":"data.tsv","rel_path":"data.tsv",)"
      R"("size_bytes":4,"title":null,"updated_at":"2024-05-01T10:21:01.500+00:00"},)"
      R"({"children":[],"id":null,"kind":"doc","metadata":{},"name":"Guide.MD","rel_path":"Guide.MD",)"
      R"("size_bytes":8,"title":"Guide","updated_at":"2024-05-01T10:21:01.500+00:00"}])");
}

// ---- index operations -------------------------------------------------------------------------

TEST_F(ExplorerOpsTest, RebuildCountsTasksAndDocuments) {
  dir_.write("proj/tasks/T-001.md", "---\nid: T-001\ntitle: a\nstatus: todo\n---\n");
  dir_.write("proj/tasks/bad.md", "no front matter");
  write_doc("a.md", "# A\n");
  dir_.write("proj/sprints/SP-001.md",
             "---\nid: SP-001\nname: S\nstart_date: 2024-01-01\nend_date: 2024-01-10\n---\n");
  dir_.write("proj/epics/EPIC-001.md", "---\nid: EPIC-001\nname: E\n---\n");
  // Before the first rebuild the index is empty although the files are there, so the preview
  // reports zero rows.
  EXPECT_EQ(preview("index.rebuild", js("{}")).changes,
            (std::vector<PreviewChange>{{path_text(root_ / ".corvane/index.db"),
                                         PreviewKind::Update, "0 indexed rows (0 tasks, 0 docs)",
                                         "full rebuild from 4 disk files"}}));
  // The input is not used, so null and a string do as well as an object, but the digest in the
  // audit entry still follows what was sent.
  for (const json::Value& input : {js("{}"), js("null"), js(R"("x")")}) {
    json::Value out = ok("index.rebuild", input);
    // Counts the readable task and the one document. The sprint is indexed too, as checked below,
    // but not counted, and the broken task is passed over.
    EXPECT_EQ(out["reindexed"], 2);
    // The duration differs from run to run, so only its type can be checked.
    EXPECT_TRUE(out["duration_ms"].is_number_unsigned());
    const AuditEntry e = last_entry();
    EXPECT_EQ(e.op_name, "index.rebuild");
    EXPECT_TRUE(e.files_changed.empty());
    EXPECT_FALSE(e.undo_data.has_value());
    EXPECT_EQ(e.params_hash, ops::params_digest(input));
  }
  EXPECT_EQ(db("SELECT count(*) FROM sprints"), "1");
  EXPECT_EQ(preview("index.rebuild", js("{}")).changes[0].before,
            "2 indexed rows (1 tasks, 1 docs)");
}

TEST_F(ExplorerOpsTest, ReconcileReportsAndFixesDrift) {
  dir_.write("proj/tasks/T-001.md", "---\nid: T-001\ntitle: a\nstatus: todo\n---\n");
  dir_.write("proj/tasks/T-002.md", "---\nid: T-002\ntitle: b\nstatus: todo\n---\n");
  write_doc("keep.md", "# K\n");
  write_doc("edit.md", "# E\n");
  write_doc("gone.md", "# G\n");
  // The figures fit files on disk plus rows once reindexing is done: 5 and 5 make 10. A second run
  // finds nothing to do but looks at the same 10.
  EXPECT_EQ(ok("index.reconcile", js("{}")),
            (json::Value{{"reindexed", 5}, {"pruned", 0}, {"scanned", 10}}));
  EXPECT_TRUE(preview("index.reconcile", js("{}")).changes.empty());
  EXPECT_EQ(ok("index.reconcile", js("null")),
            (json::Value{{"reindexed", 0}, {"pruned", 0}, {"scanned", 10}}));

  write_doc("edit.md", "# Edited\n");
  // A time far from that of the first indexing, so that the change is noticed even if the edit
  // came within the same clock tick.
  const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (docs() / "edit.md").c_str(), later, 0), 0);
  // Touched without a change: stale for the preview, not reparsed by execute.
  ASSERT_EQ(::utimensat(AT_FDCWD, (docs() / "keep.md").c_str(), later, 0), 0);
  write_doc("new.md", "# N\n");
  fs::remove(docs() / "gone.md");
  std::vector<PreviewChange> changes = preview("index.reconcile", js("{}")).changes;
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes.back(),
            (PreviewChange{doc_text("gone.md"), PreviewKind::Delete, "orphan", std::nullopt}));
  // The orphan is expected last. The other three are sorted by path first, so their order in the
  // preview is not pinned.
  changes.pop_back();
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(changes, (std::vector<PreviewChange>{
                         {doc_text("edit.md"), PreviewKind::Update, "stale", "reindexed"},
                         {doc_text("keep.md"), PreviewKind::Update, "stale", "reindexed"},
                         {doc_text("new.md"), PreviewKind::Create, std::nullopt, "missing"}}));

  // edit.md and new.md are parsed and gone.md is pruned. Five files and six rows make 11, the row
  // of gone.md still being counted.
  EXPECT_EQ(ok("index.reconcile", js("{}")),
            (json::Value{{"reindexed", 2}, {"pruned", 1}, {"scanned", 11}}));
  EXPECT_EQ(doc_rows(doc_text("gone.md")), "0");
  EXPECT_EQ(db(fmt::format("SELECT title FROM docs WHERE path = '{}'", doc_text("edit.md"))),
            "'Edited'");
  EXPECT_EQ(doc_rows(doc_text("new.md")), "1");
  const AuditEntry e = last_entry();
  EXPECT_TRUE(e.files_changed.empty());
  EXPECT_FALSE(e.undo_data.has_value());
  // Execute goes by content: the touched file is not reparsed, but its bookkeeping takes the new
  // modification time, so nothing is stale afterwards.
  EXPECT_TRUE(preview("index.reconcile", js("{}")).changes.empty());
}

TEST_F(ExplorerOpsTest, ReconcileLeavesEpicsAlone) {
  dir_.write("proj/epics/EPIC-001.md", "---\nid: EPIC-001\nname: E\n---\n");
  ASSERT_TRUE(index::rebuild_all(ctx_->index, ctx_->project));
  // The file goes but its row stays: a reconcile looks neither at epic files nor at their rows, so
  // it reports nothing scanned and nothing pruned.
  fs::remove(root_ / "epics/EPIC-001.md");
  EXPECT_EQ(ok("index.reconcile", js("{}")),
            (json::Value{{"reindexed", 0}, {"pruned", 0}, {"scanned", 0}}));
  EXPECT_EQ(db("SELECT count(*) FROM epics"), "1");
}

}  // namespace
}  // namespace corvane
