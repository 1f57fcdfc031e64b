#include "search/filter_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/time.h"
#include "index/db_rows.h"
#include "index/indexer.h"
#include "search/parser.h"
#include "support/locked_index.h"

namespace corvane::search {
namespace {

using Texts = std::vector<std::string>;

// 240 tasks whose update times take 13 values, so that most tasks share their time with others
// and the order among them is the row order; tags, assignees and dependencies of every density,
// from every task to five of them.
class FilteredTaskRows : public testing::LockedIndexTest {
 protected:
  void SetUp() override {
    LockedIndexTest::SetUp();
    for (int n = 1; n <= 240; ++n) {
      TaskFile t;
      TaskMetadata& m = t.metadata;
      m.id = EntityId(fmt::format("T-{:03}", n));
      m.title = "Task";
      m.created_at = Instant::parse_rfc3339("2024-01-01T00:00:00Z").value();
      m.updated_at =
          Instant::parse_rfc3339(fmt::format("2024-01-{:02}T00:00:00Z", 1 + n * 7 % 13)).value();
      static const char* const kStatuses[] = {"todo", "done", "review", "todo"};
      m.status = TaskStatus(kStatuses[n % 4]);
      static const TaskPriority kPriorities[] = {TaskPriority::Low, TaskPriority::Medium,
                                                 TaskPriority::High, TaskPriority::Critical,
                                                 TaskPriority::Medium};
      m.priority = kPriorities[n % 5];
      m.tags = {"all"};
      if (n % 2 == 0) m.tags.push_back("half");
      if (n % 10 == 0) m.tags.push_back("tenth");
      if (n == 17 || n == 90 || n == 91 || n == 200 || n == 239) m.tags.push_back("Few");
      if (n % 3 == 0) m.assignees.push_back("ann");
      if (n % 7 == 0) m.assignees.push_back("bob");
      if (n == 120) {
        for (int d = 1; d < 120; d += 4) m.depends_on.push_back(fmt::format("T-{:03}", d));
      }
      if (n == 50) m.depends_on = {"T-002", "T-001", "T-999"};
      auto s = index::write_task_rows(conn(), "Proj", dir_ / "tasks" / (m.id.str() + ".md"), t,
                                        {.size = 1}, "hash", "2024-01-01T00:00:00+00:00");
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      tasks_.push_back(m);
    }
  }

  // The tasks passing the filters, worked out here from the tasks as written: newest first, the
  // later written first among equal times.
  Texts expected(const SearchFilters& f, std::uint64_t limit) const {
    auto has = [](const std::vector<std::string>& list, const std::string& v) {
      return std::find(list.begin(), list.end(), v) != list.end();
    };
    auto lower = [](std::vector<std::string> list) {
      for (std::string& s : list) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      }
      return list;
    };
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      const TaskMetadata& m = tasks_[i];
      bool ok = (!f.status || m.status.str() == *f.status) && (!f.priority || m.priority == *f.priority);
      for (const std::string& tag : f.tags) ok = ok && has(lower(m.tags), tag);
      for (const std::string& a : f.assignees) ok = ok && has(m.assignees, a);
      for (const std::string& b : f.blocks) {
        const auto x = std::find_if(tasks_.begin(), tasks_.end(),
                                    [&](const TaskMetadata& t) { return t.id.str() == b; });
        ok = ok && x != tasks_.end() && has(x->depends_on, m.id.str());
      }
      if (ok) at.push_back(i);
    }
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
      if (tasks_[a].updated_at != tasks_[b].updated_at) {
        return *tasks_[b].updated_at < *tasks_[a].updated_at;
      }
      return a > b;
    });
    Texts out;
    for (std::size_t i : at) {
      if (out.size() == limit) break;
      out.push_back(tasks_[i].id.str());
    }
    return out;
  }

  Texts got(const SearchFilters& f, std::uint64_t limit) {
    auto rows = filtered_task_rows(conn(), f, limit);
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    Texts out;
    if (!rows) return out;
    auto stmt = conn().prepare("SELECT id FROM tasks WHERE rowid = ?");
    EXPECT_TRUE(stmt.has_value());
    for (std::int64_t r : *rows) {
      EXPECT_TRUE(stmt->bind_all(r).has_value());
      auto more = stmt->step();
      EXPECT_TRUE(more.has_value() && *more);
      out.emplace_back(stmt->column_text(0));
    }
    return out;
  }

  static SearchFilters filters_of(std::string_view query) {
    return merge_filters({}, parser::parse_query(query));
  }

  std::vector<TaskMetadata> tasks_;
};

TEST_F(FilteredTaskRows, NewestFirstWithTiesByRowWhicheverWayTheTasksAreFound) {
  const char* const queries[] = {
      "#all",
      "#half",
      "#tenth",
      "#few",
      "#FEW #all",
      "#half #tenth",
      "#half status:review",
      "#tenth status:review",
      "#tenth status:done priority:medium",
      "#all status:review priority:high",
      "#half assignee:ann",
      "assignee:ann assignee:bob",
      "assignee:bob status:todo",
      "assignee:nobody",
      "#missing status:todo",
      "blocks:T-120",
      "blocks:T-120 #half",
      "blocks:T-050",
      "blocks:T-120 blocks:T-050",
      "blocks:T-999",
      "#all #half #tenth assignee:ann assignee:bob",
      "status:review",
      "status:done priority:medium",
      "priority:critical",
      "status:nosuch",
      "priority:high assignee:ann",
  };
  for (const char* query : queries) {
    const SearchFilters f = filters_of(query);
    for (std::uint64_t limit : {1, 3, 10, 40, 1000}) {
      SCOPED_TRACE(fmt::format("{} limit {}", query, limit));
      EXPECT_EQ(got(f, limit), expected(f, limit));
    }
  }
}

