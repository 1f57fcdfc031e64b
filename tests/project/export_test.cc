/*
 * Runs export_project on small project folders built on disk and compares the text it returns. The
 * export lists tasks/ and docs/, applies the scope to tasks and writes one JSON document or one
 * NDJSON line per record, tasks first. ExportTest checks text and scope on a folder that SetUp
 * fills anew for each test. The ExportEntries tests build their own folders and separate entries
 * that are left out, such as FIFOs and links leading outside, from unreadable files, which must
 * fail the export. Some swap entries between listing and reading, so the swap is set up before the
 * export runs.
 */
#include "project/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "store/fs.h"
#include "support/store_faults.h"
#include "support/temp_dir.h"
#include "support/unreadable_file.h"

namespace corvane::project {
namespace {

using testing::TempDir;

constexpr std::string_view kProjectJson = R"({
  "id": "01900000-0000-7000-8000-000000000000",
  "name": "P",
  "created_at": "2025-01-01T00:00:00Z",
  "settings": {},
  "custom_fields": [],
  "statuses": [],
  "counters": {"task": 10, "epic": 0, "sprint": 0, "milestone": 0},
  "schema_version": 1
})";

// estimate_hours is not a known field and ends up under extra. The two times leave in different
// forms, as kFirstData shows: created_at as .500+00:00, the checklist time with a plain Z.
constexpr std::string_view kFirstTask = R"(---
id: T-1
title: First
status: in-progress
priority: high
story_points: 5
due: 2025-04-01
tags:
- a
- b
checklist:
- id: 01900000-0000-7000-8000-000000000001
  text: Step
  done: true
  completed_at: 2025-03-09T10:00:00Z
created_at: 2025-03-09T10:00:00.5Z
estimate_hours: 3
---
Body "one"
)";

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    dir_.write("project.json", kProjectJson);
    dir_.write("tasks/T-1.md", kFirstTask);
    dir_.write("tasks/T-2.md", "---\nid: T-2\ntitle: Second\nstatus: ''\n---\n");
    dir_.write("tasks/T-10.md", "---\nid: T-10\ntitle: Tenth\nstatus: done\ntags: [c]\n---\nx\n");
    dir_.write("tasks/notes.MD", "not exported");
    dir_.write("docs/readme.md", "# Read me\n");
    dir_.write("docs/guides/intro.md", "# Not exported\n");
  }

  Result<std::string> run(ProjectExportInput input) {
    auto project = Project::load(root_);
    EXPECT_TRUE(project.has_value()) << project.error().to_string();
    return export_project(*project, input);
  }

  // A failed export is recorded as a test failure and gives an empty string, so the caller's own
  // comparison still runs.
  std::string text(ProjectExportInput input) {
    auto r = run(std::move(input));
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return {};
    }
    return *r;
  }

  std::string path(std::string_view rel) const { return path_text(root_ / rel); }

  TempDir dir_;
  std::filesystem::path root_;
};

// Unset task fields are written as null instead of being left out, so each task record has the
// same members.
constexpr std::string_view kFirstData =
    R"({"assignees":[],"checklist":[{"completed_at":"2025-03-09T10:00:00Z","done":true,)"
    R"("id":"01900000-0000-7000-8000-000000000001","text":"Step"}],"completed_at":null,)"
    R"("created_at":"2025-03-09T10:00:00.500+00:00","depends_on":[],"description":null,)"
    R"("due":"2025-04-01","estimated_completion":null,"extra":{"estimate_hours":3},"id":"T-1",)"
    R"("order":null,"parent_id":null,"priority":"high","project":null,"start_date":null,)"
    R"("status":"in-progress","story_points":5,"tags":["a","b"],"title":"First","updated_at":null})";

