#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownVectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // the last two symbols of the alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64::encode(c.plain), c.encoded);
    auto decoded = base64::decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(20240131);
  for (std::size_t len = 0; len <= 64; ++len) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64::encode(data);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"Zm9v!", "Invalid byte 33, offset 4."},
      {"Zm9vYg= =", "Invalid byte 32, offset 7."},
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zm9-", "Invalid byte 45, offset 3."},  // URL-safe alphabet
      {"Zm9_", "Invalid byte 95, offset 3."},
      {"\xc3\xa9Zg", "Invalid byte 195, offset 0."},
      {std::string_view("Zg\0=", 4), "Invalid byte 0, offset 2."},
      {"Zm9", "Invalid input length"},
      {"Zg", "Invalid input length"},  // padding left out
      {"Zg=", "Invalid input length"},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm=v", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      // Faults before a valid last group, and past the first few dozen bytes.
      {"Zm!vZg==", "Invalid byte 33, offset 2."},
      {"Zm=vZg==", "Invalid padding"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x7f"
       "AAAAAAAA=",
       "Invalid byte 127, offset 70."},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=AAAAAAAAA",
       "Invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    auto r = base64::decode(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    auto size = base64::decoded_size(c.input);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), c.want);
  }
}

// Pieces end on group boundaries: lengths around a piece's worth of text, with and without
// padding, come back whole.
TEST(Base64, PieceDecoderMatchesWholeDecoding) {
  std::mt19937 rng(7);
  for (std::size_t len : {0u, 1u, 2u, 3u, 49151u, 49152u, 49153u, 49154u, 98304u, 200000u}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64::encode(data);
    auto size = base64::decoded_size(text);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(*size, len);
    base64::PieceDecoder decoder(text);
    std::string joined;
    for (std::string_view piece = decoder.next(); !piece.empty(); piece = decoder.next()) {
      joined.append(piece);
    }
    EXPECT_EQ(joined, std::string(data.begin(), data.end()));
  }
}

}  // namespace
}  // namespace corvane
