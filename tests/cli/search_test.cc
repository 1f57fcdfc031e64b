/*
 * Feeds small JSON graphs, some malformed, to graph_lines and compares the whole returned text, so
 * a change in spacing or colour codes fails too.
 */
#include "cli/commands/search.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace corvane::cli::cmd {
namespace {

using testing::js;

constexpr const char* kHeaderPrefix = "\x1b[1mgraph:\x1b[0m ";

TEST(GraphLines, HeaderCountsAndOneLinePerNode) {
  struct Case {
    const char* name;
    const char* graph;
    // A std::string, because kHeaderPrefix + want could not join two plain char pointers.
    std::string want;
  };
  // Absent or wrongly typed members fall back: edges given as a string count as 0, a missing id
  // prints ?, a numeric label prints nothing. Control characters become their code plus 0x2400, so
  // U+001B shows as U+241B and starts no terminal sequence.
  const Case cases[] = {
      {"empty", R"({"nodes": [], "edges": []})", "0 nodes \u00b7 0 edges\n\n"},
      {"not an object", "[1, 2]", "0 nodes \u00b7 0 edges\n\n"},
      {"edges only counted",
       R"({"nodes": [{"id": "T-1", "kind": "task", "label": "A"}], "edges": [{}, {}]})",
       "1 nodes \u00b7 2 edges\n\n  \x1b[36mtask\x1b[39m \x1b[2mT-1\x1b[0m  A\n"},
      {"missing members",
       R"({"nodes": [{"label": 3}], "edges": "x"})",
       "1 nodes \u00b7 0 edges\n\n  \x1b[36m?\x1b[39m \x1b[2m?\x1b[0m  \n"},
      {"control characters",
       R"({"nodes": [{"id": "d\u0007", "kind": "doc", "label": "x\u001b[2Jy"}]})",
       "1 nodes \u00b7 0 edges\n\n  \x1b[36mdoc\x1b[39m \x1b[2md\u2407\x1b[0m  x\u241b[2Jy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graph_lines(js(c.graph)), kHeaderPrefix + c.want);
  }
}

}  // namespace
}  // namespace corvane::cli::cmd
