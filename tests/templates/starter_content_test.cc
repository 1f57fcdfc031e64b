// The starters as a project sees them: every file readable by the entity readers, in the form the
// writers produce, with dates around the day of creation and references that resolve.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/platform.h"
#include "parser/doc_file.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"
#include "support/temp_dir.h"
#include "templates/render.h"
#include "templates/starter.h"
#include "templates/templates.h"

namespace corvane::templates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The 250 ms fraction is deliberate: timestamps in starters must come out in whole seconds, and a
// clock already on a whole second could not show that the fraction was dropped.
const Instant kNow = Instant::from_parts(Date{2026, 3, 9}, 14, 5, 31, 250'000'000);
constexpr std::int64_t kDay = 86'400;

// What one starter must contain. Epics and sprints are vectors because their order is checked
// against the order of the file names, while docs and statuses are sets because just their
// membership counts. The links are a lower bound: documents may carry more than those listed.
struct StarterCase {
  const char* name;
  std::size_t files;
  std::vector<std::string> epics;
  std::vector<std::string> sprints;
  std::size_t milestones;
  std::size_t tasks;
  std::set<std::string> docs;
  std::set<std::string> statuses;
  bool story_points;
  std::set<std::string> links;  // wikilink targets the documents must carry
};

// The file total is the sum of the other parts, so a new file changes two numbers. For "sample"
// that is 3 epics + 3 sprints + 4 milestones + 24 tasks + 5 documents = 39; for "personal" it is 3
// + 2 + 3 + 16 + 3 = 27.
const StarterCase kStarters[] = {
    {"sample",
     39,
     {"MVP", "Public Beta", "1.0 Launch"},
     {"Sprint 11", "Sprint 12", "Sprint 13"},
     4,
     24,
     {"PRD.md", "architecture/data-model.md", "architecture/overview.md", "intro.md",
      "release-checklist.md"},
     {"todo", "in-progress", "review", "blocked", "done"},
     true,
     {"PRD", "release-checklist", "architecture/overview", "architecture/data-model"}},
    {"marketing",
     35,
     {"Content", "Creative", "Channels & Launch"},
     {"Pre-launch", "Launch week"},
     4,
     22,
     {"campaign-brief.md", "channels/social.md", "content-calendar.md", "intro.md"},
     {"todo", "in-progress", "blocked", "done"},
     true,
     {}},
    {"personal",
     27,
     {"Health", "Finances", "Home & Errands"},
     {"This week", "Next week"},
     3,
     16,
     {"goals.md", "intro.md", "notes.md"},
     {"todo", "in-progress", "blocked", "done"},
     false,
     {}},
};

// Directory iteration has no specified order, so the sort is what lets the test match the file at
// index i with the id numbered i + 1. It does not descend into subfolders.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Pads to three digits, so numbered("T", 7) gives "T-007". The padding also makes byte order equal
// numeric order up to 999, which the sorted paths from files_in depend on.
std::string numbered(const char* prefix, std::size_t n) {
  return fmt::format("{}-{:03}", prefix, n);
}

// Dates lie from 21 days before to 60 days after the day of creation, instants from 30 days
// before to one day before.
void expect_date_in_window(const std::optional<Date>& d, const char* what) {
  // An absent date passes, because tasks may leave out their due or start date. Where a date is
  // mandatory, the caller has to check that itself.
  if (!d) return;
  // Counted in whole calendar days from the pinned date 2026-03-09, ignoring the time of day:
  // 2026-02-16 gives -21 and 2026-05-08 gives 60, both just inside the window.
  const std::int64_t offset = d->days_since_epoch() - kNow.date().days_since_epoch();
  EXPECT_GE(offset, -21) << what;
  EXPECT_LE(offset, 60) << what;
}

void expect_instant_in_window(const std::optional<Instant>& i, const char* what) {
  // Unlike the date helper, a missing instant is a failure here. The assertion returns from this
  // helper alone, so a caller that goes on to dereference the value needs its own guard.
  ASSERT_TRUE(i.has_value()) << what;
  EXPECT_GE(i->secs, kNow.secs - 30 * kDay) << what;
  // Compared in whole seconds, so an instant exactly one day before the pinned clock sits on the
  // edge and is accepted.
  EXPECT_LE(i->secs, kNow.secs - kDay) << what;
  EXPECT_EQ(i->nanos, 0u) << what;
}

