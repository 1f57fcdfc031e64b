/*
 * Checks how comment_lines turns a JSON array of comments into "[time] author: body" lines, and
 * what stands in for members that are missing or have the wrong type.
 */
#include "cli/commands/companion.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace corvane::cli::cmd {
namespace {

using testing::js;

TEST(CommentLines, MissingOrOddMembersHaveFallbacks) {
  struct Case {
    const char* name;
    const char* comments;
    std::string want;
  };
  // An absent or non-string time or body becomes empty text, while such an author becomes "?". An
  // element that is no object gets all three fallbacks.
  const Case cases[] = {
      {"whole", R"([{"created_at": "t1", "author": "a", "body": "b"}])", "[t1] a: b\n"},
      {"no author", R"([{"created_at": "t1", "body": "b"}])", "[t1] ?: b\n"},
      {"no body", R"([{"created_at": "t1", "author": "a"}])", "[t1] a: \n"},
      {"not strings", R"([{"created_at": 5, "author": null, "body": ["x"]}])", "[] ?: \n"},
      {"not an object", R"([7])", "[] ?: \n"},
      {"in order", R"([{"body": "1"}, {"body": "2"}])", "[] ?: 1\n[] ?: 2\n"},
      {"empty", "[]", ""},
      {"not an array", R"({"body": "x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(comment_lines(js(c.comments)), c.want);
  }
}

}  // namespace
}  // namespace corvane::cli::cmd
