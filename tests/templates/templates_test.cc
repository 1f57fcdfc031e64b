/*
 * Checks how templates are parsed, listed and loaded from a project's .corvane/templates folder.
 * Parsing is tested on plain strings; listing and loading run against real temporary folders,
 * opened as a root so that paths can be confined to the project. Several tests plant links, or
 * swap a file or folder just before it is read, and use distinct labels or texts to tell which
 * content was reached. Listing and loading differ on purpose: a listing leaves out a file that
 * leads outside, while loading that file by id is an error. The last tests fix the JSON form of a
 * template and its kind.
 */
#include "templates/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/store_faults.h"
#include "support/temp_dir.h"

namespace corvane::templates {
namespace {

using testing::TempDir;

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids(const std::vector<Template>& list) {
  std::vector<std::string> out;
  for (const Template& t : list) out.push_back(t.id);
  return out;
}

// The project folder opened as a command opens it.
store::RootDir at(const std::filesystem::path& root) { return store::RootDir::open(root).value(); }

// The path is relative to the project root; tests whose project is the subfolder "p" put "p/" in
// front.
std::string task_file(std::string_view name) {
  return ".corvane/templates/task/" + std::string(name);
}

TEST(TemplateDir, JoinsTheKindFolderUnderTheRoot) {
  EXPECT_EQ(template_dir("/p", TemplateKind::Task), "/p/.corvane/templates/task");
  EXPECT_EQ(template_dir("/p", TemplateKind::Doc), "/p/.corvane/templates/doc");
}

// A bad value costs just that value: a numeric label falls back to the id, while the string
// entries of the same front matter still count. Variables keep their declared order, and
// placeholders that were not declared follow in byte order: [title, summary] with {{zeta}} and
// {{alpha}} in the body gives title, summary, alpha, zeta. Placeholders are also collected from
// the front matter, and from text whose front matter is unterminated or invalid.
TEST(ParseTemplate, FrontMatterFallsBackToDefaultsPerValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string label;
    std::optional<std::string> description;
    std::vector<std::string> variables;
  };
  const Case cases[] = {
      {"no front matter", "# {{title}}\n{{body}}\n", "t", std::nullopt, {"body", "title"}},
      {"unterminated", "---\nlabel: Never\n{{x}}\n", "t", std::nullopt, {"x"}},
      {"label, description, declared variables",
       "---\nlabel: Bug\ndescription: Report a bug\nvariables: [title, summary]\n---\n"
       "{{title}} {{zeta}} {{alpha}}\n",
       "Bug",
       "Report a bug",
       {"title", "summary", "alpha", "zeta"}},
      {"non-string values",
       "---\nlabel: 123\ndescription: [a]\nvariables: [x, 3, y]\n---\n",
       "t",
       std::nullopt,
       {"x", "y"}},
      {"variables not a sequence", "---\nvariables: x\n---\n{{y}}", "t", std::nullopt, {"y"}},
      {"declared duplicates stay",
       "---\nvariables: [a, a]\n---\n{{a}} {{b}}",
       "t",
       std::nullopt,
       {"a", "a", "b"}},
      {"tagged values count by their inner value",
       "---\nlabel: !fancy Tagged\nvariables: !list [!x one]\n---\n",
       "Tagged",
       std::nullopt,
       {"one"}},
      {"placeholder only in the front matter",
       "---\ndescription: For {{client}}\n---\nBody\n",
       "t",
       "For {{client}}",
       {"client"}},
      {"invalid YAML", "---\nlabel: [unclosed\n---\n{{v}}", "t", std::nullopt, {"v"}},
      {"not a mapping", "---\n- label\n- x\n---\n", "t", std::nullopt, {}},
      // A bare placeholder reads as a flow mapping, so the other keys still count.
      {"placeholder as a YAML value",
       "---\nid: {{id}}\nlabel: L\n---\n",
       "L",
       std::nullopt,
       {"id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id "t" is passed in from outside the text, so a label of "t" in the table means that the
    // fallback was used.
    const Template t = parse_template("t", TemplateKind::Doc, c.text);
    EXPECT_EQ(t.id, "t");
    EXPECT_EQ(t.kind, TemplateKind::Doc);
    EXPECT_EQ(t.label, c.label);
    EXPECT_EQ(t.description, c.description);
    EXPECT_EQ(t.variables, c.variables);
  }
}

// A project without a template folder is normal, so the result is an empty list and not an error.
TEST(ListTemplates, MissingFolderListsNothing) {
  TempDir dir;
  auto list = list_templates(at(dir.path()), TemplateKind::Task);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_TRUE(list->empty());
}

// A missing folder counts as empty, but something else in its place must not: the error keeps the
// user from seeing an empty list for a broken project.
TEST(ListTemplates, FileInPlaceOfTheFolderFailsNamingTheFolder) {
  TempDir dir;
  dir.write(".corvane/templates/task", "not a folder");
  auto list = list_templates(at(dir.path()), TemplateKind::Task);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(list.error().path(), path_text(template_dir(dir.path(), TemplateKind::Task)));
}

TEST(Templates, NoLinkLeadsThemOutOfTheProject) {
  namespace fs = std::filesystem;
  using Ids = std::vector<std::string>;
  // Loading and listing have separate expectations because they part ways on a file linked out:
  // the load is refused, while the listing succeeds without it.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    bool load_refused;
    std::optional<Ids> listed;  // nullopt: the listing is refused
  };
  const Case cases[] = {
      {"folder linked out",
       [](const TempDir& d) {
         // Creates just the parent, since the link itself has to take the name "task" and creating
         // it would fail if that existed.
         fs::create_directories(d / "p/.corvane/templates");
         fs::create_directory_symlink(d / "outside", d / "p/.corvane/templates/task");
       },
       true, std::nullopt},
      // Left out of the listing as a FIFO is, so the other templates stay usable.
      {"file linked out",
       [](const TempDir& d) {
         d.write("p/" + task_file("kept.md"), "kept\n");
         fs::create_symlink(d / "outside/notes.md", d / "p/.corvane/templates/task/notes.md");
       },
       true, Ids{"kept"}},
      {"file linked inside",
       [](const TempDir& d) {
         d.write("p/docs/notes.md", "inside\n");
         fs::create_directories(d / "p/.corvane/templates/task");
         // A relative link is resolved from the folder holding it, so three steps up from
         // p/.corvane/templates/task lead to p, and the target is p/docs/notes.md.
         fs::create_symlink("../../../docs/notes.md", d / "p/.corvane/templates/task/notes.md");
       },
       false, Ids{"notes"}},
      // A folder on the way that is a link staying inside the project is followed.
      {"folder linked inside",
       [](const TempDir& d) {
         d.write("p/shared/task/notes.md", "inside\n");
         d.write("p/shared/task/kept.md", "kept\n");
         fs::create_directories(d / "p/.corvane");
         fs::create_directory_symlink("../shared", d / "p/.corvane/templates");
       },
       false, Ids{"kept", "notes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The outside file has the name being asked for, so following a link out would find it and
    // return "private". A refusal therefore cannot be mistaken for a missing file.
    dir.write("outside/notes.md", "private\n");
    c.make(dir);
    const fs::path root = dir / "p";
    auto loaded = load_template(at(root), TemplateKind::Task, "notes");
    if (c.load_refused) {
      ASSERT_FALSE(loaded.has_value());
      // The message carries the path as requested inside the project, not the link's target.
      EXPECT_EQ(loaded.error().to_string(),
                "filesystem error at " + path_text(root / task_file("notes.md")) +
                    ": path escapes project root");
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      EXPECT_EQ(loaded->text, "inside\n");
    }
    auto list = list_templates(at(root), TemplateKind::Task);
    if (!c.listed) {
      ASSERT_FALSE(list.has_value());
      EXPECT_TRUE(list.error().to_string().ends_with(": path escapes project root"));
    } else {
      ASSERT_TRUE(list.has_value()) << list.error().to_string();
      EXPECT_EQ(ids(*list), *c.listed);
    }
  }
}

// Template files that another process replaces just before their read: "secret.md" by a link
// leading out of the project, "inner.md" by a link to a document inside it.
testing::Swaps links_swapped_in(TempDir& dir, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  dir.write("outside/secret.md", "---\nlabel: Secret\n---\n");
  dir.write("p/docs/inner.md", "---\nlabel: Inner\n---\n");
  // Both start as ordinary files without a label, so the listing sees nothing unusual beforehand.
  // Had the old content been read, the label would be the id, "inner", and not "Inner".
  for (const char* name : {"secret.md", "inner.md"}) dir.write("p/" + task_file(name), "plain\n");
  // Captured by value below, because the returned actions run after this function's locals are
  // gone. They just create a link at the path they are given, so the old file must already be out
  // of the way when they run.
  const fs::path outside = dir / "outside/secret.md";
  return {
      {root / task_file("secret.md"), [outside](const fs::path& p) { fs::create_symlink(outside, p); }},
      {root / task_file("inner.md"),
       [](const fs::path& p) { fs::create_symlink("../../../docs/inner.md", p); }},
  };
}

// A template file replaced between the listing's look at the folder and its read, as another
// process could: a link in its place is followed only inside the project, and a FIFO is left out
// without stalling or failing the listing.
TEST(ListTemplates, AFileSwappedJustBeforeItsReadIsReadOnlyInsideTheProject) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path root = dir / "p";
  testing::Swaps swaps = links_swapped_in(dir, root);
  // "kept.md" is not swapped and shows that the listing carries on past the others. Opening a FIFO
  // for reading normally blocks until a writer appears, so "fifo.md" would hang a listing that
  // opened it carelessly.
  for (const char* name : {"kept.md", "fifo.md"}) dir.write("p/" + task_file(name), "plain\n");
  swaps.emplace(root / task_file("fifo.md"),
                [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
  // Set up after the files are written and before the listing starts, and held in a variable so
  // that it lasts until the end of the test.
  const auto swap = testing::swap_before_read(swaps);
  auto list = list_templates(at(root), TemplateKind::Task);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  std::vector<std::string> labels;
  for (const Template& t : *list) labels.push_back(t.label);
  // "Inner" proves that the inside link was followed, and "kept" is an id used as label. The
  // secret file appears neither as "Secret" nor under its old label "secret".
  EXPECT_EQ(labels, (std::vector<std::string>{"Inner", "kept"}));
}

// The same for a template loaded by its id: a link put in its place just before its read is
// followed only inside the project.
TEST(LoadTemplate, AFileSwappedJustBeforeItsReadIsReadOnlyInsideTheProject) {
  TempDir dir;
  const std::filesystem::path root = dir / "p";
  const testing::Swaps swaps = links_swapped_in(dir, root);
  const auto swap = testing::swap_before_read(swaps);
  auto secret = load_template(at(root), TemplateKind::Task, "secret");
  // The streamed text is evaluated just when the assertion fails, which is when there is a value
  // to dereference.
  ASSERT_FALSE(secret.has_value()) << secret->text;
  EXPECT_TRUE(secret.error().to_string().ends_with(": path escapes project root"))
      << secret.error().to_string();
  auto inner = load_template(at(root), TemplateKind::Task, "inner");
  ASSERT_TRUE(inner.has_value()) << inner.error().to_string();
  // The capital letter comes from the linked document; the file it replaced would have given
  // "inner".
  EXPECT_EQ(inner->tmpl.label, "Inner");
}

// The kind's folder replaced by a link leading out of the project between the listing's look at
// it and the read of a file in it: neither the listing nor a load reads through it.
TEST(Templates, AFolderSwappedForALinkOutJustBeforeAReadIsNotFollowed) {
  namespace fs = std::filesystem;
  // Each pass builds its own tree, because the swap replaces the template folder for good.
  for (const bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "list" : "load");
    TempDir dir;
    const fs::path root = dir / "p";
    dir.write("p/" + task_file("notes.md"), "---\nlabel: Notes\n---\n");
    // The outside folder holds a file of the same name, so reading the path afresh through the
    // swapped link would succeed and return the "Secret" label.
    dir.write("outside/task/notes.md", "---\nlabel: Secret\n---\n");
    const fs::path outside = dir / "outside/task";
    const testing::Swaps swaps = {{root / task_file("notes.md"), [&](const fs::path& p) {
                                     // The whole folder has to go first, because the link takes
                                     // its name. Capturing by reference is enough here: the
                                     // outside path lives in the same scope as the swaps.
                                     fs::remove_all(p.parent_path());
                                     fs::create_directory_symlink(outside, p.parent_path());
                                   }}};
    const auto swap = testing::swap_before_read(swaps);
    if (listing) {
      auto list = list_templates(at(root), TemplateKind::Task);
      ASSERT_TRUE(list.has_value()) << list.error().to_string();
      // The listing had already found notes.md when the folder changed, so the entry is dropped
      // and the listing still succeeds.
      EXPECT_EQ(ids(*list), std::vector<std::string>{});
    } else {
      auto loaded = load_template(at(root), TemplateKind::Task, "notes");
      ASSERT_FALSE(loaded.has_value()) << loaded->text;
      EXPECT_EQ(loaded.error().to_string(), "filesystem error at " +
                                                path_text(root / task_file("notes.md")) +
                                                ": path escapes project root");
    }
    // Confirms that the swap took place, so the results above come from the linked state and not
    // from an untouched folder.
    EXPECT_TRUE(fs::is_symlink(template_dir(root, TemplateKind::Task)));
  }
}

// The extension must be lower-case "md", and just the last one is removed, so "a.b.md" has the id
// "a.b". A file named ".md" has no extension in std::filesystem's terms, and a name that is not
// UTF-8 cannot become an id; both are skipped without an error.
TEST(ListTemplates, TakesOnlyMarkdownFilesWithATextStem) {
  TempDir dir;
  for (const char* name :
       {"notes.MD", "notes.txt", ".md", "a.b.md", "plain.md", "back\\slash.md", "bad\xff.md"}) {
    dir.write(task_file(name), "body");
  }
  dir.write(".corvane/templates/doc/other.md", "not a task template");
  auto list = list_templates(at(dir.path()), TemplateKind::Task);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"a.b", "back\\slash", "plain"}));
  for (const Template& t : *list) EXPECT_EQ(t.kind, TemplateKind::Task);
}

// Bytewise order puts capitals before small letters, so "Zeta" comes before "alpha". For the equal
// labels "Same", the file name decides, whatever order the files were created in; here same-2 is
// written first on purpose.
TEST(ListTemplates, SortsByLabelBytewiseKeepingNameOrderForTies) {
  TempDir dir;
  dir.write(task_file("r.md"), "---\nlabel: README\n---\n");
  dir.write(task_file("o.md"), "---\nlabel: Onboarding\n---\n");
  dir.write(task_file("z.md"), "---\nlabel: Zeta\n---\n");
  dir.write(task_file("a.md"), "---\nlabel: alpha\n---\n");
  dir.write(task_file("same-2.md"), "---\nlabel: Same\n---\n");
  dir.write(task_file("same-1.md"), "---\nlabel: Same\n---\n");
  auto list = list_templates(at(dir.path()), TemplateKind::Task);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"o", "r", "same-1", "same-2", "z", "a"}));
}

