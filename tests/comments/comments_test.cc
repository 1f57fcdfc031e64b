/*
 * Checks how a task's comments are stored as one JSON object per line in .corvane/comments under
 * the project root. The tests write the file through save_comments or by hand, read it back
 * through load_comments and read_comments_file, and compare exact bytes or the kind, path and text
 * of the error. The root is opened anew for each call, so nothing passes from one call to the next
 * except through the disk. The last test looks only at the JSON schema of the comment type.
 */
#include "comments/comments.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;
using testing::read_file;

// The project folder opened as a command opens it.
store::RootDir at(const std::filesystem::path& root) { return store::RootDir::open(root).value(); }

// Has to be a valid UUID, because the helper below dereferences the parsed value without a check.
constexpr std::string_view kId = "0190a4c8-7d3e-7c1f-8b2a-0123456789ab";

// The time must be valid RFC 3339, as its parse result is dereferenced unchecked. The body holds
// quotes and a line break, so each saved comment also tests that escaping keeps it on one line.
Comment comment(std::string_view created) {
  return Comment{*Uuid::parse(kId), EntityId("T-001"), "ana", "Looks \"good\"\nto me",
                 *Instant::parse_rfc3339(created), std::nullopt};
}

TEST(Comments, MissingFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  auto list = comments::load_comments(at(dir.path()), EntityId("T-001"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto raw = comments::read_comments_file(at(dir.path()), EntityId("T-001"));
  ASSERT_TRUE(raw.has_value());
  // The outer value says that reading worked, the inner one whether there is a file. Loading turns
  // the same situation into an empty list.
  EXPECT_FALSE(raw->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / ".corvane"));
}

TEST(Comments, SaveRefusesInstantsOutsideFourDigitYears) {
  TempDir dir;
  const std::vector<Comment> kept = {comment("2025-03-01T10:00:00Z")};
  ASSERT_TRUE(comments::save_comments(at(dir.path()), EntityId("T-001"), kept).has_value());
  const std::string before = read_file(dir / ".corvane/comments/T-001.jsonl");
  // Both texts have a four-digit year but leave that range in UTC: the first is half past midnight
  // on January 1 of the year 10000, the second half past eleven at night on the day before the
  // year 0000 begins.
  for (const char* when : {"9999-12-31T23:30:00-01:00", "0000-01-01T00:30:00+01:00"}) {
    std::vector<Comment> list = kept;
    list.push_back(comment(when));
    auto saved = comments::save_comments(at(dir.path()), EntityId("T-001"), list);
    ASSERT_FALSE(saved.has_value()) << when;
    EXPECT_NE(saved.error().to_string().find("outside the years 0000 to 9999"), std::string::npos);
    // Now the creation time is good and only the update time is out of range, so the second check
    // cannot pass because of the first field.
    list.back() = comment("2025-03-01T10:00:00Z");
    list.back().updated_at = *Instant::parse_rfc3339(when);
    EXPECT_FALSE(comments::save_comments(at(dir.path()), EntityId("T-001"), list).has_value());
  }
  // The refused lists began with a valid comment, and still nothing of them was written.
  EXPECT_EQ(read_file(dir / ".corvane/comments/T-001.jsonl"), before);
}

TEST(Comments, SaveWritesOneCompactLinePerCommentInFieldOrder) {
  TempDir dir;
  // The three times cover the widths of the fraction: none for whole seconds, three digits for .5
  // (".500") and nine for .0000001 (".000000100").
  std::vector<Comment> list = {comment("2025-03-01T10:00:00Z"), comment("2025-03-01T10:00:00.5Z"),
                               comment("2025-03-01T10:00:00.0000001Z")};
  list[1].updated_at = *Instant::parse_rfc3339("2025-03-02T00:00:00Z");
  auto path = comments::save_comments(at(dir.path()), EntityId("T-001"), list);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(*path, dir / ".corvane/comments/T-001.jsonl");
  // Doubled braces stand for single ones in the format string. In the raw string, \" and \n are
  // the two-character JSON escapes as they appear in the file.
  const std::string head = fmt::format(R"({{"id":"{}","task_id":"T-001","author":"ana","body":"Looks \"good\"\nto me",)", kId);
  EXPECT_EQ(read_file(*path),
            head + R"("created_at":"2025-03-01T10:00:00Z"})" + "\n" +
            head + R"("created_at":"2025-03-01T10:00:00.500Z","updated_at":"2025-03-02T00:00:00Z"})" + "\n" +
            head + R"("created_at":"2025-03-01T10:00:00.000000100Z"})" + "\n");
  auto back = comments::load_comments(at(dir.path()), EntityId("T-001"));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, list);
  // The raw bytes survive a load and save unchanged.
  const std::string before = read_file(*path);
  ASSERT_TRUE(comments::save_comments(at(dir.path()), EntityId("T-001"), *back).has_value());
  EXPECT_EQ(read_file(*path), before);

  // Saving an empty list leaves an empty file and does not delete it.
  ASSERT_TRUE(comments::save_comments(at(dir.path()), EntityId("T-001"), {}).has_value());
  EXPECT_EQ(read_file(*path), "");
  EXPECT_TRUE(comments::load_comments(at(dir.path()), EntityId("T-001"))->empty());
}

