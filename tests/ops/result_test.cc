/*
 * Pins down the JSON forms of an operation's result: the compact bytes, the value form, the pretty
 * text, what is accepted or refused when reading, and the debug text. A result is one of three
 * variants, told apart by `kind`. The first tests build results in code and write them, and a
 * round trip through `to_json_bytes` and `deserialize` ties writing to reading. The tables after
 * them feed in text written by hand, because the reader takes more shapes than the writer gives.
 */
#include "ops/result.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;

TEST(OperationResult, CompactAndValueForms) {
  // An output of null is still written, as `"output":null`; the reader refuses a read result that
  // lacks the field.
  const OperationResult read{OperationResult::Read{json::Value(nullptr)}};
  EXPECT_EQ(read.to_json_bytes(), R"({"kind":"read","output":null})");

  // The input has `b` before `a` and both forms give `a` first, since the keys of an object come
  // out sorted. The direct bytes keep kind, output and audit_id in that order, while the value
  // form is itself an object and so puts audit_id first.
  const OperationResult mut{OperationResult::Mutating{js(R"({"b": 1, "a": "x"})"), "0190"}};
  EXPECT_EQ(mut.to_json_bytes(), R"({"kind":"mutating","output":{"a":"x","b":1},"audit_id":"0190"})");
  EXPECT_EQ(json::to_compact(mut.to_json_value()),
            R"({"audit_id":"0190","kind":"mutating","output":{"a":"x","b":1}})");

  const OperationResult empty{OperationPreview{}};
  EXPECT_EQ(empty.to_json_bytes(), R"({"kind":"preview","changes":[]})");

  // A created file has no text before and a deleted one none after. The missing side is written as
  // null and not left out.
  const OperationResult prev{OperationPreview{{
      PreviewChange{"/p/tasks/T-001.md", PreviewKind::Create, std::nullopt, "new"},
      PreviewChange{"/p/x.md", PreviewKind::Delete, "old", std::nullopt},
  }}};
  EXPECT_EQ(prev.to_json_bytes(),
            R"({"kind":"preview","changes":[{"path":"/p/tasks/T-001.md","kind":"create","before":null,"after":"new"},)"
            R"({"path":"/p/x.md","kind":"delete","before":"old","after":null}]})");
  EXPECT_EQ(json::to_compact(prev.to_json_value()),
            R"({"changes":[{"after":"new","before":null,"kind":"create","path":"/p/tasks/T-001.md"},)"
            R"({"after":null,"before":"old","kind":"delete","path":"/p/x.md"}],"kind":"preview"})");

  // Whole results are compared, so the trip must also bring a null `before` or `after` back as an
  // absent text.
  for (const auto* r : {&read, &mut, &empty, &prev}) {
    auto back = OperationResult::deserialize(r->to_json_bytes());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, *r);
  }
}

// Written straight as pretty text, each variant gives the bytes of its value form, as text or as
// the inside of a JSON string.
TEST(OperationResult, WritesThePrettyTextOfItsValue) {
  // The texts contain quotes, newlines and a letter outside ASCII, so that escaping matters in
  // both forms. The empty object and the empty preview cover containers with nothing inside.
  const OperationResult results[] = {
      OperationResult::Read{json::Value(nullptr)},
      OperationResult::Read{js(R"({"b": [1, {"c": "q\"\n\u00e9"}], "a": {}})")},
      OperationResult::Mutating{js(R"({"id": "T-1", "n": 2.5})"), "0190 \"id\""},
      OperationPreview{},
      OperationPreview{{
          PreviewChange{"/p/tasks/T-001.md", PreviewKind::Create, std::nullopt, "new\ntext"},
          PreviewChange{"/p/x.md", PreviewKind::Update, "old", "\"new\""},
          PreviewChange{"/p/y.md", PreviewKind::Delete, "gone", std::nullopt},
      }},
  };
  for (const OperationResult& r : results) {
    const std::string want = json::to_pretty(r.to_json_value());
    SCOPED_TRACE(want);
    std::string text;
    json::PrettyWriter w(text);
    r.write_pretty(w);
    EXPECT_EQ(text, want);

    // `StringContent` leaves out the surrounding quotes, so they are added before the comparison.
    // The text is escaped a second time here: the newline in `new\ntext` is `\n` in the pretty
    // text and `\\n` in this one.
    std::string content;
    json::PrettyWriter escaped(content, json::PrettyWriter::Form::StringContent);
    r.write_pretty(escaped);
    EXPECT_EQ("\"" + content + "\"", json::to_compact(json::Value(want)));
  }
}