// These entries have a template's name but cannot be read as text, and they fail the whole listing
// even though fine.md is readable. That differs from links leading out and FIFOs, which are left
// out.
TEST(ListTemplates, UnreadableEntryFailsNamingTheEntry) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    const char* entry;
  };
  const Case cases[] = {
      {"folder named like a template",
       [](const TempDir& d) { std::filesystem::create_directories(d / task_file("dir.md")); },
       "dir.md"},
      {"content that is not UTF-8", [](const TempDir& d) { d.write(task_file("bin.md"), "\xc3("); },
       "bin.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(task_file("fine.md"), "ok");
    c.make(dir);
    auto list = list_templates(at(dir.path()), TemplateKind::Task);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), OpError::Kind::Fs);
    EXPECT_EQ(list.error().path(), path_text(dir / task_file(c.entry)));
  }
}

// The text comes back with its front matter, so a caller can render the complete file, while the
// parsed template is returned beside it.
TEST(LoadTemplate, ReturnsTheTemplateAndItsWholeText) {
  TempDir dir;
  const std::string text = "---\nlabel: Notes\n---\n# {{title}}\n";
  dir.write(".corvane/templates/doc/notes.md", text);
  auto loaded = load_template(at(dir.path()), TemplateKind::Doc, "notes");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->text, text);
  EXPECT_EQ(loaded->tmpl, (Template{"notes", TemplateKind::Doc, "Notes", std::nullopt, {"title"}}));
}

