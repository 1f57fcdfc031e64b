#include "store/replace_file.h"

#include <gtest/gtest.h>

#include <iterator>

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
    auto r = replace_file(target, content);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(target), content);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace corvane::store
