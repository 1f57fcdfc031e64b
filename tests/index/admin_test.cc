/*
 * Compares the index statistics with a project whose files and index rows drift apart step by
 * step, and with stored values of the wrong type. The first fixture works on an index handle and a
 * project folder: its tests write files, rebuild, change the disk and compare the whole struct
 * with an expected one adjusted along the way. The second runs operations through a context, so
 * that a rebuild can clear what raw SQL put in. The last tests need no index.
 */
#include "index/admin.h"

#include <gtest/gtest.h>

#include <chrono>

#include "index/indexer.h"
#include "index/rebuild.h"
#include "index_fixture.h"
#include "ops/op_fixture.h"
#include "support/derived_rows.h"
#include "support/json.h"

namespace corvane::index {
namespace {

using namespace std::chrono_literals;

class IndexStats : public testing::IndexFixture {
 protected:
  // The statistics, with the database size checked against the file system here.
  AdminIndexStats stats() {
    auto s = index_stats(*handle_, project_.dir);
    if (s) {
      EXPECT_EQ(s->db_size_bytes, std::filesystem::file_size(handle_->db_path()));
      // Zeroed once checked, so that a test can compare the whole struct without knowing the size
      // of the file.
      s->db_size_bytes = 0;
    }
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s.value_or(AdminIndexStats{});
  }

  // Shifts the modification time relative to its present value, backwards when `by` is negative;
  // the content stays the same.
  void touch(std::string_view rel, std::chrono::seconds by) {
    const auto p = root_ / rel;
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + by);
  }
};

TEST_F(IndexStats, EmptyProject) {
  // The size check in stats() would prove little if both sides could be zero.
  EXPECT_GT(std::filesystem::file_size(handle_->db_path()), 0u);
  EXPECT_EQ(stats(), AdminIndexStats{});
}

TEST_F(IndexStats, FollowsTheFilesOnDisk) {
  write("tasks/T-001.md", "---\nid: T-001\ntitle: One\n---\n");
  write("tasks/T-002.md", "---\nid: T-002\ntitle: Two\n---\n");
  write("tasks/bad.md", "no front matter\n");
  write("docs/a/b.md", "# B\n");
  write("sprints/SP-001.md",
        "---\nid: SP-001\nname: S\nstart_date: 2025-03-03\nend_date: 2025-03-14\n---\n");
  write("milestones/MS-001.md", "---\nid: MS-001\nname: M\ndate: 2025-06-01\n---\n");
  write("epics/EPIC-001.md", "---\nid: EPIC-001\nname: E\n---\n");
  ASSERT_TRUE(index::rebuild_all(*handle_, project_).has_value());

  // Seven files are written and six counted, as the epic is left out. bad.md counts as a file on
  // disk but not as an indexed task.
  AdminIndexStats want{.tasks_indexed = 2,
                       .docs_indexed = 1,
                       .files_on_disk = 6,
                       .last_indexed_at = Instant::from_sys(now_)};
  EXPECT_EQ(stats(), want);

  // Epic files take part in none of the comparisons.
  std::filesystem::remove(root_ / "epics/EPIC-001.md");
  // The index now has a row for EPIC-001 without a file, and EPIC-002 is a file without a row;
  // neither shows up as orphaned or missing.
  write("epics/EPIC-002.md", "---\nid: EPIC-002\nname: F\n---\n");
  touch("tasks/bad.md", 10s);  // a failed parse is never stale
  EXPECT_EQ(stats(), want);

  // One file removed and one added keep files_on_disk at 6. The two touched files are both stale,
  // although one became older: a different time counts, not just a later one.
  std::filesystem::remove(root_ / "tasks/T-001.md");
  write("docs/new.md", "# New\n");
  touch("tasks/T-002.md", 10s);
  touch("milestones/MS-001.md", -10s);
  want.orphaned_rows = 1;
  want.missing_from_index = 1;
  want.stale_rows = 2;
  EXPECT_EQ(stats(), want);

  // The latest indexing time counts every kind, epics included.
  advance(1h);
  ASSERT_EQ(index::reindex_epic_file(*handle_, project_, root_ / "epics/EPIC-002.md"), true);
  want.last_indexed_at = Instant::from_sys(now_);
  EXPECT_EQ(stats(), want);
}

TEST_F(IndexStats, LastIndexedAtThatIsNoTimestampIsAbsent) {
  exec(
      "INSERT INTO files_meta (path, kind, mtime_ns, size_bytes, content_hash, last_indexed_at) "
      "VALUES ('/x', 'asset', 0, 0, 'h', 'yesterday')");
  // Text that does not parse leaves the time absent and does not fail the statistics; the
  // lower-level query below still returns it as stored.
  EXPECT_EQ(stats().last_indexed_at, std::nullopt);
  auto lock = handle_->lock();
  EXPECT_EQ(last_indexed_at(lock->conn()).value(), std::optional<std::string>("yesterday"));
}

class IndexStatsOfAProject : public testing::OpFixture {};

// A value the indexer never writes names its row and the way out, which clears it.
TEST_F(IndexStatsOfAProject, RefusedStoredValueNamesItsRowUntilARebuild) {
  ok("task.create", testing::js(R"({"title": "One"})"));
  const std::string row = "row " + task_path_text("T-001") + " of table files_meta";
  using testing::with_way_out;
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  // The second case cannot name its row, because the path that would name it is the unreadable
  // value. In the third, SQLite orders blobs after text, so MAX picks the task's x'00' over the
  // year 2999 and the error names the task's row.
  const std::vector<Case> cases = {
      {"modification time as text", "UPDATE files_meta SET mtime_ns = 'soon'",
       with_way_out("index error: column mtime_ns holds text, expected integer", row)},
      {"path as bytes", "UPDATE files_meta SET path = x'00'",
       with_way_out("index error: column path holds blob, expected text",
                    "a row of table files_meta")},
      {"time of indexing as bytes: the row holding the greatest",
       "INSERT INTO files_meta (path, kind, mtime_ns, size_bytes, content_hash, "
       "last_indexed_at) VALUES ('/elsewhere', 'asset', 0, 0, 'h', '2999-01-01T00:00:00Z'); "
       "UPDATE files_meta SET last_indexed_at = x'00' WHERE kind = 'task'",
       with_way_out("index error: column MAX(last_indexed_at) holds blob, expected text", row)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index_exec(c.sql);
    auto refused = index_stats(ctx_->index, ctx_->project.dir);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), c.want);
    // The rebuild also gives the next case sound rows to start from.
    ok("index.rebuild", json::Value::object());
    auto s = index_stats(ctx_->index, ctx_->project.dir);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->tasks_indexed, 1u);
  }
}