// Unlike listing a missing folder, asking for a particular template that does not exist is an
// error, and it names the file that was looked for.
TEST(LoadTemplate, MissingFileIsAFilesystemErrorOnThatFile) {
  TempDir dir;
  auto loaded = load_template(at(dir.path()), TemplateKind::Task, "nope");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(loaded.error().path(), path_text(dir / task_file("nope.md")));
}

// On this platform a backslash does not separate path components, so it must not be refused as an
// attempt to name a subfolder. The listing yields such ids too, and they have to load.
TEST(LoadTemplate, BackslashIsAnOrdinaryNameCharacter) {
  TempDir dir;
  dir.write(task_file("a\\b.md"), "x");
  auto loaded = load_template(at(dir.path()), TemplateKind::Task, "a\\b");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->tmpl.id, "a\\b");
}

// The ids are judged before the file system is touched: the error is Internal and not Fs, even
// where a file exists at the joined path. For example, "." joined with ".md" gives "..md", which
// is created here.
TEST(LoadTemplate, RefusesIdsThatLeaveTheFolderBeforeReading) {
  TempDir dir;
  // Files that a plain join of these ids would reach.
  dir.write(task_file("sub/x.md"), "x");
  dir.write(".corvane/templates/doc/x.md", "x");
  dir.write(task_file("..md"), "x");
  // The explicit length of 3 keeps the zero byte inside the string; without it the string would
  // end after "x". This local array hides the helper function of the same name.
  const std::string ids[] = {
      "", ".", "..", "sub/x", "../doc/x", "/etc/hostname", std::string("x\0y", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto loaded = load_template(at(dir.path()), TemplateKind::Task, id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), OpError::Kind::Internal);
    EXPECT_EQ(loaded.error().message(), "invalid template id: " + id);
  }
}

