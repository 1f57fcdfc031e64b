#include "store/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <utility>

#include "common/fd.h"
#include "store/file_read.h"
#include "store/paths.h"
#include "support/store_faults.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using ProjectRead = Result<std::optional<std::string>> (*)(const RootDir&, const fs::path&);
constexpr ProjectRead kProjectReads[] = {&read_project_file, &read_project_text};

// Reading any of these must answer at once: a FIFO without a writer would block the open, a link
// to /dev/zero would read without end.
TEST(ReadBytes, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.md");
  fs::create_symlink(dir / "fifo.md", dir / "to_fifo.md");
  for (const char* name : {"fifo.md", "zero.md", "to_fifo.md"}) {
    SCOPED_TRACE(name);
    const std::function<Result<std::string>(const fs::path&)> reads[] = {
        [](const fs::path& p) { return outside::read_bytes(p); },
        [](const fs::path& p) { return outside::read_text(p); }};
    for (const auto& read : reads) {
      auto r = read(dir / name);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), OpError::Kind::Fs);
      EXPECT_EQ(r.error().path(), (dir / name).string());
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().cause()->text, "not a regular file");
    }
  }

  dir.write("plain.md", "text");
  fs::create_symlink(dir / "plain.md", dir / "link.md");
  EXPECT_EQ(outside::read_bytes(dir / "plain.md"), "text");
  EXPECT_EQ(outside::read_bytes(dir / "link.md"), "text");
  fs::create_directories(dir / "folder.md");
  auto folder = outside::read_bytes(dir / "folder.md");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().cause()->kind, IoErrorKind::IsADirectory);
  auto missing = outside::read_bytes(dir / "missing.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().cause()->kind, IoErrorKind::NotFound);
}

// A project file is read through no link that leads out of the project: a link in its place is
// followed only to a regular file inside; anything else that is no file to read gives nothing,
// and a failure that is no such case (here a text that is not UTF-8) stays an error.
TEST(ReadProjectFile, FollowsALinkOnlyToAFileInsideTheProject) {
  TempDir dir;
  const fs::path root = dir / "p";
  dir.write("p/docs/plain.md", "plain");
  dir.write("p/other/inside.md", "inside");
  dir.write("outside.md", "secret");
  dir.write("p/docs/latin1.md", "caf\xe9");
  fs::create_directories(dir / "p/docs/folder.md");
  ASSERT_EQ(::mkfifo((dir / "p/docs/fifo.md").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // with the entry's path
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"plain.md", nullptr, "plain"},
      {"relative.md", [](const fs::path& p) { fs::create_symlink("../other/inside.md", p); },
       "inside"},
      {"absolute.md", [&](const fs::path& p) { fs::create_symlink(root / "other/inside.md", p); },
       "inside"},
      {"chain.md", [](const fs::path& p) { fs::create_symlink("relative.md", p); }, "inside"},
      {"out.md", [&](const fs::path& p) { fs::create_symlink(dir / "outside.md", p); },
       std::nullopt},
      {"out_relative.md", [](const fs::path& p) { fs::create_symlink("../../outside.md", p); },
       std::nullopt},
      {"out_and_back.md",
       [](const fs::path& p) { fs::create_symlink("../../p/other/inside.md", p); }, "inside"},
      {"dangling.md", [](const fs::path& p) { fs::create_symlink("gone.md", p); }, std::nullopt},
      {"loop.md", [](const fs::path& p) { fs::create_symlink("loop.md", p); }, std::nullopt},
      {"to_folder.md", [](const fs::path& p) { fs::create_directory_symlink("../other", p); },
       std::nullopt},
      {"to_dev_zero.md", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       std::nullopt},
      {"folder.md", nullptr, std::nullopt},
      {"fifo.md", nullptr, std::nullopt},
      {"missing.md", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root / "docs" / c.name;
    if (c.make) c.make(path);
    for (auto read : kProjectReads) {
      auto r = read(RootDir::open(root).value(), path);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, c.text);
    }
  }
  const RootDir project = RootDir::open(root).value();
  EXPECT_EQ(read_project_file(project, root / "docs/latin1.md"), "caf\xe9");
  auto latin1 = read_project_text(project, root / "docs/latin1.md");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().path(), path_text(root / "docs/latin1.md"));
  EXPECT_EQ(latin1.error().cause()->kind, IoErrorKind::InvalidData);

  // A read that fails otherwise is an error on the path, a link's included: the open of the
  // link's own path, or of its target once an absolute link has been resolved.
  const std::pair<const char*, const char*> failing_opens[] = {
      {"relative.md", "relative.md"},
      {"absolute.md", "inside.md"},
  };
  for (const auto& [name, failing] : failing_opens) {
    SCOPED_TRACE(name);
    testing::ScopedReadOpenHook fail(
        [failing](const fs::path& p) { return p.filename() == failing ? EMFILE : 0; });
    auto failed = read_project_file(project, root / "docs" / name);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().path(), path_text(root / "docs" / name));
    EXPECT_EQ(failed.error().cause()->code, EMFILE);
  }
}

