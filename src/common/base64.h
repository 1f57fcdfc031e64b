#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict decoding of the standard alphabet: padding required, no white space, no trailing bits
// set. The error is the reason, such as "Invalid byte 33, offset 4.".
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// The number of bytes the text decodes to, after the checks of `decode` (the same reasons), without
// decoding it.
std::expected<std::size_t, std::string> decoded_size(std::string_view text);

// Decodes a text that `decoded_size` accepted a piece at a time, so that large contents never
// need a buffer of their whole size.
class PieceDecoder {
 public:
  explicit PieceDecoder(std::string_view text);

  // The next decoded piece, empty after the last one; valid until the next call.
  std::string_view next();

 private:
  static constexpr std::size_t kPieceBytes = 48 * 1024;
  std::string_view rest_;
  std::size_t pads_;
  std::array<char, kPieceBytes> buffer_;
};

}  // namespace corvane::base64