void expect_created_before_updated(const std::optional<Instant>& created,
                                   const std::optional<Instant>& updated) {
  expect_instant_in_window(created, "created_at");
  expect_instant_in_window(updated, "updated_at");
  // Both helpers above may have failed and returned on an empty value, and the test still
  // continues here, so the comparison runs just when there are two values to dereference.
  if (created && updated) {
    EXPECT_LE(*created, *updated);
  }
}

// Returns the text between each "[[" and the next "]]", unchanged. The search resumes just after
// the opening brackets and not after the closing ones, so "[[a [[b]]" yields "a [[b" and then "b".
std::vector<std::string> wikilinks(std::string_view text) {
  std::vector<std::string> out;
  for (auto at = text.find("[["); at != std::string_view::npos; at = text.find("[[", at + 2)) {
    const auto end = text.find("]]", at + 2);
    // If no "]]" follows this opening, none can follow a later one either, so the scan may stop.
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 2, end - at - 2));
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints the starter's name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const StarterCase& c, std::ostream* os) { *os << c.name; }

class StarterContent : public ::testing::TestWithParam<StarterCase> {};

// Installs one starter into an empty folder and reads it back kind by kind. The order matters:
// epics come first because their ids are needed to check the milestones' parents, and tasks are
// collected in one loop and cross-checked in a second.
TEST_P(StarterContent, ReadsCleanlyAndHangsTogether) {
  const StarterCase& c = GetParam();
  // The clock has to be pinned before install_starter runs, since the dates written come from it
  // and the windows below are measured from kNow.
  platform::ScopedClock clock([] {
    return platform::SysTime(std::chrono::seconds(kNow.secs) +
                             std::chrono::nanoseconds(kNow.nanos));
  });
  TempDir dir;
  const fs::path root = dir.path();
  const store::RootDir at = store::RootDir::open(root).value();
  ASSERT_TRUE(install_starter(at, c.name).has_value());

  std::size_t files = 0;
  // is_regular_file() adds 0 or 1, so folders do not count towards the total.
  for (const auto& e : fs::recursive_directory_iterator(root)) files += e.is_regular_file();
  EXPECT_EQ(files, c.files);

  // Epics.
  std::vector<std::string> epic_names;
  std::set<std::string> epic_ids;
  const auto epic_paths = files_in(root / "epics");
  ASSERT_EQ(epic_paths.size(), c.epics.size());
  for (std::size_t i = 0; i < epic_paths.size(); ++i) {
    SCOPED_TRACE(epic_paths[i].string());
    auto f = parser::read_epicfile(at, epic_paths[i]);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    // Writing the parsed file again must give the same bytes. This catches a starter whose key
    // order, quoting or spacing differs from the writer's, which would otherwise change on its
    // first save even though it parses.
    EXPECT_EQ(parser::serialize_epicfile(*f), read_file(epic_paths[i]));
    const EpicMetadata& m = f->metadata;
    // Ids must run from 1 without gaps: if EPIC-002 were missing, EPIC-003 would sit at index 1
    // and fail here.
    EXPECT_EQ(m.id.str(), numbered("EPIC", i + 1));
    EXPECT_EQ(epic_paths[i].stem(), m.id.str());
    EXPECT_TRUE(m.code.has_value());
    EXPECT_TRUE(m.description.has_value());
    EXPECT_TRUE(m.status == "active" || m.status == "planning") << m.status.value_or("(none)");
    EXPECT_TRUE(m.color && m.color->starts_with("var(--cat-") && m.color->ends_with(")"));
    EXPECT_FALSE(f->body.empty());
    expect_created_before_updated(m.created_at, m.updated_at);
    epic_names.push_back(m.name);
    epic_ids.insert(m.id.str());
  }
  EXPECT_EQ(epic_names, c.epics);

  // Sprints: one of them runs on the day of creation.
  std::vector<std::string> sprint_names;
  int active_today = 0;
  // The number of sprint files has no check of its own; a missing or extra one shows up when the
  // collected names are compared after the loop.
  const auto sprint_paths = files_in(root / "sprints");
  for (std::size_t i = 0; i < sprint_paths.size(); ++i) {
    SCOPED_TRACE(sprint_paths[i].string());
    auto f = parser::read_sprintfile(at, sprint_paths[i]);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(parser::serialize_sprintfile(*f), read_file(sprint_paths[i]));
    const SprintMetadata& m = f->metadata;
    EXPECT_EQ(m.id.str(), numbered("SP", i + 1));
    EXPECT_TRUE(m.description.has_value());
    const std::string status = m.status.value_or("");
    EXPECT_TRUE(status == "completed" || status == "active" || status == "planned") << status;
    EXPECT_LE(m.start_date, m.end_date);
    expect_date_in_window(m.start_date, "start_date");
    expect_date_in_window(m.end_date, "end_date");
    expect_created_before_updated(m.created_at, m.updated_at);
    // The three status checks split the calendar around the day of creation. An active sprint may
    // start or end on that day, while completed and planned ones must lie strictly before or after
    // it, so a status cannot contradict its dates.
    if (status == "active") {
      EXPECT_LE(m.start_date, kNow.date());
      EXPECT_GE(m.end_date, kNow.date());
      ++active_today;
    }
    if (status == "completed") {
      EXPECT_LT(m.end_date, kNow.date());
    }
    if (status == "planned") {
      EXPECT_GT(m.start_date, kNow.date());
    }
    sprint_names.push_back(m.name);
  }
  EXPECT_EQ(sprint_names, c.sprints);
  EXPECT_EQ(active_today, 1);

  // Milestones hang under epics of the same starter.
  const auto milestone_paths = files_in(root / "milestones");
  ASSERT_EQ(milestone_paths.size(), c.milestones);
  for (std::size_t i = 0; i < milestone_paths.size(); ++i) {
    SCOPED_TRACE(milestone_paths[i].string());
    auto f = parser::read_milestonefile(at, milestone_paths[i]);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(parser::serialize_milestonefile(*f), read_file(milestone_paths[i]));
    const MilestoneMetadata& m = f->metadata;
    EXPECT_EQ(m.id.str(), numbered("MS", i + 1));
    // Fatal, because the next line dereferences the parent id.
    ASSERT_TRUE(m.parent_id.has_value());
    EXPECT_TRUE(epic_ids.contains(m.parent_id->str())) << m.parent_id->str();
    const std::string status = m.status.value_or("");
    EXPECT_TRUE(status == "completed" || status == "planned") << status;
    // Holds in both directions: a milestone dated before the day of creation must be completed,
    // and one dated on that day or later must not be.
    EXPECT_EQ(status == "completed", m.date < kNow.date());
    expect_date_in_window(m.date, "date");
    expect_created_before_updated(m.created_at, m.updated_at);
  }

  // Tasks.
  const auto task_paths = files_in(root / "tasks");
  ASSERT_EQ(task_paths.size(), c.tasks);
  // The metadata is copied out because each parsed file is destroyed at the end of its loop pass,
  // and the cross-checks need the complete set of ids first: a task may depend on one with a
  // higher number.
  std::vector<TaskMetadata> tasks;
  std::set<std::string> task_ids;
  for (std::size_t i = 0; i < task_paths.size(); ++i) {
    SCOPED_TRACE(task_paths[i].string());
    auto f = parser::read_taskfile(at, task_paths[i]);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(parser::serialize_taskfile(*f), read_file(task_paths[i]));
    EXPECT_EQ(f->metadata.id.str(), numbered("T", i + 1));
    task_ids.insert(f->metadata.id.str());
    tasks.push_back(f->metadata);
  }
  // Tasks refer to epics and sprints by name, whereas milestones refer to their epic by id, hence
  // these sets of names beside epic_ids.
  const std::set<std::string> epics(c.epics.begin(), c.epics.end());
  const std::set<std::string> sprints(c.sprints.begin(), c.sprints.end());
  std::set<std::string> statuses_used;
  for (const TaskMetadata& t : tasks) {
    SCOPED_TRACE(t.id.str());
    statuses_used.insert(t.status.str());
    EXPECT_TRUE(t.description.has_value());
    EXPECT_FALSE(t.tags.empty());
    EXPECT_FALSE(t.assignees.empty());
    EXPECT_TRUE(t.extra.empty());
    EXPECT_EQ(t.story_points.has_value(), c.story_points);
    // The streamed value is evaluated just on failure, and failure implies that the epic is set,
    // so the dereference cannot hit an empty optional. The sprint line works the same way.
    EXPECT_TRUE(!t.epic || epics.contains(*t.epic)) << *t.epic;
    EXPECT_TRUE(!t.sprint || sprints.contains(*t.sprint)) << *t.sprint;
    for (const std::string& dep : t.depends_on) {
      EXPECT_TRUE(task_ids.contains(dep)) << dep;
      EXPECT_NE(dep, t.id.str());
    }
    // A task is done exactly when it has a completion time; either one without the other fails.
    EXPECT_EQ(t.status.is_done(), t.completed_at.has_value());
    if (t.completed_at) {
      expect_instant_in_window(t.completed_at, "completed_at");
      EXPECT_LE(*t.created_at, *t.completed_at);
      EXPECT_LE(*t.completed_at, *t.updated_at);
    }
    if (t.start_date && t.due) {
      EXPECT_LE(*t.start_date, *t.due);
    }
    expect_date_in_window(t.due, "due");
    expect_date_in_window(t.start_date, "start_date");
    expect_created_before_updated(t.created_at, t.updated_at);
  }
  // Equality in both directions: each listed status must be used by some task, and no task may use
  // an unlisted one.
  EXPECT_EQ(statuses_used, c.statuses);

  // Documents: plain Markdown with a title line, linking only to documents that exist.
  std::set<std::string> docs;
  std::set<std::string> links;
  for (const auto& e : fs::recursive_directory_iterator(root / "docs")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root / "docs").string();
    SCOPED_TRACE(rel);
    docs.insert(rel);
    auto f = parser::read_docfile(at, e.path());
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_TRUE(f->body.starts_with("# "));
    EXPECT_TRUE(f->title.has_value());
    EXPECT_FALSE(f->metadata.has_value());
    for (const std::string& target : wikilinks(f->body)) {
      // Targets are resolved from the docs root, whatever folder the linking document is in, and
      // carry no extension: "architecture/overview" means docs/architecture/overview.md.
      EXPECT_TRUE(fs::is_regular_file(root / "docs" / (target + ".md"))) << target;
      links.insert(target);
    }
  }
  EXPECT_EQ(docs, c.docs);
  // std::includes needs sorted ranges, which std::set provides. An empty expected set, as for
  // "marketing", passes trivially.
  EXPECT_TRUE(std::includes(links.begin(), links.end(), c.links.begin(), c.links.end()));
}

