#include "common/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/io_error.h"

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
  EXPECT_GT(platform::now_utc(), fixed);
}

TEST(Platform, ScopedRandomOverridesAndRestores) {
  {
    platform::ScopedRandom rnd([](std::span<std::byte> out) {
      for (auto& b : out) b = std::byte{0xab};
    });
    EXPECT_EQ(platform::random_u64(), 0xababababababababULL);
  }
  EXPECT_NE(platform::random_u64(), platform::random_u64());
}

TEST(Platform, KnownFoldersFollowXdgThenHome) {
  const char* old_cfg = getenv("XDG_CONFIG_HOME");
  const char* old_data = getenv("XDG_DATA_HOME");
  const char* old_home = getenv("HOME");
  std::string saved_cfg = old_cfg ? old_cfg : "", saved_data = old_data ? old_data : "",
              saved_home = old_home ? old_home : "";

  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(platform::roaming_app_data_dir(), std::filesystem::path("/x/cfg"));
  EXPECT_EQ(platform::local_app_data_dir(), std::filesystem::path("/home/u/.local/share"));
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(platform::roaming_app_data_dir(), std::filesystem::path("/home/u/.config"));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(platform::roaming_app_data_dir(), std::nullopt);

  auto restore = [](const char* name, const char* old, const std::string& saved) {
    if (old) setenv(name, saved.c_str(), 1); else unsetenv(name);
  };
  restore("XDG_CONFIG_HOME", old_cfg, saved_cfg);
  restore("XDG_DATA_HOME", old_data, saved_data);
  restore("HOME", old_home, saved_home);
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
