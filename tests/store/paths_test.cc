/*
 * Checks how paths of a project are built, confined to the project root, listed, walked, written
 * and deleted. Each test lays out a small tree in its own temporary folder, often with the project
 * in `p` and other folders beside it, so that an escape has a real place to land. Plain joins do
 * no checking, the resolving functions refuse what leads outside, and the writers and deleters are
 * expected to refuse it as well. The listings and walks leave such entries out without an error.
 */
#include "store/paths.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/fd.h"
#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kEscape = "path escapes project root";

// The candidate is compared with the path in the error, so callers pass the exact text they expect
// there: resolve_under_root reports its argument as given, doc_file_path the path joined below
// docs. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_escape(const Result<fs::path>& r, const std::string& candidate) {
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(r.error().path(), candidate);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().cause()->text, kEscape);
}

TEST(Paths, EntityPathsAreJoinedPlainly) {
  const fs::path root = "/p";
  EXPECT_EQ(parser::task_file_path(root, EntityId("T-001")), "/p/tasks/T-001.md");
  EXPECT_EQ(parser::epic_file_path(root, EntityId("EPIC-001")), "/p/epics/EPIC-001.md");
  EXPECT_EQ(parser::sprint_file_path(root, EntityId("SP-001")), "/p/sprints/SP-001.md");
  EXPECT_EQ(parser::milestone_file_path(root, EntityId("MS-001")), "/p/milestones/MS-001.md");
}

TEST(Paths, EntityPathTextIsTheJoinedText) {
  // Byte for byte what joining the names with `/` gives, whatever the root looks like.
  for (const char* root : {"/p", "/p/", "/", "", "rel", "rel/", ".", "..", "/p//", "/a b/c"}) {
    SCOPED_TRACE(root);
    const fs::path joined = fs::path(root) / "tasks" / "T-001.md";
    // The native texts are compared because path equality goes by components: it would take
    // `/p//tasks` and `/p/tasks` for the same path and hide a doubled separator.
    EXPECT_EQ(parser::task_file_path(root, EntityId("T-001")).native(), joined.native());
    const fs::path epic = fs::path(root) / "epics" / "EPIC-7.md";
    EXPECT_EQ(parser::epic_file_path(root, EntityId("EPIC-7")).native(), epic.native());
    // Building a path does not check the identifier. `../T-1` gives a path that climbs out of
    // tasks, and `/T-1` is absolute, so the join drops the root and yields `/T-1.md`. Refusing
    // these is left to the functions that resolve or write.
    for (const char* id : {"../T-1", "/T-1", "a/b"}) {
      EXPECT_EQ(parser::task_file_path(root, EntityId(id)).native(),
                (fs::path(root) / "tasks" / (std::string(id) + ".md")).native())
          << id;
    }
  }
}

// Only the root folder is created here, so the accepted cases also show that a candidate need not
// exist, nor the folders it names.
TEST(SafeJoin, LexicalCases) {
  TempDir dir;
  const fs::path root = dir / "p";
  fs::create_directories(root);
  struct Case {
    std::string name;
    std::string candidate;
    std::optional<fs::path> want;  // none: refused
  };
  // What counts is where the path ends up, not the way there: `../p/tasks/T-001.md` steps out and
  // returns, and is accepted, while `tasks/../../x.md` goes into tasks, back to the root and then
  // to its parent, and is refused. The folder `p2` begins with the text `p` but is another name,
  // so the comparison has to go by whole components. At the top of the file system `..` stays at
  // `/`, which is why the last case lands inside.
  const Case cases[] = {
      {"relative", "tasks/T-001.md", root / "tasks/T-001.md"},
      {"dot segments", "./tasks/./a/../T-001.md", root / "tasks/T-001.md"},
      {"leaves and comes back", "../p/tasks/T-001.md", root / "tasks/T-001.md"},
      {"the root itself", ".", root},
      {"empty", "", root},
      {"absolute inside", (root / "docs/x.md").string(), root / "docs/x.md"},
      {"climbing out", "tasks/../../x.md", std::nullopt},
      {"parent", "..", std::nullopt},
      {"absolute outside", "/etc/passwd", std::nullopt},
      {"sibling with the root's name as prefix", (dir / "p2/x.md").string(), std::nullopt},
      {"dot dot above the top", "/../../" + (root / "x").relative_path().string(), root / "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_under_root(root, c.candidate);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      expect_escape(r, c.candidate);
    }
  }
  auto refused = resolve_under_root(root, "../x.md");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "filesystem error at ../x.md: path escapes project root");
}

