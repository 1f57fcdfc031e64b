/*
 * Tests the trees of files embedded in the program and the lookup of entries by path.
 * expect_well_formed checks the shape of a whole tree, while the tests look up paths in the
 * starters tree, in a small tree built by hand and in a generated one that is compared with its
 * source folder on disk.
 */
#include "templates/embedded.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace corvane::templates {

// Built by the test target from tests/templates/embed_fixture.
const Entry& embed_fixture_tree();

namespace {

// Every folder of the tree holds its entries in ascending byte order of their paths, each path
// being the folder's path, '/', and one more name.
void expect_well_formed(const Entry& folder) {
  // The root has an empty path and its entries have no leading slash, so its base is empty; for
  // the folder "a/b" it is "a/b/".
  const std::string base = folder.path.empty() ? "" : std::string(folder.path) + "/";
  std::string_view previous;
  for (const Entry& e : folder.entries) {
    SCOPED_TRACE(e.path);
    EXPECT_TRUE(e.path.starts_with(base));
    // What is left after the base must be one name: "a/b/c.bin" in "a/b" leaves "c.bin", while
    // "a/b/c.bin" directly in "a" would leave "b/c.bin" and fail.
    EXPECT_EQ(e.path.substr(base.size()).find('/'), std::string_view::npos);
    // Strictly less, so a duplicate fails too. The first entry is compared with an empty view,
    // which also rules out an empty path.
    EXPECT_LT(previous, e.path);
    previous = e.path;
    if (e.is_dir) expect_well_formed(e);
  }
}

TEST(Embedded, StartersTreeIsSortedAndNested) {
  const Entry& root = starters_tree();
  ASSERT_TRUE(root.is_dir);
  expect_well_formed(root);
  std::vector<std::string_view> top;
  for (const Entry& e : root.entries) top.push_back(e.path);
  EXPECT_EQ(top, (std::vector<std::string_view>{"doc", "project", "task"}));
}

TEST(Embedded, FindComparesWholePathsExactly) {
  const Entry& root = starters_tree();
  struct Case {
    const char* path;
    // Kept apart from `path` because the entry found carries its own spelling: "project//sample/"
    // finds "project/sample".
    const char* want;  // nullptr: not found
    bool is_dir;
  };
  // Doubled and trailing slashes are passed over, but a leading slash, a "." step, another letter
  // case, a missing extension or a bare file name finds nothing. The empty path does not find the
  // root either.
  const Case cases[] = {
      {"task", "task", true},
      {"task/bug-report.md", "task/bug-report.md", false},
      {"project/sample/docs/architecture/overview.md",
       "project/sample/docs/architecture/overview.md", false},
      {"project/sample/docs/PRD.md", "project/sample/docs/PRD.md", false},
      {"project//sample/", "project/sample", true},
      {"/doc/readme.md", nullptr, false},
      {"project/sample/docs/prd.md", nullptr, false},
      {"Task", nullptr, false},
      {"bug-report.md", nullptr, false},
      {"project/sample/docs/architecture/overview", nullptr, false},
      {"project/./sample", nullptr, false},
      {"", nullptr, false},
      {"/", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Entry* e = find(root, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    // Stops the test here, as the next lines read through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, c.want);
    EXPECT_EQ(e->is_dir, c.is_dir);
  }
}

TEST(Embedded, FilesCarryTheirBytesAndNames) {
  const Entry* readme = find(starters_tree(), "doc/readme.md");
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->name(), "readme.md");
  EXPECT_TRUE(readme->bytes().starts_with("---\nlabel: README\n"));
  EXPECT_EQ(readme->bytes().size(), readme->data.size());
  // A path without a slash is its own name.
  EXPECT_EQ(find(starters_tree(), "project")->name(), "project");
}

TEST(Embedded, FindSearchesTreesBuiltByHand) {
  // Static, so that the constexpr entries below can refer to these arrays. The zero byte and 0xff
  // show that content is not treated as a C string or as text.
  static constexpr unsigned char kBytes[] = {'h', 'i', 0, 0xff};
  static constexpr Entry kInner[] = {{.path = "a/b/c.bin", .data = kBytes}};
  static constexpr Entry kA[] = {{.path = "a/b", .is_dir = true, .entries = kInner},
                                 {.path = "a/empty.txt"}};
  static constexpr Entry kTop[] = {{.path = "a", .is_dir = true, .entries = kA}};
  const Entry root{.is_dir = true, .entries = kTop};
  const Entry* c = find(root, "a/b/c.bin");
  ASSERT_NE(c, nullptr);
  // The length is given because the literal alone would end at its zero byte.
  EXPECT_EQ(c->bytes(), std::string_view("hi\0\xff", 4));
  const Entry* empty = find(root, "a/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->bytes(), "");
  // "a/b/c" is only the beginning of the name "c.bin", and "b/c.bin" lacks its top folder; neither
  // is a whole path from the root.
  EXPECT_EQ(find(root, "a/b/c"), nullptr);
  EXPECT_EQ(find(root, "b/c.bin"), nullptr);
}

TEST(Embedded, GeneratedTreeMatchesTheFilesOnDisk) {
  const std::filesystem::path source = CORVANE_EMBED_FIXTURE_DIR;
  const Entry& root = embed_fixture_tree();
  expect_well_formed(root);
  std::vector<std::string_view> top;
  for (const Entry& e : root.entries) top.push_back(e.path);
  // The order is by each folder's own entries, not by a flat list of files. There "a-b.txt" would
  // come before "a/z.txt", since '-' (0x2d) is below '/' (0x2f); here the folder "a" comes first,
  // being a prefix of "a-b.txt".
  EXPECT_EQ(top, (std::vector<std::string_view>{"a", "a-b.txt", "bytes", "empty.txt",
                                                "na\xc3\xafve name.txt"}));
  for (const char* rel :
       {"a/z.txt", "a-b.txt", "bytes/all.bin", "empty.txt", "na\xc3\xafve name.txt"}) {
    SCOPED_TRACE(rel);
    const Entry* e = find(root, rel);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->is_dir);
    // Compares every byte with the file on disk; read_file fails the test itself if the source is
    // missing, so an empty result cannot pass unnoticed.
    EXPECT_EQ(e->bytes(), testing::read_file(source / rel));
  }
  EXPECT_EQ(find(root, "bytes/all.bin")->bytes().size(), 256u);
}

}  // namespace
}  // namespace corvane::templates