// tags is inserted as raw JSON, so it must be a complete array such as ["c"]. The other arguments
// go between quotes without escaping and must hold no quote or backslash.
std::string minimal_data(std::string_view id, std::string_view title, std::string_view status,
                         std::string_view tags) {
  return fmt::format(
      R"({{"assignees":[],"checklist":[],"completed_at":null,"created_at":null,"depends_on":[],)"
      R"("description":null,"due":null,"estimated_completion":null,"extra":{{}},"id":"{}",)"
      R"("order":null,"parent_id":null,"priority":"medium","project":null,"start_date":null,)"
      R"("status":"{}","story_points":null,"tags":{},"title":"{}","updated_at":null}})",
      id, status, tags, title);
}

TEST_F(ExportTest, NdjsonIsOneCompactRecordPerTaskThenPerDocument) {
  // Tasks are ordered by file name, not by number: T-1.md, T-10.md, T-2.md, since the dot sorts
  // before 0 and 1 before 2. The document has no front matter, so its metadata is null, and its
  // title comes from the heading.
  const std::string want =
      fmt::format(R"({{"data":{{"body":"Body \"one\"\n","metadata":{},"path":"{}"}},"kind":"task"}})"
                  "\n",
                  kFirstData, path("tasks/T-1.md")) +
      fmt::format(R"({{"data":{{"body":"x\n","metadata":{},"path":"{}"}},"kind":"task"}})"
                  "\n",
                  minimal_data("T-10", "Tenth", "done", R"(["c"])"), path("tasks/T-10.md")) +
      fmt::format(R"({{"data":{{"body":"","metadata":{},"path":"{}"}},"kind":"task"}})"
                  "\n",
                  minimal_data("T-2", "Second", "todo", "[]"), path("tasks/T-2.md")) +
      fmt::format(
          R"({{"data":{{"body":"# Read me\n","metadata":null,"path":"{}","title":"Read me"}},"kind":"doc"}})"
          "\n",
          path("docs/readme.md"));
  EXPECT_EQ(text({ProjectExportFormatInput::Ndjson, true, std::nullopt}), want);
}

TEST_F(ExportTest, JsonIsOnePrettyDocumentEndingInALineFeed) {
  dir_.write("tasks/T-1.md", "---\nid: T-1\ntitle: Only\nextra_list: [1, {k: v}]\n---\n");
  std::filesystem::remove(root_ / "tasks/T-2.md");
  std::filesystem::remove(root_ / "tasks/T-10.md");
  // Members inside project and metadata are sorted, but the top level keeps the order project,
  // tasks, docs. docs is present and empty because documents were not asked for, although
  // docs/readme.md exists.
  const std::string want = fmt::format(R"({{
  "project": {{
    "counters": {{
      "epic": 0,
      "milestone": 0,
      "sprint": 0,
      "task": 10
    }},
    "created_at": "2025-01-01T00:00:00Z",
    "custom_fields": [],
    "id": "01900000-0000-7000-8000-000000000000",
    "name": "P",
    "schema_version": 1,
    "settings": {{}},
    "statuses": []
  }},
  "tasks": [
    {{
      "body": "",
      "metadata": {{
        "assignees": [],
        "checklist": [],
        "completed_at": null,
        "created_at": null,
        "depends_on": [],
        "description": null,
        "due": null,
        "estimated_completion": null,
        "extra": {{
          "extra_list": [
            1,
            {{
              "k": "v"
            }}
          ]
        }},
        "id": "T-1",
        "order": null,
        "parent_id": null,
        "priority": "medium",
        "project": null,
        "start_date": null,
        "status": "todo",
        "story_points": null,
        "tags": [],
        "title": "Only",
        "updated_at": null
      }},
      "path": "{}"
    }}
  ],
  "docs": []
}}
)",
                                       path("tasks/T-1.md"));
  EXPECT_EQ(text({ProjectExportFormatInput::Json, false, std::nullopt}), want);
}

TEST_F(ExportTest, NothingToExport) {
  for (const char* t : {"T-1.md", "T-2.md", "T-10.md"}) std::filesystem::remove(root_ / "tasks" / t);
  // NDJSON has no frame around its records, so none means no bytes at all; the JSON form still
  // holds the project and two empty lists.
  EXPECT_EQ(text({ProjectExportFormatInput::Ndjson, false, std::nullopt}), "");
  const std::string json = text({ProjectExportFormatInput::Json, false, std::nullopt});
  EXPECT_TRUE(json.ends_with("  },\n  \"tasks\": [],\n  \"docs\": []\n}\n")) << json;
}