// Below the root name by name as written, or taken whole: a sibling whose name begins with the
// root's is not below it, nor is a path that climbs out of it first.
TEST(RelativeToRoot, BelowTheRootNameByNameOrWhole) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  // Nothing is normalized in the part that is returned: `/p/a/../../x` keeps its dots because its
  // first name below the root is `a`, while `/p/../x` climbs at once and is given back whole. A
  // root's own trailing slash or `.` is ignored, so `/p/./x` is `x` below `/p/.` but `./x` below
  // `/p`. The root itself comes back as `.`.
  const Case cases[] = {
      {"/p", "/p/tasks/T-1.md", "tasks/T-1.md"},
      {"/p/", "/p/tasks/T-1.md", "tasks/T-1.md"},
      {"/p", "/p//tasks/./T-1.md", "tasks/./T-1.md"},
      {"/p", "/p", "."},
      {"/p", "/p/a/../../x", "a/../../x"},
      {"/p", "/p/../x", "/p/../x"},
      {"/p", "/pq/x", "/pq/x"},
      {"/p", "/", "/"},
      {"/p", "tasks/T-1.md", "tasks/T-1.md"},
      {"p", "p/tasks/T-1.md", "tasks/T-1.md"},
      {"/p", "/p/a/", "a/"},
      {"/p", "/p/./x", "./x"},
      {"/p", "/p/.", "."},
      {"/p", "/p/", "."},
      {"/p", "/p//", "."},
      {"/p", "/p/..", "/p/.."},
      {"/p/.", "/p/./x", "x"},
      {"/p//", "/p/x", "x"},
      {".", "./x", "x"},
      {"", "/x", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(relative_to_root(c.root, c.path), c.want);
  }
}

// The system calls would stop at the NUL and act on a shorter path than the one checked.
TEST(SafeJoin, NulCharactersAreRefusedBeforeAnyLookup) {
  using namespace std::string_literals;
  TempDir dir;
  const fs::path root = dir / "p";
  dir.write("p/tasks/T-001.md", "x");
  fs::create_directories(root / "docs");
  // The `s` suffix is needed: it keeps the characters from the NUL on, where a conversion from a
  // plain literal would stop at it. The first candidate is therefore three characters long, not
  // two.
  const std::string candidates[] = {
      "..\0"s,               // the cut text leaves the project
      "tasks/T-001.md\0x"s,  // the cut text names another file
      "\0"s,
      (root / "tasks").string() + "\0/../../x"s,  // absolute
  };
  // The kind is InvalidInput, the same as for an escape, so only the cause's text tells the two
  // refusals apart.
  const auto expect_nul = [](const Result<fs::path>& r, const std::string& path) {
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().kind(), OpError::Kind::Fs);
    EXPECT_EQ(r.error().path(), path);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().cause()->text, "path contains a NUL character");
  };
  for (const std::string& c : candidates) {
    // PrintToString shows the NUL as an escape, so the trace names the whole candidate.
    SCOPED_TRACE(::testing::PrintToString(c));
    expect_nul(resolve_under_root(root, c), c);
    // For the absolute candidate, joining with docs gives the candidate itself, since an absolute
    // right-hand side replaces the left.
    expect_nul(doc_file_path(root, c), path_text(root / "docs" / c));
    // Refused before the root is even looked at.
    expect_nul(resolve_under_root(dir / "nope", c), c);
  }
  EXPECT_TRUE(refuse_nul(root / "tasks/T-001.md").has_value());
}

TEST(SafeJoin, MissingRootIsAnFsErrorOnTheRoot) {
  TempDir dir;
  // The root has to exist although the candidate need not, and the error names the root so that
  // the caller can tell which of them was missing.
  auto r = resolve_under_root(dir / "nope", "tasks/T-001.md");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path(), (dir / "nope").string());
  EXPECT_EQ(r.error().cause()->kind, IoErrorKind::NotFound);
}

TEST(SafeJoin, RootGivenThroughALinkIsCanonicalized) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The result is below `real`, not below `alias`, so a caller that compares it with the root it
  // passed in can find a different prefix. The check also relies on the temporary folder's own
  // path containing no link.
  auto r = resolve_under_root(dir / "alias", "tasks/T-001.md");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dir / "real/tasks/T-001.md");
}

