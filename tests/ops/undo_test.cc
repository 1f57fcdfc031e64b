#include "ops/undo.h"

#include <gtest/gtest.h>

#include "common/blake3.h"

namespace corvane {
namespace {

TEST(ParamsDigest, HashesTheCompactSortedText) {
  EXPECT_EQ(ops::params_digest(json::Value::object()), blake3::hash_hex("{}"));
  const auto a = json::parse(R"({"title": "x", "tags": ["a"]})").value();
  const auto b = json::parse(R"({"tags": ["a"], "title": "x"})").value();
  EXPECT_EQ(ops::params_digest(a), ops::params_digest(b));
  EXPECT_EQ(ops::params_digest(a), blake3::hash_hex(R"({"tags":["a"],"title":"x"})"));
  EXPECT_EQ(ops::params_digest(a).size(), 64u);
  const auto upper = json::parse(R"({"title": "X", "tags": ["a"]})").value();
  EXPECT_NE(ops::params_digest(a), ops::params_digest(upper));
  const json::Value text = std::string("l1\n\xC3\xA9");
  EXPECT_EQ(ops::params_digest(text), blake3::hash_hex("\"l1\\n\xC3\xA9\""));
}

TEST(UndoRecords, EncodeInDeclaredOrderAndDecodeStrictly) {
  EXPECT_EQ(undo::encode_path_before(UndoUpdate{"C:\\p\\tasks\\T-001.md", "a\nb"}),
            R"({"path":"C:\\p\\tasks\\T-001.md","before":"a\nb"})");
  EXPECT_EQ(undo::encode_path_before(UndoDelete{"/p/x.md", ""}), R"({"path":"/p/x.md","before":""})");
  EXPECT_EQ(undo::encode_path(UndoCreate{"/p/t.md"}), R"({"path":"/p/t.md"})");

  auto ok = undo::decode<UndoUpdate>(R"(["/p/t.md", "old"])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (UndoUpdate{"/p/t.md", "old"}));

  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {R"({"path":"a","path":"b","before":""})", "serialization error: duplicate field `path`"},
      {R"({"path":"a"})", "serialization error: missing field `before`"},
      {R"({"path":"a","before":""} x)", "serialization error: trailing characters"},
      {R"([])", "serialization error: invalid length 0, expected struct UndoUpdate with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = undo::decode<UndoUpdate>(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  auto one = undo::decode<UndoCreate>("[]");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().to_string().starts_with(
      "serialization error: invalid length 0, expected struct UndoCreate with 1 element"));
}

}  // namespace
}  // namespace corvane