// Which index reads the tasks: the value naming the fewest tasks. A read along a tag's,
// an assignee's, a status's or a priority's index comes newest first, so it sorts nothing and
// stops at the limit; the tasks a blocked task names are sorted.
TEST_F(FilteredTaskRows, ReadsTheValueNamingTheFewestTasksInOrder) {
  struct Case {
    std::string query;
    std::uint64_t limit;
    std::string read;  // how the statement reading the tasks starts its conditions
    bool sorts;
  };
  const std::vector<Case> cases = {
      // Five tasks against all of them.
      {"#all #few", 10, "WHERE d.tag = 'few'", false},
      // 34 tasks against 120.
      {"#half assignee:bob", 10, "WHERE d.assignee = 'bob'", false},
      // 60 tasks against 120.
      {"#half status:review", 10, "WHERE t.status = 'review' AND", false},
      // 12 tasks with both, against 60 and 48 with either.
      {"#all status:review priority:high", 10, "WHERE t.status = 'review' AND t.priority = 'high'",
       false},
      {"priority:critical", 3, "WHERE t.priority = 'critical'", false},
      {"#tenth priority:medium", 5, "WHERE d.tag = 'tenth'", false},
      // Three tasks, in no order of their own.
      {"blocks:T-050 #all", 10, "WHERE d.task_id = 'T-050'", true},
  };
  struct Ran {
    std::string sql;
    int sorts;
  };
  std::vector<Ran> ran;
  sqlite3_trace_v2(
      conn().raw(), SQLITE_TRACE_PROFILE,
      [](unsigned, void* out, void* p, void*) {
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        char* sql = sqlite3_expanded_sql(stmt);
        static_cast<std::vector<Ran>*>(out)->push_back(
            {sql != nullptr ? sql : "", sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 0)});
        sqlite3_free(sql);
        return 0;
      },
      &ran);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ran.clear();
    const SearchFilters f = filters_of(c.query);
    EXPECT_EQ(got(f, c.limit), expected(f, c.limit));
    std::vector<Ran> reads;
    for (const Ran& r : ran) {
      if (r.sql.starts_with("SELECT t.rowid FROM")) reads.push_back(r);
    }
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].sql.find(c.read), std::string::npos) << reads[0].sql;
    EXPECT_EQ(reads[0].sorts > 0, c.sorts) << reads[0].sql;
  }
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
}

// A task written again takes its new update time and row along into its tag and assignee rows,
// so that reads along those indexes keep the order.
// Rewrites tasks 5 and 6 with later update times and checks every index gives the new order;
// `after_write` runs on the index after each task is written.
class RewrittenTasks : public FilteredTaskRows {
 protected:
  template <class AfterWrite>
  void rewrite_and_check(AfterWrite after_write) {
    for (int n : {5, 6}) {
      TaskMetadata& m = tasks_[static_cast<std::size_t>(n - 1)];
      m.updated_at = Instant::parse_rfc3339(fmt::format("2024-03-0{}T00:00:00Z", n)).value();
      TaskFile t;
      t.metadata = m;
      auto s = index::write_task_rows(conn(), "Proj", dir_ / "tasks" / (m.id.str() + ".md"), t,
                                        {.size = 1}, "hash", "2024-01-01T00:00:00+00:00");
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      after_write(m.id.str());
    }
    // Written last, the two now come last in the order the tasks were written.
    std::rotate(tasks_.begin() + 4, tasks_.begin() + 6, tasks_.end());
    for (const char* query : {"#all", "#half", "assignee:ann", "status:todo", "priority:critical",
                              "status:review priority:medium", "#all status:done"}) {
      const SearchFilters f = filters_of(query);
      for (std::uint64_t limit : {1, 2, 5}) {
        SCOPED_TRACE(fmt::format("{} limit {}", query, limit));
        EXPECT_EQ(got(f, limit), expected(f, limit));
      }
    }
  }
};

TEST_F(RewrittenTasks, MoveInEveryIndex) {
  rewrite_and_check([](const std::string&) {});
}

// A program from before the tag and assignee rows carried their task's order writes them with
// only the task and the value; such rows still take their place in the order.
TEST_F(RewrittenTasks, RowsAnOlderProgramWritesTakeTheirPlaceInTheOrder) {
  rewrite_and_check([&](const std::string& id) {
    auto s = conn().execute_batch(fmt::format(R"sql(
        CREATE TEMP TABLE old_tags AS SELECT task_id, tag FROM task_tags WHERE task_id = '{0}';
        CREATE TEMP TABLE old_assignees AS
            SELECT task_id, assignee FROM task_assignees WHERE task_id = '{0}';
        DELETE FROM task_tags WHERE task_id = '{0}';
        DELETE FROM task_assignees WHERE task_id = '{0}';
        INSERT INTO task_tags (task_id, tag) SELECT * FROM old_tags;
        INSERT INTO task_assignees (task_id, assignee) SELECT * FROM old_assignees;
        DROP TABLE old_tags;
        DROP TABLE old_assignees;)sql",
                                                  id));
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(testing::db_value(conn(), fmt::format("SELECT COUNT(*) FROM task_tags WHERE task_id "
                                                    "= '{}' AND (updated_at IS NULL OR task_row "
                                                    "IS NULL)",
                                                    id)),
              "0");
  });
}

}  // namespace
}  // namespace corvane::search
