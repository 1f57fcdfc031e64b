#include "index/full_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/json.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "index/schema.h"
#include "index_fixture.h"
#include "search/search.h"

namespace corvane::index {
namespace {

using testing::db_exec;
using testing::db_value;

// Words drawn from a vocabulary (300 words unless told) by a fixed sequence, so that every run
// writes the same text; the smaller the vocabulary, the more pages each word's entries span.
class Words {
 public:
  explicit Words(std::uint32_t vocabulary = 300) : vocabulary_(vocabulary) {}

  std::string next(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      seed_ = seed_ * 1103515245U + 12345U;
      if (i > 0) out += ' ';
      out += fmt::format("w{}", (seed_ >> 16) % vocabulary_);
    }
    return out;
  }

 private:
  std::uint32_t vocabulary_;
  std::uint32_t seed_ = 2024;
};

// The leaf pages of each segment, from the rows FTS5 stores them in: a leaf's row id holds the
// segment id above bit 37, and zero in the bits marking the pages of a doclist index.
std::vector<std::uint32_t> stored_segment_pages(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*) FROM tasks_fts_data WHERE id > 10 AND (id >> 31) & 63 = 0 GROUP BY id >> "
      "37");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::uint32_t> out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) break;
    out.push_back(static_cast<std::uint32_t>(stmt->column_int64(0)));
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::vector<FullTextLevel>> read_levels(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT block FROM tasks_fts_data WHERE id = 10");
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  auto block = stmt->column_strict_optional_blob(0);
  EXPECT_TRUE(block.has_value() && block->has_value());
  return decode_full_text_levels(**block);
}

std::vector<std::uint32_t> all_pages(const std::vector<FullTextLevel>& levels) {
  std::vector<std::uint32_t> out;
  for (const FullTextLevel& level : levels) {
    out.insert(out.end(), level.segment_pages.begin(), level.segment_pages.end());
  }
  std::ranges::sort(out);
  return out;
}

bool merging(const std::vector<FullTextLevel>& levels) {
  return std::ranges::any_of(levels, [](const FullTextLevel& l) { return l.merging > 0; });
}

// The pages of the oldest segment (the first of the highest level holding any), and of all the
// others together.
std::pair<std::uint64_t, std::uint64_t> oldest_and_newer(const std::vector<FullTextLevel>& levels) {
  std::uint64_t total = 0;
  std::uint64_t oldest = 0;
  for (const FullTextLevel& level : levels) {
    for (std::uint32_t pages : level.segment_pages) total += pages;
    if (!level.segment_pages.empty()) oldest = level.segment_pages.front();
  }
  return {oldest, total - oldest};
}

class FullText : public testing::IndexFixture {
 protected:
  std::filesystem::path write_task(int n, std::string_view title, std::string_view body) {
    return write(fmt::format("tasks/T-{:03}.md", n),
                 fmt::format("---\nid: T-{:03}\ntitle: {}\n---\n{}\n", n, title, body));
  }

  // Writes the task file anew and reindexes it, as an update does.
  void update(int n, std::string_view title, std::string_view body) {
    auto done = reindex_task_file(*handle_, project_, write_task(n, title, body));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }

  std::vector<FullTextLevel> levels() {
    auto lock = handle_->lock();
    EXPECT_TRUE(lock.has_value());
    auto levels = read_levels(lock->conn());
    EXPECT_TRUE(levels.has_value());
    return levels.value_or(std::vector<FullTextLevel>{});
  }

  // Every hit of each query, as the search returns them.
  std::string hits(const std::vector<std::string>& queries) {
    auto lock = handle_->lock();
    EXPECT_TRUE(lock.has_value());
    std::string out;
    for (const std::string& query : queries) {
      auto found = search::run_search(lock->conn(), query, {}, {.limit = 1000});
      EXPECT_TRUE(found.has_value()) << query;
      if (!found) continue;
      for (const search::SearchHit& hit : *found) out += json::to_compact(hit.serialize()) + "\n";
      out += "--\n";
    }
    return out;
  }

  // Bytes of the full-text index data.
  std::int64_t data_bytes() {
    return std::stoll(value("SELECT SUM(length(block)) FROM tasks_fts_data"));
  }

