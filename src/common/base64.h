#pragma once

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

}  // namespace corvane::base64
