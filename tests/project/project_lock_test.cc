#include "project/project_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/fd.h"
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

// A data folder held open that is no longer the one at `<root>/.corvane` is followed by the next
// take of its lock: the lock is taken in the folder at the name, which every other process takes,
// after whoever holds the old folder's lock has let it go; the folder set aside is left unlocked.
TEST(ProjectLock, ATakeFollowsTheDataFolderNowAtItsName) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    // Where the old folder went, when it stays; a take waits for its holder then.
    const char* aside;
  };
  const Case cases[] = {
      {"replaced by a copy",
       [](const fs::path& d) {
         fs::copy(d, d.string() + ".copy", fs::copy_options::recursive);
         fs::rename(d, d.string() + ".bak");
         fs::rename(d.string() + ".copy", d);
       },
       ".corvane.bak"},
      {"renamed aside", [](const fs::path& d) { fs::rename(d, d.string() + ".bak"); },
       ".corvane.bak"},
      {"removed", [](const fs::path& d) { fs::remove_all(d); }, nullptr},
      {"removed and made again",
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const store::RootDir held = data_dir(dir.path());
    std::optional<ProjectLock> old_holder;
    std::thread holder(
        [&] { old_holder.emplace(ProjectLock::acquire(data_dir(dir.path())).value()); });
    holder.join();
    c.change(dir / ".corvane");

    std::atomic<bool> in = false;
    std::optional<ProjectLock> taken;
    std::thread taker([&] {
      auto lock = ProjectLock::acquire(held);
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      taken.emplace(std::move(*lock));
      in = true;
    });
    if (c.aside != nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(in);
    }
    old_holder.reset();
    taker.join();
    ASSERT_TRUE(in);
    EXPECT_TRUE(held.at_its_name());
    EXPECT_TRUE(fs::is_regular_file(dir / ".corvane/project.lock"));
    if (c.aside != nullptr) {
      const Fd aside(::open((dir / c.aside / "project.lock").c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(::flock(aside.get(), LOCK_EX | LOCK_NB), 0);
    }
    keeps_a_second_holder_out(dir.path(), taken);
  }
}

// A thread that holds the lock never follows a replaced folder in a nested take: its work stays
// in one folder. Its next take afresh follows.
TEST(ProjectLock, ANestedTakeNeverFollows) {
  TempDir dir;
  const store::RootDir held = data_dir(dir.path());
  std::optional<ProjectLock> outer(ProjectLock::acquire(held).value());
  std::filesystem::rename(dir / ".corvane", dir / ".corvane.bak");
  {
    auto inner = ProjectLock::acquire(held);
    ASSERT_TRUE(inner.has_value()) << inner.error().to_string();
    auto followed = follow_data_dir(held);
    ASSERT_TRUE(followed.has_value()) << followed.error().to_string();
    EXPECT_FALSE(*followed);
    EXPECT_FALSE(held.at_its_name());
  }
  outer.reset();
  auto followed = follow_data_dir(held);
  ASSERT_TRUE(followed.has_value()) << followed.error().to_string();
  EXPECT_TRUE(*followed);
  EXPECT_TRUE(held.at_its_name());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".corvane/project.lock"));
}

// A lock file removed or replaced under its holder: whoever waited on it, once it is let go, goes
// on to the file at the name, which others take meanwhile, instead of holding a lock nobody else
// takes.
TEST(ProjectLock, ALockFileRemovedOrReplacedUnderItsHolderIsNotKept) {
  namespace fs = std::filesystem;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    TempDir dir;
    std::optional<ProjectLock> first(ProjectLock::acquire(data_dir(dir.path())).value());
    std::atomic<bool> waiter_in = false;
    std::thread waiter([&] {
      auto lock = ProjectLock::acquire(data_dir(dir.path()));
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      waiter_in = true;
    });
    // The waiter has opened the old file and waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (replaced) {
      dir.write("other", "");
      fs::rename(dir / "other", dir / ".corvane/project.lock");
    } else {
      fs::remove(dir / ".corvane/project.lock");
    }
    std::optional<ProjectLock> third;
    std::thread([&] { third.emplace(ProjectLock::acquire(data_dir(dir.path())).value()); }).join();
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waiter_in);
    third.reset();
    waiter.join();
    EXPECT_TRUE(waiter_in);
  }
}

}  // namespace
}  // namespace corvane
