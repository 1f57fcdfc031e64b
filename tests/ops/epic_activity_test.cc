/*
 * Exercises the epic.activity feed, which merges an epic's own audit events, field changes of its
 * tasks and their comments into one list, newest first, and then pages it. Most tests plant audit
 * rows, comment files and index rows directly to control times, ids and file lists that the
 * operations would otherwise choose. The history lookups that find the audit entries for a file
 * are compared with a plain scan of the whole log. The last test compares the feed over random
 * histories with one gathered in full and then paged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "ops/epic_ops.h"
#include "ops/history.h"
#include "ops/planning_fixture.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "comments/comments.h"
#include "ops/activity_op.h"
#include "support/derived_rows.h"

namespace corvane {
namespace {

using testing::js;

// Adds planted audit rows and comment lines to the planning fixture, so that a test can state
// exact times, ids and file lists.
class EpicActivityTest : public testing::PlanningFixture {
 protected:
  // Stores one audit row as given, bypassing the runner.
  void audit_row(std::string id, std::string op, std::string timestamp,
                 std::vector<std::string> files, std::optional<std::string> undo = {}) {
    // The index lock is held only until this helper returns, which leaves it free for the
    // operation that the test runs next.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    AuditEntry e{std::move(id), std::move(op), "cli", "h", std::move(timestamp), std::move(files),
                 std::move(undo)};
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
  }

  // One comment line for a task's comments file.
  static std::string comment_line(std::string_view task, std::string_view uuid,
                                  std::string_view created, std::string_view updated = "") {
    // Doubled braces are literal braces to fmt. An empty updated leaves the field out altogether,
    // and the feed then shows updated_at as null. Values are not escaped, so they must be plain
    // text.
    return fmt::format(R"({{"id":"{}","task_id":"{}","author":"ann","body":"hi","created_at":"{}"{}}})",
                       uuid, task, created,
                       updated.empty() ? "" : fmt::format(R"(,"updated_at":"{}")", updated)) +
           "\n";
  }

  // For inputs that should succeed; refusals go through error() instead.
  json::Value feed(std::string_view input) { return ok("epic.activity", js(input)); }
};

TEST_F(EpicActivityTest, MergesEpicEventsTaskChangesAndComments) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  ok("task.create", js(R"({"title": "Write", "epic": "Launch"})"));
  // T-002 names the epic by its id, not by its name. Its comment from 2002 is absent from the
  // expected feed, so only tasks whose epic field holds the name "Launch" are gathered.
  ok("task.create", js(R"({"title": "Other", "epic": "EPIC-001"})"));
  ok("task.update", js(R"({"id": "T-001", "status": "in-progress"})"));
  ok("epic.update", js(R"({"id": "EPIC-001", "status": "active"})"));
  // The extra "\n" leaves a blank line between the two comments, which loading must skip. Dates
  // around 2000 place the comments after all the events that the operations above have just
  // logged.
  put(".corvane/comments/T-001.jsonl",
      comment_line("T-001", "0190a0b0-0000-7000-8000-000000000001", "2000-01-01T00:00:00Z") +
          "\n" +
          comment_line("T-001", "0190a0b0-0000-7000-8000-000000000002", "2001-01-01T00:00:00Z",
                       "2001-01-02T00:00:00.5Z"));
  put(".corvane/comments/T-002.jsonl",
      comment_line("T-002", "0190a0b0-0000-7000-8000-000000000003", "2002-01-01T00:00:00Z"));

  const json::Value items = feed(R"({"epic_id": "EPIC-001"})");
  std::vector<std::string> kinds;
  for (const auto& i : items) kinds.push_back(i["kind"].get<std::string>());
  // Newest first: the epic's update, the task's status change, the epic's creation, then T-001's
  // two comments. Creating the task yields no item of its own.
  EXPECT_EQ(kinds, (std::vector<std::string>{"epic_change", "change", "epic_change", "comment",
                                             "comment"}));
  EXPECT_EQ(items[0]["op_name"], "epic.update");
  EXPECT_FALSE(items[0].contains("task_id"));
  EXPECT_EQ(items[1]["task_id"], "T-001");
  EXPECT_EQ(items[1]["task_title"], "Write");
  EXPECT_EQ(items[1]["diffs"], js(R"({"status": {"from": "todo", "to": "in-progress"}})"));
  EXPECT_EQ(items[2]["op_name"], "epic.create");
  // Times are written out in one form whatever the file held: "Z" becomes "+00:00" and ".5"
  // becomes ".500".
  EXPECT_EQ(json::to_compact(items[3]),
            R"({"author":"ann","body":"hi","comment_id":"0190a0b0-0000-7000-8000-000000000002",)"
            R"("kind":"comment","task_id":"T-001","task_title":"Write",)"
            R"("timestamp":"2001-01-01T00:00:00+00:00","updated_at":"2001-01-02T00:00:00.500+00:00"})");
  EXPECT_TRUE(items[4]["updated_at"].is_null());

  // A malformed comment line fails the whole feed.
  put(".corvane/comments/T-001.jsonl", "{not json\n");
  EXPECT_TRUE(testing::starts_with(error("epic.activity", js(R"({"epic_id": "EPIC-001"})")),
                                   "parse error in "));
}

TEST_F(EpicActivityTest, KeepsOnlyEpicEventsOfTheExactFile) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  const std::string path = path_of("epics/EPIC-001.md");
  // Rows whose file list only resembles the epic's path, or that belong to other operations.
  audit_row("a1", "epic.update", "2999-01-01T00:00:00+00:00", {path_of("EPICS/epic-001.md")});
  audit_row("a2", "epic.update", "2999-01-01T00:00:01+00:00", {path + ".bak"});
  audit_row("a3", "task.update", "2999-01-01T00:00:02+00:00", {path});
  audit_row("a4", "epic.delete", "2999-01-01T00:00:03+00:00", {path, path_of("x")});
  const json::Value items = feed(R"({"epic_id": "EPIC-001"})");
  // The rows dated 2999 would sort above the real epic.create, so a wrong match would show at
  // once. a1 differs only in letter case, a2 has a longer name and a3 is a task operation. a4
  // counts although its list names a second file.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["audit_id"], "a4");
  EXPECT_EQ(items[1]["op_name"], "epic.create");
}

TEST_F(EpicActivityTest, EqualTimestampsKeepTheGatheringOrder) {
  put("epics/EPIC-001.md", "---\nid: EPIC-001\nname: E\n---\n");
  // T-002 is made first on purpose: the expected order below has T-001 first, so ties follow the
  // order of the task paths and not that of insertion.
  for (std::string_view id : {"T-002", "T-001"}) {
    put(fmt::format("tasks/{}.md", id),
        fmt::format("---\nid: {}\ntitle: {}\nepic: E\n---\n", id, id));
    ASSERT_TRUE(mutation::reindex(*ctx_, mutation::IndexKind::Task, root_ / "tasks" /
                                                                        (std::string(id) + ".md"))
                    .has_value());
    put(fmt::format(".corvane/comments/{}.jsonl", id),
        comment_line(id, id == "T-001" ? "0190a0b0-0000-7000-8000-00000000000a"
                                       : "0190a0b0-0000-7000-8000-00000000000b",
                     "2030-01-01T00:00:00Z"));
  }
  // This is the same instant as the comments, written with "+00:00" instead of "Z". The epic's
  // events are gathered before any task's, so this row comes first.
  audit_row("e1", "epic.update", "2030-01-01T00:00:00+00:00", {path_of("epics/EPIC-001.md")});
  const json::Value items = feed(R"({"epic_id": "EPIC-001"})");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["kind"], "epic_change");
  EXPECT_EQ(items[1]["task_id"], "T-001");
  EXPECT_EQ(items[2]["task_id"], "T-002");
}

TEST_F(EpicActivityTest, PagesAndCapsTheTasks) {
  put("epics/EPIC-001.md", "---\nid: EPIC-001\nname: E\n---\n");
  // 250 tasks with two comments each; the feed looks at the first 200 by path.
  for (int n = 1; n <= 250; ++n) {
    // Zero padding makes path order agree with number order, so the first 200 tasks are T-001 to
    // T-200. Comment ids 2n and 2n+1 never collide, and n doubles as the time: task 200 gets
    // 00:03:20.
    const std::string id = fmt::format("T-{:03}", n);
    put("tasks/" + id + ".md", fmt::format("---\nid: {}\ntitle: t\nepic: E\n---\n", id));
    ASSERT_TRUE(
        mutation::reindex(*ctx_, mutation::IndexKind::Task, root_ / "tasks" / (id + ".md"))
            .has_value());
    put(".corvane/comments/" + id + ".jsonl",
        comment_line(id, fmt::format("0190a0b0-0000-7000-8000-{:012}", 2 * n),
                     fmt::format("2020-01-01T00:{:02}:{:02}Z", n / 60, n % 60)) +
            comment_line(id, fmt::format("0190a0b0-0000-7000-8000-{:012}", 2 * n + 1),
                         fmt::format("2021-01-01T00:{:02}:{:02}Z", n / 60, n % 60)));
  }
  // An index row whose id is not valid sorts first and takes none of the 200 places.
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->conn()
                    .execute_batch("INSERT INTO tasks (id, path, project, title, body, status, "
                                   "priority, created_at, updated_at, content_hash, epic) VALUES "
                                   "('bad id', '/a', 'p', 't', '', 'todo', 'low', '', '', '', 'E')")
                    .has_value());
  }

  std::set<std::string> seen;
  const json::Value all = feed(R"({"epic_id": "EPIC-001", "limit": 5000})");
  // 200 tasks with two comments each. Had the invalid row taken a place, the last id seen would be
  // T-199.
  EXPECT_EQ(all.size(), 400u);
  for (const auto& i : all) seen.insert(i["task_id"].get<std::string>());
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(*seen.begin(), "T-001");
  EXPECT_EQ(*seen.rbegin(), "T-200");

  struct Case {
    std::string input;
    std::size_t size;
    std::string first;  // timestamp of the first item
  };
  // Items 0 to 199 are the 2021 comments of tasks 200 down to 1, and items 200 to 399 are those of
  // 2020. Offset 390 is therefore the 2020 comment of task 10, at 00:00:10, with ten items left.
  // Without a limit, or with null, the page holds up to 100. The largest 64-bit offset must give
  // an empty page and not wrap round.
  const std::vector<Case> cases = {
      {R"({"epic_id": "EPIC-001"})", 100, "2021-01-01T00:03:20+00:00"},
      {R"({"epic_id": "EPIC-001", "limit": null, "offset": 390})", 10, "2020-01-01T00:00:10+00:00"},
      {R"(["EPIC-001", 3, 200])", 3, "2020-01-01T00:03:20+00:00"},
      {R"({"epic_id": "EPIC-001", "limit": 0})", 0, ""},
      {R"({"epic_id": "EPIC-001", "offset": 18446744073709551615})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const json::Value page = feed(c.input);
    ASSERT_EQ(page.size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(page[0]["timestamp"], c.first);
    }
  }
}

TEST_F(EpicActivityTest, Refusals) {
  add_task("Ghost", "");
  struct Case {
    std::string input, want;
  };
  // A limit of 0 does not skip the look at the epic's file, so an unknown epic still fails.
  // EPIC-001 has no file yet either, so its bad limit and offset must be refused before the file
  // is looked for.
  for (const Case& c : {
           Case{R"({"epic_id": "EPIC-404", "limit": 0})",
                "filesystem error at " + path_of("epics/EPIC-404.md")},
           Case{R"({"epic_id": ".x"})", "internal error: invalid id: id must not start with '.'"},
           Case{R"({})", "missing field `epic_id`"},
           Case{R"({"epic_id": "EPIC-001", "limit": -1})", "serialization error: "},
           Case{R"({"epic_id": "EPIC-001", "offset": 1.5})", "serialization error: "},
           Case{R"(7)", "struct EpicActivityInput"},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(testing::has_text(error("epic.activity", js(c.input)), c.want));
  }
  // With the epic's file in place, the request gets past the file check and reaches the poisoned
  // index lock.
  put("epics/EPIC-001.md", "---\nid: EPIC-001\nname: E\n---\n");
  poison_index();
  EXPECT_EQ(error("epic.activity", js(R"({"epic_id": "EPIC-001"})")),
            "internal error: index mutex poisoned: poisoned lock: another task failed inside");
}

// A task id the indexer never writes names the row by its path, and the way out, which clears it.
TEST_F(EpicActivityTest, RefusedTaskIdNamesItsRowUntilARebuild) {
  ok("epic.create", js(R"({"name": "Launch"})"));
  ok("task.create", js(R"({"title": "Write", "epic": "Launch"})"));
  const json::Value before = feed(R"({"epic_id": "EPIC-001"})");
  // A blob in the id column cannot be read as text, so the row can be named only by its path.
  index_exec("UPDATE tasks SET id = x'00'");
  EXPECT_EQ(error("epic.activity", js(R"({"epic_id": "EPIC-001"})")),
            testing::with_way_out("internal error: read col: column id holds blob, expected text",
                                  "row " + task_path_text("T-001") + " of table tasks"));
  ok("index.rebuild", json::Value::object());
  // The feed includes the logged epic.create event, so equality also shows that a rebuild keeps
  // the audit log while restoring the task row.
  EXPECT_EQ(feed(R"({"epic_id": "EPIC-001"})"), before);
}

// Each file's entries, together and alone, are those of a plain reading of the whole log: the
// newest 1000 entries whose list names exactly that file. Paths with quotes, pattern characters
// and backslashes, paths whose JSON text holds another's, and the per-file cap.
TEST_F(EpicActivityTest, EntriesOfEachFileAreThoseOfAPlainReadingOfTheLog) {
  // Several names would match others if used as patterns: in SQL LIKE, "T_1" matches "T-1" and
  // "100%_done" matches "100x_done". The last entry repeats the first, to check that a file asked
  // for twice gets its full list both times.
  const std::vector<std::filesystem::path> files = {
      root_ / "tasks/T-1.md",          root_ / "tasks/T_1.md",
      root_ / "tasks/T-10.md",         root_ / "epics/EPIC-001.md",
      root_ / "tasks/T-1.md.bak",      root_ / "docs/100%_done.md",
      root_ / "docs/a\"b.md",          root_ / "docs/it's [x]*?.md",
      root_ / "docs/back\\slash.md",   root_ / "docs/dir\\",
      root_ / "tasks/T-1.md"};
  auto at = [&](std::size_t i) { return path_text(files[i]); };
  int n = 0;
  // The seconds cycle with n % 7, so time order differs from insertion order, while n as the
  // microseconds keeps every time distinct. Row 8, for example, gets second 1 and sorts before row
  // 2, which gets second 2.
  auto row = [&](std::string op, std::vector<std::string> changed) {
    ++n;
    audit_row(fmt::format("r{:05}", n), std::move(op),
              fmt::format("2024-01-01T00:00:{:02}.{:06}+00:00", n % 7, n),
              std::move(changed), "undo");
  };
  // Each path in files is named by at least one kind. The rest are near misses that differ by
  // letter case, by an added ending or by text that only a pattern would match.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"task.update", {at(0)}},
      {"task.update", {path_of("TASKS/t-1.MD")}},
      {"task.update", {at(1), at(3)}},
      {"epic.update", {at(3) + "x"}},
      {"task.create", {at(2), at(0)}},
      // The JSON string of this path holds the quoted form of T-1.md without being it.
      {"task.update", {"odd\"" + at(0)}},
      {"task.update", {at(5), at(6), at(8)}},
      {"comment.add", {at(7), at(4), at(9) + "\"x"}},
      {"task.update", {path_of("docs/100x_done.md"), path_of("docs/it's x*?.md"), at(9)}},
      {"task.update", {at(2), at(0), at(0)}},
  };
  // Ten kinds over 3600 rows give 360 rows each. T-1.md is named by three kinds, hence 1080 rows;
  // the kind that lists it twice still counts once per row.
  for (int i = 0; i < 3600; ++i) {
    const auto& [op, changed] = kinds[static_cast<std::size_t>(i) % kinds.size()];
    row(op, changed);
  }
  std::vector<AuditEntry> log;
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    // Reads the log in pages of 1000 until one comes back empty: the pages at 0 to 3000 hold all
    // 3600 rows and the one at 4000 ends the loop.
    for (std::uint64_t offset = 0;; offset += 1000) {
      auto page = audit::list_entries(lock->conn(), AuditQuery{}, 1000, offset);
      ASSERT_TRUE(page.has_value());
      if (page->empty()) break;
      log.insert(log.end(), page->begin(), page->end());
    }
  }
  ASSERT_EQ(log.size(), 3600u);
  auto together = history::entries_for_paths(ctx_->index, files, "task.update");
  ASSERT_TRUE(together.has_value()) << together.error().to_string();
  ASSERT_EQ(together->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(at(i));
    std::vector<AuditEntry> want;
    for (const AuditEntry& e : log) {
      // The plain reading that serves as the reference: exact string equality on the decoded list,
      // stopping at 1000 matches.
      if (want.size() < 1000 && std::ranges::find(e.files_changed, at(i)) != e.files_changed.end()) {
        want.push_back(e);
      }
    }
    EXPECT_FALSE(want.empty());
    auto alone = history::entries_for_path(ctx_->index, files[i]);
    ASSERT_TRUE(alone.has_value());
    EXPECT_TRUE(*alone == want);
    ASSERT_EQ((*together)[i].size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      // The combined lookup returns undo data only for the operation it was given, here
      // task.update, whereas the single-file lookup above returns it for every entry.
      if (want[k].op_name != "task.update") want[k].undo_data.reset();
      EXPECT_TRUE((*together)[i][k] == want[k]) << "entry " << k << ": " << want[k].id;
    }
  }
  // T-1.md is named by 1080 rows: the newest 1000 are kept, and the rows of the path whose JSON
  // text holds T-1.md's do not count toward that cap.
  EXPECT_EQ((*together)[0].size(), 1000u);
  EXPECT_EQ((*together)[0].size(), (*together)[10].size());
  EXPECT_TRUE(history::entries_for_paths(ctx_->index, {}, "task.update").value().empty());
}

// Random histories of an epic's three tasks and of the epic file (updates whose prior versions
// often agree with the next, unreadable ones, other operations, comments, few distinct times):
// every page equals that of the whole feed, gathered, sorted and paged.
TEST_F(EpicActivityTest, PagesEqualThoseOfTheWholeFeedOverRandomHistories) {
  // The fixed seed makes a failing round repeatable. pick(n) gives 0 to n - 1, and time() has only
  // 16 possible values, so ties are frequent.
  std::mt19937 rng(43);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto time = [&] {
    const int s = pick(8);
    return pick(4) ? fmt::format("2025-01-01T00:00:{:02}+00:00", s)
                   : fmt::format("2025-01-01T00:00:{:02}.500+00:00", s);
  };
  int row_id = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string name = fmt::format("E{}", round);
    ok("epic.create", js(fmt::format(R"({{"name": "{}"}})", name)));
    // Epics and tasks are numbered in order of creation across rounds: round 2 has EPIC-003 and
    // T-007 to T-009. Earlier rounds stay in the index and must not leak into this one.
    const std::string epic_id = fmt::format("EPIC-{:03}", round + 1);
    std::vector<std::string> ids;
    for (int k = 0; k < 3; ++k) {
      add_task(name, "");
      ids.push_back(fmt::format("T-{:03}", 3 * round + k + 1));
    }
    // The epic's file is element 0 and the tasks follow, so ids[k] belongs to paths[k + 1] and to
    // entries[k + 1] further down.
    std::vector<std::filesystem::path> paths{root_ / "epics" / (epic_id + ".md")};
    for (const auto& id : ids) paths.push_back(root_ / "tasks" / (id + ".md"));
    for (int n = pick(60); n > 0; --n) {
      const std::size_t f = static_cast<std::size_t>(pick(4));
      const std::string file = path_text(paths[f]);
      TaskMetadata before;
      // The epic's own file also gets task.update rows, which are no epic events and must stay out
      // of the feed. They borrow the first task's id.
      before.id = EntityId(f == 0 ? ids[0] : ids[f - 1]);
      before.title = pick(2) ? "A" : "t";
      before.status = TaskStatus(pick(3) ? "todo" : "done");
      const std::string undo =
          undo::encode_path_before(UndoUpdate{file, parser::serialize_taskfile(TaskFile{before, ""})});
      // Ids in another order than the rows are made, so that ties in time are broken by them.
      const std::string id = fmt::format("r{:02}-{:04}", pick(100), row_id++);
      // Four of the seven outcomes store a readable prior version. The others have undo data that
      // is not JSON, none at all, or a different operation.
      switch (pick(7)) {
        case 0:
          audit_row(id, "task.update", time(), {file}, std::string("not json"));
          break;
        case 1:
          audit_row(id, "task.update", time(), {file});
          break;
        case 2:
          audit_row(id, f == 0 ? (pick(2) ? "epic.update" : "epic.delete") : "task.create", time(),
                    {file});
          break;
        default:
          audit_row(id, "task.update", time(), {file}, undo);
      }
    }
    for (const auto& id : ids) {
      std::string lines;
      for (int c = pick(5); c > 0; --c) {
        std::string created = time(), updated = pick(2) ? time() : "";
        // Swaps the six characters "+00:00" for "Z", so comments and audit rows write the same
        // instant differently and still have to tie.
        created.replace(created.size() - 6, 6, "Z");
        if (!updated.empty()) updated.replace(updated.size() - 6, 6, "Z");
        lines += comment_line(id, fmt::format("0190a0b0-0000-7000-8000-{:012}", row_id++), created,
                              updated);
      }
      // A task that drew no comments gets no file, which must load as an empty list.
      if (!lines.empty()) put(".corvane/comments/" + id + ".jsonl", lines);
    }

    // The whole feed, as the feed was always made.
    auto whole = [&](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
      auto entries = history::entries_for_paths(ctx_->index, paths, "task.update").value();
      std::vector<ActivityItem> items;
      for (const AuditEntry& e : entries[0]) {
        if (e.op_name.starts_with("epic.")) items.push_back(ActivityItem::epic_change(e));
      }
      for (std::size_t k = 0; k < ids.size(); ++k) {
        // The planted rows never touch the task files, so the file on disk is the newest version
        // from which the history is worked out.
        const TaskMetadata now =
            parser::read_taskfile(ctx_->project.dir, paths[k + 1]).value().metadata;
        auto label = [&](ActivityItem item) {
          item.task_id = ids[k];
          item.task_title = now.title;
          items.push_back(std::move(item));
        };
        for (const auto& h : history::field_history(now, paths[k + 1], entries[k + 1])) {
          label(ActivityItem::change(h));
        }
        const std::vector<Comment> said =
            comments::load_comments(store::RootDir::open(root_).value(), EntityId(ids[k])).value();
        for (const auto& c : said) label(ActivityItem::comment(c));
      }
      return feed_page(std::move(items), limit, offset);
    };
    // A round plants at most 59 audit rows and 12 comments, so a limit of 1000 takes in the whole
    // feed.
    const std::uint64_t size = whole(1000, 0).size();
    const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 1, 3, 5000};
    // Covers the middle, the last item, the exact end and past it. The check for zero is needed
    // because size is unsigned and size - 1 would wrap.
    const std::optional<std::uint64_t> offsets[] = {
        std::nullopt, 0, 1, 4, size / 2, size == 0 ? 0 : size - 1, size, size + 3};
    for (const auto& limit : limits) {
      for (const auto& offset : offsets) {
        json::Value in = json::Value::object();
        in["epic_id"] = epic_id;
        // An unset limit or offset is left out of the request, so the operation's defaults are
        // compared with those of feed_page.
        if (limit) in["limit"] = *limit;
        if (offset) in["offset"] = *offset;
        SCOPED_TRACE(json::to_compact(in));
        EXPECT_EQ(json::to_compact(feed(json::to_compact(in))), json::to_compact(whole(limit, offset)));
      }
    }
  }
}

}  // namespace
}  // namespace corvane
