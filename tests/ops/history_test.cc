#include "ops/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <numeric>
#include <random>

#include "index/db_rows.h"
#include "index/rebuild.h"
#include "index/recovery/carry.h"
#include "index/schema.h"
#include "index/status_history.h"
#include "ops/activity_op.h"
#include "ops/registry.h"
#include "ops/runner.h"
#include "ops/undo.h"
#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "store/paths.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::js;
using testing::TempDir;

TaskMetadata task(std::string title, std::string status = "todo") {
  TaskMetadata m;
  m.id = EntityId("T-001");
  m.title = std::move(title);
  m.status = TaskStatus(std::move(status));
  return m;
}

std::string text_of(const TaskMetadata& m) { return parser::serialize_taskfile(TaskFile{m, ""}); }

// A project with an index and the path of task T-001, for hand-built audit entries.
struct HistoryProject {
  HistoryProject() {
    std::filesystem::create_directories(dir_ / "tasks");
    auto index = index::IndexHandle::open_for_project(dir_.path());
    EXPECT_TRUE(index.has_value()) << index.error().to_string();
    ctx_.emplace(OpContext{Actor::cli(),
                           Project{dir_.path(), ProjectFile{},
                                   store::RootDir::open(dir_.path()).value(), index->data_dir()},
                           *index});
    path_ = parser::task_file_path(dir_.path(), EntityId("T-001"));
  }

  // Records an audit entry as the named operation would, for the given file.
  void record(std::string id, std::string op, std::string ts, std::optional<std::string> undo,
              std::optional<std::filesystem::path> file = std::nullopt) {
    AuditEntry e{std::move(id), std::move(op), "cli", "h", std::move(ts),
                 {path_text(file.value_or(path_))}, std::move(undo)};
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
  }

  void update(std::string id, std::string ts, const TaskMetadata& before,
              std::optional<std::filesystem::path> file = std::nullopt) {
    const std::filesystem::path p = file.value_or(path_);
    record(std::move(id), "task.update", std::move(ts),
           undo::encode_path_before(UndoUpdate{path_text(p), text_of(before)}), p);
  }

  TempDir dir_;
  std::optional<OpContext> ctx_;
  std::filesystem::path path_;
};

class HistoryTest : public ::testing::Test, protected HistoryProject {};

TEST(DiffTaskFields, ComparesTheListedFieldsOnly) {
  TaskMetadata a = task("A");
  TaskMetadata b = a;
  b.tags = {"x"};
  b.status = TaskStatus("done");
  b.checklist.push_back(ChecklistItem{});
  b.extra["k"] = 1;
  b.epic = "E";
  EXPECT_EQ(history::diff_task_fields(a, b),
            js(R"({"status": {"from": "todo", "to": "done"}, "tags": {"from": [], "to": ["x"]}})"));
  TaskMetadata c = a;
  c.description = "";
  c.due = Date{2025, 1, 2};
  c.story_points = 3;
  EXPECT_EQ(history::diff_task_fields(a, c),
            js(R"({"description": {"from": null, "to": ""}, "due": {"from": null, "to": "2025-01-02"},
                   "story_points": {"from": null, "to": 3}})"));
  TaskMetadata d = a, e = a;
  d.tags = {"a", "b"};
  e.tags = {"b", "a"};
  EXPECT_EQ(history::diff_task_fields(d, e).size(), 1u);
}

TEST_F(HistoryTest, ChangesNewestFirstAgainstTheNextVersion) {
  update("a1", "2025-01-01T00:00:00+00:00", task("A"));
  update("a2", "2025-01-02T00:00:00+00:00", task("B"));
  // An update of fields outside the comparison leaves no entry and no gap.
  TaskMetadata c_with_body = task("C");
  c_with_body.project = "P";
  update("a3", "2025-01-03T00:00:00+00:00", c_with_body);
  record("a4", "task.update", "2025-01-04T00:00:00+00:00", std::string("not json"));
  record("a5", "task.update", "2025-01-05T00:00:00+00:00", std::nullopt);

  auto h = history::task_field_history(*ctx_, task("C"), path_);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].audit_id, "a2");
  EXPECT_EQ((*h)[0].diffs, js(R"({"title": {"from": "B", "to": "C"}})"));
  EXPECT_EQ((*h)[0].fields_changed, std::vector<std::string>{"title"});
  EXPECT_EQ((*h)[1].audit_id, "a1");
  EXPECT_EQ((*h)[1].diffs, js(R"({"title": {"from": "A", "to": "B"}})"));
}

TEST_F(HistoryTest, EntriesOfLookAlikePathsAreNotMixedIn) {
  // T_1 is a LIKE pattern matching T-1 (and t-1 ignoring case); only the exact file counts.
  const auto other = parser::task_file_path(dir_.path(), EntityId("T-1"));
  const auto mine = parser::task_file_path(dir_.path(), EntityId("T_1"));
  update("o1", "2025-01-01T00:00:00+00:00", task("other"), other);
  update("m1", "2025-01-02T00:00:00+00:00", task("mine old"), mine);
  auto entries = history::entries_for_path(ctx_->index, mine);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, "m1");
}

TEST_F(HistoryTest, ManyEntriesOfALookAlikePathDoNotCrowdOutTheTasksOwn) {
  const auto other = parser::task_file_path(dir_.path(), EntityId("T-1"));
  const auto mine = parser::task_file_path(dir_.path(), EntityId("T_1"));
  update("m1", "2025-01-01T00:00:00+00:00", task("mine old"), mine);
  for (int i = 0; i < 1000; ++i) {
    update(fmt::format("o{:04}", i), fmt::format("2025-02-01T00:00:{:02}.{:03}+00:00", i / 1000, i % 1000),
           task("other"), other);
  }
  auto entries = history::entries_for_path(ctx_->index, mine);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, "m1");
  // Letter case counts too.
  const auto upper = parser::task_file_path(dir_.path(), EntityId("t_1"));
  EXPECT_TRUE(history::entries_for_path(ctx_->index, upper).value().empty());
}

