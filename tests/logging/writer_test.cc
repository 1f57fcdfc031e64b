/*
 * Checks the path of a log line from a caller's thread to a file named after the line's date.
 * DailyFileWriter is tested first on its own, then the bounded LineQueue, and last the pair from
 * make_non_blocking, where many threads write and a guard ends the background work. A queue that
 * is full or closed refuses lines, so stopping the guard has to come after the writing threads
 * have been joined.
 */
#include "logging/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/temp_dir.h"

namespace corvane::logging {
namespace {

using testing::read_file;
using testing::TempDir;

const Date kDay1{2026, 3, 9};
const Date kDay2{2026, 3, 10};

// Splits text at newlines, without keeping them. A tail with no newline is reported as a failure
// and left out, so a half-written line cannot pass as a whole one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(DailyFileWriter, OpensTodaysFileAtOnceAppendsAndMovesWithTheDate) {
  TempDir dir;
  dir.write("corvane.log.2026-03-09", "kept\n");
  auto w = DailyFileWriter::open(dir.path(), kDay1);
  ASSERT_TRUE(w.has_value());
  // Opening an existing file must neither truncate it nor add to it.
  EXPECT_EQ(read_file(dir / "corvane.log.2026-03-09"), "kept\n");

  ASSERT_TRUE(w->write(kDay1, "a\n").has_value());
  ASSERT_TRUE(w->write(kDay2, "b\n").has_value());
  ASSERT_TRUE(w->write(kDay1, "c\n").has_value());  // a clock set back: the line's own day
  EXPECT_EQ(read_file(dir / "corvane.log.2026-03-09"), "kept\na\nc\n");
  EXPECT_EQ(read_file(dir / "corvane.log.2026-03-10"), "b\n");
}

TEST(DailyFileWriter, OpenFailsWhenTheFolderIsMissing) {
  TempDir dir;
  auto w = DailyFileWriter::open(dir / "missing", kDay1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, IoErrorKind::NotFound);
}

TEST(LineQueue, DropsWhenFullOrClosedAndDrainsAfterClose) {
  // With room for two lines, the third push is refused instead of waiting.
  LineQueue q(2);
  EXPECT_TRUE(q.push({kDay1, "1"}));
  EXPECT_TRUE(q.push({kDay1, "2"}));
  EXPECT_FALSE(q.push({kDay1, "3"}));
  q.close();
  EXPECT_FALSE(q.push({kDay1, "4"}));
  const std::deque<QueuedLine> got = q.pop_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "1");
  EXPECT_EQ(got[1].text, "2");
  // A closed queue that has been drained returns an empty batch at once; if it waited for more,
  // the test would hang here.
  EXPECT_TRUE(q.pop_all().empty());
}

TEST(NonBlockingWriter, StoppingWritesEveryQueuedLineInOrder) {
  TempDir dir;
  auto file = DailyFileWriter::open(dir.path(), kDay1);
  ASSERT_TRUE(file.has_value());
  auto made = make_non_blocking(std::move(*file));
  ASSERT_TRUE(made.has_value());
  auto& [writer, guard] = *made;

  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        writer.write(i < kLines / 2 ? kDay1 : kDay2, fmt::format("{} {}\n", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  guard.stop();
  // Must be dropped: in the second file this text would fail the sscanf check below.
  writer.write(kDay2, "after stop\n");

  // Every line arrives whole, and each thread's lines keep their order.
  std::vector<int> next(kThreads, 0);
  for (const char* name : {"corvane.log.2026-03-09", "corvane.log.2026-03-10"}) {
    for (const std::string& line : lines_of(read_file(dir / name))) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(i, next[t]) << name;
      next[t] = i + 1;
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace corvane::logging
