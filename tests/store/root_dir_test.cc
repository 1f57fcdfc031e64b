#include "store/root_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"
#include "support/store_faults.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using testing::Resolution;
using testing::TempDir;

// A project beside an outside folder that holds what must never be read or changed through it.
class RootDirTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    if (GetParam() == Resolution::Walk) walk_.emplace();
    tmp_.write("p/tasks/T-001.md", "task");
    tmp_.write("p/docs/guides/a.md", "guide");
    tmp_.write("p/work/notes/n.md", "notes");
    tmp_.write("out/a.md", "secret");
    tmp_.write("out/T-001.md", "secret");
    tmp_.write("out/deep/b.md", "secret");
    dir_ = RootDir::open(root()).value();
  }

  fs::path root() const { return tmp_ / "p"; }
  fs::path out() const { return tmp_ / "out"; }

  // Puts a link leading out of the project in place of `rel`.
  void link_out(const std::string& rel) {
    fs::remove_all(root() / rel);
    fs::create_directory_symlink(out(), root() / rel);
  }

  static bool escapes(const Status& s) {
    return !s && s.error().cause() != nullptr &&
           s.error().cause()->text == "path escapes project root";
  }

  TempDir tmp_;
  std::optional<testing::ScopedWalkOnly> walk_;
  RootDir dir_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, RootDirTest,
                         ::testing::Values(Resolution::Kernel, Resolution::Walk),
                         [](const ::testing::TestParamInfo<Resolution>& p) {
                           return testing::resolution_name(p.param);
                         });

// With a folder of the path swapped for a link leading out, each change is refused and nothing
// outside is made, changed, moved or removed; a temporary file never lands there either.
TEST_P(RootDirTest, NoChangeGoesThroughAFolderLinkLeadingOut) {
  struct Case {
    const char* name;
    const char* swapped;
    std::function<Status(const RootDir&, const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"write", "tasks",
       [](const RootDir& d, const fs::path& r) { return atomic_write(d, r / "tasks/T-001.md", "x"); }},
      {"create folders", "docs/guides",
       [](const RootDir& d, const fs::path& r) { return create_folders(d, r / "docs/guides/new/x"); }},
      {"create folder", "docs/guides",
       [](const RootDir& d, const fs::path& r) { return create_folder(d, r / "docs/guides/new"); }},
      {"rename from", "docs/guides",
       [](const RootDir& d, const fs::path& r) {
         return rename_in(d, r / "docs/guides/a.md", r / "docs/a.md");
       }},
      {"rename to", "docs/guides",
       [](const RootDir& d, const fs::path& r) {
         return rename_in(d, r / "tasks/T-001.md", r / "docs/guides/T-001.md");
       }},
      {"remove file", "docs/guides",
       [](const RootDir& d, const fs::path& r) { return remove_file_in(d, r / "docs/guides/a.md"); }},
      {"remove tree", "docs/guides",
       [](const RootDir& d, const fs::path& r) { return remove_tree_in(d, r / "docs/guides/deep"); }},
      {"remove folder", "docs/guides",
       [](const RootDir& d, const fs::path& r) {
         return remove_folder_in(d, r / "docs/guides/deep");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.write("p/tasks/T-001.md", "task");
    link_out(c.swapped);
    const std::string before = testing::listing(out());
    EXPECT_TRUE(escapes(c.change(dir_, root())));
    EXPECT_EQ(testing::listing(out()), before);
    fs::remove(root() / c.swapped);
    fs::create_directories(root() / c.swapped);
  }
}

// The entry itself is what a removal takes: a link leading out goes, and what it led to stays;
// a folder with such a link inside goes with the link, its target untouched.
TEST_P(RootDirTest, RemovalsTakeLinksNotWhatTheyLeadTo) {
  link_out("docs/guides");
  fs::create_directory_symlink(out(), root() / "work/notes/away");
  const std::string before = testing::listing(out());
  ASSERT_TRUE(remove_tree_in(dir_, root() / "docs/guides").has_value());
  ASSERT_TRUE(remove_tree_in(dir_, root() / "work").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "docs/guides")));
  EXPECT_FALSE(fs::exists(root() / "work"));
  EXPECT_EQ(testing::listing(out()), before);
}

// A tree as deep as the removal goes is removed whole; one deeper is refused, and what the
// refusal met stays. The check before a removal answers as the removal does, removing nothing.
TEST_P(RootDirTest, ATreeIsRemovedDownToTheDepthBound) {
  const auto nest = [&](const std::string& top, int levels) {
    fs::path p = root() / top;
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    tmp_.write(fs::relative(p / "leaf.md", tmp_.path()).string(), "x");
  };
  nest("deep", 255);
  const std::string before = testing::listing(root());
  ASSERT_TRUE(can_remove_tree_in(dir_, root() / "deep").has_value());
  EXPECT_EQ(testing::listing(root()), before);
  ASSERT_TRUE(remove_tree_in(dir_, root() / "deep").has_value());
  EXPECT_FALSE(fs::exists(root() / "deep"));

  nest("deeper", 256);
  fs::path deepest = root() / "deeper";
  for (int i = 0; i < 256; ++i) deepest /= "d";
  const std::string deeper = testing::listing(root());
  auto checked = can_remove_tree_in(dir_, root() / "deeper");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), OpError::fs_errno(deepest, ELOOP));
  EXPECT_EQ(testing::listing(root()), deeper);
  auto refused = remove_tree_in(dir_, root() / "deeper");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), checked.error());
  EXPECT_TRUE(fs::exists(deepest));
}

