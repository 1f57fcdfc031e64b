#include "search/ranking.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "index/indexer.h"
#include "support/locked_index.h"

namespace corvane::search {
namespace {

// SQLite's bm25 and the ranking function side by side, for every matching row.
struct Scores {
  std::vector<std::int64_t> rowids;
  std::vector<double> bm25;
  std::vector<double> rank;
};

class Ranking : public testing::LockedIndexTest {
 protected:
  void SetUp() override {
    LockedIndexTest::SetUp();
    ASSERT_TRUE(install_ranking(conn()).has_value());
  }

  void add(int n, const std::string& title, const std::string& body) {
    TaskFile t;
    t.metadata.id = EntityId("T-" + std::to_string(n));
    t.metadata.title = title;
    t.metadata.created_at = Instant::parse_rfc3339("2024-01-01T00:00:00Z").value();
    t.metadata.updated_at = t.metadata.created_at;
    t.body = body;
    auto s = index::write_task_rows(conn(), "Proj", dir_ / "tasks" / ("T-" + std::to_string(n) + ".md"),
                                      t, {.size = 1}, "hash", "2024-01-01T00:00:00+00:00");
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
  }

  // 300 tasks of pseudo-random words: "alpha" lies in most of them, "zeta" in a few, so both
  // ways of finding a row's length are taken.
  void add_tasks() {
    static const char* const kWords[] = {"alpha", "alpha", "alpha", "beta", "beta",  "gamma",
                                         "delta", "alpha", "beta",  "eps",  "review", "alpha"};
    std::uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1103515245U + 12345U;
      return (seed >> 16) & 0x7fffU;
    };
    for (int n = 1; n <= 300; ++n) {
      std::string title = kWords[next() % 12];
      std::string body;
      const std::uint32_t words = 1 + next() % 40;
      for (std::uint32_t w = 0; w < words; ++w) body += std::string(kWords[next() % 12]) + " ";
      if (n % 97 == 0) body += "zeta";
      add(n, title, body);
      texts_.emplace_back(title, body);
    }
  }

  // Writes every task but the first again, as an update does: each gets a new row id.
  void update_tasks() {
    for (int n = 2; n <= static_cast<int>(texts_.size()); ++n) {
      add(n, texts_[n - 1].first, texts_[n - 1].second);
    }
  }

  // How many row sizes the statement looks up on its own, one indexed read each, while it runs.
  std::size_t size_lookups(const std::string& sql) {
    std::size_t lookups = 0;
    sqlite3_trace_v2(
        conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* count, void*, void* text) {
          const std::string_view statement(static_cast<const char*>(text));
          if (statement.find("_docsize' WHERE id=") != std::string_view::npos) {
            ++*static_cast<std::size_t*>(count);
          }
          return 0;
        },
        &lookups);
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    Result<bool> more = stmt.has_value();
    while (stmt && more && *more) more = stmt->step();
    EXPECT_TRUE(more.has_value()) << more.error().to_string();
    sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
    return lookups;
  }

  std::vector<std::pair<std::string, std::string>> texts_;

  // The matches in row id order, ascending or descending ("ASC", "DESC").
  Result<Scores> scores(const std::string& match, const std::string& order) {
    auto stmt = conn().prepare(
        "SELECT rowid, bm25(tasks_fts), task_rank(tasks_fts) FROM tasks_fts WHERE tasks_fts "
        "MATCH ?1 ORDER BY rowid " + order);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(match); !b) return std::unexpected(b.error());
    Scores out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      out.rowids.push_back(stmt->column_int64(0));
      out.bm25.push_back(sqlite3_column_double(stmt->raw(), 1));
      out.rank.push_back(sqlite3_column_double(stmt->raw(), 2));
    }
  }

  void expect_same_scores() {
    for (const std::string match :
         {"alpha", "zeta", "alpha zeta", "alpha OR zeta", "beta OR gamma OR delta",
          "\"alpha beta\"", "NEAR(alpha review, 3)", "title:alpha", "body:zeta",
          "alpha NOT beta", "rev*", "{title body}:gamma", "missing"}) {
      // The full-text table gives its matches in the order asked for.
      for (const std::string order : {"ASC", "DESC"}) {
        auto s = scores(match, order);
        ASSERT_TRUE(s.has_value()) << match << ": " << s.error().to_string();
        if (match != "missing") {
          EXPECT_FALSE(s->rowids.empty()) << match;
        }
        for (std::size_t i = 0; i < s->rowids.size(); ++i) {
          // Exactly equal: the scores are shown and sorted on.
          EXPECT_EQ(s->rank[i], s->bm25[i]) << match << " " << order << " row " << s->rowids[i];
        }
      }
    }
  }
};

