/*
 * Tests how templates are filled in, first as plain text and then with front matter. The plain
 * tests fix what counts as a placeholder and how missing names render. The front matter tests
 * render a template, parse the result again as YAML and check that inserted values come back
 * unchanged and add no keys. Outside the front matter, values go in raw.
 */
#include "templates/render.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.h"
#include "parser/frontmatter.h"

#include <string>
#include <vector>

namespace corvane::templates {
namespace {

TEST(Render, ReplacesPlaceholdersAndLeavesEverythingElse) {
  // "loop" holds text that looks like a placeholder, to show that rendering makes a single pass.
  const Vars vars{{"name", "Ada"}, {"who", "world"}, {"_x1", "v"}, {"loop", "{{name}}"}};
  struct Case {
    const char* input;
    const char* want;
  };
  // A name starts with a letter or an underscore and touches both pairs of braces, so "{{ name
  // }}", "{{1x}}" and "{{na-me}}" stay as they are, while a well-formed but unknown name becomes
  // empty. In "{{{name}}}" the inner pairs match and one brace is left on each side. In
  // "{{a{{name}}" the first opening never closes, so "{{a" is kept and the search still finds
  // "{{name}}" after it.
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
  // Byte order puts capitals before the underscore and the underscore before small letters: 'Z' is
  // 0x5a, '_' 0x5f and 'a' 0x61. The third case lists only "c", because the other two are not
  // placeholders.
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
  std::string text = "{{";
  // Without closing braces the million letters are plain text, returned unchanged and listing no
  // name. Once "}}" is added below, the same letters are one unknown name and render as nothing.
  text.append(1'000'000, 'a');
  EXPECT_EQ(render_variables(text, {}), text);
  EXPECT_TRUE(list_variables(text).empty());
  text += "}}";
  EXPECT_EQ(render_variables(text, {}), "");
}

}  // namespace
}  // namespace corvane::templates

