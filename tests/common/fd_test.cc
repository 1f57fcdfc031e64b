#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Each descriptor is closed exactly once, by whoever owns it last; one given up stays open.
TEST(Fd, ClosesWhatItOwnsOnce) {
  auto a = open_file("/dev/null", O_RDONLY);
  auto b = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const int first = a->get();
  const int second = b->get();
  EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
  {
    Fd moved(std::move(*a));
    EXPECT_FALSE(a->valid());
    moved = std::move(*b);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
  }
  EXPECT_FALSE(is_open(second));

  Fd closing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int third = closing.get();
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(closing.valid());
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(is_open(third));

  const int kept = [] {
    Fd given_up(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return given_up.release();
  }();
  EXPECT_TRUE(is_open(kept));
  EXPECT_EQ(Fd(kept).close(), 0);
}

// A folder stream lists every entry, is closed exactly once by whoever owns it last, and a folder
// that cannot be opened is an error with its errno.
TEST(DirStream, ListsAndClosesWhatItOwnsOnce) {
  testing::TempDir dir;
  dir.write("a", "");
  dir.write("b/c", "");
  auto a = DirStream::open(dir.path());
  auto b = DirStream::open(dir.path() / "b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const int first = a->fd();
  const int second = b->fd();
  std::vector<std::string> names;
  while (const dirent* e = a->next()) names.emplace_back(e->d_name);
  EXPECT_EQ(a->read_error(), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
  {
    DirStream moved(std::move(*a));
    moved = std::move(*b);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
  }
  EXPECT_FALSE(is_open(second));

  auto missing = DirStream::open(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  auto file = DirStream::open(dir.path() / "a");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, ENOTDIR);
}

// A folder reader lists every entry once, over as many reads as the folder takes, and leaves the
// descriptor it was given open; one that is no folder ends the listing with its errno.
TEST(FolderReader, ListsEveryEntryOnceAndLeavesTheDescriptorOpen) {
  testing::TempDir dir;
  // Long names, so that the listing takes several reads of the reader's buffer.
  std::vector<std::string> want{".", ".."};
  for (int i = 0; i < 1500; ++i) {
    want.push_back(std::string(60, 'n') + std::to_string(i));
    dir.write(want.back(), "");
  }
  std::sort(want.begin(), want.end());
  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  std::vector<std::string> names;
  {
    FolderReader reader(folder.get());
    while (const dirent64* e = reader.next()) names.emplace_back(e->d_name);
    EXPECT_EQ(reader.read_error(), 0);
    EXPECT_EQ(reader.next(), nullptr);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);
  EXPECT_TRUE(is_open(folder.get()));

  Fd file(::open((dir.path() / want.back()).c_str(), O_RDONLY | O_CLOEXEC));
  FolderReader not_a_folder(file.get());
  EXPECT_EQ(not_a_folder.next(), nullptr);
  EXPECT_EQ(not_a_folder.read_error(), ENOTDIR);
}

}  // namespace
}  // namespace corvane
