/*
 * Builds the projects the benchmarks run on, with content that depends only on the ProjectShape,
 * its seed included. generate_project writes project.json first, then tasks, documents, epics,
 * sprints and milestones, drawing the random content from one Rng in that order. Adding, removing
 * or moving a draw therefore changes everything drawn after it. insert_audit_rows later reads the
 * task files back to fill an index with plausible history, so it needs the shape the project was
 * generated with. Failed writes, reads and inserts abort the process.
 */
#include "gen_project.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "ops/audit.h"
#include "ops/undo.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"

namespace corvane::bench {
namespace {

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // state_ moves by a fixed odd step and wraps modulo 2^64, and the shifts and multiplications
  // work on the copy z. The n-th number thus depends only on the seed and n.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Returns 0 to n - 1. For n == 0 it returns 0 without drawing, so callers that add 1 must check
  // for an empty range themselves.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // Draws one number whatever the percentage: chance(30) is true for 0 to 29 out of 0 to 99.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// The order matters: tags come from the first 16 words and the team field from the first 8. The
// size is fixed at 48, so a removed word would still compile and leave an empty one at the end.
constexpr std::array<std::string_view, 48> kWords = {
    "index",    "search",   "render",  "cache",    "sync",     "parser",  "schema",   "export",
    "import",   "theme",    "plugin",  "sidebar",  "editor",   "graph",   "filter",   "sprint",
    "release",  "migrate",  "upgrade", "refactor", "document", "review",  "feedback", "layout",
    "keyboard", "shortcut", "startup", "memory",   "latency",  "crash",   "timeout",  "retry",
    "network",  "offline",  "storage", "backup",   "restore",  "audit",   "history",  "undo",
    "preview",  "template", "status",  "priority", "deadline", "comment", "mention",  "archive",
};

constexpr std::array<std::string_view, 8> kStatuses = {
    "todo", "todo", "in-progress", "in-progress", "blocked", "review", "done", "done"};
constexpr std::array<TaskPriority, 4> kPriorities = {TaskPriority::Low, TaskPriority::Medium,
                                                     TaskPriority::High, TaskPriority::Critical};
constexpr std::array<std::string_view, 10> kPeople = {"alice", "bob",   "carol", "dave", "erin",
                                                      "frank", "grace", "heidi", "ivan", "judy"};

std::string words(Rng& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[rng.below(kWords.size())];
  }
  return out;
}

// Changes only an ASCII lower-case first letter; an empty string comes back as it is.
std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string paragraph(Rng& rng, std::size_t sentences) {
  std::string out;
  for (std::size_t i = 0; i < sentences; ++i) {
    if (i > 0) out += ' ';
    // Sentences have 6 to 15 words.
    out += capitalised(words(rng, 6 + rng.below(10)));
    out += '.';
  }
  return out;
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  // Document paths such as area-1/topic-0 do not exist beforehand, so the parent folders are made
  // here.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A stream that failed to open also fails this test, so it covers both opening and writing.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::abort();
  }
}

// Pads to at least five digits: 42 gives T-00042. File names, dependencies, links and audit paths
// all rely on this one form.
std::string task_id(std::size_t n) { return fmt::format("T-{:05}", n); }
// Tasks refer to epics and sprints by name, not by id, so these two functions must supply both the
// reference and the name in the planning file.
std::string epic_name(std::size_t n) { return fmt::format("Epic {}", n); }
std::string sprint_name(std::size_t n) { return fmt::format("Sprint {}", n); }