TEST(StatusSince, FromTheAuditLogOrTheTaskItself) {
  struct Case {
    std::string name;
    std::function<void(HistoryProject&)> setup;
    TaskMetadata current;
    std::string want;  // empty: about now
  };
  TaskMetadata with_created = task("x");
  with_created.created_at = *Instant::parse_rfc3339("2024-06-01T00:00:00Z");
  TaskMetadata with_updated = task("x");
  with_updated.updated_at = *Instant::parse_rfc3339("2024-07-01T00:00:00Z");
  const Case cases[] = {
      {"no entries: created_at", [](HistoryProject&) {}, with_created, "2024-06-01T00:00:00Z"},
      {"no entries: updated_at", [](HistoryProject&) {}, with_updated, "2024-07-01T00:00:00Z"},
      {"no entries: now", [](HistoryProject&) {}, task("x"), ""},
      {"back to todo",
       [](HistoryProject& t) {
         t.record("c", "task.create", "2025-01-01T00:00:00+00:00", std::nullopt);
         t.update("u1", "2025-01-02T00:00:00+00:00", task("x", "todo"));
         t.update("u2", "2025-01-03T00:00:00+00:00", task("x", "done"));
       },
       task("x", "todo"), "2025-01-03T00:00:00Z"},
      {"status never touched: oldest create",
       [](HistoryProject& t) {
         t.record("c1", "task.create", "2025-01-01T00:00:00+00:00", std::nullopt);
         t.record("c2", "task.create", "2025-01-05T00:00:00+00:00", std::nullopt);
         t.update("u1", "2025-01-09T00:00:00+00:00", task("y", "todo"));
       },
       task("x", "todo"), "2025-01-01T00:00:00Z"},
      {"unparseable timestamp: now",
       [](HistoryProject& t) { t.update("u1", "yesterday", task("x", "todo")); }, task("x", "done"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryProject t;
    c.setup(t);
    const Instant before = Instant::now();
    auto since = history::status_since(*t.ctx_, c.current, t.path_);
    ASSERT_TRUE(since.has_value());
    if (c.want.empty()) {
      EXPECT_GE(*since, before);
    } else {
      EXPECT_EQ(since->to_z(), c.want);
    }
  }
}

// When the task entered its status, read from the undo records of its entries as the log was read
// before it kept prior statuses: the newest "task.update" whose prior version parses with another
// status, else the oldest "task.create" with a readable time, else the task's created_at. Absent
// stands for the current time.
class UndoRecordReading {
 public:
  UndoRecordReading(const index::IndexHandle& index, const std::filesystem::path& path) {
    auto entries = history::entries_for_path(index, path);
    EXPECT_TRUE(entries.has_value()) << entries.error().to_string();
    for (const AuditEntry& e : entries.value_or(std::vector<AuditEntry>{})) {
      Read r{e.op_name == "task.create", std::nullopt, e.timestamp};
      if (e.op_name == "task.update" && e.undo_data) {
        if (auto undo = record::from_text<UndoUpdate>(*e.undo_data)) {
          if (auto file = parser::parse_taskfile(undo->before, path)) {
            r.prior_status = file->metadata.status.str();
          }
        }
      }
      reads_.push_back(std::move(r));
    }
  }

  std::optional<Instant> since(const TaskMetadata& current) const {
    std::optional<Instant> created;
    for (const Read& r : reads_) {
      if (r.create) {
        if (auto t = Instant::parse_rfc3339(r.timestamp)) created = *t;
        continue;
      }
      if (r.prior_status && *r.prior_status != current.status.str()) {
        auto t = Instant::parse_rfc3339(r.timestamp);
        return t ? std::optional<Instant>(*t) : std::nullopt;
      }
    }
    if (created) return created;
    return current.created_at;
  }

 private:
  struct Read {
    bool create;
    std::optional<std::string> prior_status;
    std::string timestamp;
  };
  std::vector<Read> reads_;
};

// A random history of one task's file, written the ways the log gets written: updates that change
// the status or not, undo records that do not read, creations, other operations, entries of
// another file or of both, times out of order, equal or unreadable, entries stored by a program
// that keeps no prior statuses (out of order and of both files too), and entries taken back out.
class HistoryWriter {
 public:
  // `changes_in_100`: the share of updates that change the status; `quiet`: the other entries
  // that have a prior status have the task's too, so that older entries decide more often.
  HistoryWriter(HistoryProject& t, unsigned seed, int changes_in_100, bool quiet = false)
      : t_(t),
        rng_(seed),
        changes_(changes_in_100),
        quiet_(quiet),
        other_(parser::task_file_path(t.dir_.path(), EntityId("T-002"))) {}

  void step() {
    const int r = pick(100);
    const std::string mine = path_text(t_.path_);
    const std::string other = path_text(other_);
    if (r < 55) {
      if (pick(100) < changes_) status_ = kStatuses[pick(3)];
      store("task.update", next_time(), {mine}, undo_of(status_));
    } else if (r < 58) {
      store("task.update", next_time(), {mine}, std::string(pick(2) ? "not json" : "{\"path\":1}"));
    } else if (r < 60) {
      store("task.update", next_time(), {mine},
            undo::encode_path_before(UndoUpdate{mine, "no front matter"}));
    } else if (r < 62) {
      store("task.update", next_time(), {mine}, std::nullopt);
    } else if (r < 64) {
      store("task.create", pick(4) ? next_time() : std::string("yesterday"), {mine},
            undo::encode_path(UndoCreate{mine}));
    } else if (r < 67) {
      store(pick(2) ? "comment.add" : "epic.update", next_time(), {mine}, undo_of(any_status()));
    } else if (r < 71) {
      store("task.update", next_time(),
            pick(2) ? std::vector{other} : std::vector{other, mine, mine}, undo_of(any_status()));
    } else if (r < 75) {
      // Earlier than entries already stored, as after a clock set back.
      store("task.update", time_at(clock_ - 1 - pick(5)), {mine}, undo_of(any_status()));
    } else if (r < 78) {
      store("task.update", time_at(clock_), {mine}, undo_of(any_status()));
    } else if (r < 80) {
      store("task.update", "soon", {mine}, undo_of(any_status()));
    } else if (r < 85) {
      // Its clock may be behind the others'.
      const std::string ts = pick(2) ? next_time() : time_at(clock_ - pick(6));
      store_as_before(pick(3) ? "task.update" : "task.create", ts,
                      pick(3) ? std::vector{mine} : std::vector{other, mine},
                      undo_of(any_status()));
    } else if (r < 88) {
      take_back_newest();
    } else {
      store("task.update", next_time(), {mine}, undo_of(status_));
    }
  }

  // The other task's file, which some entries name too.
  const std::filesystem::path& other() const { return other_; }

  // Updates of the title alone.
  void same_status_updates(int n) {
    for (int i = 0; i < n; ++i) {
      store("task.update", next_time(), {path_text(t_.path_)}, undo_of(status_));
    }
  }

 private:
  static constexpr std::array<const char*, 3> kStatuses{"todo", "in-progress", "done"};

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  const char* any_status() { return quiet_ ? status_ : kStatuses[pick(3)]; }

  std::string time_at(int n) const {
    return fmt::format("2025-01-{:02}T{:02}:{:02}:{:02}+00:00", 1 + n / 86400, n / 3600 % 24,
                       n / 60 % 60, n % 60);
  }
  std::string next_time() { return time_at(++clock_); }

  std::string undo_of(const char* status) const {
    return undo::encode_path_before(UndoUpdate{path_text(t_.path_), text_of(task("x", status))});
  }

  void store(std::string op, std::string ts, std::vector<std::string> files,
             std::optional<std::string> undo) {
    AuditEntry e{fmt::format("e{:05}", ++ids_),
                 std::move(op),
                 "cli",
                 "h",
                 std::move(ts),
                 std::move(files),
                 std::move(undo)};
    auto lock = t_.ctx_->index.lock();
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
    stored_.push_back(std::move(e));
  }

  // The statement alone, as a program that keeps no prior statuses stores an entry.
  void store_as_before(std::string op, std::string ts, std::vector<std::string> files,
                       std::string undo) {
    AuditEntry e{fmt::format("e{:05}", ++ids_),
                 std::move(op),
                 "cli",
                 "h",
                 std::move(ts),
                 std::move(files),
                 std::move(undo)};
    auto lock = t_.ctx_->index.lock();
    ASSERT_TRUE(lock->conn()
                    .execute("INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
                             "files_changed, undo_data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             e.id, e.op_name, e.actor, e.params_hash, e.timestamp,
                             json::to_compact(json::Value(e.files_changed)),
                             index::sqlite::Blob{*e.undo_data})
                    .has_value());
    stored_.push_back(std::move(e));
  }

  // As the runner withdraws an entry whose last step failed.
  void take_back_newest() {
    if (stored_.empty()) return;
    const AuditEntry e = stored_.back();
    stored_.pop_back();
    auto lock = t_.ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute("DELETE FROM audit_log WHERE id = ?1", e.id).has_value());
    for (const std::string& file : e.files_changed) {
      ASSERT_TRUE(lock->conn()
                      .execute("DELETE FROM audit_log_files WHERE path = ?1 AND timestamp = ?2 "
                               "AND audit_id = ?3",
                               file, e.timestamp, e.id)
                      .has_value());
    }
  }

  HistoryProject& t_;
  std::mt19937 rng_;
  int changes_;
  bool quiet_;
  std::filesystem::path other_;
  const char* status_ = "todo";
  int clock_ = 0;
  int ids_ = 0;
  std::vector<AuditEntry> stored_;
};

// status_since for each status the task of `file` (by default the project's task) can have now,
// against the undo records: as stored, without the summaries (the entries are read), and without
// anything recorded (their undo records are, as for any status: one is enough).
void expect_undo_record_reading(const HistoryProject& t, std::string_view when,
                                std::optional<std::filesystem::path> file = std::nullopt) {
  SCOPED_TRACE(when);
  const std::filesystem::path path = file.value_or(t.path_);
  SCOPED_TRACE(path_text(path));
  const UndoRecordReading reading(t.ctx_->index, path);
  auto expect_same = [&](std::initializer_list<const char*> statuses) {
    for (const char* status : statuses) {
      SCOPED_TRACE(status);
      TaskMetadata current = task("x", status);
      current.created_at = *Instant::parse_rfc3339("2020-01-01T00:00:00Z");
      const Instant before = Instant::now();
      auto since = history::status_since(*t.ctx_, current, path);
      ASSERT_TRUE(since.has_value()) << since.error().to_string();
      if (auto want = reading.since(current)) {
        EXPECT_EQ(since->to_z(), want->to_z());
      } else {
        EXPECT_GE(*since, before);
      }
    }
  };
  expect_same({"todo", "in-progress", "done"});
  for (const char* forget :
       {"status_summary = NULL", "status_summary = NULL, prior_status = NULL"}) {
    SCOPED_TRACE(forget);
    std::optional<index::sqlite::Savepoint> undone;
    {
      auto lock = t.ctx_->index.lock();
      undone.emplace(index::sqlite::Savepoint::begin(lock->conn()).value());
      testing::db_exec(lock->conn(), fmt::format("UPDATE audit_log_files SET {}", forget));
    }
    if (std::string_view(forget).find("prior_status") == std::string_view::npos) {
      expect_same({"todo", "in-progress", "done"});
    } else {
      expect_same({"todo"});
    }
    auto lock = t.ctx_->index.lock();
    ASSERT_TRUE(undone->rollback().has_value());
  }
}

TEST(StatusSince, AgreesWithTheUndoRecordsOnEveryHistory) {
  struct Case {
    const char* name;
    unsigned seed;
    int changes_in_100;
    int steps;
    // Steps after which the answers are compared; every step when empty.
    std::vector<int> checks;
    bool quiet = false;
  };
  const std::vector<int> around_the_window{700, 998, 1001, 1004, 1250};
  const Case cases[] = {
      {"short, many status changes", 1, 40, 80, {}},
      {"short, many status changes again", 8, 40, 80, {}},
      {"short, few status changes", 2, 5, 80, {}},
      {"short, quiet", 6, 3, 80, {}, true},
      {"short, quiet again", 9, 3, 80, {}, true},
      {"past the 1000 newest", 3, 2, 1250, around_the_window},
      {"past the 1000 newest, quiet", 7, 1, 1250, around_the_window, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryProject t;
    HistoryWriter writer(t, c.seed, c.changes_in_100, c.quiet);
    for (int i = 1; i <= c.steps; ++i) {
      writer.step();
      if (c.checks.empty() || std::ranges::find(c.checks, i) != c.checks.end()) {
        expect_undo_record_reading(t, fmt::format("after step {}", i));
        expect_undo_record_reading(t, fmt::format("after step {}", i), writer.other());
      }
    }
  }
}

// An entry that goes in below a file's newest, stored by a program that keeps no prior statuses:
// the newest entry's summary no longer describes the file's entries, whichever file of the entry
// it is.
TEST(StatusSince, AgreesWithTheUndoRecordsWhenAnOlderProgramStoresBelowTheNewest) {
  struct Case {
    const char* name;
    // The file whose entries are compared: T-001's, or the other file the entries name.
    bool other_file;
    std::function<void(HistoryProject&, const std::string& mine, const std::string& other)> change;
  };
  auto insert_as_before = [](HistoryProject& t, const char* id, const char* ts,
                             std::vector<std::string> files) {
    auto lock = t.ctx_->index.lock();
    testing::db_exec(
        lock->conn(),
        fmt::format(
            "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
            "files_changed, undo_data) VALUES ('{}', 'task.update', 'cli', 'h', '{}', "
            "'{}', CAST('{}' AS BLOB))",
            id, ts, json::to_compact(json::Value(files)),
            undo::encode_path_before(UndoUpdate{files.back(), text_of(task("x", "done"))})));
  };
  const Case cases[] = {
      {"stored below the newest by an older program", false,
       [&](HistoryProject& t, const std::string& mine, const std::string&) {
         insert_as_before(t, "old", "2025-01-02T12:00:00+00:00", {mine});
       }},
      {"stored below the newest of both files by an older program", true,
       [&](HistoryProject& t, const std::string& mine, const std::string& other) {
         insert_as_before(t, "old", "2025-01-02T12:00:00+00:00", {other, mine});
       }},
      {"stored at the time of the newest by an older program", false,
       [&](HistoryProject& t, const std::string& mine, const std::string&) {
         insert_as_before(t, "old", "2025-01-03T00:00:00+00:00", {mine});
       }},
      {"stored below the newest before the schema step that drops such summaries", false,
       [&](HistoryProject& t, const std::string& mine, const std::string&) {
         {
           auto lock = t.ctx_->index.lock();
           testing::db_exec(lock->conn(),
                            "DROP TRIGGER audit_log_files_summary; "
                            "DELETE FROM schema_version WHERE version = 17");
         }
         insert_as_before(t, "old", "2025-01-02T12:00:00+00:00", {mine});
         auto reopened = index::IndexHandle::open_for_project(t.dir_.path());
         ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryProject t;
    const auto other = parser::task_file_path(t.dir_.path(), EntityId("T-002"));
    const std::string mine_text = path_text(t.path_);
    const std::string other_text = path_text(other);
    for (const std::string& file : {mine_text, other_text}) {
      const std::filesystem::path p(file);
      t.update("u1-" + p.stem().string(), "2025-01-01T00:00:00+00:00", task("x", "in-progress"), p);
    }
    t.update("u1", "2025-01-01T12:00:00+00:00", task("x", "done"));
    for (const std::string& file : {mine_text, other_text}) {
      const std::filesystem::path p(file);
      t.update("u2-" + p.stem().string(), "2025-01-03T00:00:00+00:00", task("x", "todo"), p);
    }
    expect_undo_record_reading(t, "before", c.other_file ? std::optional(other) : std::nullopt);
    c.change(t, mine_text, other_text);
    expect_undo_record_reading(t, "after", c.other_file ? std::optional(other) : std::nullopt);
  }
}

// The hard case of a busy task: a change of status, with or without two creations after it, then a
// long run of updates that leave the status; the change and the creations leave the 1000 newest
// in turn.
TEST(StatusSince, AgreesWithTheUndoRecordsAsOldEntriesLeaveTheNewest1000) {
  for (const bool created : {true, false}) {
    SCOPED_TRACE(created ? "created" : "no creation");
    HistoryProject t;
    HistoryWriter writer(t, 4, 0);
    t.update("u1", "2024-12-01T00:00:00+00:00", task("x", "done"));
    if (created) {
      t.record("c1", "task.create", "2024-12-02T00:00:00+00:00", std::nullopt);
      t.record("c2", "task.create", "2024-12-03T00:00:00+00:00", std::nullopt);
    }
    t.update("u2", "2024-12-04T00:00:00+00:00", task("x", "todo"));
    writer.same_status_updates(created ? 995 : 997);
    expect_undo_record_reading(t, "all in the newest 1000");
    for (int i = 1; i <= 4; ++i) {
      writer.same_status_updates(1);
      expect_undo_record_reading(t, fmt::format("{} more", i));
    }
  }
}

// The summaries are kept in the log, which a rebuild leaves alone; the entries stored without
// them, and entries as an older program left them, read the same once recorded at an open.
TEST(StatusSince, AgreesWithTheUndoRecordsAfterARebuildAndWhenRecordedAtAnOpen) {
  HistoryProject t;
  HistoryWriter writer(t, 5, 20);
  for (int i = 0; i < 300; ++i) writer.step();
  expect_undo_record_reading(t, "as written");
  auto count_summaries_locked = [](index::sqlite::Connection& conn) {
    return testing::db_value(
        conn, "SELECT COUNT(*) FROM audit_log_files WHERE status_summary IS NOT NULL");
  };
  auto count_summaries = [&] {
    auto lock = t.ctx_->index.lock();
    return count_summaries_locked(lock->conn());
  };
  const std::string summaries = count_summaries();
  EXPECT_NE(summaries, "0");

  ASSERT_TRUE(index::rebuild_all(t.ctx_->index, t.ctx_->project).has_value());
  EXPECT_EQ(count_summaries(), summaries);
  expect_undo_record_reading(t, "after a rebuild");
  {
    // A rebuild in a fresh file makes them again from the carried log: what was recorded, as it
    // was, and what an older program left unrecorded besides.
    auto fresh = index::IndexHandle::open(t.dir_ / ".corvane" / "fresh.db");
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    ASSERT_TRUE(index::recovery::carry_history(*fresh, t.ctx_->index.db_path()).has_value());
    // Only the newest row of a file needs its summary; the log written entry by entry leaves
    // older ones on the rows below it.
    const std::string_view rows =
        "SELECT path, timestamp, audit_id, prior_status, CASE WHEN NOT EXISTS (SELECT 1 FROM "
        "audit_log_files n WHERE n.path = f.path AND (n.timestamp, n.audit_id) > (f.timestamp, "
        "f.audit_id)) THEN status_summary END FROM audit_log_files f "
        "ORDER BY path, timestamp, audit_id";
    auto from = t.ctx_->index.lock();
    auto to = fresh->lock();
    const auto carried = testing::db_rows(to->conn(), rows);
    const auto kept = testing::db_rows(from->conn(), rows);
    ASSERT_EQ(carried.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      for (std::size_t col = 0; col < kept[i].size(); ++col) {
        if (col < 3 || kept[i][col] != "NULL") {
          EXPECT_EQ(carried[i][col], kept[i][col]) << i;
        }
      }
    }
    EXPECT_EQ(testing::db_value(to->conn(), "SELECT COUNT(*) FROM audit_log_files WHERE "
                                            "prior_status IS NULL"),
              "0");
  }

  {
    auto lock = t.ctx_->index.lock();
    testing::db_exec(lock->conn(),
                     "UPDATE audit_log_files SET prior_status = NULL, status_summary = NULL");
  }
  expect_undo_record_reading(t, "nothing recorded");
  {
    auto lock = t.ctx_->index.lock();
    ASSERT_TRUE(index::status_history::fill(lock->conn()).has_value());
    EXPECT_EQ(testing::db_value(lock->conn(),
                                "SELECT COUNT(*) FROM audit_log_files WHERE prior_status IS NULL"),
              "0");
  }
  {
    // One summary a file, on its newest row.
    auto lock = t.ctx_->index.lock();
    EXPECT_EQ(count_summaries_locked(lock->conn()),
              testing::db_value(lock->conn(), "SELECT COUNT(DISTINCT path) FROM audit_log_files"));
  }
  expect_undo_record_reading(t, "recorded at an open");
}

// An index that the previous release left at schema step 11, with a busy task in its log: the
// open that brings it up to date records the prior statuses and summaries, once.
TEST(StatusSince, AnIndexOfTheLastReleaseIsRecordedWhenOpened) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".corvane");
  const std::filesystem::path task_path = parser::task_file_path(dir.path(), EntityId("T-001"));
  const std::string file = path_text(task_path);
  {
    auto c = index::sqlite::Connection::open((dir / ".corvane" / "index.db").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    for (const index::schema::Migration& m : index::schema::MIGRATIONS) {
      if (m.version > 11) continue;
      testing::db_exec(*c, m.sql);
      testing::db_exec(*c,
                       fmt::format("INSERT INTO schema_version VALUES ({}, 'then')", m.version));
    }
    auto insert = [&](std::string id, std::string op, std::string ts,
                      std::optional<std::string> undo) {
      ASSERT_TRUE(c->execute("INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
                             "files_changed, undo_data) VALUES (?1, ?2, 'cli', 'h', ?3, ?4, ?5)",
                             id, op, ts, json::to_compact(json::Value::array({file})),
                             undo ? std::optional(index::sqlite::Blob{*undo}) : std::nullopt)
                      .has_value());
    };
    insert("a0", "task.create", "2025-01-01T00:00:00+00:00", std::nullopt);
    insert("a1", "task.update", "2025-01-02T00:00:00+00:00",
           undo::encode_path_before(UndoUpdate{file, text_of(task("x", "done"))}));
    insert("a2", "task.update", "2025-01-03T00:00:00+00:00", std::string("not json"));
    for (int i = 0; i < 20; ++i) {
      insert(fmt::format("b{:02}", i), "task.update",
             fmt::format("2025-01-04T00:00:{:02}+00:00", i),
             undo::encode_path_before(UndoUpdate{file, text_of(task("x", "todo"))}));
    }
  }
  auto index = index::IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  {
    auto lock = index->lock();
    EXPECT_EQ(testing::db_rows(lock->conn(),
                               "SELECT audit_id, prior_status, status_summary IS NOT NULL FROM "
                               "audit_log_files WHERE audit_id IN ('a0', 'a1', 'a2', 'b00', 'b19') "
                               "ORDER BY audit_id"),
              (std::vector<testing::DbRow>{{"'a0'", "1", "0"},
                                           {"'a1'", "'done'", "0"},
                                           {"'a2'", "0", "0"},
                                           {"'b00'", "'todo'", "0"},
                                           {"'b19'", "'todo'", "1"}}));
  }
  OpContext ctx{Actor::cli(),
                Project{dir.path(), ProjectFile{}, store::RootDir::open(dir.path()).value(),
                        index->data_dir()},
                *index};
  auto since = [&](const char* status) {
    return history::status_since(ctx, task("x", status), task_path).value().to_z();
  };
  EXPECT_EQ(since("todo"), "2025-01-02T00:00:00Z");
  EXPECT_EQ(since("done"), "2025-01-04T00:00:19Z");

  // Only the open that applied the step records: a row left unrecorded stays so, read as before.
  {
    auto lock = index->lock();
    testing::db_exec(lock->conn(),
                     "UPDATE audit_log_files SET prior_status = NULL WHERE audit_id = 'b00'");
  }
  auto again = index::IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  auto lock = again->lock();
  EXPECT_EQ(testing::db_value(lock->conn(),
                              "SELECT prior_status IS NULL FROM audit_log_files "
                              "WHERE audit_id = 'b00'"),
            "1");
}

// A SQL function that kills the process calling it, and a trigger of the connection's own that
// calls it once the recording reaches the entry "e030", on every connection the process opens
// from now on: the moment a process is killed. The trigger lives with the connection, not in the
// file, where the open would find it foreign.
int add_kill_function(sqlite3* db, char**, const sqlite3_api_routines*) {
  const int rc = sqlite3_create_function(
      db, "kill_this_process", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context*, int, sqlite3_value**) { std::raise(SIGKILL); }, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_exec(db,
                      "CREATE TEMP TRIGGER killed_halfway AFTER UPDATE ON main.audit_log_files "
                      "WHEN new.audit_id = 'e030' BEGIN SELECT kill_this_process(); END",
                      nullptr, nullptr, nullptr);
}

// The open that records the prior statuses of an older index is killed halfway through them: from
// an index of a release that did not keep them, and from one whose recording an earlier open left
// undone. The next open records them all.
TEST(StatusSinceDeathTest, ARecordingKilledHalfwayIsDoneByTheNextOpen) {
  for (const std::uint32_t steps : {15u, 16u}) {
    SCOPED_TRACE(fmt::format("an index at step {}", steps));
    TempDir dir;
    std::filesystem::create_directories(dir / ".corvane");
    const std::filesystem::path db = dir / ".corvane" / "index.db";
    const std::filesystem::path mine = parser::task_file_path(dir.path(), EntityId("T-001"));
    const std::filesystem::path other = parser::task_file_path(dir.path(), EntityId("T-002"));
    {
      auto c =
          index::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(c.has_value());
      for (const index::schema::Migration& m : index::schema::MIGRATIONS) {
        if (m.version > steps) continue;
        testing::db_exec(*c, m.sql);
        testing::db_exec(*c,
                         fmt::format("INSERT INTO schema_version VALUES ({}, 'then')", m.version));
      }
      auto insert = [&](std::string id, std::string op, std::string ts,
                        const std::filesystem::path& file, std::optional<std::string> undo) {
        ASSERT_TRUE(c->execute("INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, "
                               "files_changed, undo_data) VALUES (?1, ?2, 'cli', 'h', ?3, ?4, ?5)",
                               id, op, ts, json::to_compact(json::Value::array({path_text(file)})),
                               undo ? std::optional(index::sqlite::Blob{*undo}) : std::nullopt)
                        .has_value());
      };
      auto update = [&](std::string id, std::string ts, const std::filesystem::path& file,
                        const char* status) {
        insert(std::move(id), "task.update", std::move(ts), file,
               undo::encode_path_before(UndoUpdate{path_text(file), text_of(task("x", status))}));
      };
      insert("c", "task.create", "2025-01-01T00:00:00+00:00", mine, std::nullopt);
      for (int i = 0; i < 60; ++i) {
        const std::string ts = fmt::format("2025-01-02T00:00:{:02}+00:00", i);
        update(fmt::format("e{:03}", i), ts, mine, i < 30 ? "done" : "todo");
        if (i % 3 == 0) update(fmt::format("f{:03}", i), ts, other, "done");
      }
    }
    EXPECT_EXIT(
        {
          sqlite3_auto_extension(reinterpret_cast<void (*)()>(&add_kill_function));
          std::_Exit(index::IndexHandle::open_for_project(dir.path()).has_value() ? 0 : 1);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    {
      auto c = index::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(c.has_value());
      // Nothing of the recording was kept.
      EXPECT_EQ(testing::db_value(*c,
                                  "SELECT COUNT(*) FROM audit_log_files "
                                  "WHERE prior_status IS NOT NULL OR status_summary IS NOT NULL"),
                "0");
    }

    auto index = index::IndexHandle::open_for_project(dir.path());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    {
      auto lock = index->lock();
      EXPECT_EQ(testing::db_rows(lock->conn(),
                                 "SELECT COUNT(*), COUNT(prior_status), COUNT(status_summary) "
                                 "FROM audit_log_files"),
                (std::vector<testing::DbRow>{{"81", "81", "2"}}));
    }
    OpContext ctx{Actor::cli(),
                  Project{dir.path(), ProjectFile{}, store::RootDir::open(dir.path()).value(),
                          index->data_dir()},
                  *index};
    auto since = [&](const std::filesystem::path& file, const char* status) {
      return history::status_since(ctx, task("x", status), file).value().to_z();
    };
    EXPECT_EQ(since(mine, "todo"), "2025-01-02T00:00:29Z");
    EXPECT_EQ(since(mine, "done"), "2025-01-02T00:00:59Z");
    EXPECT_EQ(since(other, "todo"), "2025-01-02T00:00:57Z");
  }
}

TEST_F(HistoryTest, TaskActivityMergesChangesAndCommentsNewestFirst) {
  ASSERT_TRUE(parser::write_task_file(ctx_->project.dir, TaskFile{task("B"), ""}).has_value());
  update("a1", "2025-01-02T00:00:00+00:00", task("A"));
  std::vector<Comment> list = {
      Comment{*Uuid::parse("0190a4c8-7d3e-7c1f-8b2a-0123456789ab"), EntityId("T-001"), "ana", "hi",
              *Instant::parse_rfc3339("2025-01-02T00:00:00Z"), std::nullopt},
      Comment{*Uuid::parse("0190a4c8-7d3e-7c1f-8b2a-0123456789ac"), EntityId("T-001"), "bo", "later",
              *Instant::parse_rfc3339("2025-01-03T00:00:00.5Z"),
              *Instant::parse_rfc3339("2025-01-04T00:00:00Z")},
  };
  ASSERT_TRUE(
      comments::save_comments(store::RootDir::open(dir_.path()).value(), EntityId("T-001"), list)
          .has_value());

  const OperationRegistry reg = registry::build_registry();
  auto run = [&](json::Value input) {
    return runner::run_operation(*ctx_, reg, "task.activity", std::move(input), {});
  };
  auto r = run(js(R"({"task_id": "T-001"})"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const json::Value out = r->read()->output;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], js(R"({"author": "bo", "body": "later", "comment_id": "0190a4c8-7d3e-7c1f-8b2a-0123456789ac",
                            "kind": "comment", "timestamp": "2025-01-03T00:00:00.500+00:00",
                            "updated_at": "2025-01-04T00:00:00+00:00"})"));
  // Equal timestamps: the change comes before the comment.
  EXPECT_EQ(out[1]["kind"], "change");
  EXPECT_FALSE(out[1].contains("task_id"));
  EXPECT_EQ(out[1]["diffs"], js(R"({"title": {"from": "A", "to": "B"}})"));
  EXPECT_EQ(out[2]["kind"], "comment");
  EXPECT_TRUE(out[2]["updated_at"].is_null());

  EXPECT_EQ(run(js(R"(["T-001", 1, 1])"))->read()->output.size(), 1u);
  EXPECT_EQ(run(js(R"({"task_id": "T-001", "limit": 0})"))->read()->output.size(), 0u);
  EXPECT_EQ(run(js(R"({"task_id": "T-001", "offset": 9})"))->read()->output.size(), 0u);

  struct Case {
    std::string input;
    std::string error;
  };
  const Case refusals[] = {
      {R"({})", "serialization error: missing field `task_id`"},
      {R"([])", "serialization error: invalid length 0, expected struct TaskActivityInput with 3 elements"},
      {R"(["T-001", 1, 2, 3])", "serialization error: invalid length 4, expected fewer elements in array"},
      {R"({"task_id": "a/b"})", "internal error: invalid id: id may only contain letters, digits, '-' and '_'"},
      {R"({"task_id": ".x"})", "internal error: invalid id: id must not start with '.'"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.input);
    auto bad = run(js(c.input));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), c.error);
  }
  auto missing = run(js(R"({"task_id": "T-404"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Fs);
}

// The page of "task.activity" as the whole feed gives it: every change of the history and every
// comment, sorted, then paged.
json::Value whole_feed_page(const OpContext& ctx, const std::filesystem::path& path,
                            std::optional<std::uint64_t> limit,
                            std::optional<std::uint64_t> offset) {
  const TaskMetadata current = parser::read_taskfile(ctx.project.dir, path).value().metadata;
  std::vector<ActivityItem> items;
  const std::vector<FieldHistoryEntry> changes =
      history::task_field_history(ctx, current, path).value();
  for (const auto& h : changes) items.push_back(ActivityItem::change(h));
  const std::vector<Comment> said = comments::load_comments(ctx.project.dir, current.id).value();
  for (const auto& c : said) items.push_back(ActivityItem::comment(c));
  return feed_page(std::move(items), limit, offset);
}

// A random history of T-001: updates whose prior versions often agree with the next (empty
// diffs), updates whose prior version cannot be read, other operations, comments, and few
// distinct times, so that entries and comments share them.
// Gives the number of items of the whole feed.
std::uint64_t random_history(HistoryProject& t, std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto version = [&] {
      TaskMetadata m = task(pick(2) ? "A" : "B", pick(3) ? "todo" : "done");
      if (pick(4) == 0) m.tags = {"x"};
      if (pick(5) == 0) m.project = "P";
      return m;
    };
    auto time = [&] {
      const int s = pick(8);
      return pick(4) ? fmt::format("2025-01-01T00:00:{:02}+00:00", s)
                     : fmt::format("2025-01-01T00:00:{:02}.500+00:00", s);
    };
    EXPECT_TRUE(parser::write_task_file(t.ctx_->project.dir, TaskFile{version(), ""}).has_value());
    const int n = pick(40);
    // Ids in another order than the entries are made, so that ties in time are broken by them.
    std::vector<int> ids(static_cast<std::size_t>(n));
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("e{:03}", ids[static_cast<std::size_t>(i)]);
      switch (pick(8)) {
        case 0:
          t.record(id, "task.update", time(), std::string("not json"));
          break;
        case 1:
          t.record(id, "task.update", time(), std::nullopt);
          break;
        case 2:
          t.record(id, "task.update", time(),
                   undo::encode_path_before(UndoUpdate{path_text(t.path_), "no front matter"}));
          break;
        case 3:
          t.record(id, pick(2) ? "task.create" : "checklist.add", time(),
                   undo::encode_path_before(UndoUpdate{path_text(t.path_), text_of(version())}));
          break;
        default:
          t.update(id, time(), version());
      }
    }
    std::vector<Comment> said;
    for (int i = pick(8); i > 0; --i) {
      Comment c{Uuid::now_v7(), EntityId("T-001"), "ana", fmt::format("c{}", i),
                *Instant::parse_rfc3339(time()), std::nullopt};
      if (pick(2)) c.updated_at = *Instant::parse_rfc3339(time());
      said.push_back(std::move(c));
    }
    if (!said.empty()) {
      EXPECT_TRUE(comments::save_comments(store::RootDir::open(t.dir_.path()).value(),
                                          EntityId("T-001"), said)
                      .has_value());
    }
    return static_cast<std::uint64_t>(whole_feed_page(*t.ctx_, t.path_, 1000, 0).size());
}

// The pages asked of a feed of `size` items: from the front, inside, at and past its end, with
// limits of none, one, a few and more than the cap; absent limits and offsets too.
std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> pages_of(
    std::uint64_t size) {
  std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> out;
  const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 1, 3, 5000};
  const std::optional<std::uint64_t> offsets[] = {
      std::nullopt, 0, 1, 4, size / 2, size == 0 ? 0 : size - 1, size, size + 3};
  for (const auto& l : limits) {
    for (const auto& o : offsets) out.emplace_back(l, o);
  }
  return out;
}

json::Value activity_input(std::string_view key, std::string_view id,
                           std::optional<std::uint64_t> limit,
                           std::optional<std::uint64_t> offset) {
  json::Value in = json::Value::object();
  in[std::string(key)] = std::string(id);
  if (limit) in["limit"] = *limit;
  if (offset) in["offset"] = *offset;
  return in;
}

TEST(TaskActivityPages, EqualThoseOfTheWholeFeedOverRandomHistories) {
  std::mt19937 rng(43);
  const OperationRegistry reg = registry::build_registry();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    HistoryProject t;
    const std::uint64_t size = random_history(t, rng);
    for (const auto& [limit, offset] : pages_of(size)) {
      SCOPED_TRACE(fmt::format("limit {} offset {}", limit ? std::to_string(*limit) : "-",
                               offset ? std::to_string(*offset) : "-"));
      auto r = runner::run_operation(*t.ctx_, reg, "task.activity",
                                     activity_input("task_id", "T-001", limit, offset), {});
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(json::to_compact(r->read()->output),
                json::to_compact(whole_feed_page(*t.ctx_, t.path_, limit, offset)));
    }
  }
}

// Rows that the program does not write: the page is still the whole feed's, or its error.
TEST_F(HistoryTest, TaskActivityOfRowsNotAsWrittenIsTheWholeFeeds) {
  ASSERT_TRUE(parser::write_task_file(ctx_->project.dir, TaskFile{task("C"), ""}).has_value());
  update("a1", "2025-01-01T00:00:00+00:00", task("A"));
  update("a2", "2025-01-02T00:00:00+00:00", task("B"));
  update("a3", "2025-01-03T00:00:00+00:00", task("A"));
  update("a4", "2025-01-04T00:00:00+00:00", task("B"));
  const OperationRegistry reg = registry::build_registry();
  auto page = [&] {
    auto r = runner::run_operation(*ctx_, reg, "task.activity",
                                   js(R"({"task_id": "T-001", "limit": 2})"), {});
    return r ? json::to_compact(r->read()->output) : r.error().to_string();
  };
  auto sql = [&](std::string_view statement) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn().execute_batch(statement).has_value());
  };
  // An entry out of time order in the log itself (its row under the file keeps the old time).
  sql("UPDATE audit_log SET timestamp = '2025-01-09T00:00:00+00:00' WHERE id = 'a1'");
  std::string whole = json::to_compact(whole_feed_page(*ctx_, path_, 2, std::nullopt));
  EXPECT_EQ(page(), whole);
  EXPECT_NE(whole.find("\"a1\""), std::string::npos);
  // An undo record of an old entry that is text instead of bytes fails the listing.
  sql("UPDATE audit_log SET timestamp = '2025-01-01T00:00:00+00:00' WHERE id = 'a1'");
  sql("UPDATE audit_log SET undo_data = CAST(undo_data AS TEXT) WHERE id = 'a1'");
  auto listed = history::entries_for_path(ctx_->index, path_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(page(), listed.error().to_string());
}

TEST(TaskActivitySchemas, InputAndOutput) {
  TaskActivityOp op;
  EXPECT_EQ(op.input_schema(), js(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "TaskActivityInput",
    "type": "object", "required": ["task_id"],
    "properties": {
      "task_id": {"type": "string"},
      "limit": {"default": null, "format": "uint", "minimum": 0, "type": ["integer", "null"]},
      "offset": {"default": null, "format": "uint", "minimum": 0, "type": ["integer", "null"]}
    }})"));
  const json::Value out = op.output_schema();
  EXPECT_EQ(out["title"], "Array_of_ActivityItem");
  EXPECT_EQ(out["items"], js(R"({"$ref": "#/$defs/ActivityItem"})"));
  const json::Value& item = out["$defs"]["ActivityItem"];
  ASSERT_EQ(item["oneOf"].size(), 3u);
  EXPECT_EQ(json::to_compact(item["oneOf"][1]["required"]),
            R"(["kind","comment_id","author","body","timestamp"])");
  EXPECT_EQ(item["oneOf"][0]["properties"]["kind"], js(R"({"const": "change", "type": "string"})"));
  EXPECT_EQ(item["oneOf"][0]["properties"]["diffs"],
            js(R"({"additionalProperties": {"$ref": "#/$defs/AnyValue"}, "type": "object"})"));
  EXPECT_TRUE(out["$defs"]["AnyValue"].is_boolean());
}

}  // namespace
}  // namespace corvane
