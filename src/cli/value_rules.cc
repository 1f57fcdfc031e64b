#include "cli/value_rules.h"

#include <fmt/format.h>

#include <limits>

namespace corvane::cli {
namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::unexpected<ValueError> invalid(std::string_view reason) {
  return std::unexpected(ValueError{ValueError::Kind::Invalid, std::string(reason), {}});
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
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
    if (mag > (limit - d) / 10) return std::unexpected(overflow);
    mag = mag * 10 + d;
  }
  return mag;
}

}  // namespace

namespace rules {

std::expected<Value, ValueError> parse_text(std::string_view word) {
  if (!is_valid_utf8(word)) return invalid("invalid UTF-8 was detected");
  return std::string(word);
}

std::expected<Value, ValueError> parse_path(std::string_view word) {
  if (word.empty()) return std::unexpected(ValueError{ValueError::Kind::Missing, {}, {}});
  return std::filesystem::path(std::string(word));
}

std::expected<Value, ValueError> parse_u64(std::string_view word) {
  if (word.empty()) return invalid(kEmpty);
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
  auto mag = read_magnitude(word, negative ? kMax + 1 : kMax, negative ? kTooSmall : kTooLarge);
  if (!mag) return invalid(mag.error());
  if (negative && *mag != 0) {
    // -(mag - 1) - 1 stays in range for the most negative magnitude.
    const std::int64_t n = -static_cast<std::int64_t>(*mag - 1) - 1;
    return invalid(fmt::format("{} is not in 0..=4294967295", n));
  }
  if (*mag > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(fmt::format("{} is not in 0..=4294967295", *mag));
  }
  return static_cast<std::uint32_t>(*mag);
}

std::expected<Value, ValueError> parse_bool(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  return std::unexpected(ValueError{ValueError::Kind::Invalid, {}, kBoolWords});
}

}  // namespace rules

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t text_columns(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace corvane::cli