TEST_F(Ranking, ScoresEqualBm25WithRowIdsCloseTogether) {
  add_tasks();
  expect_same_scores();
}

// Far-apart row ids take the sorted list instead of the table by row id.
TEST_F(Ranking, ScoresEqualBm25WithRowIdsFarApart) {
  add_tasks();
  exec("UPDATE tasks SET rowid = rowid * 100000 WHERE rowid % 3 = 0");
  expect_same_scores();
}

// Each update of a task gives it a new row id, so after a few rounds of updates of all tasks but
// one the row ids are spread over many times as many numbers as there are rows. The one pass
// still gives every row's size: none is looked up on its own, and the scores stay bm25's.
TEST_F(Ranking, RowsUpdatedManyTimesAreSizedByTheOnePass) {
  add_tasks();
  exec("BEGIN");
  for (int round = 0; round < 8; ++round) update_tasks();
  exec("COMMIT");
  const std::string match = " FROM tasks_fts WHERE tasks_fts MATCH 'alpha'";
  // bm25 looks each row up, which shows the lookups are seen.
  EXPECT_GT(size_lookups("SELECT bm25(tasks_fts)" + match), 100u);
  // Matches come in either order of row ids.
  for (const std::string order : {"ASC", "DESC"}) {
    EXPECT_EQ(size_lookups("SELECT task_rank(tasks_fts)" + match + " ORDER BY rowid " + order), 0u)
        << order;
  }
  expect_same_scores();
}

// Row ids at the ends of the 64-bit range, of size records alone (as an index written by hand may
// hold them) or of tasks, rank as bm25 ranks them: the distances between them do not fit a signed
// row id.
TEST_F(Ranking, ScoresEqualBm25WithRowIdsAtTheEndsOfTheirRange) {
  add_tasks();
  for (const char* ids :
       {"INSERT INTO tasks_fts_docsize (id, sz) VALUES (-9223372036854775808, x'0101'), "
        "(9223372036854775807, x'0101')",
        "INSERT INTO tasks_fts_docsize (id, sz) VALUES (-9223372036854775808, x'0101')",
        "INSERT INTO tasks_fts_docsize (id, sz) VALUES (9223372036854775807, x'0101')",
        "UPDATE tasks SET rowid = -9223372036854775808 WHERE rowid = 1; "
        "UPDATE tasks SET rowid = 9223372036854775807 WHERE rowid = 2",
        "UPDATE tasks SET rowid = -9223372036854775807 + rowid WHERE rowid % 2 = 0; "
        "UPDATE tasks SET rowid = 9223372036854775807 - rowid WHERE rowid > 0"}) {
    SCOPED_TRACE(ids);
    exec("SAVEPOINT ids");
    exec(ids);
    expect_same_scores();
    exec("ROLLBACK TO ids; RELEASE ids");
  }
}

// A damaged size record fails the query as bm25 fails it, instead of scoring with a wrong length.
TEST_F(Ranking, DamagedSizeRecordFailsLikeBm25) {
  add_tasks();
  for (const char* damage : {"DELETE FROM tasks_fts_docsize WHERE id = 5",
                             "UPDATE tasks_fts_docsize SET sz = x'ff' WHERE id = 5",
                             "UPDATE tasks_fts_docsize SET sz = sz || x'01' WHERE id = 5"}) {
    SCOPED_TRACE(damage);
    exec("SAVEPOINT damage");
    exec(damage);
    for (const char* function : {"bm25", "task_rank"}) {
      auto stmt = conn().prepare(std::string("SELECT ") + function +
                                 "(tasks_fts) FROM tasks_fts WHERE tasks_fts MATCH 'alpha OR beta "
                                 "OR gamma OR delta OR eps OR review'");
      ASSERT_TRUE(stmt.has_value());
      Result<bool> more = true;
      while (more && *more) more = stmt->step();
      EXPECT_FALSE(more.has_value()) << function;
    }
    exec("ROLLBACK TO damage; RELEASE damage");
  }
}

}  // namespace
}  // namespace corvane::search
