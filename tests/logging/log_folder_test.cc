/*
 * Checks the upkeep of the log folder: deleting old logs, finding the current one, pointing
 * latest.log at it and describing the folder in a manifest. The tests pin the clock and set the
 * files' last-write times by hand, because age and order are judged by those times and not by the
 * dates in the names. Files that are not logs are mixed in to show that they are neither deleted
 * nor chosen.
 */
#include "logging/log_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/platform.h"
#include "support/temp_dir.h"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Stands for the present in the fixture. Ages given to the helpers count back from here.
const Instant kNow = Instant::from_parts(Date{2026, 3, 9}, 12, 0, 0);
constexpr std::int64_t kDay = 86'400;

platform::SysTime sys(const Instant& i) {
  return platform::SysTime{std::chrono::seconds{i.secs} + std::chrono::nanoseconds{i.nanos}};
}

// Sets a path's last-write time (of a link itself, not its target) to kNow minus `ago` seconds.
void set_age(const fs::path& p, std::int64_t ago) {
  const timespec t{static_cast<time_t>(kNow.secs - ago), 0};
  // Both the access time and the write time are set, as utimensat takes the pair; the write time
  // is the one the tests depend on.
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Sorted because a directory is listed in no fixed order, which would make the comparison
// unstable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LogFolder : public ::testing::Test {
 protected:
  // Writes a file in the folder, last written `ago` seconds before kNow.
  fs::path put(std::string_view name, std::int64_t ago, std::string_view content = "x\n") {
    const fs::path p = dir_.write(name, content);
    // The age is set after writing, because the write itself would reset the time.
    set_age(p, ago);
    return p;
  }

  TempDir dir_;
  // Holds the clock at kNow, so that a file's age is exactly the `ago` it was given, however
  // slowly the test runs.
  platform::ScopedClock clock_{[] { return sys(kNow); }};
};

// Both the name and the age must fit before a file is deleted. Names starting with "corvane.log"
// count, with or without a date, while other old files stay.
TEST_F(LogFolder, PruneDeletesOnlyOldLogFiles) {
  put("corvane.log.2026-01-01", 20 * kDay);
  put("corvane.log.bak", 15 * kDay);
  // One second past 14 days is deleted, and the file below that is one second short of 14 days is
  // kept.
  put("corvane.log", 14 * kDay + 1);
  put("notes.txt", 30 * kDay);
  put("latest.log", 30 * kDay);
  put("log-manifest.json", 30 * kDay);
  put("corvane.log.2026-02-24", 14 * kDay - 1);
  put("corvane.log.2026-03-09", 0);
  fs::create_directory(dir_ / "corvane.log.d");  // not a file: left alone
  set_age(dir_ / "corvane.log.d", 30 * kDay);

  ASSERT_TRUE(prune_old_logs(dir_.path()).has_value());
  EXPECT_EQ(
      names_in(dir_.path()),
      (std::vector<std::string>{"corvane.log.2026-02-24", "corvane.log.2026-03-09", "corvane.log.d",
                                "latest.log", "log-manifest.json", "notes.txt"}));
}

// A folder that is not there is reported as an error, unlike an empty folder, for which the search
// succeeds and finds nothing.
TEST_F(LogFolder, MissingFolderIsAnErrorForEveryStep) {
  const fs::path missing = dir_ / "missing";
  const auto pruned = prune_old_logs(missing);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(find_current_log(missing).has_value());
  EXPECT_FALSE(update_latest_log(missing).has_value());
  EXPECT_FALSE(write_log_manifest(missing).has_value());
}

// The two files that are not logs are the newest in the folder, so the search has to go by name
// first and compare times afterwards.
TEST_F(LogFolder, CurrentIsTheLogFileWrittenLast) {
  auto none = find_current_log(dir_.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  put("corvane.log.2026-03-08", 2 * kDay);
  const fs::path newest = put("corvane.log.2026-03-07", kDay);  // names do not decide
  put("notes.txt", 0);
  put("latest.log", 0);
  auto got = find_current_log(dir_.path());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, newest);
}