// A folder on the way replaced by a link between the listing and the read, as another process
// could: the read follows it only while it stays inside the project, an absolute link included.
TEST(ReadProjectFile, AFolderSwappedJustBeforeTheReadIsFollowedOnlyInsideTheProject) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> target;  // where the folder's link leads
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"out, relative", [](const TempDir&) { return fs::path("../outside"); }, std::nullopt},
      {"out, absolute", [](const TempDir& d) { return d / "outside"; }, std::nullopt},
      {"inside, relative", [](const TempDir&) { return fs::path("kept"); }, "kept"},
      {"inside, absolute", [](const TempDir& d) { return d / "p/kept"; }, "kept"},
  };
  for (const Case& c : cases) {
    // A fresh project for each read: through a link inside, the file is a regular file again,
    // which the swap would take for a new one to replace.
    for (auto read : kProjectReads) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      const fs::path root = dir / "p";
      dir.write("p/docs/a.md", "plain");
      dir.write("p/kept/a.md", "kept");
      dir.write("outside/a.md", "secret");
      const fs::path target = c.target(dir);
      const testing::Swaps swaps = {{root / "docs/a.md", [&](const fs::path& p) {
                                       fs::remove_all(p.parent_path());
                                       fs::create_directory_symlink(target, p.parent_path());
                                     }}};
      const auto swap = testing::swap_before_read(swaps);
      auto r = read(RootDir::open(root).value(), root / "docs/a.md");
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, c.text);
      ASSERT_TRUE(fs::is_symlink(root / "docs"));
    }
  }
}

// The size the file reports lets the read stop early: every length, around the read buffer's
// size too, comes back whole, and a limit cuts it.
TEST(ReadBytes, WholeFilesAndLimits) {
  TempDir dir;
  for (std::size_t len : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(len);
    std::string text(len, '\0');
    for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    dir.write("f.md", text);
    EXPECT_EQ(outside::read_bytes(dir / "f.md"), text);
    for (std::size_t limit : {std::size_t{0}, len / 2, len, len + 1}) {
      auto fd = open_file(dir / "f.md", O_RDONLY);
      ASSERT_TRUE(fd.has_value());
      EXPECT_EQ(read_open_file(fd->get(), dir / "f.md", limit), text.substr(0, limit));
    }
  }
}

TEST(Listing, SpecialFilesAreLeftOut) {
  TempDir dir;
  dir.write("epics/a.md", "x");
  dir.write("epics/nested/b.md", "x");
  ASSERT_EQ(::mkfifo((dir / "epics/fifo.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "epics/nested/fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "epics/zero.md");
  fs::create_directories(dir / "epics/folder.md");

  const RootDir root = RootDir::open(dir.path()).value();
  auto listed = list_epic_files(root);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "epics/a.md", dir / "epics/folder.md"}));
  EXPECT_EQ(walk_markdown_files(root, dir / "epics"),
            (std::vector<fs::path>{dir / "epics/a.md", dir / "epics/nested/b.md"}));
}

}  // namespace
}  // namespace corvane::store
