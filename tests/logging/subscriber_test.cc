/*
 * Checks how one log event is turned into text and which of two outputs receives it. The
 * formatting tests pass a fixed Instant to format_event_line, so their result depends on no clock.
 * The routing test joins a real daily file in a temporary folder, its background writer and a
 * callback that collects lines, and drives them with a clock held in a local variable. Lines reach
 * the file through a queue, so the writer must be stopped before the files are read.
 */
#include "logging/subscriber.h"

#include <gtest/gtest.h>

#include "common/platform.h"
#include "support/temp_dir.h"

namespace corvane::logging {
namespace {

using diag::Event;
using diag::Level;
using testing::read_file;
using testing::TempDir;

TEST(EventLine, KeysInOrderMessageFirstFieldsAsGiven) {
  const Instant at = Instant::from_parts(Date{2026, 3, 9}, 7, 5, 3, 123'456'789);
  // Top-level fields keep the order given, while the keys of a nested object come out sorted: b, a
  // is written as a, b. The 123'456'789 nanoseconds above are cut to .123456.
  const Event event{
      "corvane::index",
      Level::Warn,
      "stale \"row\"\nskipped",
      {{"rows", 2}, {"path", "tasks/T-001.md"}, {"detail", {{"b", 1}, {"a", nullptr}}}}};
  EXPECT_EQ(format_event_line(event, at),
            R"({"timestamp":"2026-03-09T07:05:03.123456Z","level":"WARN",)"
            R"("fields":{"message":"stale \"row\"\nskipped","rows":2,"path":"tasks/T-001.md",)"
            R"("detail":{"a":null,"b":1}},"target":"corvane::index"})"
            "\n");
}

TEST(EventLine, TimestampAndLevelForms) {
  struct Case {
    Instant at;
    Level level;
    std::string_view want_prefix;
  };
  // Fractions are truncated, never rounded up: 999'999'999 ns gives .999999, so the line stays in
  // 2025. The 1969 case covers an instant before the Unix epoch.
  const std::vector<Case> cases = {
      {Instant::from_parts(Date{2026, 1, 1}, 0, 0, 0, 0), Level::Error,
       R"({"timestamp":"2026-01-01T00:00:00.000000Z","level":"ERROR",)"},
      {Instant::from_parts(Date{2025, 12, 31}, 23, 59, 59, 999'999'999), Level::Info,
       R"({"timestamp":"2025-12-31T23:59:59.999999Z","level":"INFO",)"},
      {Instant::from_parts(Date{2026, 3, 9}, 12, 0, 0, 1'000), Level::Debug,
       R"({"timestamp":"2026-03-09T12:00:00.000001Z","level":"DEBUG",)"},
      {Instant::from_parts(Date{1969, 12, 31}, 23, 0, 0, 0), Level::Trace,
       R"({"timestamp":"1969-12-31T23:00:00.000000Z","level":"TRACE",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    const std::string line = format_event_line(Event{"t", c.level, "m", {}}, c.at);
    EXPECT_TRUE(line.starts_with(c.want_prefix)) << line;
    EXPECT_EQ(line.find("\"span"), std::string::npos);
  }
}

TEST(Subscriber, EachOutputKeepsWhatItsOwnFilterPassesAndFilesFollowTheLineDate) {
  TempDir dir;
  platform::SysTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} +
                          std::chrono::hours{23} + std::chrono::minutes{59};
  // The clock reads now by reference, so adding to now later moves the time of the following
  // events.
  platform::ScopedClock clock([&] { return now; });

  auto file = DailyFileWriter::open(dir.path(), Date::today_utc());
  ASSERT_TRUE(file.has_value());
  auto made = make_non_blocking(std::move(*file));
  ASSERT_TRUE(made.has_value());

  std::vector<std::string> err_lines;
  Subscriber sub(*Filter::parse("warn"), FileOutput{*Filter::parse("corvane=debug"), made->first},
                 [&](std::string_view line) { err_lines.emplace_back(line); });

  // enabled is true when at least one output would take the event: here the file filter alone, on
  // the next line the warn filter alone.
  EXPECT_TRUE(sub.enabled("corvane::ops", Level::Debug));
  EXPECT_TRUE(sub.enabled("other", Level::Warn));
  EXPECT_FALSE(sub.enabled("other", Level::Info));
  EXPECT_FALSE(sub.enabled("corvane::ops", Level::Trace));

  sub.emit(Event{"corvane::ops", Level::Debug, "file only", {}});
  sub.emit(Event{"other", Level::Error, "stderr only", {}});
  now += std::chrono::minutes{2};  // past midnight UTC
  sub.emit(Event{"corvane", Level::Warn, "both", {}});
  sub.emit(Event{"other", Level::Info, "neither", {}});
  // Stopping writes out what is still queued; reading the files earlier could miss lines.
  made->second.stop();

  ASSERT_EQ(err_lines.size(), 2u);
  EXPECT_NE(err_lines[0].find("stderr only"), std::string::npos);
  EXPECT_NE(err_lines[1].find("both"), std::string::npos);
  const std::string day1 = read_file(dir / "corvane.log.2026-03-09");
  const std::string day2 = read_file(dir / "corvane.log.2026-03-10");
  EXPECT_NE(day1.find("file only"), std::string::npos);
  EXPECT_EQ(day1.find("stderr only"), std::string::npos);
  // Both outputs carry the same line.
  EXPECT_EQ(day2, err_lines[1]);
  // 23:59 plus two minutes is 00:01 on the next day.
  EXPECT_TRUE(day2.starts_with(R"({"timestamp":"2026-03-10T00:01:00.000000Z")")) << day2;
}

}  // namespace
}  // namespace corvane::logging