namespace corvane::templates {
namespace {

// Values that would break or extend the front matter if written raw.
const char* const kHostile[] = {
    "a: b",        "ends with colon:", "x #y",        "#start",      "say \"hi\"",
    "back\\slash", "- dash",           "-",           "it's",        "'",
    "\"",          "[a, b]",           "{c: d}",      "*ref",        "&anchor",
    "!tag",        "| pipe",           "> fold",      "%pct",        "@at",
    "`tick",       " lead",            "trail ",      "tab\there",   "---",
    "...",         "line1\nstatus: done", "cr\r\nstatus: done", "sep\xE2\x80\xA8status: done",
    "nel\xC2\x85status: done", "bell\x07",  "2024",        "true",        "null",
    "~",           "3.5",              "plain words",
};

// The keys whose values must read back as text. Passed to render_template, they make a plain value
// such as 2024 come out quoted.
constexpr std::string_view kKeys[] = {"title", "tags"};

// The front matter of a rendered template as a mapping; fails the test when it does not parse.
frontmatter::YamlMapping front_matter_of(const std::string& text) {
  auto split = frontmatter::split_front_matter(text);
  EXPECT_TRUE(split && split->front_matter) << text;
  // The expectation above does not stop the function, so this keeps the next line from reading an
  // absent value. The empty mapping returned then fails the caller's checks.
  if (!split || !split->front_matter) return {};
  auto m = frontmatter::parse_yaml_mapping(*split->front_matter);
  EXPECT_TRUE(m.has_value()) << text << "\n" << (m ? "" : m.error());
  return m.value_or(frontmatter::YamlMapping{});
}

// Keeps the entries' order, so comparing the whole list shows an added key as well as a lost or
// moved one.
std::vector<std::string> keys_of(const frontmatter::YamlMapping& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries()) out.push_back(e.key.text);
  return out;
}

TEST(RenderTemplate, SubstitutedTextReadsBackExactlyInEveryScalarStyle) {
  struct Style {
    const char* name;
    const char* line;  // the line holding the placeholder, as a template author writes it
  };
  // The last two styles wrap the value in a sequence of one item, which is unwrapped before the
  // comparison.
  const Style styles[] = {
      {"double", "title: \"{{title}}\""},
      {"single", "title: '{{title}}'"},
      {"plain", "title: {{title}}"},
      {"flow", "title: [{{title}}]"},
      {"sequence", "title:\n  - {{title}}"},
  };
  for (const Style& st : styles) {
    for (const char* value : kHostile) {
      SCOPED_TRACE(fmt::format("{}: {}", st.name, json::debug_quote(value)));
      // fmt turns four braces into two, while st.line is an argument and keeps its braces as they
      // are. The placeholder thus stands in the title, in a comment after status and in the body.
      // A raw line break in the comment would start a new line, where "status: done" would become
      // a key.
      const std::string tmpl = fmt::format("---\n{}\nstatus: todo # {{{{title}}}}\n---\n{{{{title}}}}\n", st.line);
      const std::string out = render_template(tmpl, Vars{{"title", value}}, kKeys);
      const frontmatter::YamlMapping m = front_matter_of(out);
      EXPECT_EQ(keys_of(m), (std::vector<std::string>{"title", "status"}));
      const frontmatter::YamlValue* title = m.find("title");
      ASSERT_NE(title, nullptr);
      const frontmatter::YamlValue* scalar = title;
      if (title->kind == frontmatter::YamlValue::Kind::Sequence) {
        ASSERT_EQ(title->items.size(), 1u);
        scalar = &title->items[0];
      }
      // Values such as "true", "null", "~" and "3.5" would be other types if written plain, so the
      // kind is checked as well as the text.
      ASSERT_TRUE(scalar->is_string()) << out;
      EXPECT_EQ(scalar->text, value) << out;
      const frontmatter::YamlValue* status = m.find("status");
      ASSERT_NE(status, nullptr);
      // The comment is no part of the value, and no inserted "status: done" has taken its place.
      EXPECT_EQ(status->text, "todo");
      // The body is rendered raw.
      EXPECT_TRUE(out.ends_with(fmt::format("---\n{}\n", value))) << out;
    }
  }
}

TEST(RenderTemplate, PlainScalarsKeepTheirTypeOutsideTextKeys) {
  const std::string tmpl =
      "---\ntitle: {{t}}\nstory_points: {{n}}\nlabel: Bug {{t}}\nempty: {{missing}}\n---\n";
  const std::string out = render_template(tmpl, Vars{{"t", "2024"}, {"n", "3"}}, kKeys);
  // The same 2024 is quoted under title, a text key, but not inside label, which is not one.
  // story_points keeps its bare 3 and so stays a number, and the missing variable leaves the space
  // after the colon.
  EXPECT_EQ(out, "---\ntitle: \"2024\"\nstory_points: 3\nlabel: Bug 2024\nempty: \n---\n");
}

TEST(RenderTemplate, BlockScalarLinesStayInsideTheBlock) {
  const std::string tmpl = "---\nnotes: |\n  {{v}}\nstatus: todo\n---\n";
  // The value's second line has to get the block's indent of two spaces. At the margin, "status:
  // done" would end the block and become a key.
  const std::string out = render_template(tmpl, Vars{{"v", "one\nstatus: done"}}, kKeys);
  const frontmatter::YamlMapping m = front_matter_of(out);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"notes", "status"}));
  ASSERT_NE(m.find("notes"), nullptr);
  // A literal block keeps its line breaks, including one at the end, and the indent is not part of
  // the text.
  EXPECT_EQ(m.find("notes")->text, "one\nstatus: done\n");
}

TEST(RenderTemplate, TextWithoutFrontMatterRendersRaw) {
  // Would need quoting in front matter, but the template has none, so neither the colon nor the
  // "---" line is changed and kKeys has no effect.
  const Vars vars{{"t", "a: b\n---"}};
  EXPECT_EQ(render_template("# {{t}}\n", vars, kKeys), "# a: b\n---\n");
}

}  // namespace
}  // namespace corvane::templates
