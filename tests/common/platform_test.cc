/*
 * Checks that overrides of the clock and the random source hold for one scope and end with it,
 * that the folder lookup follows the environment, and that errno values map to error kinds.
 * Overrides work by lifetime, so checks on the replaced source sit inside the braces and checks on
 * the real one after them.
 */
#include "common/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/io_error.h"
#include "support/scoped_env.h"

namespace corvane {
namespace {

TEST(Platform, ScopedClockOverridesAndRestores) {
  using namespace std::chrono;
  const platform::SysTime fixed = sys_days{2024y / January / 31} + 12h;
  {
    platform::ScopedClock clock([&] { return fixed; }, [] { return 2024y / January / 30d; });
    EXPECT_EQ(platform::now_utc(), fixed);
    EXPECT_EQ(platform::local_date(), 2024y / January / 30d);
  }
  // The fixed moment lies in January 2024, so the real clock must read later once the override is
  // gone.
  EXPECT_GT(platform::now_utc(), fixed);
}

TEST(Platform, ScopedRandomOverridesAndRestores) {
  {
    platform::ScopedRandom rnd([](std::span<std::byte> out) {
      for (auto& b : out) b = std::byte{0xab};
    });
    // All eight bytes are equal, so the expected number holds for either byte order.
    EXPECT_EQ(platform::random_u64(), 0xababababababababULL);
  }
  EXPECT_NE(platform::random_u64(), platform::random_u64());
}

TEST(Platform, KnownFoldersFollowXdgThenHome) {
  testing::ScopedEnv home("HOME", "/home/u");
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", "/x/cfg");
  testing::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(platform::roaming_app_data_dir(), std::filesystem::path("/x/cfg"));
  EXPECT_EQ(platform::local_app_data_dir(), std::filesystem::path("/home/u/.local/share"));
  {
    testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
    // HOME is still set here, so the refused relative path gives way to its .config folder.
    EXPECT_EQ(platform::roaming_app_data_dir(), std::filesystem::path("/home/u/.config"));
  }
  testing::ScopedEnv no_cfg("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(platform::roaming_app_data_dir(), std::nullopt);
}

TEST(IoError, KindsOfErrno) {
  EXPECT_EQ(io_error_kind(ENOENT), IoErrorKind::NotFound);
  EXPECT_EQ(io_error_kind(EACCES), IoErrorKind::PermissionDenied);
  EXPECT_EQ(io_error_kind(EPERM), IoErrorKind::PermissionDenied);
  EXPECT_EQ(io_error_kind(EXDEV), IoErrorKind::CrossesDevices);
  EXPECT_EQ(io_error_kind(EMFILE), IoErrorKind::Other);
  EXPECT_EQ(IoError::from_errno(ENOENT).text, "No such file or directory");
}

}  // namespace
}  // namespace corvane