// An unset description drops its key entirely instead of writing null, whereas an empty variables
// list is still written as []. The compact text is compared as a string so that the key order
// counts.
TEST(TemplateJson, KeysInDeclaredOrderAndDescriptionOnlyWhenSet) {
  Template t{"bug", TemplateKind::Task, "Bug", std::nullopt, {}};
  EXPECT_EQ(json::to_compact(record::to_ordered(t)),
            R"({"id":"bug","kind":"task","label":"Bug","variables":[]})");
  t.kind = TemplateKind::Doc;
  t.description = "Report";
  t.variables = {"b", "a"};
  EXPECT_EQ(
      json::to_compact(record::to_ordered(t)),
      R"({"id":"bug","kind":"doc","label":"Bug","description":"Report","variables":["b","a"]})");
}

// A kind may be given as a string or as a map with one key whose value is null. Names are
// case-sensitive, a non-null value is refused, and so is a map with two keys, since it would not
// say which kind is meant.
TEST(TemplateKindJson, ReadsStringOrUnitMapAndPublishesAnEnum) {
  struct Case {
    const char* json;
    std::optional<TemplateKind> want;
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {R"("task")", TemplateKind::Task, ""},
      {R"("doc")", TemplateKind::Doc, ""},
      {R"({"doc": null})", TemplateKind::Doc, ""},
      {R"("Doc")", std::nullopt, "unknown variant `Doc`, expected `task` or `doc`"},
      {R"({"doc": 1})", std::nullopt, "invalid type: integer `1`"},
      {R"({"task": null, "doc": null})", std::nullopt, "invalid value"},
      {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto kind = record::from_text<TemplateKind>(c.json);
    if (c.want) {
      ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
      EXPECT_EQ(*kind, *c.want);
    } else {
      ASSERT_FALSE(kind.has_value());
      // Compares just the beginning, so whatever the message adds after it, such as a position,
      // does not matter.
      EXPECT_TRUE(kind.error().message.starts_with(c.error)) << kind.error().message;
    }
  }
  // The published schema lists the string form alone, although reading also accepts the map form.
  schema::Generator gen;
  EXPECT_EQ(record::Codec<TemplateKind>::schema_body(gen),
            json::parse(R"({"type": "string", "enum": ["task", "doc"]})").value());
}

}  // namespace
}  // namespace corvane::templates
