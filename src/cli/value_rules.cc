/*
 * Turns single command-line words into typed values: a rule returns either one alternative of
 * Value or a ValueError saying why it refused the word. The two integer rules strip a sign
 * themselves, then share one digit reader, passing it the largest magnitude allowed and the
 * message for exceeding it. No state is kept between calls.
 */
#include "cli/value_rules.h"

#include <fmt/format.h>

#include <limits>

#include "common/unicode.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::unexpected<ValueError> invalid(std::string_view reason) {
  return std::unexpected(ValueError{ValueError::Kind::Invalid, std::string(reason), {}});
}


// Reads decimal digits into a magnitude no larger than `limit`.
std::expected<std::uint64_t, std::string_view> read_magnitude(std::string_view digits,
                                                              std::uint64_t limit,
                                                              std::string_view overflow) {
  if (digits.empty()) return std::unexpected(kInvalidDigit);  // a sign alone
  std::uint64_t mag = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so mag * 10 + d cannot wrap. With the limit 18446744073709551615,
    // mag 1844674407370955161 may take a 5 but not a 6. Overflow is reported before a bad
    // character further on.
    if (mag > (limit - d) / 10) return std::unexpected(overflow);
    mag = mag * 10 + d;
  }
  return mag;
}

}  // namespace

namespace rules {

std::expected<Value, ValueError> parse_text(std::string_view word) {
  if (!unicode::is_valid_utf8(word)) return invalid("invalid UTF-8 was detected");
  return std::string(word);
}

std::expected<Value, ValueError> parse_path(std::string_view word) {
  if (word.empty()) return std::unexpected(ValueError{ValueError::Kind::Missing, {}, {}});
  return std::filesystem::path(std::string(word));
}

std::expected<Value, ValueError> parse_u64(std::string_view word) {
  if (word.empty()) return invalid(kEmpty);
  // A minus is left in place, so "-1" fails as an invalid digit.
  if (word.front() == '+') word.remove_prefix(1);
  auto mag = read_magnitude(word, std::numeric_limits<std::uint64_t>::max(), kTooLarge);
  if (!mag) return invalid(mag.error());
  return *mag;
}

std::expected<Value, ValueError> parse_u32(std::string_view word) {
  if (word.empty()) return invalid(kEmpty);
  const bool negative = word.front() == '-';
  if (negative || word.front() == '+') word.remove_prefix(1);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Past the signed 64-bit range the error is too large or too small; within it, the checks below
  // name the number itself.
  auto mag = read_magnitude(word, negative ? kMax + 1 : kMax, negative ? kTooSmall : kTooLarge);
  if (!mag) return invalid(mag.error());
  // "-0" passes as 0.
  if (negative && *mag != 0) {
    // -(mag - 1) - 1 stays in range for the most negative magnitude.
    const std::int64_t n = -static_cast<std::int64_t>(*mag - 1) - 1;
    return invalid(fmt::format("{} is not in 0..=4294967295", n));
  }
  if (*mag > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(fmt::format("{} is not in 0..=4294967295", *mag));
  }
  // The cast selects the 32-bit alternative of Value; a plain *mag would be stored as the 64-bit
  // one.
  return static_cast<std::uint32_t>(*mag);
}

std::expected<Value, ValueError> parse_bool(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  return std::unexpected(ValueError{ValueError::Kind::Invalid, {}, kBoolWords});
}

}  // namespace rules

}  // namespace corvane::cli
