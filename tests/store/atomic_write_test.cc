#include "store/atomic_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/blake3.h"
#include "store/temporary_file.h"

#include "support/store_faults.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;
using testing::read_file;

// Hooks that rename as the writer does and keep the temporary's path in `seen`.
AtomicWriteHooks renaming_into(std::filesystem::path& seen) {
  return {.rename =
              [&seen](const std::filesystem::path& from, const std::filesystem::path& to) {
                seen = from;
                return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
              },
          .sleep = {}};
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, CreatesReplacesAndEmpties) {
  TempDir dir;
  const auto target = dir / "T-001.md";
  ASSERT_TRUE(outside::atomic_write(target, "first").has_value());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(outside::atomic_write(target, "second, longer").has_value());
  EXPECT_EQ(read_file(target), "second, longer");
  ASSERT_TRUE(outside::atomic_write(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"T-001.md"});
}

TEST(AtomicWrite, PiecesLandInOrderAndAFailingProducerLeavesTheOldFile) {
  TempDir dir;
  const auto target = dir / "a.bin";
  ASSERT_TRUE(outside::atomic_write(target, "old").has_value());
  auto ok = outside::atomic_write_pieces(target, [](const PieceWriter& write) -> Status {
    for (std::string_view piece : {"one ", "", "two ", "three"}) {
      if (auto r = write(piece); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(read_file(target), "one two three");

  auto failed = outside::atomic_write_pieces(target, [](const PieceWriter& write) -> Status {
    if (auto r = write("half of it"); !r) return r;
    return std::unexpected(OpError::internal("producer gave up"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "internal error: producer gave up");
  EXPECT_EQ(read_file(target), "one two three");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.bin"});
}

// The step before the rename sees the new content complete in the temporary file and the old
// one still in place; when it fails, the old content stays and the temporary file goes. Content
// large enough to be handed to the disk in parts lands whole.
TEST(AtomicWrite, BeforeRenameSeesTheNewContentAndCanRefuseIt) {
  TempDir dir;
  const auto target = dir / "a.bin";
  ASSERT_TRUE(outside::atomic_write(target, "old").has_value());
  std::string big(700'000, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    std::vector<std::string> seen;
    auto r = outside::atomic_write(target, big, [&]() -> Status {
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        seen.push_back(read_file(e.path()) == big ? "new" : read_file(e.path()));
      }
      std::sort(seen.begin(), seen.end());
      if (refuse) return std::unexpected(OpError::internal("not yet"));
      return {};
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.bin"});
    if (refuse) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "internal error: not yet");
      EXPECT_EQ(read_file(target), "old");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(target), big);
    }
  }
}

TEST(AtomicWrite, MissingDirectoryFailsOnTheTemporaryFile) {
  TempDir dir;
  auto r = outside::atomic_write(dir / "missing" / "T-001.md", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OpError::Kind::Fs);
  EXPECT_TRUE(r.error().path().starts_with(path_text(dir / "missing" / "T-001.md.corvane-tmp-")))
      << r.error().path();
  EXPECT_EQ(r.error().cause()->kind, IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A file system may report a failed write only when the file is closed: the write then fails on
// the temporary file, before the rename, and leaves the old content with nothing beside it.
TEST(AtomicWrite, AFailedCloseOfTheTemporaryFailsTheWrite) {
  TempDir dir;
  const auto target = dir / "T-001.md";
  ASSERT_TRUE(outside::atomic_write(target, "old").has_value());
  testing::ScopedTemporaryCloseFault fault(dir.path(), EIO);
  auto r = outside::atomic_write(target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().path().starts_with(path_text(dir / "T-001.md.corvane-tmp-")))
      << r.error().path();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->code, EIO);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"T-001.md"});
}

TEST(AtomicWrite, PathsWithoutParentOrName) {
  auto root = outside::atomic_write("/", "x");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().to_string(), "internal error: path has no parent: /");
  auto dots = outside::atomic_write("/tmp/..", "x");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().to_string(), "internal error: path has no file name: /tmp/..");
}

TEST(AtomicWrite, TemporaryNameCarriesPidAndSixteenHexDigits) {
  TempDir dir;
  std::filesystem::path seen;
  ScopedAtomicWriteHooks hooks(renaming_into(seen));
  ASSERT_TRUE(outside::atomic_write(dir / "a.md", "x").has_value());
  const std::string name = seen.filename();
  const std::string prefix = fmt::format("a.md.corvane-tmp-{}-", ::getpid());
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string hex = name.substr(prefix.size());
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // The writer knows its own temporary names again, and only for their own target.
  EXPECT_TRUE(is_temporary_name(name, "a.md"));
  EXPECT_FALSE(is_temporary_name(name, "a.m"));
  EXPECT_FALSE(is_temporary_name(name, "b.md"));
}

TEST(AtomicWrite, TemporaryNamesOfATarget) {
  struct Case {
    std::string name;
    bool want;
  };
  for (const Case& c : {
           Case{"T-1.md.corvane-tmp-4242-0123456789abcdef", true},
           Case{"T-1.md.corvane-tmp-0-ffffffffffffffff", true},
           Case{"T-1.md.corvane-tmp-4242-0123456789ABCDEF", false},
           Case{"T-1.md.corvane-tmp-4242-0123456789abcde", false},
           Case{"T-1.md.corvane-tmp-4242-0123456789abcdef0", false},
           Case{"T-1.md.corvane-tmp--0123456789abcdef", false},
           Case{"T-1.md.corvane-tmp-4x-0123456789abcdef", false},
           Case{"T-1.md.corvane-tmp-0123456789abcdef", false},
           Case{"T-1.md.corvane-tmp-1-2-0123456789abcdef", false},
           Case{"T-1.mdcorvane-tmp-1-0123456789abcdef", false},
           Case{"T-1.md", false},
           Case{"xT-1.md.corvane-tmp-1-0123456789abcdef", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_temporary_name(c.name, "T-1.md"), c.want);
  }
}

// A name that long keeps its temporary within the 255 bytes a file name may have: a head of the
// name and a hash of all of it stand in for the name. Shorter names keep the plain form.
TEST(AtomicWrite, TemporaryNamesOfLongTargetsStayWithinTheLimit) {
  const std::string long_name = std::string(243, 'd') + "-250.md";
  ASSERT_EQ(long_name.size(), 250u);
  const std::string hash = blake3::hash_hex(long_name).substr(0, 32);
  struct Case {
    std::string target;
    std::uint32_t pid;
    std::string want;
  };
  for (const Case& c : {
           Case{"a.md", 4242, "a.md.corvane-tmp-4242-00000000000000ff"},
           Case{std::string(215, 'x'), 4294967295u,
                std::string(215, 'x') + ".corvane-tmp-4294967295-00000000000000ff"},
           Case{std::string(216, 'x'), 1, std::string(216, 'x') + ".corvane-tmp-1-00000000000000ff"},
           Case{long_name, 4294967295u,
                std::string(182, 'd') + ".corvane-tmp-" + hash + "-4294967295-00000000000000ff"},
           Case{long_name, 7, std::string(182, 'd') + ".corvane-tmp-" + hash + "-7-00000000000000ff"},
           // A head never ends inside a character: the three bytes of U+20AC go together.
           Case{std::string(181, 'e') + "\xE2\x82\xAC" + std::string(60, 'e'), 7,
                std::string(181, 'e') + ".corvane-tmp-" +
                    blake3::hash_hex(std::string(181, 'e') + "\xE2\x82\xAC" + std::string(60, 'e'))
                        .substr(0, 32) +
                    "-7-00000000000000ff"},
           // A name that cannot exist keeps the plain form, which fails as the target would.
           Case{std::string(256, 'y'), 7, std::string(256, 'y') + ".corvane-tmp-7-00000000000000ff"},
       }) {
    SCOPED_TRACE(c.target.size());
    const std::string name = temporary_name(c.target, c.pid, 0xff);
    EXPECT_EQ(name, c.want);
    if (c.target.size() <= 255) {
      EXPECT_LE(name.size(), 255u);
    }
    EXPECT_TRUE(is_temporary_name(name, c.target));
  }

  // Two long names that begin alike never take each other's temporaries, nor does the name of
  // their common head.
  const std::string other = std::string(243, 'd') + "-251.md";
  const std::string head(182, 'd');
  const std::string mine = temporary_name(long_name, 42, 1);
  for (const std::string& name : {mine, temporary_name(other, 42, 1), temporary_name(head, 42, 1)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_temporary_name(name, long_name), name == mine);
  }
  // Names of the shortened form that this writer never makes.
  for (const std::string& name : {
           head + ".corvane-tmp-" + hash + "-42-0123456789ABCDEF",
           head + ".corvane-tmp-" + hash + "--0123456789abcdef",
           head + ".corvane-tmp-" + hash + "-0123456789abcdef",
           head + ".corvane-tmp-" + hash.substr(1) + "-42-0123456789abcdef",
           head + ".corvane-tmp-" + hash + "0-42-0123456789abcdef",
           head.substr(1) + ".corvane-tmp-" + hash + "-42-0123456789abcdef",
           head + "d.corvane-tmp-" + hash + "-42-0123456789abcdef",
       }) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_temporary_name(name, long_name));
  }
  // An earlier release named the temporary after the whole name; its leftovers are still known.
  EXPECT_TRUE(is_temporary_name(long_name + ".corvane-tmp-42-0123456789abcdef", long_name));
}

TEST(AtomicWrite, WritesATargetWithA250ByteName) {
  TempDir dir;
  const auto target = dir / (std::string(247, 'n') + ".md");
  std::filesystem::path seen;
  ScopedAtomicWriteHooks hooks(renaming_into(seen));
  for (const char* content : {"first", "second"}) {
    auto r = outside::atomic_write(target, content);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_file(target), content);
    EXPECT_TRUE(is_temporary_name(seen.filename().native(), target.filename().native()));
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{target.filename()});
}

