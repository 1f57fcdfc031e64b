#include "index/status_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/diag.h"
#include "db_rows.h"
#include "index/schema.h"
#include "support/locked_index.h"

namespace corvane::index::status_history {
namespace {

constexpr const char* kFile = "/p/tasks/T-001.md";

class StatusHistory : public testing::LockedIndexTest {
 protected:
  // Stores an entry of the task's file and records what it says of the status, as the audit log's
  // writer does.
  void store(const std::string& id, const std::string& timestamp, const Prior& prior) {
    exec("SAVEPOINT store");
    auto inserted = conn().execute(
        "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, files_changed) "
        "VALUES (?1, ?2, 'cli', 'h', ?3, ?4)",
        id, prior.kind == Prior::Kind::Created ? "task.create" : "task.update", timestamp,
        std::string("[\"") + kFile + "\"]");
    ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
    auto recorded = record_entry(conn(), id, timestamp, {kFile}, prior);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().to_string();
    exec("RELEASE store");
  }

  std::string summary_of(const std::string& id) {
    return testing::db_value(
        conn(), "SELECT status_summary FROM audit_log_files WHERE audit_id = '" + id + "'");
  }
};

// A summary that this program does not write, as an index written by hand may hold, is read as
// none: the window's entries are read instead, and the next entry's summary is made from them.
TEST_F(StatusHistory, ASummaryOutOfRangeIsNotRead) {
  store("e1", "2025-01-01T00:00:00+00:00", Prior{Prior::Kind::Created, {}});
  store("e2", "2025-01-02T00:00:00+00:00", Prior{Prior::Kind::Status, "done"});
  store("e3", "2025-01-03T00:00:00+00:00", Prior{Prior::Kind::Status, "todo"});
  store("e4", "2025-01-04T00:00:00+00:00", Prior{Prior::Kind::Other, {}});
  const Prior next{Prior::Kind::Status, "todo"};
  exec("SAVEPOINT reference");
  store("e5", "2025-01-05T00:00:00+00:00", next);
  const std::string want = summary_of("e5");
  exec("ROLLBACK TO reference; RELEASE reference");
  ASSERT_NE(want, "NULL");

  // A summary at place `seq` whose newest entry with a prior status is at `changed`, if given.
  auto crafted_summary = [](std::string seq, std::string changed) {
    const std::string mark =
        changed.empty() ? "null"
                        : R"({"seq":)" + changed +
                              R"(,"timestamp":"2025-01-03T00:00:00+00:00","status":"todo"})";
    return R"({"seq":)" + seq + R"(,"changed":)" + mark + R"(,"before":null,"created":null})";
  };
  const std::vector<std::string> summaries = {
      crafted_summary("9223372036854775807", "9223372036854775807"),
      crafted_summary("9223372036854775807", ""),
      crafted_summary("-9223372036854775808", ""),
      crafted_summary("-9223372036854775000", "-9223372036854775000"),
      crafted_summary("-1", ""),
      crafted_summary("9223372036854775808", ""),
      crafted_summary("4", "-9223372036854775808"),
      crafted_summary("4", "5"),
      crafted_summary("2000", "1000"),
  };
  for (const std::string& crafted : summaries) {
    SCOPED_TRACE(crafted);
    exec("SAVEPOINT crafted");
    ASSERT_TRUE(conn()
                    .execute("UPDATE audit_log_files SET status_summary = ?1 WHERE audit_id = 'e4'",
                             crafted)
                    .has_value());
    auto window = read_window(conn(), kFile);
    ASSERT_TRUE(window.has_value()) << window.error().to_string();
    EXPECT_FALSE(window->summary.has_value());
    EXPECT_EQ(window->entries.size(), 4u);
    store("e5", "2025-01-05T00:00:00+00:00", next);
    EXPECT_EQ(summary_of("e5"), want);
    exec("ROLLBACK TO crafted; RELEASE crafted");
  }
}

// Recording what the log's rows lack fails halfway at the open that brings an index up to date:
// the failure is told and its work undone, and the open goes on with the rows read as before.
TEST(StatusHistoryOpen, ARecordingThatFailsIsToldAndUndoneAndTheOpenGoesOn) {
  testing::TempDir dir;
  const std::filesystem::path db = dir / "index.db";
  {
    auto c = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.has_value());
    for (const schema::Migration& m : schema::MIGRATIONS) {
      if (m.version > 16) continue;
      testing::db_exec(*c, m.sql);
      testing::db_exec(*c,
                       fmt::format("INSERT INTO schema_version VALUES ({}, 'then')", m.version));
    }
    for (const char* id : {"e1", "e2", "e3"}) {
      testing::db_exec(*c, fmt::format("INSERT INTO audit_log (id, op_name, actor, params_hash, "
                                       "timestamp, files_changed) VALUES ('{}', 'task.create', "
                                       "'cli', 'h', '2025-01-01T00:00:00+00:00', '[\"{}\"]')",
                                       id, kFile));
    }
    testing::db_exec(*c,
                     "CREATE TRIGGER refused BEFORE UPDATE ON audit_log_files "
                     "WHEN new.audit_id = 'e2' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  diag::ScopedCapture capture;
  auto index = IndexHandle::open(db);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  auto lock = index->lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(testing::db_value(lock->conn(), "SELECT COUNT(*) FROM schema_version WHERE version = 17"),
            "1");
  EXPECT_EQ(testing::db_value(lock->conn(),
                              "SELECT COUNT(*) FROM audit_log_files "
                              "WHERE prior_status IS NOT NULL OR status_summary IS NOT NULL"),
            "0");
  const std::vector<diag::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "recording the status history of the audit log failed");
}

}  // namespace
}  // namespace corvane::index::status_history
