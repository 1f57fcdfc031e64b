#include "project/pending_changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

// What a release before JSON lines makes of a list: every line a path as it stands.
std::vector<std::string> plain_reading(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end != 0) paths.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return paths;
}

// Ordinary names are plain lines, which earlier releases read as the same paths; only names a
// plain line cannot carry, or that would read as JSON, are JSON strings. Every line reads back.
TEST(PendingLines, OrdinaryNamesArePlainAndOnlyTheOthersAreJson) {
  enum class Form { Plain, Json, Refused };
  struct Case {
    std::string path;
    Form form;
  };
  const std::vector<Case> cases = {
      {"tasks/T-001.md", Form::Plain},
      {"docs/été/notes 2.md", Form::Plain},
      {"docs/say \"hi\".md", Form::Plain},
      {"docs/back\\slash.md", Form::Plain},
      {"docs/ spaced .md ", Form::Plain},
      {"docs/nbsp\xc2\xa0name.md", Form::Plain},
      {"\"quoted.md", Form::Json},
      {"docs/nl\nname.md", Form::Json},
      {"docs/cr\rname.md", Form::Json},
      {"docs/tab\tname.md", Form::Json},
      {"docs/del\x7fname.md", Form::Json},
      {"docs/c1\xc2\x85name.md", Form::Json},
      {"", Form::Json},
      // Not UTF-8: never JSON, and refused only with a line break.
      {"docs/\xff.md", Form::Plain},
      {"\"\xff.md", Form::Plain},
      {"docs/\xff\n.md", Form::Refused},
  };
  std::string list;
  std::vector<std::string> listed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string> line = pending_line(c.path);
    if (c.form == Form::Refused) {
      EXPECT_EQ(line, std::nullopt);
      continue;
    }
    ASSERT_TRUE(line.has_value());
    if (c.form == Form::Plain) {
      EXPECT_EQ(*line, c.path);
      // Earlier releases read it as the same path.
      EXPECT_EQ(plain_reading(*line + "\n"), std::vector<std::string>{c.path});
    } else {
      EXPECT_TRUE(line->starts_with('"') && line->ends_with('"')) << *line;
      EXPECT_EQ(line->find('\n'), std::string::npos);
    }
    EXPECT_EQ(pending_paths(*line + "\n"), std::vector<std::string>{c.path});
    list += *line + "\n";
    listed.push_back(c.path);
  }
  // The empty name's line is `""`, which reads back; every other reads back in order too.
  EXPECT_EQ(pending_paths(list), listed);
}

}  // namespace
}  // namespace corvane