TEST(OperationResult, ReadingAcceptsOtherShapes) {
  struct Case {
    std::string text;
    OperationResult want;
  };
  // Shapes that are read but not written: fields in another order, an unknown field such as
  // `note`, an array of the kind followed by the fields in order, and a unit variant as an object
  // holding null or an empty object. A change given as an object may leave out `before` and
  // `after`, which then count as absent, and whitespace may follow the value.
  const Case cases[] = {
      {R"({"output":1,"kind":"read"})", OperationResult::Read{json::Value(1)}},
      {R"({"kind":"mutating","audit_id":"x","output":{},"note":true})",
       OperationResult::Mutating{json::Value::object(), "x"}},
      {R"(["read",5])", OperationResult::Read{json::Value(5)}},
      {R"(["mutating",[1],"id"])", OperationResult::Mutating{js("[1]"), "id"}},
      {R"(["preview",[]])", OperationPreview{}},
      {R"({"kind":"preview","changes":[{"path":"p","kind":{"update":null},"before":"a","after":"b"}]})",
       OperationPreview{{PreviewChange{"p", PreviewKind::Update, "a", "b"}}}},
      {R"({"kind":"preview","changes":[{"path":"p","kind":{"update":{}}}]})",
       OperationPreview{{PreviewChange{"p", PreviewKind::Update, std::nullopt, std::nullopt}}}},
      {R"({"kind":"preview","changes":[["p","create",null,"x"]]})",
       OperationPreview{{PreviewChange{"p", PreviewKind::Create, std::nullopt, "x"}}}},
      {"{\"kind\":\"read\",\"output\":2}\n", OperationResult::Read{json::Value(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = OperationResult::deserialize(c.text);
    // Has to stop the test on failure, because the next line reads the value.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(OperationResult, ReadingRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The lengths in these errors count the elements after the kind: `["read"]` has length 0 and
  // `["read",1,2]` length 2. An empty array has no kind either, so it is reported as a missing
  // field. A change given as an array needs all four elements, although as an object it may leave
  // out two of them.
  const Case cases[] = {
      {R"({"kind":"Read","output":1})", "unknown variant `Read`, expected one of `read`, `mutating`, `preview`"},
      {R"({"output":1})", "missing field `kind`"},
      {R"({"kind":"read","kind":"read","output":1})", "duplicate field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"read"})", "missing field `output`"},
      {R"({"kind":"mutating","output":1})", "missing field `audit_id`"},
      {R"({"kind":"mutating","output":1,"audit_id":5})", "invalid type: integer `5`, expected a string"},
      {R"(["read"])", "invalid length 0, expected struct variant OperationResult::Read with 1 element"},
      {R"(["read",1,2])", "invalid length 2, expected struct variant OperationResult::Read with 1 element"},
      {R"(["mutating",1])", "invalid length 1, expected struct variant OperationResult::Mutating with 2 elements"},
      {R"(["preview"])", "invalid length 0, expected struct OperationPreview with 1 element"},
      {R"([])", "missing field `kind`"},
      {R"("read")", "invalid type: string \"read\", expected internally tagged enum OperationResult"},
      {R"({"kind":"preview","changes":[{"path":"p","kind":{"update":1}}]})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"kind":"preview","changes":[{"path":"p","kind":"move"}]})",
       "unknown variant `move`, expected one of `create`, `update`, `delete`"},
      {R"({"kind":"preview","changes":[["p","create",null]]})",
       "invalid length 3, expected struct PreviewChange with 4 elements"},
      {R"({"kind":"preview","changes":[5]})", "invalid type: integer `5`, expected struct PreviewChange"},
      {R"({"kind":"read","output":1} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = OperationResult::deserialize(c.text);
    ASSERT_FALSE(r.has_value());
    // Only the start of the message is compared, so a case may stop before the details at its end.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
}

TEST(OperationResult, DebugText) {
  // The debug text names the variant and the type of each nested JSON value. Optional texts appear
  // as `Some` or `None`, and a newline inside a text is escaped, so the whole stays on one line.
  EXPECT_EQ(OperationResult(OperationResult::Read{js(R"({"a":[1,"x"]})")}).fmt_debug(),
            R"(Read { output: Object {"a": Array [Number(1), String("x")]} })");
  EXPECT_EQ(OperationResult(OperationResult::Mutating{json::Value(nullptr), "id"}).fmt_debug(),
            R"(Mutating { output: Null, audit_id: "id" })");
  EXPECT_EQ(OperationResult(OperationPreview{{PreviewChange{"p", PreviewKind::Update, "a\n", std::nullopt}}})
                .fmt_debug(),
            R"(Preview(OperationPreview { changes: [PreviewChange { path: "p", kind: Update, before: Some("a\n"), after: None }] }))");
}

}  // namespace
}  // namespace corvane