  Words words_;
};

// The levels read from the structure record name exactly the segments whose pages are stored,
// also while a merge is unfinished.
TEST_F(FullText, LevelsMatchTheStoredSegments) {
  for (int n = 1; n <= 40; ++n) update(n, "Task", words_.next(200));
  auto lock = handle_->lock();
  ASSERT_TRUE(lock.has_value());
  sqlite::Connection& conn = lock->conn();
  auto before = read_levels(conn);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(all_pages(*before), stored_segment_pages(conn));

  // Gathering every segment on one level and merging a page of them leaves the merge unfinished.
  db_exec(conn, "INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')");
  for (int n = 41; n <= 46; ++n) {
    db_exec(conn, fmt::format("INSERT INTO tasks (id, path, project, title, body, status, "
                              "priority, created_at, updated_at, content_hash) VALUES ('X-{0}', "
                              "'x{0}', 'P', 't', '{1}', 'todo', 'low', 'c', 'u', 'h')",
                              n, words_.next(300)));
  }
  db_exec(conn, "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', -1)");
  auto during = read_levels(conn);
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(merging(*during));
  EXPECT_EQ(all_pages(*during), stored_segment_pages(conn));
  EXPECT_GT(during->size(), 1U);
}

TEST(FullTextLevels, RecordsInAnotherFormAreRefused) {
  // Cookie; 2 levels, 3 segments, counter 9; level 0: no merge, 1 segment (id 5, pages 1..1);
  // level 1: 2 of its 2 segments merging (ids 3 and 4, pages 1..7 and 2..3).
  const std::string valid("\0\0\0\1\2\3\x09\0\1\5\1\1\2\2\3\1\7\4\2\3", 20);
  auto decoded = decode_full_text_levels(valid);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::vector<FullTextLevel>{{0, {1}}, {2, {7, 2}}}));

  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"shorter than the cookie", std::string("\0\0\0", 3)},
      {"cut short", valid.substr(0, 19)},
      {"a byte more", valid + '\0'},
      {"more segments counted than listed",
       std::string("\0\0\0\1\2\4\x09\0\1\5\1\1\2\2\3\1\7\4\2\3", 20)},
      {"more merging than on the level",
       std::string("\0\0\0\1\2\3\x09\0\1\5\1\1\3\2\3\1\7\4\2\3", 20)},
      {"a last page before the first",
       std::string("\0\0\0\1\2\3\x09\0\1\5\3\1\2\2\3\1\7\4\2\3", 20)},
      {"a varint running past the end", std::string("\0\0\0\1\x82", 5)},
      {"marked as a later form", std::string("\0\0\0\1\xff\0\0\1\0\0\0\0", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_full_text_levels(c.record).has_value());
  }
  // A segment a merge has only begun to write holds no page yet.
  EXPECT_EQ(decode_full_text_levels(std::string("\0\0\0\1\1\1\0\0\1\7\1\0", 12)),
            (std::vector<FullTextLevel>{{0, {0}}}));
}

// Single updates after a rebuild keep the full-text data near the size of a fresh index: the
// newer segments are merged into the oldest once they grow large next to it. The hits and their
// scores are those of a freshly built full-text index of the same rows.
TEST_F(FullText, UpdatesKeepTheIndexCompactAndTheHitsUnchanged) {
  constexpr int kTasks = 100;
  for (int n = 1; n <= kTasks; ++n) write_task(n, "Task", words_.next(150));
  ASSERT_TRUE(rebuild_all(*handle_, project_).has_value());
  const std::int64_t fresh_bytes = data_bytes();

  for (int round = 0; round < 8; ++round) {
    for (int n = 1; n <= kTasks; ++n) {
      update(n, fmt::format("Task {} {}", n, round), words_.next(150));
    }
  }
  // Carried on until no merge is unfinished.
  for (int n = 1; merging(levels()) && n <= kTasks; ++n) update(n, "Task", words_.next(150));
  const auto [oldest, newer] = oldest_and_newer(levels());
  EXPECT_LT(newer, oldest);
  EXPECT_LT(data_bytes(), fresh_bytes * 3 / 2);
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");

  const std::vector<std::string> queries = {"w7", "w12 w40", "\"w3 w4\"", "task", "w299 OR w1"};
  const std::string after_updates = hits(queries);
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')");
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')");
  EXPECT_EQ(hits(queries), after_updates);
}

