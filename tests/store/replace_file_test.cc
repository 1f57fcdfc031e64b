#include "store/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>

#include "support/store_faults.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

using testing::TempDir;
using testing::read_file;

// A name of 250 bytes leaves too little room for the temporary's usual form; the file is still
// created and replaced, and nothing else stays beside it.
TEST(ReplaceFile, WritesAFileWithA250ByteName) {
  TempDir dir;
  const auto target = dir / (std::string(245, 's') + ".json");
  for (const char* content : {"first", "second"}) {
    auto r = outside::replace_file(target, content);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(target), content);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A file system may report a failed write only when the file is closed: the replacement then
// fails before its rename and leaves the old content with nothing beside it.
TEST(ReplaceFile, AFailedCloseOfTheTemporaryFailsTheWrite) {
  TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_TRUE(outside::replace_file(target, "old").has_value());
  testing::ScopedTemporaryCloseFault fault(dir.path(), EIO);
  auto r = outside::replace_file(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The replacement keeps the permission bits and nothing more: a set-user-ID file rewritten by
// another user must not become that user's set-user-ID program.
TEST(ReplaceFile, KeepsThePermissionBitsOnly) {
  TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_TRUE(outside::replace_file(target, "old").has_value());
  ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
  ASSERT_TRUE(outside::replace_file(target, "new").has_value());
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace corvane::store