// Links that stay inside keep working for every kind of access; absolute ones too.
TEST_P(RootDirTest, LinksThatStayInsideWork) {
  fs::remove_all(root() / "docs");
  fs::create_directory_symlink("work", root() / "docs");
  fs::create_directory_symlink(root() / "work/notes", root() / "abs");
  ASSERT_TRUE(atomic_write(dir_, root() / "docs/new.md", "new").has_value());
  EXPECT_EQ(testing::read_file(root() / "work/new.md"), "new");
  EXPECT_EQ(read_text(dir_, root() / "abs/n.md").value(), "notes");
  ASSERT_TRUE(create_folders(dir_, root() / "docs/x/y").has_value());
  EXPECT_TRUE(fs::is_directory(root() / "work/x/y"));
  ASSERT_TRUE(rename_in(dir_, root() / "docs/new.md", root() / "abs/moved.md").has_value());
  EXPECT_EQ(testing::read_file(root() / "work/notes/moved.md"), "new");
  EXPECT_EQ(walk_layout_folder(dir_, "docs"),
            (std::vector<fs::path>{root() / "docs/notes/moved.md", root() / "docs/notes/n.md"}));
}

// The check of a preview answers what the creation would: the same refusal, made before anything
// is created, or success; and it makes nothing.
TEST_P(RootDirTest, CanCreateFoldersAnswersAsCreateFoldersWould) {
  fs::create_directory_symlink(out(), root() / "docs/out");
  fs::create_symlink(root() / "missing", root() / "docs/dangling");
  fs::create_directory_symlink("../work", root() / "docs/work");
  for (const char* rel : {"docs/new/deep", "docs/guides", "docs/guides/a.md", "docs/guides/a.md/x",
                          "docs/out/x", "docs/dangling/x", "docs/work/x", "tasks/T-001.md/x/y"}) {
    SCOPED_TRACE(rel);
    const auto before = testing::listing(root());
    const Status checked = can_create_folders(dir_, root() / rel);
    EXPECT_EQ(testing::listing(root()), before);
    EXPECT_EQ(checked, create_folders(dir_, root() / rel));
  }
  EXPECT_TRUE(fs::is_directory(root() / "docs/new/deep"));
  EXPECT_TRUE(fs::is_directory(root() / "work/x"));
  EXPECT_FALSE(fs::exists(out() / "x"));
}

// A listing leaves out a link leading out, lists one leading inside as what it leads to, and one
// leading nowhere as nothing; the walk enters no link at all.
TEST_P(RootDirTest, ListingsKeepToTheProject) {
  fs::create_directory_symlink(out(), root() / "docs/out");
  fs::create_symlink(out() / "a.md", root() / "docs/leak.md");
  fs::create_directory_symlink("../work", root() / "docs/work");
  fs::create_symlink("gone.md", root() / "docs/gone.md");
  auto listed = list_folder(dir_, root() / "docs");
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, EntryKind> kinds;
  for (const FolderEntry& e : *listed) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"gone.md", EntryKind::Nothing},
                                                     {"guides", EntryKind::Folder},
                                                     {"work", EntryKind::Folder}}));
  EXPECT_EQ(walk_layout_folder(dir_, "docs"), std::vector<fs::path>{root() / "docs/guides/a.md"});
  EXPECT_EQ(list_layout_files(dir_, "docs").value(), std::vector<fs::path>{root() / "docs/gone.md"});
  link_out("tasks");
  EXPECT_TRUE(walk_layout_folder(dir_, "tasks").empty());
  EXPECT_TRUE(list_layout_files(dir_, "tasks").value().empty());
  EXPECT_FALSE(read_project_file(dir_, root() / "tasks/T-001.md").value().has_value());
  auto read = read_bytes(dir_, root() / "tasks/T-001.md");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().cause()->text, "path escapes project root");
}

