#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_writer.h"

namespace corvane {
namespace {

// Values whose compact text has every kind of separator: nested and empty containers, members
// after a nested container, keys and strings that need escapes, every kind of number.
std::vector<json::Value> shapes() {
  return {
      json::Value::object(),
      json::Value::array(),
      json::Value(nullptr),
      json::Value("a\"b\\c\n\x01"),
      json::Value(std::numeric_limits<std::int64_t>::min()),
      json::Value(std::numeric_limits<std::uint64_t>::max()),
      json::Value(0.1),
      json::Value(std::numeric_limits<double>::infinity()),
      json::Value::array({1, json::Value::array(), json::Value::object(), "x", false, nullptr}),
      json::Value{{"a", json::Value::object()},
                  {"b", json::Value::array({json::Value::array({1, 2}), json::Value{{"k", 1}}})},
                  {"c\"\t", true},
                  {"d", "\xFF invalid UTF-8"}},
  };
}

TEST(CompactWriterCalls, WriteWhatTheTreeWriterGives) {
  for (const json::Value& v : shapes()) {
    const std::string want = json::to_compact(v);
    SCOPED_TRACE(want);
    std::string got = "kept ";
    json::CompactWriter(got).value(v);
    EXPECT_EQ(got, "kept " + want);
  }
}

TEST(CompactWriterCalls, PlaceSeparatorsBetweenMembersAndItems) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("list");
  w.begin_array();
  w.number(std::uint64_t{1});
  w.number(std::int64_t{-2});
  w.begin_object();
  w.end_object();
  w.value(json::Value::array({"x"}));
  w.null();
  w.end_array();
  w.key("k\"");
  w.string("v");
  w.key("flag");
  w.boolean(true);
  w.key("n");
  w.number(1.5);
  w.end_object();
  EXPECT_EQ(out, R"({"list":[1,-2,{},["x"],null],"k\"":"v","flag":true,"n":1.5})");
}

// Two top-level values in a row (as in a line per record) need no separator between them.
TEST(CompactWriterCalls, StartEachTopLevelValueAfresh) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("a");
  w.number(std::uint64_t{1});
  w.end_object();
  out += '\n';
  w.begin_array();
  w.end_array();
  EXPECT_EQ(out, "{\"a\":1}\n[]");
}

}  // namespace
}  // namespace corvane
