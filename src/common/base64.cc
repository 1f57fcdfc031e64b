#include "common/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace corvane::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xff;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNotInAlphabet);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

// The 12 bits of two symbols side by side, indexed by the two bytes (the first one high), or
// kBadPair when either byte is outside the alphabet.
constexpr std::uint16_t kBadPair = 0x8000;

struct PairValues {
  std::array<std::uint16_t, 65536> values;
  PairValues() {
    for (std::size_t hi = 0; hi < 256; ++hi) {
      for (std::size_t lo = 0; lo < 256; ++lo) {
        values[hi << 8 | lo] =
            kValues[hi] == kNotInAlphabet || kValues[lo] == kNotInAlphabet
                ? kBadPair
                : static_cast<std::uint16_t>(kValues[hi] << 6 | kValues[lo]);
      }
    }
  }
};

std::uint16_t pair_value(const char* p) {
  static const PairValues table;
  return table.values[static_cast<std::size_t>(static_cast<unsigned char>(p[0])) << 8 |
                      static_cast<unsigned char>(p[1])];
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The reason strict decoding refuses the text, checked in the order the reasons are reported;
// nothing when the text is valid.
std::optional<std::string> fault(std::string_view text) {
  // Bytes outside the alphabet come first: they are the most precise thing to report.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kValues[c] == kNotInAlphabet && c != '=') {
      return fmt::format("Invalid byte {}, offset {}.", c, i);
    }
  }
  if (text.size() % 4 != 0) return std::string("Invalid input length");

  const std::size_t first_pad = std::min(text.find('='), text.size());
  const std::size_t pads = text.size() - first_pad;
  if (pads > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
    return std::string("Invalid padding");
  }
  // The last symbol before the padding must not carry bits that no output byte holds; otherwise
  // several texts would decode to the same bytes.
  if (pads > 0) {
    const std::size_t last = first_pad - 1;
    const auto c = static_cast<unsigned char>(text[last]);
    const std::uint8_t unused_mask = pads == 2 ? 0x0f : 0x03;
    if ((kValues[c] & unused_mask) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", c, last);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  // One pass decodes and checks at once; any doubt sends the text to the checks, which name the
  // fault.
  const std::size_t pads =
      text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.size() % 4 != 0 || (pads > 0 && text.size() < 4)) {
    return std::unexpected(*fault(text));
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - pads);
  const std::size_t whole = pads > 0 ? text.size() - 4 : text.size();
  std::uint16_t seen_pairs = 0;  // every pair's value or'ed: kBadPair marks a byte outside
  std::size_t o = 0;
  for (std::size_t i = 0; i < whole; i += 4, o += 3) {
    const std::uint16_t high = pair_value(text.data() + i);
    const std::uint16_t low = pair_value(text.data() + i + 2);
    seen_pairs |= high | low;
    const std::uint32_t n = (std::uint32_t{high} << 12) | std::uint32_t{low};
    out[o] = static_cast<std::uint8_t>(n >> 16);
    out[o + 1] = static_cast<std::uint8_t>(n >> 8);
    out[o + 2] = static_cast<std::uint8_t>(n);
  }
  std::uint8_t seen = (seen_pairs & kBadPair) != 0 ? kNotInAlphabet : 0;
  if (pads > 0) {
    const std::size_t i = whole;
    const std::uint8_t a = kValues[static_cast<unsigned char>(text[i])];
    const std::uint8_t b = kValues[static_cast<unsigned char>(text[i + 1])];
    const std::uint8_t c = pads == 1 ? kValues[static_cast<unsigned char>(text[i + 2])] : 0;
    // Bits of the last symbol that no output byte holds must be zero.
    const std::uint8_t unused = pads == 2 ? (b & 0x0f) : (c & 0x03);
    seen |= a | b | c | (unused != 0 ? kNotInAlphabet : 0);
    const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6);
    out[o] = static_cast<std::uint8_t>(n >> 16);
    if (pads == 1) out[o + 1] = static_cast<std::uint8_t>(n >> 8);
  }
  if ((seen & 0x80) != 0) return std::unexpected(*fault(text));
  return out;
}

}  // namespace corvane::base64