// A write keeps the permission bits of the file it replaces, never its set-user-ID, set-group-ID
// or sticky bit (the new file is the writer's); a new file gets what the umask leaves.
TEST_P(RootDirTest, AWriteKeepsTheModeOfTheFileItReplaces) {
  const struct {
    mode_t old_mode;
    mode_t want;
  } cases[] = {{0600, 0600},  {0777, 0777},  {06755, 0755},
               {04700, 0700}, {02750, 0750}, {01644, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.old_mode));
    ASSERT_EQ(::chmod((root() / "tasks/T-001.md").c_str(), c.old_mode), 0);
    ASSERT_TRUE(atomic_write(dir_, root() / "tasks/T-001.md", "new").has_value());
    struct stat st{};
    ASSERT_EQ(::stat((root() / "tasks/T-001.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
  const mode_t old_mask = ::umask(022);
  auto written = atomic_write(dir_, root() / "tasks/T-002.md", "new");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value());
  struct stat st{};
  ASSERT_EQ(::stat((root() / "tasks/T-002.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A held listing keeps the folder it listed: its entries are read by name from that folder even
// once the path leads out, and a name that is a link there is refused rather than followed.
TEST_P(RootDirTest, AHeldListingReadsItsEntriesFromTheFolderItListed) {
  tmp_.write("p/docs/guides/sub/b.md", "sub");
  fs::create_symlink("a.md", root() / "docs/guides/alias.md");
  auto held = list_held_folder(dir_, root() / "docs/guides", Metadata::Folders);
  ASSERT_TRUE(held.has_value());
  std::map<std::string, bool> has_metadata;
  for (const FolderEntry& e : held->entries) has_metadata[e.name] = e.st.has_value();
  // Folders and links carry their metadata; plain files only what the folder tells.
  EXPECT_EQ(has_metadata, (std::map<std::string, bool>{
                              {"a.md", false}, {"alias.md", true}, {"sub", true}}));

  fs::rename(root() / "docs/guides", root() / "docs/moved");
  link_out("docs/guides");
  EXPECT_EQ(read_entry(held->folder, "a.md", root() / "docs/guides/a.md").value(), "guide");

  auto link = read_entry(held->folder, "alias.md", root() / "docs/guides/alias.md");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().cause()->code, ELOOP);
  for (const char* name : {"", ".", "..", "sub/b.md"}) {
    SCOPED_TRACE(name);
    auto bad = read_entry(held->folder, name, root() / "docs/guides" / name);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().cause(), nullptr);
  }
  EXPECT_FALSE(read_entry(held->folder, "sub", root() / "docs/guides/sub").has_value());
}

// A child folder flipped with a link to a folder outside, as fast as another thread can: each
// open either holds the real folder or refuses the link, and never names the folder by what a
// second look found there.
TEST(OpenChildFolder, AnEntryFlippedBetweenAFolderAndALinkIsOpenedOrRefusedAsALink) {
  TempDir tmp;
  fs::create_directories(tmp / "p/data");
  fs::create_directories(tmp / "out");
  fs::create_directory_symlink(tmp / "out", tmp / "p/data.swap");
  struct stat real {};
  ASSERT_EQ(::stat((tmp / "p/data").c_str(), &real), 0);
  const RootDir root = RootDir::open(tmp / "p").value();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string a = (tmp / "p/data").string();
    const std::string b = (tmp / "p/data.swap").string();
    while (!stop.load(std::memory_order_relaxed)) {
      (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  std::vector<std::string> wrong;
  for (int i = 0; i < 2000; ++i) {
    auto dir = root.open_child_folder("data", RootDir::Missing::Fail);
    if (dir) {
      struct stat st {};
      if (::fstat(dir->fd(), &st) != 0 || st.st_ino != real.st_ino) wrong.push_back("other folder");
    } else if (dir.error().cause() == nullptr || dir.error().cause()->code != ELOOP) {
      wrong.push_back(dir.error().to_string());
    }
  }
  stop = true;
  flipper.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " opens went wrong, first: " << wrong.front();
}

// A child folder knows whether the entry at its name is still the folder it holds, and follows
// another in place: every copy, and every name formed through its descriptor, then leads there.
TEST(OpenChildFolder, TellsWhetherItIsStillAtItsNameAndTakesThePlaceOfAnother) {
  TempDir dir;
  const RootDir root = RootDir::open(dir.path()).value();
  EXPECT_EQ(root.parent(), nullptr);
  EXPECT_TRUE(root.at_its_name());
  const RootDir child = root.open_child_folder("d", RootDir::Missing::Create).value();
  const RootDir copy = child;
  ASSERT_NE(child.parent(), nullptr);
  EXPECT_EQ(child.parent()->fd(), root.fd());
  EXPECT_TRUE(child.at_its_name());

  const std::string through = fmt::format("/proc/self/fd/{}/", copy.fd());
  fs::rename(dir / "d", dir / "d.old");
  EXPECT_FALSE(copy.at_its_name());
  fs::create_directory_symlink(dir / "d.old", dir / "d");
  EXPECT_FALSE(copy.at_its_name());
  fs::remove(dir / "d");
  dir.write("d/new", "");
  EXPECT_FALSE(copy.at_its_name());

  const RootDir now = root.open_child_folder("d", RootDir::Missing::Fail).value();
  const int number = child.fd();
  ASSERT_TRUE(child.take_place_of(now).has_value());
  EXPECT_EQ(child.fd(), number);
  EXPECT_TRUE(copy.at_its_name());
  EXPECT_TRUE(fs::exists(through + "new"));
  EXPECT_TRUE(is_file_in(copy, copy.path() / "new"));
}

}  // namespace
}  // namespace corvane::store