TEST_F(LogFolder, LatestLogReplacesWhateverWasThereWithALinkToTheNewestFile) {
  // `before` puts something at latest.log, or nothing, once the two logs exist. The outcome must
  // be the same each time.
  struct Case {
    std::string_view name;
    std::function<void(const TempDir&)> before;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const TempDir&) {}},
      {"regular file", [](const TempDir& d) { d.write("latest.log", "old copy"); }},
      {"stale link",
       [](const TempDir& d) {
         fs::create_symlink(d / "corvane.log.2026-03-01", d / "latest.log");
       }},
      {"dangling link",
       [](const TempDir& d) { fs::create_symlink(d / "corvane.log.gone", d / "latest.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path older = d.write("corvane.log.2026-03-01", "older\n");
    const fs::path newest = d.write("corvane.log.2026-03-09", "newest\n");
    set_age(older, 8 * kDay);
    set_age(newest, 0);
    c.before(d);

    ASSERT_TRUE(update_latest_log(d.path()).has_value());
    ASSERT_TRUE(fs::is_symlink(d / "latest.log"));
    EXPECT_EQ(fs::read_symlink(d / "latest.log"), newest);
    // The older log must be unchanged: with a stale link in place, writing through latest.log
    // instead of replacing it would alter this file.
    EXPECT_EQ(read_file(older), "older\n");
    EXPECT_EQ(read_file(d / "latest.log"), "newest\n");
  }
}

// A relative target would be resolved from the link's own folder, not from the working directory,
// so the link has to hold an absolute path.
TEST_F(LogFolder, LatestLogLinksToAnAbsolutePathWhenTheFolderIsRelative) {
  put("corvane.log.2026-03-09", 0, "today\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path().parent_path());
  const auto done = update_latest_log(dir_.path().filename());
  // Restored before the assertion, so that a failure does not leave later tests in the wrong
  // directory.
  fs::current_path(cwd);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(fs::read_symlink(dir_ / "latest.log"), dir_ / "corvane.log.2026-03-09");
  EXPECT_EQ(read_file(dir_ / "latest.log"), "today\n");
}

TEST_F(LogFolder, LatestLogIsACopyWhenNoLinkCanBeMade) {
  // Stands in for the call that makes links and always fails, which forces the fallback to a copy
  // on a system where links do work.
  const auto refuse = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  const fs::path newest = put("corvane.log.2026-03-09", 0, "newest\n");
  put("corvane.log.2026-03-08", kDay, "older\n");
  // latest.log starts as a link to the older log. The copy must remove the link first, or the
  // newest text would land in that older file.
  fs::create_symlink(dir_ / "corvane.log.2026-03-08", dir_ / "latest.log");

  ASSERT_TRUE(detail::update_latest_log(dir_.path(), refuse).has_value());
  EXPECT_FALSE(fs::is_symlink(dir_ / "latest.log"));
  EXPECT_EQ(read_file(dir_ / "latest.log"), "newest\n");
  EXPECT_EQ(read_file(dir_ / "corvane.log.2026-03-08"), "older\n");

  // A copy that cannot be written is the error.
  fs::remove(dir_ / "latest.log");
  // A directory in the way stops the copy, so both the link and its fallback have failed.
  fs::create_directory(dir_ / "latest.log");
  EXPECT_FALSE(detail::update_latest_log(dir_.path(), refuse).has_value());
}

TEST_F(LogFolder, LatestLogIsLeftAloneWithoutLogFiles) {
  put("notes.txt", 0);
  ASSERT_TRUE(update_latest_log(dir_.path()).has_value());
  // Looks at the entry itself without following it, so even a dangling link would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "latest.log")));
}

TEST_F(LogFolder, ManifestDescribesTheFolder) {
  // A longer manifest from before must not leave a tail behind.
  dir_.write("log-manifest.json", std::string(2000, ' '));
  ASSERT_TRUE(write_log_manifest(dir_.path()).has_value());
  // The manifest is compared as exact text, including key order and the missing newline at the
  // end. Doubled braces are how fmt writes a single one. With no log in the folder, "current" is
  // null.
  const std::string want = fmt::format(R"({{
  "log_dir": "{}",
  "current": null,
  "latest_symlink": "latest.log",
  "rotation": "daily",
  "retention_days": 14,
  "app_version": "0.5.0",
  "platform": "linux"
}})",
                                       dir_.path().string());
  EXPECT_EQ(read_file(dir_ / "log-manifest.json"), want);

  put("corvane.log.2026-03-09", 0);
  ASSERT_TRUE(write_log_manifest(dir_.path()).has_value());
  // Once a log exists, "current" holds its bare file name, not its path.
  EXPECT_NE(read_file(dir_ / "log-manifest.json").find("\"current\": \"corvane.log.2026-03-09\","),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::logging
