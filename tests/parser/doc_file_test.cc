/*
 * Checks how a document's text becomes a title, a body and optional task metadata. Most cases hand
 * parse_docfile a text in memory, together with a path that serves the error message. The last
 * test also goes through read_docfile, which needs an opened root directory and real files, made
 * here in a temporary directory.
 */
#include "parser/doc_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::parser {
namespace {

const std::filesystem::path kPath = "docs/guide.md";

TEST(DocFile, Titles) {
  struct Case {
    std::string name;
    std::string text;
    // No value means that neither the front matter nor a heading gave a title; an empty string is
    // a title that was set to nothing.
    std::optional<std::string> title;
    bool metadata;
  };
  // A text title in the front matter beats the heading even when it is empty, but a value that is
  // not text, such as 42, gives way to the heading. Task front matter with an invalid field loses
  // its metadata and still supplies its title.
  const Case cases[] = {
      {"heading without front matter", "# Roadmap\n\nText\n", "Roadmap", false},
      {"front matter title wins", "---\ntitle: Spec\n---\n# Other\n", "Spec", false},
      {"empty front matter title", "---\ntitle: ''\n---\n# Other\n", "", false},
      {"numeric title falls back to the heading", "---\ntitle: 42\n---\n# Other\n", "Other", false},
      {"tagged title is unwrapped", "---\ntitle: !note Spec\n---\n", "Spec", false},
      {"task front matter", "---\nid: T-001\ntitle: Task doc\nstatus: done\n---\n", "Task doc",
       true},
      {"invalid task front matter", "---\nid: T-001\ntitle: x\npriority: urgent\n---\n", "x",
       false},
      {"empty front matter", "---\n---\n# Body title\n", "Body title", false},
      {"second-level heading only", "## Notes\n", std::nullopt, false},
      {"no space after the sign", "#Title\n", std::nullopt, false},
      {"heading with white space around", "   # Title  \r\nx", "Title", false},
      {"empty heading is skipped", "# \n#  \n# Real\n", "Real", false},
      {"heading on the last line", "text\n# End", "End", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_docfile(c.text, kPath);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->metadata.has_value(), c.metadata);
  }
}

TEST(DocFile, BodyAndMetadata) {
  auto plain = parse_docfile("\xEF\xBB\xBF# Roadmap\n", kPath);
  ASSERT_TRUE(plain.has_value());
  // Without front matter the body is the whole text, byte order mark included.
  EXPECT_EQ(plain->body, "\xEF\xBB\xBF# Roadmap\n");

  auto task = parse_docfile("---\nid: T-001\ntitle: Doc\nfoo: 1\n---\nBody\n", kPath);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->body, "Body\n");
  ASSERT_TRUE(task->metadata.has_value());
  EXPECT_EQ(task->metadata->id.str(), "T-001");
  // A key that is no task field is kept in `extra` with its type, here the number 1.
  EXPECT_EQ(task->metadata->extra.at("foo"), 1);
}

TEST(DocFile, Errors) {
  auto open = parse_docfile("---\ntitle: x\n", kPath);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().to_string(),
            "parse error in docs/guide.md: frontmatter block is not terminated by ---");

  auto bad = parse_docfile("---\ntitle: [x\n---\n", kPath);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), OpError::Kind::Parse);

  testing::TempDir dir;
  const store::RootDir root = store::RootDir::open(dir.path()).value();
  // A lone 0xE9 byte is not valid UTF-8, and that is reported as a file system error, not as a
  // parse error.
  auto latin1 = read_docfile(root, dir.write("docs/a.md", "caf\xE9"));
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind(), OpError::Kind::Fs);
  auto ok = read_docfile(root, dir.write("docs/b.md", "# B\n"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->title, "B");
}

}  // namespace
}  // namespace corvane::parser