TEST_F(ExportTest, ScopeFiltersTasksOnly) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<ProjectExportScopeInput> scope;
    std::string want;  // the ids of the exported tasks
  };
  // An absent list does not filter, while an empty one matches nothing. Within a list one match is
  // enough, but both lists must match: done keeps T-10, the tags a and c keep T-1 and T-10, and
  // together they leave T-10.
  const Case cases[] = {
      {"no scope", std::nullopt, "T-1 T-10 T-2 "},
      {"empty scope", ProjectExportScopeInput{}, "T-1 T-10 T-2 "},
      {"no statuses", ProjectExportScopeInput{List{}, std::nullopt}, ""},
      {"no tags", ProjectExportScopeInput{std::nullopt, List{}}, ""},
      {"todo covers an empty status", ProjectExportScopeInput{List{"todo", "done"}, std::nullopt},
       "T-10 T-2 "},
      {"case matters", ProjectExportScopeInput{List{"Done"}, std::nullopt}, ""},
      {"one shared tag", ProjectExportScopeInput{std::nullopt, List{"b", "z"}}, "T-1 "},
      {"both", ProjectExportScopeInput{List{"done"}, List{"a", "c"}}, "T-10 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = text({ProjectExportFormatInput::Ndjson, true, c.scope});
    std::string ids;
    std::size_t docs = 0;
    // Walks the output line by line, relying on a line feed that closes each record, the last
    // included, to find the next start.
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nl = out.find('\n', at);
      auto line = json::parse(std::string_view(out).substr(at, nl - at)).value();
      if (line["kind"] == "task") {
        ids += line["data"]["metadata"]["id"].get<std::string>() + " ";
      } else {
        ++docs;
      }
      at = nl + 1;
    }
    EXPECT_EQ(ids, c.want);
    // The document is exported even in the cases where the scope leaves no task.
    EXPECT_EQ(docs, 1u);
  }
}

TEST_F(ExportTest, FilesLinkedFromOutsideTheProjectAreLeftOut) {
  TempDir outside;
  outside.write("T-99.md", "---\nid: T-99\ntitle: Secret\n---\nsecret task body\n");
  outside.write("h.md", "secret doc body\n");
  std::filesystem::create_symlink(outside / "T-99.md", root_ / "tasks/T-99.md");
  std::filesystem::create_symlink(outside / "h.md", root_ / "docs/h.md");
  // A link that stays inside the project is read as any reader reads it.
  std::filesystem::create_symlink("readme.md", root_ / "docs/in.md");

  const std::string out = text({ProjectExportFormatInput::Ndjson, true, std::nullopt});
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  std::string paths;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t nl = out.find('\n', at);
    auto line = json::parse(std::string_view(out).substr(at, nl - at)).value();
    // Taking the path relative to the root drops the temporary folder's name. The linked document
    // appears as docs/in.md, its own path rather than its target's, so the same content is
    // exported twice.
    paths += path_text(std::filesystem::path(line["data"]["path"].get<std::string>())
                           .lexically_relative(root_)) +
             " ";
    at = nl + 1;
  }
  EXPECT_EQ(paths, "tasks/T-1.md tasks/T-10.md tasks/T-2.md docs/in.md docs/readme.md ");
  EXPECT_EQ(text({ProjectExportFormatInput::Json, true, std::nullopt}).find("secret"),
            std::string::npos);
}

