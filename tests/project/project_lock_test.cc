#include "project/project_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "project/data_dir.h"
#include "support/lock_faults.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

// The project's data folder under `root`, opened as a project opens it.
store::RootDir data_dir(const std::filesystem::path& root) { return open_data_dir(root).value(); }

TEST(ProjectUpdate, ConcurrentReadModifySavesLoseNothing) {
  TempDir dir;
  const Project project = Project::init(dir.path(), "P").value();
  constexpr int kThreads = 6, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto update = ProjectUpdate::begin(project);
        ASSERT_TRUE(update.has_value()) << update.error().to_string();
        update->file().counters.epic += 1;
        ASSERT_TRUE(update->save().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Project::load(dir.path()).value().file.counters.epic, std::uint64_t{kThreads * kEach});
}

// Another thread's ProjectLock::acquire in `root` waits until `first`, which holds the lock, is
// reset.
template <typename Holder>
void keeps_a_second_holder_out(const std::filesystem::path& root, std::optional<Holder>& first) {
  std::atomic<bool> second_in = false;
  std::thread second([&] {
    auto lock = ProjectLock::acquire(data_dir(root));
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    second_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_in);
  first.reset();
  second.join();
  EXPECT_TRUE(second_in);
}

TEST(ProjectUpdate, HoldsTheLockUntilItGoesAway) {
  TempDir dir;
  const Project project = Project::init(dir.path(), "P").value();
  std::optional<ProjectUpdate> first(ProjectUpdate::begin(project).value());
  keeps_a_second_holder_out(dir.path(), first);
}

TEST(ProjectUpdate, ALoadFailureReleasesTheLock) {
  TempDir dir;
  const Project project = Project::init(dir.path(), "P").value();
  dir.write("project.json", "{");
  for (int i = 0; i < 2; ++i) {
    auto update = ProjectUpdate::begin(project);
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().kind(), OpError::Kind::Parse);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / ".corvane/project.lock"));
}

TEST(ProjectLock, ALockFileThatIsALinkOrNoFileIsRefused) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "p/.corvane");
  const fs::path lock = dir / "p/.corvane/project.lock";
  const auto outside = dir.write("outside/held", "kept");
  for (const fs::path& target : {dir / "outside/new", outside}) {
    SCOPED_TRACE(target.filename().string());
    fs::create_symlink(target, lock);
    auto taken = ProjectLock::acquire(data_dir(dir / "p"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().path(), lock.string());
    fs::remove(lock);
  }
  EXPECT_FALSE(fs::exists(dir / "outside/new"));
  EXPECT_EQ(testing::read_file(outside), "kept");

  ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
  EXPECT_FALSE(ProjectLock::acquire(data_dir(dir / "p")).has_value());
}

// A lock file this user cannot write, as in a folder shared with another user, is locked through
// a descriptor open for reading, and still keeps every other holder out.
TEST(ProjectLock, ALockFileThisUserCannotWriteStillLocks) {
  TempDir dir;
  ASSERT_TRUE(ProjectLock::acquire(data_dir(dir.path())).has_value());
  testing::ScopedLockFault refused(LockStep::OpenForWriting, EACCES);
  std::optional<ProjectLock> first(ProjectLock::acquire(data_dir(dir.path())).value());
  keeps_a_second_holder_out(dir.path(), first);
}

TEST(ProjectLock, ALockFileThisUserCannotWriteOrLockIsNamed) {
  const std::string lock_file = "/.corvane/project.lock";
  {
    SCOPED_TRACE("no lock file, in a folder this user cannot write");
    TempDir dir;
    testing::ScopedLockFault refused(LockStep::OpenForWriting, EACCES);
    auto lock = ProjectLock::acquire(data_dir(dir.path()));
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().to_string(),
              fmt::format("filesystem error at {}{}: Permission denied",
                          dir.path().string(), lock_file));
  }
  {
    SCOPED_TRACE("a file system that locks only files open for writing");
    TempDir dir;
    ASSERT_TRUE(ProjectLock::acquire(data_dir(dir.path())).has_value());
    testing::ScopedLockFault refused(LockStep::OpenForWriting, EACCES);
    testing::ScopedLockFault network(LockStep::LockReadOnly, EBADF);
    auto lock = ProjectLock::acquire(data_dir(dir.path()));
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().to_string(),
              fmt::format("filesystem error at {}{}: this user cannot write the project's lock "
                          "file, and this file system locks only a file open for writing",
                          dir.path().string(), lock_file));
  }
}

TEST(ProjectLock, ANestedTakeOnTheHoldingThreadSharesTheLock) {
  TempDir dir;
  std::atomic<int> stage = 0;
  std::atomic<bool> release = false;
  std::thread holder([&] {
    auto outer = ProjectLock::acquire(data_dir(dir.path()));
    ASSERT_TRUE(outer.has_value());
    {
      // Without re-entrance this take waits for the thread itself, forever.
      auto inner = ProjectLock::acquire(data_dir(dir.path()));
      ASSERT_TRUE(inner.has_value());
      auto innermost = ProjectLock::acquire(data_dir(dir.path() / "." / ""));
      ASSERT_TRUE(innermost.has_value());
      stage = 1;
    }
    stage = 2;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  holder.detach();
  for (int i = 0; i < 500 && stage < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stage, 2) << "a nested take on the holding thread did not return";

  // The inner holders are gone but the outer one is not: other threads still wait.
  std::atomic<bool> other_in = false;
  std::thread other([&] {
    auto lock = ProjectLock::acquire(data_dir(dir.path()));
    ASSERT_TRUE(lock.has_value());
    other_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(other_in);
  release = true;
  other.join();
  EXPECT_TRUE(other_in);
}

}  // namespace
}  // namespace corvane
