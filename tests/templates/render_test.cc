#include "templates/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::render {
namespace {

TEST(Render, ReplacesPlaceholdersAndLeavesEverythingElse) {
  const Vars vars{{"name", "Ada"}, {"who", "world"}, {"_x1", "v"}, {"loop", "{{name}}"}};
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"no placeholders at all", "no placeholders at all"},
      {"Hello {{name}}!", "Hello Ada!"},
      {"{{name}}{{who}}", "Adaworld"},
      {"Hi {{missing}}!", "Hi !"},
      {"{{ name }}", "{{ name }}"},
      {"{{1x}}", "{{1x}}"},
      {"{{{name}}}", "{Ada}"},
      {"{{_x1}}", "v"},
      {"{{na-me}}", "{{na-me}}"},
      {"{{name}", "{{name}"},
      {"{{", "{{"},
      {"{{a{{name}}", "{{aAda"},
      // An inserted value is never scanned again.
      {"{{loop}}", "{{name}}"},
      // Names are ASCII only; other bytes pass through unchanged.
      {"{{naïve}} é", "{{naïve}} é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render_variables(c.input, vars), c.want);
  }
}

TEST(Render, ListsDistinctNamesInByteOrder) {
  struct Case {
    const char* input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{{b}} {{a}} {{b}}", {"a", "b"}},
      {"{{Zeta}} {{alpha}} {{_u}}", {"Zeta", "_u", "alpha"}},
      {"{{ a }} {{1a}} {{{c}}}", {"c"}},
      {"plain text", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(list_variables(c.input), c.want);
  }
}

TEST(Render, LongUnclosedNameDoesNotExhaustTheStack) {
  // A backtracking engine recurses per character of such a name.
  std::string text = "{{" + std::string(1'000'000, 'a');
  EXPECT_EQ(render_variables(text, {}), text);
  EXPECT_TRUE(list_variables(text).empty());
  text += "}}";
  EXPECT_EQ(render_variables(text, {}), "");
}

}  // namespace
}  // namespace corvane::render
