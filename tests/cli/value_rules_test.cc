/*
 * Checks how single command-line words become typed values, and which reason comes back when they
 * are refused. One table drives the integer, boolean, text and path rules through the same `parse`
 * call. The empty path and the splitting of `key=value` words have tests of their own, as their
 * errors take a different form.
 */
#include "cli/value_rules.h"

#include <gtest/gtest.h>

#include "cli/template_args.h"

namespace corvane::cli {
namespace {

// One word to parse and its outcome. `want` and `reason` exclude each other in use: a row with a
// value never has its reason compared.
struct RuleCase {
  const char* name;
  ValueRule rule;
  std::string word;
  std::optional<Value> want;  // nullopt: refused
  std::string reason;         // when refused
};

TEST(ValueRules, AcceptOrRefuseWithTheirReasons) {
  const std::uint64_t u64_max = 18446744073709551615ULL;
  // The two integer rules refuse differently. For u64 a minus sign is an invalid digit. The u32
  // rows behave like a signed 64-bit parse followed by a range check: "-0" gives 0, "-1" is out of
  // range, and 9223372036854775808 is already too large to parse. Refused booleans have an empty
  // reason. Text must be valid UTF-8, while a path keeps its raw bytes.
  const RuleCase cases[] = {
      {"u64 zero", rules::u64, "0", std::uint64_t{0}, ""},
      {"u64 plus sign", rules::u64, "+7", std::uint64_t{7}, ""},
      {"u64 max", rules::u64, "18446744073709551615", u64_max, ""},
      {"u64 over max", rules::u64, "18446744073709551616", std::nullopt,
       "number too large to fit in target type"},
      {"u64 minus", rules::u64, "-1", std::nullopt, "invalid digit found in string"},
      {"u64 letters", rules::u64, "abc", std::nullopt, "invalid digit found in string"},
      {"u64 sign alone", rules::u64, "+", std::nullopt, "invalid digit found in string"},
      {"u64 inner space", rules::u64, "1 0", std::nullopt, "invalid digit found in string"},
      {"u64 empty", rules::u64, "", std::nullopt, "cannot parse integer from empty string"},
      {"u32 zero", rules::u32, "0", std::uint32_t{0}, ""},
      {"u32 plus sign", rules::u32, "+7", std::uint32_t{7}, ""},
      {"u32 minus zero", rules::u32, "-0", std::uint32_t{0}, ""},
      {"u32 max", rules::u32, "4294967295", std::uint32_t{4294967295U}, ""},
      {"u32 over max", rules::u32, "4294967296", std::nullopt,
       "4294967296 is not in 0..=4294967295"},
      {"u32 negative", rules::u32, "-1", std::nullopt, "-1 is not in 0..=4294967295"},
      {"u32 i64 min", rules::u32, "-9223372036854775808", std::nullopt,
       "-9223372036854775808 is not in 0..=4294967295"},
      {"u32 below i64", rules::u32, "-9223372036854775809", std::nullopt,
       "number too small to fit in target type"},
      {"u32 above i64", rules::u32, "9223372036854775808", std::nullopt,
       "number too large to fit in target type"},
      {"u32 fraction", rules::u32, "1.5", std::nullopt, "invalid digit found in string"},
      {"u32 minus alone", rules::u32, "-", std::nullopt, "invalid digit found in string"},
      {"u32 empty", rules::u32, "", std::nullopt, "cannot parse integer from empty string"},
      {"bool true", rules::boolean, "true", true, ""},
      {"bool false", rules::boolean, "false", false, ""},
      {"bool capitals", rules::boolean, "TRUE", std::nullopt, ""},
      {"bool yes", rules::boolean, "yes", std::nullopt, ""},
      {"bool one", rules::boolean, "1", std::nullopt, ""},
      {"bool empty", rules::boolean, "", std::nullopt, ""},
      {"text empty", rules::text, "", std::string(), ""},
      {"text kept as typed", rules::text, " Mixed, Case ", std::string(" Mixed, Case "), ""},
      {"text bad UTF-8", rules::text, "a\xff", std::nullopt, "invalid UTF-8 was detected"},
      {"path bytes kept", rules::path, "a\xff/b", std::filesystem::path("a\xff/b"), ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.rule.parse(c.word);
    if (c.want) {
      // Stops the test before the next line reads a value that is not there, and prints the
      // refusal instead.
      ASSERT_TRUE(got.has_value()) << got.error().reason;
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ValueError::Kind::Invalid);
    EXPECT_EQ(got.error().reason, c.reason);
    // Only the closed rules list what they would have taken.
    EXPECT_EQ(got.error().possible_values.size(), c.rule.possible_values.size());
  }
}

// Kept out of the table above, which expects each refusal to be of kind Invalid. An empty path
// counts as Missing, as if no value had followed the option.
TEST(ValueRules, EmptyPathIsAMissingValue) {
  auto got = rules::parse_path("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ValueError::Kind::Missing);
}

// Later equals signs belong to the value, so "a=b=c" gives a and "b=c". An empty value is fine but
// an empty name is not, and spaces are kept on both sides. A word without any equals sign is
// quoted back in its error, even when empty.
TEST(ParseVar, SplitsAtTheFirstEqualsSignOnly) {
  struct Case {
    std::string raw;
    std::optional<VarPair> want;
    std::string error;
  };
  const Case cases[] = {
      {"a=b", VarPair{"a", "b"}, ""},
      {"a=b=c", VarPair{"a", "b=c"}, ""},
      {"a=", VarPair{"a", ""}, ""},
      {" k = v ", VarPair{" k ", " v "}, ""},
      {"=b", std::nullopt, "variable name must be non-empty"},
      {"=", std::nullopt, "variable name must be non-empty"},
      {"ab", std::nullopt, "expected `key=value`, got `ab`"},
      {"", std::nullopt, "expected `key=value`, got ``"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parse_var(c.raw);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::cli
