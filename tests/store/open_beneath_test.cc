#include "store/open_beneath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "store/file_read.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What an open gave, as one text: the file's content, the folder or the FIFO it opened, or the
// name of the errno it failed with.
std::string outcome(const std::expected<Fd, IoError>& fd, const fs::path& root) {
  if (!fd) return strerrorname_np(fd.error().code);
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return "fstat failed";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISREG(st.st_mode) && (::fcntl(fd->get(), F_GETFL) & O_PATH) != 0) return "a file";
  if (S_ISDIR(st.st_mode)) {
    struct stat root_st{};
    if (::stat(root.c_str(), &root_st) != 0) return "stat failed";
    return st.st_ino == root_st.st_ino ? "the root" : "a folder below";
  }
  auto text = read_open_file(fd->get(), root);
  return text ? *text : "read failed";
}

// The kernel's RESOLVE_BENEATH and the walk that stands in for it where openat2 is refused give
// the same answer for every path: links and ".." are followed while they stay below the root,
// and anything that would lead out, an absolute link even back inside included, is EXDEV.
TEST(OpenBeneath, TheKernelAndTheWalkGiveTheSameAnswers) {
  TempDir dir;
  const fs::path root = dir / "p";
  dir.write("p/a.md", "a");
  dir.write("p/sub/b.md", "b");
  dir.write("outside.md", "secret");
  dir.write("outside/c.md", "secret");
  ASSERT_EQ(::mkfifo((root / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("../a.md", root / "sub/rel.md");
  fs::create_symlink("sub/rel.md", root / "chain.md");
  fs::create_directory_symlink("sub", root / "linked");
  fs::create_symlink("../outside.md", root / "up.md");
  fs::create_symlink(root / "a.md", root / "absolute.md");
  fs::create_directory_symlink("../outside", root / "out");
  fs::create_symlink("../p/a.md", root / "out_and_back.md");
  fs::create_symlink("loop.md", root / "loop.md");
  fs::create_symlink("gone.md", root / "dangling.md");
  // A chain of 40 links is the most the kernel follows on one path.
  for (int i = 0; i <= 40; ++i) {
    fs::create_symlink(i == 0 ? "a.md" : "hop" + std::to_string(i - 1),
                       root / ("hop" + std::to_string(i)));
  }

  struct Case {
    std::string rel;
    int flags;
    std::string want;
  };
  constexpr int kRead = O_RDONLY | O_NONBLOCK;
  const Case cases[] = {
      {"a.md", kRead, "a"},
      {"sub/b.md", kRead, "b"},
      {"./sub/../a.md", kRead, "a"},
      {"sub/rel.md", kRead, "a"},
      {"chain.md", kRead, "a"},
      {"linked/b.md", kRead, "b"},
      {"linked/../a.md", kRead, "a"},
      {"linked/rel.md", kRead, "a"},
      {"hop39", kRead, "a"},
      {"hop40", kRead, "ELOOP"},
      {"", kRead, "the root"},
      {"sub/..", kRead, "the root"},
      {"linked", O_RDONLY | O_DIRECTORY, "a folder below"},
      {"fifo.md", kRead, "fifo"},
      {"../p/a.md", kRead, "EXDEV"},
      {"sub/../../p/a.md", kRead, "EXDEV"},
      {(root / "a.md").string(), kRead, "EXDEV"},
      {"up.md", kRead, "EXDEV"},
      {"absolute.md", kRead, "EXDEV"},
      {"out/c.md", kRead, "EXDEV"},
      {"out_and_back.md", kRead, "EXDEV"},
      {"loop.md", kRead, "ELOOP"},
      {"dangling.md", kRead, "ENOENT"},
      {"missing.md", kRead, "ENOENT"},
      {"a.md/x.md", kRead, "ENOTDIR"},
      {"a.md/", kRead, "ENOTDIR"},
      {"sub/rel.md/", kRead, "ENOTDIR"},
      {"a.md", O_RDONLY | O_DIRECTORY, "ENOTDIR"},
      {"chain.md", kRead | O_NOFOLLOW, "ELOOP"},
      {"linked/rel.md", kRead | O_NOFOLLOW, "ELOOP"},
      {"chain.md", O_PATH, "a file"},
      {"linked", O_PATH, "a folder below"},
      {"up.md", O_PATH, "EXDEV"},
      {"dangling.md", O_PATH, "ENOENT"},
      {"chain.md", O_PATH | O_NOFOLLOW, "a link"},
  };
  auto at = open_file(root, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(at.has_value());
  auto probe = open_beneath_kernel(at->get(), "a.md", kRead);
  const bool kernel_refuses =
      !probe && (probe.error().code == ENOSYS || probe.error().code == EPERM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(outcome(open_beneath_walk(at->get(), c.rel.c_str(), c.flags), root), c.want);
    if (!kernel_refuses) {
      EXPECT_EQ(outcome(open_beneath_kernel(at->get(), c.rel.c_str(), c.flags), root), c.want);
    }
    EXPECT_EQ(outcome(open_beneath(at->get(), c.rel.c_str(), c.flags), root), c.want);
  }
  if (kernel_refuses) GTEST_SKIP() << "openat2 is refused here; only the walk was compared";
}

}  // namespace
}  // namespace corvane::store