TEST(AdminTimestamps, ParseAnyOffset) {
  // 10:30 at one hour ahead of UTC is 09:30 UTC. A date without a time is refused, as is empty
  // text.
  EXPECT_EQ(parse_timestamp("2025-03-01T10:30:00+01:00"),
            Instant::parse_rfc3339("2025-03-01T09:30:00Z").value());
  EXPECT_EQ(parse_timestamp("2025-03-01"), std::nullopt);
  EXPECT_EQ(parse_timestamp(""), std::nullopt);
}

TEST(AdminIndexStatsJson, MembersInDeclaredOrderWithNullTime) {
  AdminIndexStats s{.tasks_indexed = 3, .db_size_bytes = 4096};
  EXPECT_EQ(
      json::to_compact(record::to_ordered(s)),
      R"({"tasks_indexed":3,"docs_indexed":0,"files_on_disk":0,"orphaned_rows":0,)"
      R"("missing_from_index":0,"stale_rows":0,"last_indexed_at":null,"db_size_bytes":4096})");
  // Half a second is written with three digits, and the zero offset as Z.
  s.last_indexed_at = Instant::parse_rfc3339("2025-03-01T09:30:00.5+00:00").value();
  EXPECT_EQ(record::to_value(s)["last_indexed_at"], "2025-03-01T09:30:00.500Z");
}

}  // namespace
}  // namespace corvane::index