// Counts from a fixed base instant instead of the clock, which keeps dates the same in every run.
Instant instant_at(std::int64_t secs) { return Instant{1'735'689'600 + secs, 0}; }

Uuid item_uuid(std::size_t task, std::size_t item) {
  Uuid u;
  // The 7 in hi is the UUID version and the top bit of lo the variant. Task and item fill the low
  // bits, so the item must stay below 256 or it would run into the task number. Task 42, item 1
  // gives 01900000-0000-7000-8000-000000002a01.
  const std::uint64_t hi = 0x01900000'00007000ULL;
  const std::uint64_t lo = 0x80000000'00000000ULL | (std::uint64_t{task} << 8) | item;
  // Writes the highest byte first, shifting by 56 for i = 0 down to 0 for i = 7.
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  return u;
}

// Task n may name only lower-numbered tasks as parent or dependency, so these relations cannot
// form a cycle. Other fields are filled by chance, which leaves many of them absent, as in a real
// project.
TaskFile make_task(Rng& rng, std::size_t n, const ProjectShape& shape) {
  TaskFile t;
  TaskMetadata& m = t.metadata;
  m.id = EntityId(task_id(n));
  m.title = capitalised(words(rng, 3 + rng.below(5)));
  if (rng.chance(30)) m.description = paragraph(rng, 1);
  m.status = TaskStatus(std::string(kStatuses[rng.below(kStatuses.size())]));
  m.priority = kPriorities[rng.below(kPriorities.size())];
  if (rng.chance(50)) m.story_points = static_cast<std::uint32_t>(1 + rng.below(13));
  // For n = 10 the parent is one of 1 to 9. Task 1 has no predecessor, and the test on n comes
  // first, so no number is drawn for it.
  if (n > 1 && rng.chance(15)) m.parent_id = EntityId(task_id(1 + rng.below(n - 1)));
  if (rng.chance(40)) m.due = instant_at(86'400 * static_cast<std::int64_t>(rng.below(365))).date();
  if (rng.chance(20)) m.order = fmt::format("a{}", rng.below(1000));
  // The count, 0 to 3, is drawn once in the loop header. The same tag may come up twice, and about
  // one in ten is capitalised, so spellings differing only in case occur.
  for (std::size_t i = 0, k = rng.below(4); i < k; ++i) {
    std::string tag(kWords[rng.below(16)]);
    if (rng.chance(10)) tag = capitalised(tag);
    m.tags.push_back(std::move(tag));
  }
  for (std::size_t i = 0, k = rng.below(3); i < k; ++i) {
    m.assignees.emplace_back(kPeople[rng.below(kPeople.size())]);
  }
  if (n > 1) {
    for (std::size_t i = 0, k = rng.below(3); i < k; ++i) {
      m.depends_on.push_back(task_id(1 + rng.below(n - 1)));
    }
  }
  for (std::size_t i = 0, k = rng.below(5); i < k; ++i) {
    ChecklistItem item;
    item.id = item_uuid(n, i);
    item.text = capitalised(words(rng, 3));
    item.done = rng.chance(40);
    if (item.done) item.completed_at = instant_at(static_cast<std::int64_t>(n) * 60);
    m.checklist.push_back(std::move(item));
  }
  // The guard is needed because below(0) is 0: without it, a project with no sprints would have
  // tasks in "Sprint 1".
  if (shape.sprints > 0 && rng.chance(60)) m.sprint = sprint_name(1 + rng.below(shape.sprints));
  if (shape.epics > 0 && rng.chance(70)) m.epic = epic_name(1 + rng.below(shape.epics));
  if (m.status.is_done()) m.completed_at = instant_at(static_cast<std::int64_t>(n) * 120);
  if (rng.chance(25)) m.extra["team"] = std::string(kWords[rng.below(8)]);
  if (rng.chance(10)) m.extra["estimate_hours"] = static_cast<int>(rng.below(40));
  // Times grow with n: task 10 is created 600 s after the base and updated at 900 s, and if done
  // it is completed at 1,200 s.
  m.created_at = instant_at(static_cast<std::int64_t>(n) * 60);
  m.updated_at = instant_at(static_cast<std::int64_t>(n) * 90);

  std::string body;
  for (std::size_t p = 0, k = 1 + rng.below(4); p < k; ++p) {
    body += paragraph(rng, 2 + rng.below(4));
    // Links may point to any task, including this one and later ones, unlike parents and
    // dependencies.
    if (rng.chance(30)) body += fmt::format(" See [[{}]].", task_id(1 + rng.below(shape.tasks)));
    body += "\n\n";
  }
  t.body = std::move(body);
  return t;
}

std::string make_doc(Rng& rng, std::size_t n) {
  std::string out;
  const std::string title = capitalised(words(rng, 2 + rng.below(3)));
  // About one document in five gets front matter with an id and title; the rest carry the title as
  // a heading. The title is drawn before the choice, so both forms use it.
  if (rng.chance(20)) {
    out += fmt::format("---\nid: D-{:05}\ntitle: {}\ntags:\n  - docs\nproject: Handbook\n---\n", n,
                       title);
  } else {
    out += fmt::format("# {}\n\n", title);
  }
  for (std::size_t p = 0, k = 2 + rng.below(6); p < k; ++p) {
    if (rng.chance(30)) out += fmt::format("## {}\n\n", capitalised(words(rng, 2)));
    out += paragraph(rng, 3 + rng.below(5));
    out += "\n\n";
  }
  return out;
}

}  // namespace

Project generate_project(const std::filesystem::path& root, const ProjectShape& shape) {
  Rng rng(shape.seed);
  Project project;
  project.root = root;
  project.file.id = *Uuid::parse("01900000-0000-7000-8000-000000000000");
  project.file.name = "Benchmark";
  project.file.created_at = instant_at(0);
  project.file.settings = nullptr;
  project.file.schema_version = 2;
  // Ids run from 1 without gaps, so each count is also the highest number in use.
  project.file.counters = Counters{shape.tasks, shape.epics, shape.sprints, shape.milestones};
  for (std::string_view dir : {"tasks", "docs", "sprints", "milestones", "epics"}) {
    std::filesystem::create_directories(root / dir);
  }
  // Opened only after the folders are created, since root itself may not exist before that.
  project.dir = store::RootDir::open(root).value();
  write_file(root / "project.json", project.file.serialize());

  for (std::size_t n = 1; n <= shape.tasks; ++n) {
    write_file(root / "tasks" / (task_id(n) + ".md"),
               parser::serialize_taskfile(make_task(rng, n, shape)));
  }
  for (std::size_t n = 1; n <= shape.docs; ++n) {
    // Every third document sits one level deeper: 21 goes to area-1/topic-0, 22 to area-2. The
    // number in the file name keeps names unique within a folder.
    const std::filesystem::path dir =
        n % 3 == 0 ? std::filesystem::path(fmt::format("area-{}/topic-{}", n % 10, n % 7))
                   : std::filesystem::path(fmt::format("area-{}", n % 10));
    write_file(root / "docs" / dir / fmt::format("doc-{:05}.md", n), make_doc(rng, n));
  }
  for (std::size_t n = 1; n <= shape.epics; ++n) {
    EpicFile e;
    e.metadata.id = EntityId(fmt::format("EPIC-{:03}", n));
    e.metadata.name = epic_name(n);
    e.metadata.code = fmt::format("E{}", n);
    e.metadata.status = "active";
    e.metadata.created_at = instant_at(static_cast<std::int64_t>(n));
    e.body = paragraph(rng, 2) + "\n";
    write_file(root / "epics" / (e.metadata.id.str() + ".md"), parser::serialize_epicfile(e));
  }
  for (std::size_t n = 1; n <= shape.sprints; ++n) {
    SprintFile s;
    s.metadata.id = EntityId(fmt::format("SP-{:03}", n));
    s.metadata.name = sprint_name(n);
    s.metadata.start_date = instant_at(static_cast<std::int64_t>(n) * 14 * 86'400).date();
    // Sprints last 14 days with both ends included and follow each other without a gap: sprint 1
    // covers days 14 to 27 after the base, sprint 2 starts on day 28.
    s.metadata.end_date = instant_at(static_cast<std::int64_t>(n * 14 + 13) * 86'400).date();
    write_file(root / "sprints" / (s.metadata.id.str() + ".md"), parser::serialize_sprintfile(s));
  }
  for (std::size_t n = 1; n <= shape.milestones; ++n) {
    MilestoneFile ms;
    ms.metadata.id = EntityId(fmt::format("MS-{:03}", n));
    ms.metadata.name = fmt::format("Milestone {}", n);
    ms.metadata.date = instant_at(static_cast<std::int64_t>(n) * 30 * 86'400).date();
    // Without epics the modulo would divide by zero. With 5 epics, milestone 1 belongs to EPIC-002
    // and milestone 5 to EPIC-001.
    if (shape.epics > 0)
      ms.metadata.parent_id = EntityId(fmt::format("EPIC-{:03}", 1 + n % shape.epics));
    write_file(root / "milestones" / (ms.metadata.id.str() + ".md"),
               parser::serialize_milestonefile(ms));
  }
  return project;
}

std::string attachment_content_base64() {
  std::string bytes(kAttachmentBytes, '\0');
  // 251 is prime, so the pattern runs through 251 different values before it repeats: 0, 131, 11
  // and so on.
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131) % 251);
  return base64::encode(bytes);
}

// Expects the output of a successful attachment add, because the path is read from it unchecked.
// Only the stored file is removed; a file already gone is not an error.
void remove_stored_attachment(const std::filesystem::path& root, const json::Value& output) {
  std::filesystem::remove(root / output["attachment"]["rel_path"].get<std::string>());
}

ProjectShape planning_shape() {
  // Seed and milestones keep their defaults.
  ProjectShape shape;
  shape.tasks = 10'000;
  shape.docs = 0;
  shape.epics = 100;
  shape.sprints = 50;
  return shape;
}

void insert_audit_rows(const index::IndexHandle& index, const Project& project,
                       const ProjectShape& shape, std::size_t rows) {
  // A seed other than the project's gives a separate sequence, still the same in every run.
  Rng rng(shape.seed + 7);
  const std::filesystem::path& root = project.root;
  // Caches each task file after its first read, since many rows hit the same task. Slot 0 stays
  // unused so that task numbers index directly, and the vector never grows, so references from
  // task_at stay valid.
  std::vector<std::optional<TaskFile>> tasks(shape.tasks + 1);
  auto task_at = [&](std::size_t n) -> const TaskFile& {
    if (!tasks[n]) {
      auto t = parser::read_taskfile(project.dir, root / "tasks" / (task_id(n) + ".md"));
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().to_string().c_str());
        std::abort();
      }
      tasks[n] = std::move(*t);
    }
    return *tasks[n];
  };
  auto check = [](const Status& s) {
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
      std::abort();
    }
  };

  auto lock = index.lock();
  if (!lock) check(std::unexpected(lock.error()));
  index::sqlite::Connection& conn = lock->conn();
  // One transaction for all rows; otherwise SQLite would commit every insert by itself. If a check
  // aborts midway, none of the rows are kept.
  check(conn.execute_batch("BEGIN IMMEDIATE"));
  for (std::size_t i = 0; i < rows; ++i) {
    AuditEntry e;
    // Ids and timestamps both rise with i, 37 s apart: row 255 ends in 0000000000ff. The ids start
    // again from zero on every call.
    e.id = fmt::format("01900000-0000-7000-8000-{:012x}", i);
    e.actor = i % 3 == 0 ? "mcp:assistant" : "cli";
    e.params_hash = std::string(64, 'a');
    e.timestamp = instant_at(86'400 + static_cast<std::int64_t>(i) * 37).to_offset();
    // Out of 100, 80 are task updates, 10 task creations, 5 epic updates and 5 comments. A kind
    // whose entities are missing falls through to the next branch that fits, so with no tasks a 30
    // becomes an epic update, or a comment if there are no epics either.
    const std::size_t kind = rng.below(100);
    if (kind < 80 && shape.tasks > 0) {
      const std::size_t n = 1 + rng.below(shape.tasks);
      const std::string path = path_text(root / "tasks" / (task_id(n) + ".md"));
      // A copy, so the cached task keeps matching its file. The file on disk plays the state after
      // the update, and one changed field turns the copy into the state before it, stored whole as
      // undo data.
      TaskFile before = task_at(n);
      TaskMetadata& m = before.metadata;
      switch (rng.below(4)) {
        case 0: m.status = TaskStatus(std::string(kStatuses[rng.below(kStatuses.size())])); break;
        case 1: m.priority = kPriorities[rng.below(kPriorities.size())]; break;
        case 2: m.title = capitalised(words(rng, 3)); break;
        default:
          if (shape.sprints > 0) m.sprint = sprint_name(1 + rng.below(shape.sprints));
      }
      e.op_name = "task.update";
      e.files_changed = {path};
      e.undo_data = undo::encode(UndoUpdate{path, parser::serialize_taskfile(before)});
    } else if (kind < 90 && shape.tasks > 0) {
      const std::string path =
          path_text(root / "tasks" / (task_id(1 + rng.below(shape.tasks)) + ".md"));
      e.op_name = "task.create";
      e.files_changed = {path};
      e.undo_data = undo::encode(UndoCreate{path});
    } else if (kind < 95 && shape.epics > 0) {
      const std::string path =
          path_text(root / "epics" / fmt::format("EPIC-{:03}.md", 1 + rng.below(shape.epics)));
      e.op_name = "epic.update";
      e.files_changed = {path};
      e.undo_data = undo::encode(UndoUpdate{path, "---\nid: x\nname: y\n---\n"});
    } else {
      // With no tasks this still gives T-00001, so every row names a file. Comment rows carry no
      // undo data.
      const std::string id = task_id(1 + rng.below(std::max<std::size_t>(shape.tasks, 1)));
      e.op_name = "comment.add";
      e.files_changed = {path_text(root / ".corvane" / "comments" / (id + ".jsonl"))};
    }
    check(audit::insert_entry(conn, e));
  }
  check(conn.execute_batch("COMMIT"));
}

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends with
  // them.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // Resolves symbolic links in the temporary path, so paths below it compare equal to resolved
  // ones.
  path_ = std::filesystem::canonical(tmpl);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::bench