TEST(SafeJoin, LinksAreResolvedBelowTheBase) {
  TempDir dir;
  const fs::path root = dir / "p";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "docs/sub");
  fs::create_directories(root / "tasks");
  fs::create_directories(outside);
  fs::create_directory_symlink("/", root / "docs/out");
  fs::create_directory_symlink(outside, root / "docs/abs_out");
  // The target does not exist, yet the path must be refused as an escape: a missing target is
  // judged by where it would be.
  fs::create_symlink("/nonexistent/dir", root / "docs/dangling");
  fs::create_directory_symlink("sub", root / "docs/in");
  // This link leaves docs but stays in the project, so the two resolvers disagree on it:
  // doc_file_path measures from docs, resolve_under_root from the project root.
  fs::create_directory_symlink("../tasks", root / "docs/up");
  // `chain` leads to `hop`, and `hop` to `../..`, which is read from docs: one step up is `p`, two
  // steps up is the temporary folder. So `chain/x.md` ends beside the project and both resolvers
  // refuse it, although neither link is absolute.
  fs::create_symlink("hop", root / "docs/chain");
  fs::create_symlink("../..", root / "docs/hop");
  fs::create_symlink("loop", root / "docs/loop");
  fs::create_directory_symlink(outside, root / "other");
  struct Case {
    std::string name;
    std::string rel;  // below docs/
    bool doc_ok;      // through doc_file_path
    bool root_ok;     // through resolve_under_root with "docs/" + rel
  };
  const Case cases[] = {
      {"link to the file-system root", "out/etc/passwd", false, false},
      {"link to a folder outside", "abs_out/x.md", false, false},
      {"dangling link outside", "dangling/x.md", false, false},
      {"relative link inside docs", "in/x.md", true, true},
      {"link to a folder beside docs", "up/T-001.md", false, true},
      {"chain of relative links", "chain/x.md", false, false},
      {"missing names below a real folder", "sub/new/deeper/x.md", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = doc_file_path(root, c.rel);
    EXPECT_EQ(d.has_value(), c.doc_ok);
    // Links are followed for the check only. The accepted path keeps the name it was asked for,
    // `docs/in/x.md`, and not the resolved `docs/sub/x.md`.
    if (c.doc_ok && d) {
      EXPECT_EQ(*d, root / "docs" / c.rel);
    }
    if (!c.doc_ok) expect_escape(d, (root / "docs" / c.rel).string());
    auto r = resolve_under_root(root, "docs/" + c.rel);
    EXPECT_EQ(r.has_value(), c.root_ok);
  }
  // A loop has no end that could be judged inside or outside, so the failure carries ELOOP instead
  // of the escape text.
  auto loop = doc_file_path(root, "loop/x.md");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().cause()->code, ELOOP);
  expect_escape(resolve_under_root(root, "other/x.md"), "other/x.md");
}

TEST(SafeJoin, LayoutFoldersLeadingOutsideAreRefused) {
  TempDir dir;
  const fs::path root = dir / "p";
  const fs::path store = dir / "store";
  fs::create_directories(root / "data/epics");
  fs::create_directories(root / "data/docs");
  fs::create_directories(store / "docs");
  dir.write("store/tasks/T-001.md", "---\nid: T-001\ntitle: elsewhere\n---\n");
  fs::create_directory_symlink(store / "tasks", root / "tasks");
  fs::create_directory_symlink(store / "docs", root / "docs");
  fs::create_directory_symlink("data/epics", root / "epics");
  fs::create_directory_symlink(root / "data", root / "sprints");

  // The link is refused when it is the whole candidate, when it leads to an existing file, and
  // when the names behind it do not exist yet, as they would not before a first write.
  for (const char* rel : {"tasks/T-001.md", "tasks", "tasks/new/T-002.md"}) {
    expect_escape(resolve_under_root(root, rel), rel);
  }
  expect_escape(doc_file_path(root, "guide.md"), (root / "docs/guide.md").string());
  // The deleter reports the full path below the root, unlike resolve_under_root, which reports the
  // candidate as given.
  const Status deleted = parser::delete_task_file(RootDir::open(root).value(), EntityId("T-001"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().path(), (root / "tasks/T-001.md").string());
  EXPECT_EQ(deleted.error().cause()->text, kEscape);
  // The file behind the link must survive: an error returned after the removal would satisfy the
  // checks above.
  EXPECT_TRUE(fs::exists(store / "tasks/T-001.md"));

  // Links that stay inside keep working, and the paths keep their lexical names.
  auto epic = resolve_under_root(root, "epics/EPIC-001.md");
  ASSERT_TRUE(epic.has_value());
  EXPECT_EQ(*epic, root / "epics/EPIC-001.md");
  // `sprints` is an absolute link to `data` in the same project, so this path means
  // `data/docs/x.md`. An absolute link is accepted here as long as its target is inside.
  EXPECT_TRUE(resolve_under_root(root, "sprints/docs/x.md").has_value());
  // Removing a link takes away the link and not its target, which frees the name for one that
  // stays inside the project.
  fs::remove(root / "docs");
  fs::create_directory_symlink("data/docs", root / "docs");
  auto doc = doc_file_path(root, "guide.md");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, root / "docs/guide.md");
}