// The starter's name becomes the test's suffix, so it must be unique and made of characters
// GoogleTest accepts in names: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Starters, StarterContent, ::testing::ValuesIn(kStarters),
                         [](const auto& p) { return std::string(p.param.name); });

// Follows a default task template through its whole use: installed, loaded by id, rendered, then
// parsed as a task file. Rendering has to come before parsing, because a bare {{id}} would be read
// as a YAML flow mapping and not as text.
TEST(DefaultTemplates, RenderedTaskTemplatesReadAsTasks) {
  TempDir dir;
  ASSERT_TRUE(install_default_templates(store::RootDir::open(dir.path()).value()).has_value());
  struct Case {
    const char* id;
    const char* status;
    TaskPriority priority;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"bug-report", "todo", TaskPriority::High, {"bug"}},
      {"meeting-notes", "in-progress", TaskPriority::Medium, {"meeting"}},
      {"sprint", "todo", TaskPriority::High, {"sprint"}},
      {"weekly-review", "in-progress", TaskPriority::Medium, {"review", "weekly"}},
  };
  // The variables a task instantiation supplies; the title holds a colon on purpose.
  const templates::Vars vars{{"id", "T-007"},
                          {"title", "Login: page hangs"},
                          {"date", "2026-03-09"},
                          {"now", "2026-03-09T14:05:31Z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto loaded = templates::load_template(store::RootDir::open(dir.path()).value(),
                                           templates::TemplateKind::Task, c.id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    auto f = parser::parse_taskfile(templates::render_variables(loaded->text, vars), "<template>");
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ(f->metadata.id.str(), "T-007");
    // An unquoted "title: Login: page hangs" is not valid YAML, so this passes only if the
    // rendered title ends up quoted.
    EXPECT_EQ(f->metadata.title, "Login: page hangs");
    EXPECT_EQ(f->metadata.status.str(), c.status);
    EXPECT_EQ(f->metadata.priority, c.priority);
    EXPECT_EQ(f->metadata.tags, c.tags);
    // Built without a fraction, because the "now" variable has whole seconds; comparing with kNow
    // would fail by 250 ms.
    EXPECT_EQ(f->metadata.created_at, Instant::from_parts(Date{2026, 3, 9}, 14, 5, 31));
    EXPECT_EQ(f->metadata.updated_at, f->metadata.created_at);
    // The bug-report template also uses variables such as "steps" that are not in vars, so a
    // placeholder without a value must not leave its braces behind either.
    EXPECT_EQ(f->body.find("{{"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::templates