TEST(Comments, ReadingToleratesLineEndingsAndBlankLines) {
  TempDir dir;
  // An explicit null for the update time and an unknown member "x" are both accepted on reading.
  const std::string line = fmt::format(
      R"({{"id":"{}","task_id":"T-001","author":"a","body":"b","created_at":"2025-03-01T10:00:00Z","updated_at":null,"x":1}})",
      kId);
  // Between and after the two comments come CRLF endings, a line of blanks and an empty line, and
  // none of them may count as a comment.
  dir.write(".corvane/comments/T-001.jsonl", line + "\r\n \t\n\n" + line + "\r\n  \n");
  auto list = comments::load_comments(at(dir.path()), EntityId("T-001"));
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].updated_at.has_value());
  // The null and the unknown member are gone, and the keys are in alphabetical order here, unlike
  // in the saved file.
  EXPECT_EQ(json::to_compact((*list)[0].to_value()),
            fmt::format(R"({{"author":"a","body":"b","created_at":"2025-03-01T10:00:00Z","id":"{}","task_id":"T-001"}})", kId));
}

TEST(Comments, BadLinesFailWithTheirNumber) {
  struct Case {
    std::string content;
    std::string detail;
  };
  const std::string good = fmt::format(
      R"({{"id":"{}","task_id":"T-001","author":"a","body":"b","created_at":"2025-03-01T10:00:00Z"}})", kId);
  const Case cases[] = {
      {good + "\n\n" + fmt::format(R"({{"id":"{}","task_id":"T-001","author":"a","body":"b"}})", kId) + "\n",
       "line 3: missing field `created_at` at line 1 column "},
      {good + " " + good + "\n", "line 1: trailing characters at line 1 column "},
      {"\"x\"\n", "line 1: invalid type: string \"x\", expected struct Comment at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    dir.write(".corvane/comments/T-001.jsonl", c.content);
    auto list = comments::load_comments(at(dir.path()), EntityId("T-001"));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind(), OpError::Kind::Parse);
    EXPECT_EQ(list.error().path(), path_text(dir / ".corvane/comments/T-001.jsonl"));
    EXPECT_TRUE(list.error().message().starts_with(c.detail)) << list.error().message();
  }
}

TEST(Comments, InvalidUtf8IsAFilesystemError) {
  TempDir dir;
  // The byte FF never occurs in UTF-8. The failure counts as a filesystem error, unlike the parse
  // errors above.
  dir.write(".corvane/comments/T-001.jsonl", "\xFF\n");
  auto list = comments::load_comments(at(dir.path()), EntityId("T-001"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), OpError::Kind::Fs);
}

TEST(Comments, NoLinkLeadsThemOutOfTheProject) {
  namespace fs = std::filesystem;
  const std::string line = fmt::format(
      R"({{"id":"{}","task_id":"T-001","author":"a","body":"b","created_at":"2025-03-01T10:00:00Z"}})",
      kId);
  // The function builds the links below "p", which serves as the project root.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    bool refused;
  };
  const Case cases[] = {
      {"folder linked out",
       [](const TempDir& d) {
         fs::create_directories(d / "p/.corvane");
         fs::create_directory_symlink(d / "outside", d / "p/.corvane/comments");
       },
       true},
      {"file linked out",
       [](const TempDir& d) {
         fs::create_directories(d / "p/.corvane/comments");
         fs::create_symlink(d / "outside/T-001.jsonl", d / "p/.corvane/comments/T-001.jsonl");
       },
       true},
      {"folder linked inside",
       [](const TempDir& d) {
         fs::create_directories(d / "p/.corvane/kept");
         // The relative target is resolved from the folder that holds the link, so it stays within
         // the project and is allowed.
         fs::create_directory_symlink("kept", d / "p/.corvane/comments");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The outside file holds a valid comment, so a load that followed the link would succeed and
    // return it; a refusal can only come from the link.
    const auto outside = dir.write("outside/T-001.jsonl", line + "\n");
    c.make(dir);
    const fs::path root = dir / "p";
    // The message names the path inside the project, not the place the link leads to.
    const std::string escape = fmt::format("filesystem error at {}: path escapes project root",
                                           path_text(root / ".corvane/comments/T-001.jsonl"));
    auto loaded = comments::load_comments(at(root), EntityId("T-001"));
    auto raw = comments::read_comments_file(at(root), EntityId("T-001"));
    // Saving comes last, because the two reads before it expect to find no file in the allowed
    // case.
    auto saved =
        comments::save_comments(at(root), EntityId("T-001"), {comment("2025-03-01T10:00:00Z")});
    if (c.refused) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().to_string(), escape);
      ASSERT_FALSE(raw.has_value());
      EXPECT_EQ(raw.error().to_string(), escape);
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().to_string(), escape);
    } else {
      EXPECT_TRUE(loaded.has_value() && loaded->empty());
      EXPECT_TRUE(raw.has_value() && !raw->has_value());
      EXPECT_TRUE(saved.has_value());
      // The save went through the link and landed in its target folder.
      EXPECT_TRUE(fs::exists(root / ".corvane/kept/T-001.jsonl"));
    }
    EXPECT_EQ(read_file(outside), line + "\n");
    // Still a single entry, so the refused save left no temporary file outside either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
  }
}

TEST(Comments, Schema) {
  const json::Value s = schema::root_schema<Comment>();
  EXPECT_FALSE(s.contains("description"));
  // Required members come in field order; the update time is missing from the list because it is
  // optional.
  EXPECT_EQ(json::to_compact(s["required"]), R"(["id","task_id","author","body","created_at"])");
  // Only the entity id has a definition of its own.
  EXPECT_EQ(s["$defs"].size(), 1u);
  EXPECT_TRUE(s["$defs"].contains("EntityId"));
}

}  // namespace
}  // namespace corvane