TEST_F(ExportTest, FailuresEndTheWholeExport) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string want_prefix;
  };
  // Bytes that are not UTF-8 count as a filesystem error, not a parse error. A missing tasks
  // folder also fails instead of passing for an empty one.
  const Case cases[] = {
      {"broken task outside the scope",
       [](const TempDir& d) { d.write("tasks/T-3.md", "---\ntitle: no id\n---\n"); },
       "parse error in "},
      {"task not UTF-8", [](const TempDir& d) { d.write("tasks/T-3.md", "\xFF"); },
       "filesystem error at "},
      {"missing tasks folder",
       [](const TempDir& d) { std::filesystem::remove_all(d / "tasks"); }, "filesystem error at "},
      {"broken document", [](const TempDir& d) { d.write("docs/bad.md", "---\n: [\n---\n"); },
       "parse error in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("project.json", kProjectJson);
    dir.write("tasks/T-1.md", kFirstTask);
    dir.write("docs/readme.md", "# Read me\n");
    c.setup(dir);
    auto project = Project::load(dir.path()).value();
    // No task has the status x, so the scope would leave each of them out. The broken one must
    // still fail the export, which means tasks are parsed whether or not they are wanted.
    auto r = export_project(project, {ProjectExportFormatInput::Ndjson, true,
                                      ProjectExportScopeInput{std::vector<std::string>{"x"}, std::nullopt}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.want_prefix)) << r.error().to_string();
  }
}

// The paths of an export's records, relative to the root, in order.
std::string exported_paths(const std::string& text, ProjectExportFormatInput format,
                           const std::filesystem::path& root) {
  // Brings both formats to one list: the JSON document gives its tasks and then its docs, an
  // NDJSON line gives its data member. Both put tasks first, so one expected string serves for
  // either.
  std::vector<json::Value> items;
  if (format == ProjectExportFormatInput::Json) {
    json::Value doc = json::parse(text).value();
    for (const char* member : {"tasks", "docs"}) {
      for (auto& item : doc[member]) items.push_back(item);
    }
  } else {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t nl = text.find('\n', at);
      items.push_back(json::parse(std::string_view(text).substr(at, nl - at)).value()["data"]);
      at = nl + 1;
    }
  }
  std::string out;
  for (const json::Value& item : items) {
    out += path_text(std::filesystem::path(item["path"].get<std::string>()).lexically_relative(root)) +
           " ";
  }
  return out;
}

// Entries of tasks/ and docs/ that are no regular file are left out, as every other reader of
// the project leaves them out, instead of failing the whole export.
TEST(ExportEntries, OddEntriesAreLeftOut) {
  namespace fs = std::filesystem;
  const std::string regular = "tasks/T-1.md docs/readme.md ";
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string want;
  };
  // Relative link targets resolve from the link's own folder, so readme.md means docs/readme.md.
  // The FIFO rows also guard against a hang, since a blocking open for reading would wait for a
  // writer that never comes. An ASSERT inside a lambda ends just that lambda.
  const Case cases[] = {
      // What folder.create {"rel_path": "notes.md"} makes.
      {"folder named like a document",
       [](const TempDir& d) { fs::create_directories(d / "p/docs/notes.md"); }, regular},
      {"folder named like a task",
       [](const TempDir& d) { fs::create_directories(d / "p/tasks/T-2.md"); }, regular},
      {"dangling link among tasks",
       [](const TempDir& d) { fs::create_symlink("T-9.md", d / "p/tasks/T-2.md"); }, regular},
      {"dangling link among documents",
       [](const TempDir& d) { fs::create_symlink("gone.md", d / "p/docs/a.md"); }, regular},
      {"FIFO among tasks",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "p/tasks/T-2.md").c_str(), 0600), 0); },
       regular},
      {"FIFO among documents",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "p/docs/a.md").c_str(), 0600), 0); },
       regular},
      {"link leading outside",
       [](const TempDir& d) {
         // A well-formed task, so that no parse error could explain its absence; its title gives
         // the search for Secret something to find.
         d.write("outside.md", "---\nid: T-2\ntitle: Secret\n---\n");
         fs::create_symlink(d / "outside.md", d / "p/tasks/T-2.md");
         fs::create_symlink(d / "outside.md", d / "p/docs/a.md");
       },
       regular},
      {"link inside leading to a folder",
       [](const TempDir& d) { fs::create_directory_symlink("guides", d / "p/docs/a.md"); },
       regular},
      {"link inside leading to a regular file",
       [](const TempDir& d) { fs::create_symlink("readme.md", d / "p/docs/a.md"); },
       "tasks/T-1.md docs/a.md docs/readme.md "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The project sits one level down in p, which leaves room beside it for files outside the root
    // in the same temporary folder.
    dir.write("p/project.json", kProjectJson);
    dir.write("p/tasks/T-1.md", kFirstTask);
    dir.write("p/docs/readme.md", "# Read me\n");
    dir.write("p/docs/guides/intro.md", "# In a sub-folder\n");
    c.make(dir);
    const fs::path root = dir / "p";
    auto project = Project::load(root).value();
    for (auto format : {ProjectExportFormatInput::Json, ProjectExportFormatInput::Ndjson}) {
      auto r = export_project(project, {format, true, std::nullopt});
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(exported_paths(*r, format, root), c.want);
      EXPECT_EQ(r->find("Secret"), std::string::npos);
    }
  }
}

