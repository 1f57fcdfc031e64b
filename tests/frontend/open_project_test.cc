/*
 * Checks on the real filesystem when a directory counts as a project root, and what
 * find_project_root returns for a path it is given.
 */
#include "frontend/open_project.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::frontend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(IsProjectRoot, NeedsProjectJsonBesideACorvaneDirectory) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    bool want;
  };
  const Case cases[] = {
      {"both",
       [](const TempDir& d) {
         d.write("project.json", "{}");
         fs::create_directory(d / ".corvane");
       },
       true},
      {"project.json may be any kind of entry",
       [](const TempDir& d) {
         fs::create_directory(d / "project.json");
         fs::create_directory(d / ".corvane");
       },
       true},
      {"links are followed",
       [](const TempDir& d) {
         d.write("real/project.json", "{}");
         fs::create_directory(d / "real-corvane");
         fs::create_symlink(d / "real" / "project.json", d / "project.json");
         fs::create_directory_symlink(d / "real-corvane", d / ".corvane");
       },
       true},
      {"no .corvane", [](const TempDir& d) { d.write("project.json", "{}"); }, false},
      {".corvane is a file",
       [](const TempDir& d) {
         d.write("project.json", "{}");
         d.write(".corvane", "");
       },
       false},
      {"project.json only inside .corvane",
       [](const TempDir& d) { d.write(".corvane/project.json", "{}"); }, false},
      {"dangling project.json link",
       [](const TempDir& d) {
         // The link itself exists and .corvane is in place, so the missing target alone has to
         // make the answer false.
         fs::create_symlink(d / "gone", d / "project.json");
         fs::create_directory(d / ".corvane");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row keeps entries made by one case from satisfying the next.
    TempDir dir;
    c.make(dir);
    EXPECT_EQ(is_project_root(dir.path()), c.want);
  }
  EXPECT_FALSE(is_project_root("/nonexistent/corvane/dir"));
}

TEST(FindProjectRoot, GivenPathIsReturnedAsTyped) {
  TempDir dir;
  dir.write("p/project.json", "{}");
  fs::create_directory(dir / "p" / ".corvane");
  auto root = find_project_root(dir / "p" / ".");
  ASSERT_TRUE(root.has_value());
  // The trailing "." must survive: the path is checked but not normalised.
  EXPECT_EQ(*root, dir / "p" / ".");
  // The parent directory p is a project root, yet the answer is NoProject, because a path that is
  // given is not searched upwards.
  auto none = find_project_root(dir / "p" / ".corvane");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), CliError::Kind::NoProject);
}

}  // namespace
}  // namespace corvane::frontend
