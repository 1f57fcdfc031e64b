/*
 * Pins two text formats: the digest of call parameters and the JSON form of undo records. The
 * digest tests compare ops::params_digest with blake3::hash_hex of the compact JSON text, first
 * with texts written out by hand and then with json::to_compact for large and malformed values.
 * The record tests compare the encoded text exactly, then decode by target type and check results
 * and error messages.
 */
#include "ops/undo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/blake3.h"

namespace corvane {
namespace {

TEST(ParamsDigest, HashesTheCompactSortedText) {
  EXPECT_EQ(ops::params_digest(json::Value::object()), blake3::hash_hex("{}"));
  // The two inputs differ in member order but must hash alike, since the hashed text has its keys
  // sorted: `tags` comes before `title`.
  const auto a = json::parse(R"({"title": "x", "tags": ["a"]})").value();
  const auto b = json::parse(R"({"tags": ["a"], "title": "x"})").value();
  EXPECT_EQ(ops::params_digest(a), ops::params_digest(b));
  EXPECT_EQ(ops::params_digest(a), blake3::hash_hex(R"({"tags":["a"],"title":"x"})"));
  EXPECT_EQ(ops::params_digest(a).size(), 64u);
  const auto upper = json::parse(R"({"title": "X", "tags": ["a"]})").value();
  EXPECT_NE(ops::params_digest(a), ops::params_digest(upper));
  // A bare string as the whole value: the line feed is hashed as the two characters of its escape,
  // while the two UTF-8 bytes of the letter go in as they are.
  const json::Value text = std::string("l1\n\xC3\xA9");
  EXPECT_EQ(ops::params_digest(text), blake3::hash_hex("\"l1\\n\xC3\xA9\""));
}

// The digest is computed piece by piece as the text is written; it must stay the digest of the
// whole compact text, or stored idempotency keys and audit rows would stop matching.
TEST(ParamsDigest, EqualsTheDigestOfTheWholeCompactText) {
  // The characters that need an escape lie deep inside a long run of ordinary ones, so a writer
  // that hashes in pieces has to leave its run and resume it.
  std::string big(300'000, 'A');
  big[4095] = '"';
  big[200'000] = '\n';
  const std::vector<json::Value> cases = {
      json::Value(nullptr),
      json::Value(std::string("lone \xFF byte, cut \xE2\x82")),
      json::Value{{"content_base64", std::string(1'400'000, 'Q')}, {"filename", "a.bin"}},
      json::Value{{"k\x01\xC3\xA9", {1, -2, 0.5, std::nan(""), true, json::Value::object()}},
                  {std::string("bad \xED\xA0\x80 key"), "v"},
                  {"big", big},
                  {"tail", big + "\xC0\x80"}},
      json::Value::array({big, big, json::Value::array(), 18446744073709551615u}),
  };
  for (const json::Value& v : cases) {
    EXPECT_EQ(ops::params_digest(v), blake3::hash_hex(json::to_compact(v)));
  }
}

TEST(UndoRecords, EncodeInDeclaredOrderAndDecodeStrictly) {
  EXPECT_EQ(undo::encode_path_before(UndoUpdate{"C:\\p\\tasks\\T-001.md", "a\nb"}),
            R"({"path":"C:\\p\\tasks\\T-001.md","before":"a\nb"})");
  EXPECT_EQ(undo::encode_path_before(UndoDelete{"/p/x.md", ""}), R"({"path":"/p/x.md","before":""})");
  EXPECT_EQ(undo::encode_path(UndoCreate{"/p/t.md"}), R"({"path":"/p/t.md"})");

  // A record also decodes from an array, whose elements are taken by position: first the path,
  // then the earlier text.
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
    // Compares the start of the message, so that whatever follows it may vary.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  auto one = undo::decode<UndoCreate>("[]");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().to_string().starts_with(
      "serialization error: invalid length 0, expected struct UndoCreate with 1 element"));
}

}  // namespace
}  // namespace corvane
