/*
 * Checks the texts an OpError gives to the outside: the display line, the JSON context and the
 * wire value that joins both under a code. One table takes an error from each of several factories
 * through all three forms, and two smaller tests cover the position of a decode error and a path
 * that is not valid UTF-8.
 */
#include "store/error.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace corvane {
namespace {

TEST(OpError, DisplayContextAndWireForm) {
  struct Case {
    OpError err;
    std::string display;
    std::string code;
    std::string context;
  };
  const Case cases[] = {
      {OpError::fs("../x.md", IoError::custom(IoErrorKind::InvalidInput, "path escapes project root")),
       "filesystem error at ../x.md: path escapes project root", "FS", R"({"path":"../x.md"})"},
      {OpError::parse("tasks/T-001.md", "missing frontmatter"),
       "parse error in tasks/T-001.md: missing frontmatter", "PARSE",
       R"({"detail":"missing frontmatter","path":"tasks/T-001.md"})"},
      {OpError::index("disk I/O error"), "index error: disk I/O error", "INDEX", "{}"},
      {OpError::search("no such column: x"), "search error: no such column: x", "SEARCH", "{}"},
      {OpError::serialization("missing field `id`"), "serialization error: missing field `id`",
       "SERDE", "{}"},
      {OpError::internal("invalid id: id must not be empty"),
       "internal error: invalid id: id must not be empty", "INTERNAL", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.err.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.err), c.display);
    EXPECT_EQ(json::to_compact(c.err.context()), c.context);
    // The keys come in the order code, context, message, and the message is the display text
    // encoded as a JSON string.
    const json::Value wire = c.err.to_value();
    EXPECT_EQ(json::to_compact(wire),
              fmt::format(R"({{"code":"{}","context":{},"message":{}}})", c.code, c.context,
                          json::to_compact(json::Value(c.display))));
  }
}

TEST(OpError, SerializationKeepsTheReadersPosition) {
  const json::DecodeError e{"missing field `id`", json::Position{3, 1}};
  EXPECT_EQ(OpError::serialization(e).to_string(),
            "serialization error: missing field `id` at line 3 column 1");
}

TEST(OpError, PathTextIsLossyUtf8) {
  // The literal is split after \xFF because the escape would otherwise take the `b` as a further
  // hex digit. The byte 0xFF cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
  const std::filesystem::path p(std::string("/tmp/a\xFF" "b.md"));
  EXPECT_EQ(path_text(p), "/tmp/a\xEF\xBF\xBD" "b.md");
  EXPECT_EQ(OpError::fs_errno(p, ENOENT).to_string(),
            "filesystem error at /tmp/a\xEF\xBF\xBD" "b.md: No such file or directory");
}

}  // namespace
}  // namespace corvane