TEST(DocFilePath, StaysUnderDocs) {
  TempDir dir;
  const fs::path root = dir.path();
  // docs is the base that paths are measured from, so it has to exist, and the error names docs
  // and not the requested file.
  auto no_docs = doc_file_path(root, "a.md");
  ASSERT_FALSE(no_docs.has_value());
  EXPECT_EQ(no_docs.error().path(), (root / "docs").string());
  EXPECT_EQ(no_docs.error().cause()->kind, IoErrorKind::NotFound);

  fs::create_directories(root / "docs");
  fs::create_directories(root / "tasks");
  // The target is inside the project and its folder exists, but it is outside docs, and that is
  // enough to refuse it.
  expect_escape(doc_file_path(root, "../tasks/T-001.md"),
                (root / "docs/../tasks/T-001.md").string());
  auto nested = doc_file_path(root, "a/b/c.md");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, root / "docs/a/b/c.md");
}

TEST(Listing, MarkdownFilesOfOneFolder) {
  TempDir dir;
  for (const char* name : {"b.md", "B.md", "a.md", ".x.md", ".md", "c.MD", "d.md.bak",
                           "T-001.md.corvane-tmp-1-00000000000000ff"}) {
    dir.write(std::string("epics/") + name, "x");
  }
  fs::create_directories(dir / "epics/folder.md");
  const RootDir top = RootDir::open(dir.path()).value();
  auto listed = list_markdown_files(top, dir / "epics");
  ASSERT_TRUE(listed.has_value());
  // The order is by byte value: `.` before `B`, and capitals before small letters. `.md` is left
  // out because it is a bare dot name with no extension, `c.MD` because case matters, and the
  // temporary file because its name does not end in `.md`. `folder.md` is kept although it is a
  // folder, so a caller cannot assume that every listed path can be read as a file.
  const std::vector<fs::path> want = {dir / "epics/.x.md", dir / "epics/B.md", dir / "epics/a.md",
                                      dir / "epics/b.md", dir / "epics/folder.md"};
  EXPECT_EQ(*listed, want);
  auto epics = list_epic_files(top);
  ASSERT_TRUE(epics.has_value());
  EXPECT_EQ(*epics, want);

  // The general listing fails on a missing folder, while the three listings called below answer
  // with an empty list.
  auto missing = list_markdown_files(top, dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path(), (dir / "nope").string());
  using List = Result<std::vector<fs::path>> (*)(const RootDir&);
  for (List list : {List{&list_epic_files}, List{&list_sprint_files}, List{&list_milestone_files}}) {
    // `folder.md` is opened as a project root here because it is an empty folder, with no epics,
    // sprints or milestones in it.
    auto none = list(RootDir::open(dir / "epics/folder.md").value());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

TEST(Listing, LayoutFilesLeaveOutLinksLeadingOutside) {
  TempDir dir;
  const fs::path root = dir / "p";
  dir.write("outside/secret.md", "secret");
  dir.write("outside/epics/EPIC-001.md", "secret");
  dir.write("p/tasks/T-001.md", "x");
  dir.write("p/docs/guide.md", "x");
  fs::create_symlink(dir / "outside/secret.md", root / "tasks/abs.md");
  fs::create_symlink("../../outside/secret.md", root / "tasks/rel.md");
  fs::create_symlink("/nonexistent/x.md", root / "tasks/dangling.md");
  fs::create_symlink("../docs/guide.md", root / "tasks/inside.md");
  fs::create_directory_symlink(dir / "outside/epics", root / "epics");

  auto tasks = list_layout_files(RootDir::open(root).value(), "tasks");
  ASSERT_TRUE(tasks.has_value()) << tasks.error().to_string();
  // The link that stays inside is listed under its own name in tasks, not under that of the guide
  // it leads to.
  EXPECT_EQ(*tasks, (std::vector<fs::path>{root / "tasks/T-001.md", root / "tasks/inside.md"}));

  // A layout folder leading outside lists nothing, as the walks walk nothing there.
  auto epics = list_epic_files(RootDir::open(root).value());
  ASSERT_TRUE(epics.has_value()) << epics.error().to_string();
  EXPECT_TRUE(epics->empty());
  EXPECT_TRUE(list_layout_files(RootDir::open(root).value(), "epics")->empty());

  // A missing folder is still the listing's failure.
  auto missing = list_layout_files(RootDir::open(root).value(), "sprints");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path(), path_text(root / "sprints"));
  EXPECT_EQ(missing.error().cause()->kind, IoErrorKind::NotFound);
}

TEST(Walk, SkipsDotNamesLinksAndOtherExtensions) {
  TempDir dir;
  const fs::path docs = dir / "docs";
  for (const char* rel : {"docs/a/b/c.md", "docs/z.md", "docs/B.md", "docs/.x.md",
                          "docs/.notes/x.md", "docs/readme.MD", "docs/a/notes.txt"}) {
    dir.write(rel, "x");
  }
  fs::create_symlink(docs / "z.md", docs / "link.md");
  fs::create_directory_symlink(docs / "a", docs / "linked_dir");
  // Unlike the listings, the walk leaves out links even when they stay inside. `z.md` and the
  // files under `a` are therefore found once, through their real names.
  const std::vector<fs::path> want = {docs / "B.md", docs / "a/b/c.md", docs / "z.md"};
  const RootDir top = RootDir::open(dir.path()).value();
  EXPECT_EQ(walk_markdown_files(top, docs), want);
  // A missing start folder gives an empty result, so a caller of the walk cannot tell it from a
  // folder without Markdown files.
  EXPECT_TRUE(walk_markdown_files(top, dir / "nope").empty());

  // The start folder is walked even when its own name starts with a dot.
  dir.write(".hidden/x.md", "x");
  EXPECT_EQ(walk_markdown_files(top, dir / ".hidden"), std::vector<fs::path>{dir / ".hidden/x.md"});
}

// Names with bytes that sort below the separator ('-', '.', ' ', '!') next to folders of the
// same stem: the walk lists them in the component-wise order of path comparison.
TEST(Walk, ListsInComponentOrder) {
  TempDir dir;
  const fs::path docs = dir / "docs";
  for (const char* rel :
       {"docs/a-b/x.md", "docs/a/x.md", "docs/a.md", "docs/a b.md", "docs/a/b/c.md", "docs/a!.md",
        "docs/ab/c.md", "docs/a/b.md", "docs/a-b.md", "docs/\xc3\xa9/x.md", "docs/z.md"}) {
    dir.write(rel, "x");
  }
  const RootDir top = RootDir::open(dir.path()).value();
  std::vector<fs::path> want = walk_markdown_files(top, docs);
  // The expected list is the walk's own result, sorted. Without this count, a walk that lost a
  // file would still agree with itself.
  ASSERT_EQ(want.size(), 11u);
  // Path comparison goes by components, so `a/x.md` comes before `a-b/x.md`, because the name `a`
  // is a prefix of `a-b`. Compared as plain text the two would change places, since `-` (0x2D)
  // sorts below `/` (0x2F). For the same reason `a/b/c.md` comes before `a/b.md`.
  std::sort(want.begin(), want.end(),
            [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  EXPECT_EQ(walk_markdown_files(top, docs), want);
  EXPECT_EQ(walk_layout_folder(RootDir::open(dir.path()).value(), "docs"), want);
}

TEST(Walk, AskingForAnyFileStopsAtTheFirstAndStaysInside) {
  TempDir dir;
  const fs::path root = dir / "p";
  dir.write("p/tasks/T-001.md", "x");
  dir.write("p/tasks/sub/deeper/T-002.md", "x");
  dir.write("p/docs/a/b/c.md", "x");
  dir.write("p/sprints/.hidden/x.md", "x");
  dir.write("p/sprints/notes.txt", "x");
  dir.write("elsewhere/x.md", "x");
  fs::create_directory_symlink(dir / "elsewhere", root / "milestones");
  struct Case {
    const char* folder;
    bool want;
  };
  // Each false has its own cause: sprints holds only a dot folder and a text file, milestones is a
  // link to a folder outside that does contain Markdown, and the last folder does not exist.
  for (const Case& c : {Case{"docs", true}, Case{"sprints", false}, Case{"milestones", false},
                        Case{"none", false}}) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(layout_folder_has_markdown(RootDir::open(root).value(), c.folder), c.want);
  }

  // A folder below the start is only read after the start's own entries; once a file turned up
  // there, nothing more is read.
  const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // The watch is added after the files are written, so that creating them leaves no events behind,
  // and it reports each later opening of `tasks/sub`.
  ASSERT_GE(::inotify_add_watch(watch.get(), (root / "tasks/sub").c_str(), IN_OPEN), 0);
  EXPECT_TRUE(layout_folder_has_markdown(RootDir::open(root).value(), "tasks"));
  char events[4096];
  // The descriptor does not block, so with no event waiting the read returns -1 at once. This has
  // to come before the full walk below, which opens the folder and so proves that the watch would
  // have noticed.
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "tasks/sub was read";
  EXPECT_FALSE(walk_layout_folder(RootDir::open(root).value(), "tasks").empty());
  EXPECT_GT(::read(watch.get(), events, sizeof events), 0) << "the watch sees a full walk";
}

TEST(Writers, WriteResolveAndCreateFolders) {
  TempDir dir;
  const fs::path root = dir.path();
  TaskFile task;
  task.metadata.id = EntityId("T-001");
  task.metadata.title = "Fix login";
  // One RootDir serves the whole test. It is opened while the project is still empty, and folders
  // made later are reached through it.
  const RootDir at = RootDir::open(root).value();

  // tasks/ is not created: the atomic writer fails on its temporary file.
  auto no_dir = parser::write_task_file(at, task);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind(), OpError::Kind::Fs);
  // Only the fixed part of the temporary name is matched, because the characters after it are not
  // known to the test.
  EXPECT_NE(no_dir.error().path().find("T-001.md.corvane-tmp-"), std::string::npos);

  fs::create_directories(root / "tasks");
  auto written = parser::write_task_file(at, task);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, root / "tasks/T-001.md");
  EXPECT_EQ(testing::read_file(*written), parser::serialize_taskfile(task));

  EpicFile epic;
  epic.metadata.id = EntityId("EPIC-001");
  epic.metadata.name = "Launch";
  // The test makes no epics folder, so the writer has to create it, and the sprint and milestone
  // writers below do the same for theirs. Only the task writer needs its folder beforehand.
  auto e = parser::write_epic_file(at, epic);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(testing::read_file(*e), parser::serialize_epicfile(epic));

  SprintFile sprint;
  sprint.metadata.id = EntityId("SP-001");
  ASSERT_TRUE(parser::write_sprint_file(at, sprint).has_value());
  MilestoneFile milestone;
  milestone.metadata.id = EntityId("MS-001");
  ASSERT_TRUE(parser::write_milestone_file(at, milestone).has_value());
  EXPECT_TRUE(fs::exists(root / "sprints/SP-001.md"));
  EXPECT_TRUE(fs::exists(root / "milestones/MS-001.md"));

  // An identifier that was never checked cannot carry a write out of the project.
  epic.metadata.id = EntityId("../../escaped");
  // The name is joined below epics: the first `..` returns to the root and the second leaves it,
  // so the file would be `escaped.md` beside the temporary folder. The last check looks in exactly
  // that place.
  auto escaped = parser::write_epic_file(at, epic);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().cause()->text, kEscape);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.md"));
}

TEST(Deleters, RemoveOrFail) {
  TempDir dir;
  const fs::path root = dir.path();
  dir.write("tasks/T-001.md", "x");
  dir.write("epics/EPIC-001.md", "x");
  dir.write("sprints/SP-001.md", "x");
  dir.write("milestones/MS-001.md", "x");
  const RootDir at = RootDir::open(root).value();
  EXPECT_TRUE(parser::delete_task_file(at, EntityId("T-001")).has_value());
  EXPECT_TRUE(parser::delete_epic_file(at, EntityId("EPIC-001")).has_value());
  EXPECT_TRUE(parser::delete_sprint_file(at, EntityId("SP-001")).has_value());
  EXPECT_TRUE(parser::delete_milestone_file(at, EntityId("MS-001")).has_value());
  EXPECT_FALSE(fs::exists(root / "tasks/T-001.md"));

  // Deleting the same task twice is an error and not a silent success, so a caller that accepts an
  // absent file has to test for NotFound.
  auto again = parser::delete_task_file(at, EntityId("T-001"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().path(), (root / "tasks/T-001.md").string());
  EXPECT_EQ(again.error().cause()->kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace corvane::store
