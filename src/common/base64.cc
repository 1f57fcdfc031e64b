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

// The value of each symbol shifted to its place in a group of four (the first symbol highest),
// so that a group's four lookups or'ed give its 24 bits.
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      if (kValues[c] == kNotInAlphabet) continue;
      t[place][c] = std::uint32_t{kValues[c]} << (6 * (3 - place));
    }
  }
  return t;
}();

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
// nothing when the text is valid. The one check of every reader, so they cannot disagree on what
// they accept or on why they refuse.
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

// How many "=" end the text.
std::size_t padding(std::string_view text) {
  return text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
}

// Decodes the groups of a text `fault` accepted, the last one `pads` symbols short, into `out`.
void decode_groups(std::string_view text, std::size_t pads, std::uint8_t* out) {
  const std::size_t whole = pads > 0 ? text.size() - 4 : text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t n =
        kPlaced[0][p[i]] | kPlaced[1][p[i + 1]] | kPlaced[2][p[i + 2]] | kPlaced[3][p[i + 3]];
    out[0] = static_cast<std::uint8_t>(n >> 16);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(n);
    out += 3;
  }
  if (pads > 0) {
    const unsigned char* g = p + whole;
    const std::uint32_t c = pads == 1 ? kPlaced[2][g[2]] : 0;
    const std::uint32_t n = kPlaced[0][g[0]] | kPlaced[1][g[1]] | c;
    out[0] = static_cast<std::uint8_t>(n >> 16);
    if (pads == 1) out[1] = static_cast<std::uint8_t>(n >> 8);
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (auto why = fault(text)) return std::unexpected(std::move(*why));
  const std::size_t pads = padding(text);
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - pads);
  decode_groups(text, pads, out.data());
  return out;
}

std::expected<std::size_t, std::string> decoded_size(std::string_view text) {
  if (auto why = fault(text)) return std::unexpected(std::move(*why));
  return text.size() / 4 * 3 - padding(text);
}

PieceDecoder::PieceDecoder(std::string_view text) : rest_(text), pads_(padding(text)) {}

std::string_view PieceDecoder::next() {
  // Pieces end on group boundaries; only the last one holds the padding.
  constexpr std::size_t kPieceText = kPieceBytes / 3 * 4;
  const bool last = rest_.size() <= kPieceText;
  const std::string_view text = rest_.substr(0, last ? rest_.size() : kPieceText);
  rest_.remove_prefix(text.size());
  if (text.empty()) return {};
  const std::size_t pads = last ? pads_ : 0;
  decode_groups(text, pads, reinterpret_cast<std::uint8_t*>(buffer_.data()));
  return std::string_view(buffer_.data(), text.size() / 4 * 3 - pads);
}

}  // namespace corvane::base64
