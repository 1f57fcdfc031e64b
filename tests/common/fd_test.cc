#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
}  // namespace corvane
