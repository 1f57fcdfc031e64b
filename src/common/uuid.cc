#include "common/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "common/platform.h"

namespace corvane {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The character starting at `offset` as it should appear in a message: the whole UTF-8 sequence
// when it is well formed, else the single byte escaped.
std::string display_char(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t len = lead < 0x80           ? 1
                    : (lead >> 5) == 0x06 ? 2
                    : (lead >> 4) == 0x0e ? 3
                    : (lead >> 3) == 0x1e ? 4
                                          : 0;
  bool ok = len > 0 && offset + len <= text.size();
  for (std::size_t k = 1; ok && k < len; ++k) {
    ok = is_continuation(static_cast<unsigned char>(text[offset + k]));
  }
  if (!ok) return fmt::format("\\x{:02x}", lead);
  return std::string(text.substr(offset, len));
}

// Everything before the first invalid character is ASCII, so its position is the byte offset + 1.
std::string invalid_character(std::string_view text, std::size_t offset) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found `{}` at {}",
      display_char(text, offset), offset + 1);
}

// Reads hexadecimal digits, already checked, skipping hyphens.
Uuid from_digits(std::string_view digits) {
  Uuid u;
  std::size_t n = 0;
  for (char c : digits) {
    if (c == '-') continue;
    const auto v = static_cast<std::uint8_t>(hex_value(c));
    u.bytes[n / 2] = static_cast<std::uint8_t>(n % 2 == 0 ? v << 4 : u.bytes[n / 2] | v);
    ++n;
  }
  return u;
}

std::uint64_t platform_millis() {
  const auto since_epoch = platform::now_utc().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The next value after `u` in the same millisecond: the 74 bits around the version and variant
// count up as one number, and their overflow carries into the timestamp.
Uuid successor(Uuid u) {
  auto& b = u.bytes;
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
  std::uint32_t rand_a = (std::uint32_t{b[6]} & 0x0f) << 8 | b[7];
  std::uint64_t rand_b = std::uint64_t{b[8]} & 0x3f;
  for (std::size_t i = 9; i < 16; ++i) rand_b = (rand_b << 8) | b[i];

  if (++rand_b == (std::uint64_t{1} << 62)) {
    rand_b = 0;
    if (++rand_a == (1u << 12)) {
      rand_a = 0;
      ++ms;
    }
  }

  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<std::uint8_t>(rand_a);
  b[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 56));
  for (std::size_t i = 9; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
  return u;
}

}  // namespace

namespace {

// The hyphenated form with its hyphens in place and hexadecimal digits elsewhere, read in one
// pass; nothing for any other text.
std::optional<Uuid> hyphenated(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  Uuid u;
  std::size_t at = 0;
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    const int hi = hex_value(text[at]);
    const int lo = hex_value(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return u;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  // The usual form first; every other text, valid or not, takes the general path.
  if (auto u = hyphenated(text)) return *u;
  // `start` is where the digits begin in `text`, so that positions in messages refer to the
  // whole input.
  std::size_t start = 0;
  std::string_view body = text;
  bool hyphens_required = false;
  if (text.starts_with(kUrnPrefix)) {
    start = kUrnPrefix.size();
    body = text.substr(start);
    hyphens_required = true;
  } else if (text.starts_with('{')) {
    if (text.size() < 2 || !text.ends_with('}')) {
      return std::unexpected(
          std::string("invalid format: expected a closing `}` at the end to match the `{`"));
    }
    start = 1;
    body = text.substr(1, text.size() - 2);
    hyphens_required = true;
  }

  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_value(body[i]) < 0) {
      return std::unexpected(invalid_character(text, start + i));
    }
  }

  if (!hyphens_required && body.find('-') == std::string_view::npos) {
    if (body.size() != 32) {
      return std::unexpected(fmt::format(
          "invalid length: expected length 32 for simple format, found {}", body.size()));
    }
    return from_digits(body);
  }

  const std::size_t groups =
      static_cast<std::size_t>(std::count(body.begin(), body.end(), '-')) + 1;
  if (groups != kGroupLengths.size()) {
    return std::unexpected(
        fmt::format("invalid group count: expected {}, found {}", kGroupLengths.size(), groups));
  }
  std::size_t group_start = 0;
  for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
    const std::size_t end = std::min(body.find('-', group_start), body.size());
    if (end - group_start != kGroupLengths[g]) {
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                         g + 1, kGroupLengths[g], end - group_start));
    }
    group_start = end + 1;
  }
  return from_digits(body);
}

Uuid Uuid::now_v7() { return uuid::process_generator().next(); }

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0x0f];
  }
  return s;
}

bool Uuid::is_nil() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

namespace uuid {

V7Generator::V7Generator()
    : V7Generator(platform_millis, [](std::span<std::byte> out) { platform::fill_random(out); }) {}

V7Generator::V7Generator(MillisSource millis, RandomSource random)
    : millis_(std::move(millis)), random_(std::move(random)) {}

Uuid V7Generator::next() {
  std::lock_guard lock(mu_);
  Uuid u;
  random_(std::as_writable_bytes(std::span(u.bytes).subspan(6)));
  // 48 bits of milliseconds last until the year 10889; a clock beyond that wraps.
  const std::uint64_t ms = millis_() & ((std::uint64_t{1} << 48) - 1);
  for (std::size_t i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (u.bytes[6] & 0x0f));
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3f));
  if (has_last_ && u <= last_) u = successor(last_);
  last_ = u;
  has_last_ = true;
  return u;
}

V7Generator& process_generator() {
  static V7Generator generator;
  return generator;
}

}  // namespace uuid
}  // namespace corvane