// Thousands of updates of one task of a small project all succeed, and the levels FTS5 records
// stay few: merges of everything add levels that nothing takes away, so the step rebuilds the
// table's entries once they grow many.
TEST_F(FullText, ThousandsOfUpdatesOfOneTaskKeepTheLevelsFew) {
  // The tasks left alone keep the oldest segment a few pages long, larger than the segment each
  // update writes, as on a project of some twenty tasks.
  for (int n = 2; n <= 4; ++n) write_task(n, "Task", words_.next(1500));
  const std::string body = words_.next(20);
  write_task(1, "Task", body);
  ASSERT_TRUE(rebuild_all(*handle_, project_).has_value());
  std::size_t most = 0;
  for (int i = 1; i <= 5000; ++i) {
    update(1, fmt::format("Task {}", i), body);
    if (HasFatalFailure()) return;
    most = std::max(most, levels().size());
  }
  EXPECT_LE(most, kMostFullTextLevels);
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
  const std::vector<std::string> queries = {"w7", "task", "5000"};
  const std::string after_updates = hits(queries);
  EXPECT_NE(after_updates.find("Task 5000"), std::string::npos);
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')");
  EXPECT_EQ(hits(queries), after_updates);
}

// After a rebuild, single writes leave the oldest segment alone until a merge of everything is
// due: neither a merge of its level (which FTS5 starts, also with the pages left over from carrying
// a merge on, once the level holds 16 segments and more than any other), nor FTS5's own merge of a
// level in one write rewrites it sooner. A small in-memory table makes the rebuild write several
// segments, as it does for a large project, so the oldest one sits above the newest; the shapes
// differ in how long a word's entries run, which decides how many pages a merge takes.
TEST_F(FullText, WritesAfterARebuildLeaveTheOldestSegmentAlone) {
  struct Shape {
    int rows;
    int vocabulary;
    int words;
  };
  const Shape shapes[] = {
      {4000, 300, 60}, {4000, 1000, 60}, {6000, 2000, 40}, {8000, 3000, 30}, {8000, 20000, 20},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(fmt::format("{} rows, {} words of {}", shape.rows, shape.words, shape.vocabulary));
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    sqlite::Connection& conn = lock->conn();
    Words words(shape.vocabulary);
    db_exec(conn, "BEGIN");
    db_exec(conn, "DELETE FROM tasks");
    for (int n = 1; n <= shape.rows; ++n) {
      db_exec(conn, fmt::format("INSERT INTO tasks (id, path, project, title, body, status, "
                                "priority, created_at, updated_at, content_hash) VALUES "
                                "('T-{0:04}', 'tasks/T-{0:04}.md', 'Proj', 'Task', '{1}', 'todo', "
                                "'low', 'c', 'u', 'h')",
                                n, words.next(shape.words)));
    }
    db_exec(conn, "COMMIT");
    db_exec(conn, "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('hashsize', 262144)");
    ASSERT_TRUE(rebuild_full_text_table(conn).has_value());
    auto levels = read_levels(conn);
    ASSERT_TRUE(levels.has_value());
    ASSERT_GT(levels->size(), 1U);

    // Before each write the test asks, as the step does, whether a merge of everything is due: the
    // oldest's level holds one segment fewer than FTS5 merges a level at, or no merge is
    // unfinished and the newer segments hold a quarter of the oldest's pages. Until then the write leaves the oldest segment and its level
    // as they are; once due, the merge of everything runs until no merge is unfinished, and its
    // result is the oldest segment from then on.
    int kept = 0;
    int everything = 0;
    bool merging_everything = false;
    std::size_t most_beside_oldest = 0;
    for (int i = 0; i < 3000; ++i) {
      const auto [oldest, newer] = oldest_and_newer(*levels);
      const std::size_t top = levels->size();
      const std::size_t beside_oldest = levels->back().segment_pages.size();
      most_beside_oldest = std::max(most_beside_oldest, beside_oldest);
      const bool due = beside_oldest + 1 >= kFullTextLevelFull ||
                       (!merging(*levels) && newer * 4 >= oldest);
      const bool starts = due && !merging_everything;
      if (starts) {
        merging_everything = true;
        ++everything;
      }
      {
        auto tx = sqlite::Transaction::begin_immediate(conn);
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(merge_full_text(conn).has_value());
        db_exec(conn, fmt::format("UPDATE tasks SET title = 'Task {}' WHERE id = 'T-{:04}'", i,
                                  1 + i * 7 % shape.rows));
        ASSERT_TRUE(tx->commit().has_value());
      }
      levels = read_levels(conn);
      ASSERT_TRUE(levels.has_value());
      if (merging_everything) {
        // A merge of everything gathers the segments on a new level above all others.
        if (starts) {
          ASSERT_GT(levels->size(), top) << "after " << i + 1 << " writes";
        }
        merging_everything = merging(*levels);
        continue;
      }
      ASSERT_EQ(levels->size(), top) << "after " << i + 1 << " writes";
      ASSERT_EQ(levels->back().merging, 0U) << "after " << i + 1 << " writes";
      ASSERT_EQ(oldest_and_newer(*levels).first, oldest) << "after " << i + 1 << " writes";
      ++kept;
    }
    // The oldest level fills to the bound after the rebuild, so the bound itself is tried.
    EXPECT_EQ(most_beside_oldest + 1, kFullTextLevelFull);
    EXPECT_GE(everything, 2);
    EXPECT_GE(kept, 1000);
    db_exec(conn, "INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
  }
}

// A merge places its output segment on the level above its inputs when it starts. An index whose
// oldest segment's level holds as many segments as FTS5 merges, counting the output of an
// unfinished merge of the level below (as the steps of an earlier release could leave it), takes
// a merge of everything at the next step rather than carrying that merge on: the pages left over
// once it ends would go to merging the oldest's level on its own. The merge of everything takes
// the unfinished one in.
TEST_F(FullText, AnUnfinishedMergeBesideAFullOldestLevelTurnsIntoAMergeOfEverything) {
  auto lock = handle_->lock();
  ASSERT_TRUE(lock.has_value());
  sqlite::Connection& conn = lock->conn();
  db_exec(conn, "BEGIN");
  for (int n = 1; n <= 4000; ++n) {
    db_exec(conn, fmt::format("INSERT INTO tasks (id, path, project, title, body, status, "
                              "priority, created_at, updated_at, content_hash) VALUES "
                              "('T-{0:04}', 'tasks/T-{0:04}.md', 'Proj', 'Task', '{1}', 'todo', "
                              "'low', 'c', 'u', 'h')",
                              n, words_.next(60)));
  }
  db_exec(conn, "COMMIT");
  db_exec(conn, "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('hashsize', 262144)");
  ASSERT_TRUE(rebuild_full_text_table(conn).has_value());
  int written = 0;
  // Each write a segment of its own on the lowest level.
  auto write = [&](int count, int words) {
    for (int k = 0; k < count; ++k, ++written) {
      db_exec(conn, fmt::format("UPDATE tasks SET title = 'Task {}', body = '{}' WHERE id = "
                                "'T-{:04}'",
                                written, words_.next(words), 1 + written * 7 % 4000));
    }
  };
  // Fourteen merges of sixteen small segments each land beside the oldest.
  for (int round = 0; round < static_cast<int>(kFullTextLevelFull) - 2; ++round) {
    write(static_cast<int>(kFullTextLevelFull), 200);
    db_exec(conn, "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', 1000)");
  }
  // Sixteen more, whose merge one page of work starts and leaves unfinished; then two writes
  // whose segments that merge does not take in.
  write(static_cast<int>(kFullTextLevelFull), 200);
  db_exec(conn, "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', 1)");
  write(2, 200);
  auto before = read_levels(conn);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->back().segment_pages.size(), kFullTextLevelFull);
  ASSERT_EQ(before->back().merging, 0U);
  ASSERT_TRUE(merging(*before));
  const std::uint64_t oldest = oldest_and_newer(*before).first;

  ASSERT_EQ(before->front().segment_pages.size(), kFullTextLevelFull + 2);

  ASSERT_TRUE(merge_full_text(conn).has_value());
  auto after = read_levels(conn);
  ASSERT_TRUE(after.has_value());
  // Every segment gathered on a new level above all others, the output one higher still.
  ASSERT_GT(after->size(), before->size());
  const std::size_t segments = all_pages(*after).size();
  EXPECT_TRUE(std::ranges::any_of(
      *after, [&](const FullTextLevel& l) { return l.merging + 1 == segments; }));
  for (int step = 0; merging(*after) && step < 1000; ++step) {
    ASSERT_TRUE(merge_full_text(conn).has_value());
    after = read_levels(conn);
    ASSERT_TRUE(after.has_value());
  }
  EXPECT_FALSE(merging(*after));
  EXPECT_EQ(all_pages(*after).size(), 1U);
  EXPECT_GT(oldest_and_newer(*after).first, oldest);
  db_exec(conn, "INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

// An index written by an earlier program, with its full-text data in several segments of its own
// merging, is merged into one by the updates of this one.
TEST_F(FullText, AnOlderIndexIsMergedByLaterWrites) {
  handle_.reset();
  const auto db = root_ / ".corvane" / "index.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  {
    auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    db_exec(*conn, "PRAGMA foreign_keys = ON");
    // The previous release knew the first eleven migrations.
    for (std::size_t i = 0; i < 11; ++i) {
      db_exec(*conn, schema::MIGRATIONS[i].sql);
      db_exec(*conn, fmt::format("INSERT INTO schema_version VALUES ({}, 'then')",
                                 schema::MIGRATIONS[i].version));
    }
    for (int n = 1; n <= 60; ++n) {
      db_exec(*conn, fmt::format("INSERT INTO tasks (id, path, project, title, body, status, "
                                 "priority, created_at, updated_at, content_hash) VALUES "
                                 "('T-{0:03}', '{1}', 'Proj', 'Task', '{2}', 'todo', 'low', 'c', "
                                 "'u', 'h')",
                                 n, key(fmt::format("tasks/T-{:03}.md", n)), words_.next(150)));
    }
    auto old = read_levels(*conn);
    ASSERT_TRUE(old.has_value());
    const auto [oldest, newer] = oldest_and_newer(*old);
    ASSERT_GE(newer, oldest);
  }
  auto h = IndexHandle::open_for_project(root_);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  handle_.emplace(std::move(*h));
  EXPECT_EQ(value("SELECT v FROM tasks_fts_config WHERE k = 'automerge'"), "0");

  update(1, "Task", words_.next(150));
  for (int n = 2; merging(levels()) && n <= 60; ++n) update(n, "Task", words_.next(150));
  {
    const auto [oldest, newer] = oldest_and_newer(levels());
    EXPECT_LT(newer, oldest);
  }

  // A removal writes the task's deletions into a segment of their own and takes a step as well:
  // the segments they leave stay few.
  for (int n = 1; n <= 60; n += 2) {
    ASSERT_TRUE(remove_path(*handle_, root_ / fmt::format("tasks/T-{:03}.md", n)).has_value());
  }
  EXPECT_LT(all_pages(levels()).size(), 10U);
  exec("INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')");
}

// A structure record that a later SQLite wrote in its own form leaves the merge policy blind: the
// writes merge a level at a time, and the diagnostic events hear of it once.
TEST_F(FullText, ARecordOfALaterFormIsToldOnce) {
  update(1, "alpha", "one");
  {
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    db_exec(lock->conn(),
            "UPDATE tasks_fts_data SET block = x'00000001ff00000100' WHERE id = 10");
  }
  diag::ScopedCapture events;
  for (int i = 0; i < 2; ++i) {
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    (void)merge_full_text(lock->conn());
  }
  std::size_t told = 0;
  for (const diag::Event& e : events.events()) {
    if (e.message.find("in a form this program does not know") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 1U);
}

}  // namespace
}  // namespace corvane::index