// Whatever ends a write, an exception too, neither the temporary file nor its descriptor stays.
TEST(AtomicWrite, AThrowingStepLeavesNoTemporaryAndNoDescriptor) {
  // Descriptors of this process that lead to a temporary file of `target` in `dir`, removed or
  // not.
  const auto temporaries_open = [](const std::filesystem::path& dir, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::filesystem::path to = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && to.parent_path() == dir && to.filename().native().starts_with(target + ".corvane-tmp-")) {
        out.push_back(to);
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    bool in_producer;
  };
  for (const Case& c : {Case{"while writing", true}, Case{"before the rename", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto canonical = std::filesystem::canonical(dir.path());
    const auto target = canonical / "a.md";
    ASSERT_TRUE(outside::atomic_write(target, "old").has_value());
    std::size_t open_while_failing = 0;
    const auto fail = [&] {
      open_while_failing = temporaries_open(canonical, "a.md").size() + entries(canonical).size();
      throw std::runtime_error("step failed");
    };
    EXPECT_THROW((void)outside::atomic_write_pieces(
                     target,
                     [&](const PieceWriter& write) -> Status {
                       if (auto r = write("half of it"); !r) return r;
                       if (c.in_producer) fail();
                       return {};
                     },
                     [&]() -> Status {
                       fail();
                       return {};
                     }),
                 std::runtime_error);
    // The step failed with the temporary file there (and open, while writing).
    EXPECT_EQ(open_while_failing, c.in_producer ? 3u : 2u);
    EXPECT_EQ(temporaries_open(canonical, "a.md"), std::vector<std::string>{});
    EXPECT_EQ(entries(canonical), std::vector<std::string>{"a.md"});
    EXPECT_EQ(read_file(target), "old");
  }
}

TEST(AtomicWrite, RenameRetriesOnlyPermissionAndOtherFailures) {
  struct Case {
    std::string name;
    std::vector<int> failures;  // errno of each failed attempt before success (or the end)
    bool succeeds;
    std::vector<int> pauses_ms;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"three denials then success", {EACCES, EPERM, EACCES}, true, {10, 20, 50}, {}},
      {"five denials", {EACCES, EACCES, EACCES, EACCES, EACCES}, false, {10, 20, 50, 100, 200},
       IoErrorKind::PermissionDenied},
      {"other kind is retried", {EMFILE}, true, {10}, {}},
      {"busy stops at once", {EBUSY}, false, {}, IoErrorKind::ResourceBusy},
      {"cross-device stops at once", {EXDEV}, false, {}, IoErrorKind::CrossesDevices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "t.md";
    ASSERT_TRUE(outside::atomic_write(target, "old").has_value());
    std::size_t calls = 0;
    std::vector<int> pauses;
    ScopedAtomicWriteHooks hooks(
        {.rename =
             [&](const auto& from, const auto& to) {
               if (calls < c.failures.size()) return c.failures[calls++];
               ++calls;
               return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
             },
         .sleep = [&](milliseconds d) { pauses.push_back(static_cast<int>(d.count())); }});
    auto r = outside::atomic_write(target, "new");
    EXPECT_EQ(pauses, c.pauses_ms);
    if (c.succeeds) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(target), "new");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().path(), path_text(target));
      EXPECT_EQ(r.error().cause()->kind, c.kind);
      EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.md"});
  }
}

}  // namespace
}  // namespace corvane::store