// An entry replaced between the listing and its read: a link in its place is followed only
// inside the project, and what was opened is checked on its descriptor.
TEST(ExportEntries, AnEntrySwappedJustBeforeItsReadIsReadOnlyInsideTheProject) {
  namespace fs = std::filesystem;
  TempDir dir;
  dir.write("p/project.json", kProjectJson);
  dir.write("p/tasks/T-1.md", kFirstTask);
  dir.write("p/tasks/T-2.md", "---\nid: T-2\ntitle: Second\n---\n");
  dir.write("p/tasks/T-3.md", "---\nid: T-3\ntitle: Third\n---\n");
  dir.write("p/docs/a.md", "# A\n");
  dir.write("p/docs/b.md", "# B\n");
  dir.write("p/kept/T-2.md", "---\nid: T-2\ntitle: Kept\n---\n");
  dir.write("outside.md", "---\nid: T-1\ntitle: Secret\n---\n# Secret\n");
  const fs::path root = dir / "p";
  // All of these are regular files when listed. T-1 and a.md then lead outside, by an absolute and
  // a relative link, T-2 leads to another file in the project and T-3 becomes a FIFO; b.md is left
  // alone for comparison. The path must be free when a function runs, since create_symlink and
  // mkfifo fail on an existing entry.
  const testing::Swaps swaps = {
      {root / "tasks/T-1.md",
       [&](const fs::path& p) { fs::create_symlink(dir / "outside.md", p); }},
      {root / "tasks/T-2.md", [](const fs::path& p) { fs::create_symlink("../kept/T-2.md", p); }},
      {root / "tasks/T-3.md",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {root / "docs/a.md", [](const fs::path& p) { fs::create_symlink("../../outside.md", p); }},
  };
  // Each swap happens as the entry is about to be opened, once.
  const auto swap = testing::swap_before_read(swaps);
  auto project = Project::load(root).value();
  auto r = export_project(project, {ProjectExportFormatInput::Ndjson, true, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // T-2 keeps the path it was listed under although its text comes from kept/T-2.md. Finding Kept
  // below also proves that its swap took place.
  EXPECT_EQ(exported_paths(*r, ProjectExportFormatInput::Ndjson, root), "tasks/T-2.md docs/b.md ");
  EXPECT_NE(r->find("Kept"), std::string::npos);
  EXPECT_EQ(r->find("Secret"), std::string::npos);
}

// A folder on the way replaced by a link between the listing and the reads: its entries are
// read through it only while it stays inside the project.
TEST(ExportEntries, AFolderSwappedJustBeforeAReadIsFollowedOnlyInsideTheProject) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* target;  // where docs/ leads once swapped, from the temporary folder
    const char* want;
  };
  const Case cases[] = {
      {"docs linked out", "outside", "tasks/T-1.md "},
      {"docs linked inside", "p/kept", "tasks/T-1.md docs/a.md docs/b.md "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("p/project.json", kProjectJson);
    dir.write("p/tasks/T-1.md", kFirstTask);
    // The folders hold the same file names, so a listed name exists wherever docs/ leads, and the
    // heading tells which side of the project boundary the text came from.
    for (const char* folder : {"p/docs", "p/kept", "outside"}) {
      const std::string title = folder == std::string("outside") ? "Secret" : "Doc";
      dir.write(std::string(folder) + "/a.md", "# " + title + " A\n");
      dir.write(std::string(folder) + "/b.md", "# " + title + " B\n");
    }
    const fs::path root = dir / "p";
    const fs::path target = dir / c.target;
    // The swap is tied to the read of a.md but replaces the whole folder, so b.md is also reached
    // through the link without a swap of its own.
    const testing::Swaps swaps = {{root / "docs/a.md", [&](const fs::path& p) {
                                     fs::remove_all(p.parent_path());
                                     fs::create_directory_symlink(target, p.parent_path());
                                   }}};
    // Held in a named variable so that it lives through the export; a discarded result would be
    // destroyed at the end of this statement.
    const auto swap = testing::swap_before_read(swaps);
    auto project = Project::load(root).value();
    auto r = export_project(project, {ProjectExportFormatInput::Ndjson, true, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Shows that the swap really ran. The case linked inside expects the same paths as an
    // untouched folder, so the path comparison alone could not tell.
    ASSERT_TRUE(fs::is_symlink(root / "docs"));
    EXPECT_EQ(exported_paths(*r, ProjectExportFormatInput::Ndjson, root), c.want);
    EXPECT_EQ(r->find("Secret"), std::string::npos);
  }
}

// Leaving entries out never hides a task or document that exists but cannot be read: the export
// fails rather than look complete.
TEST(ExportEntries, AnUnreadableRegularFileStillFails) {
  struct Case {
    const char* name;
    const char* unreadable;
    const char* named;  // the listed entry the error names
  };
  // In the last row the link's target is made unreadable, yet the error must name docs/a.md, the
  // entry being read. It sorts before readme.md, so it is the first to fail.
  const Case cases[] = {
      {"task", "tasks/T-1.md", "tasks/T-1.md"},
      {"document", "docs/readme.md", "docs/readme.md"},
      {"document reached through a link inside", "docs/readme.md", "docs/a.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("project.json", kProjectJson);
    dir.write("tasks/T-1.md", kFirstTask);
    dir.write("docs/readme.md", "# Read me\n");
    if (std::string_view(c.named) == "docs/a.md") {
      std::filesystem::create_symlink("readme.md", dir / "docs/a.md");
    }
    auto project = Project::load(dir.path()).value();
    testing::ScopedUnreadableFile unreadable(dir / c.unreadable);
    // A process running as root can read the file whatever its mode, and the expected failure
    // could not occur. The skip returns from the whole test, so later cases are not run either.
    if (!unreadable.holds()) GTEST_SKIP() << "this process reads past permission bits";
    auto r = export_project(project, {ProjectExportFormatInput::Ndjson, true, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), OpError::Kind::Fs);
    EXPECT_EQ(r.error().path(), path_text(dir / c.named));
    EXPECT_TRUE(r.error().to_string().ends_with(": Permission denied")) << r.error().to_string();
  }
}

TEST(TaskExportData, ExtraKeysStayNestedAndNeverReplaceMembers) {
  TaskMetadata m;
  m.id = EntityId::parse("T-1").value();
  m.title = "T";
  // Shares its name with a real member, so writing the extra keys beside the others would put two
  // values in competition for title.
  m.extra["title"] = "shadow";
  m.extra["estimate_hours"] = 3;
  const json::Value v = task_export_data(m);
  // The twenty members are those seen in kFirstData, with extra counted once. Merged into the top
  // level, estimate_hours would have added another.
  EXPECT_EQ(v.size(), 20u);
  EXPECT_EQ(v["title"], "T");
  EXPECT_EQ(v["extra"], (json::Value{{"estimate_hours", 3}, {"title", "shadow"}}));
}

}  // namespace
}  // namespace corvane::project
