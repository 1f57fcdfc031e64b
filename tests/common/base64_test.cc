/*
 * Holds base64 encoding and strict decoding to fixed tables, to round trips, and to a slow decoder
 * written out rule by rule. The tables pin exact text and exact error wording; the slow decoder
 * then carries the same rules over to random input that no table lists. Whole decoding and the
 * size query must give the same verdict and reason, while the piecewise decoder runs on accepted
 * text and is compared by its joined output. The random generators have fixed seeds, so a failing
 * input comes back on the next run.
 */
#include "common/base64.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Conversion to an unsigned byte wraps, so "\xfb" becomes 251 whether or not plain char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownVectors) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  // The row of two high bytes works out as fb ff = 111110 111111 1111, filled up with 00, which
  // gives symbols 62, 63 and 60: "+/8" and one pad.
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
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // result that holds bytes.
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
    // Three bytes, or a started group of three, cost four symbols: 4 bytes give (4 + 2) / 3 * 4 =
    // 8. The integer division has to come first, since it does the rounding up.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    // Owns its text because some rows are built by concatenation, and a view of such a temporary
    // would dangle. It also carries the row with an embedded NUL byte.
    std::string input;
    std::string_view want;
  };
  // 70000 is a multiple of 4, so whatever is appended starts a new group and its offsets are 70000
  // plus the index: the B of "AAB=" is at 70002.
  const std::string long_run(70000, 'A');
  const Case cases[] = {
      {"Zm9v!", "Invalid byte 33, offset 4."},
      {"Zm9vYg= =", "Invalid byte 32, offset 7."},
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zm9-", "Invalid byte 45, offset 3."},  // URL-safe alphabet
      {"Zm9_", "Invalid byte 95, offset 3."},
      {"\xc3\xa9Zg", "Invalid byte 195, offset 0."},
      {std::string("Zg\0=", 4), "Invalid byte 0, offset 2."},
      {"Zg==\xff", "Invalid byte 255, offset 4."},
      {"Zm9v!===", "Invalid byte 33, offset 4."},  // a bad byte wins over bad padding
      {"Zm9", "Invalid input length"},
      {"Zg", "Invalid input length"},  // padding left out
      {"Zg=", "Invalid input length"},
      {"=", "Invalid input length"},
      {"Zm9v=", "Invalid input length"},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"=AAA", "Invalid padding"},
      {"Zm=v", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"AA/=", "Invalid last symbol 47, offset 2."},
      {"A+==", "Invalid last symbol 43, offset 1."},
      // Faults before a valid last group, and past the first few dozen bytes.
      {"Zm!vZg==", "Invalid byte 33, offset 2."},
      {"Zm=vZg==", "Invalid padding"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x7f"
       "AAAAAAAA=",
       "Invalid byte 127, offset 70."},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=AAAAAAAAA",
       "Invalid padding"},
      // Past a decoder piece's worth of text.
      {long_run + "!AAA", "Invalid byte 33, offset 70000."},
      {long_run + "A=AA", "Invalid padding"},
      {long_run + "AAB=", "Invalid last symbol 66, offset 70002."},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 80 bytes, or the rows built on the long run would flood the output.
    SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 80)));
    auto r = base64::decode(c.input);
    // Has to be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    auto size = base64::decoded_size(c.input);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), c.want);
  }
}

// A plain reading of the strict rules, one step per rule in the order the reasons are reported,
// with the decoded bytes of a text it accepts.
std::expected<std::string, std::string> reference_decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Scans the whole text before looking at its length, which is why "Zm9v!" reports the byte and
  // not the length. A '=' passes here wherever it stands; its position is judged further down.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=' && kAlphabet.find(text[i]) == std::string_view::npos) {
      // The cast makes fmt print a number: byte 0xff appears as 255, where a plain char would be
      // printed as a character.
      return std::unexpected(
          fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
  }
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length");
  std::string_view body = text;
  while (body.ends_with('=')) body.remove_suffix(1);
  const std::size_t pads = text.size() - body.size();
  // The count catches "====", and the search catches a '=' left inside after the tail is stripped,
  // as in "Zm=v" or "Zg==Zg==".
  if (pads > 2 || body.find('=') != std::string_view::npos) {
    return std::unexpected("Invalid padding");
  }
  if (pads > 0) {
    // Cannot wrap below zero: the length is a multiple of 4 and at most two pads were removed, so
    // at least two symbols remain.
    const std::size_t last = body.size() - 1;
    const std::size_t value = kAlphabet.find(body[last]);
    // With two pads the last symbol has 4 spare bits, with one pad 2, and they must be zero. In
    // "Zh==" h is 33 and 33 % 16 = 1, so it is refused, while g, 32, passes.
    if ((pads == 2 && value % 16 != 0) || (pads == 1 && value % 4 != 0)) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(body[last]), last));
    }
  }
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : body) {
    // Old bits are not masked off; they drop out of the top of the unsigned word, and at most 12
    // are in use. For "Zg==", 25 << 6 | 32 = 1632 with 12 bits held, and 1632 >> 4 = 102, the
    // letter f. The 4 bits left over are the spare ones already checked.
    bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

// Short texts drawn from the symbols the rules turn on, and encodings with a byte or two
// changed, inserted or dropped: every reader gives the reference's verdict, reason and bytes.
TEST(Base64, ReadersAgreeWithAPlainReadingOfTheRules) {
  // A, Q, g and w have values 0, 16, 32 and 48, so they may stand before one or two pads; the
  // other alphabet symbols here may stand before neither. The rest are pads and bytes outside the
  // alphabet.
  constexpr std::string_view kSymbols = "AQgwBhZ/+9=!\x80\xff\n ";
  std::mt19937 rng(31);
  auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      const std::size_t len = rng() % 14;
      for (std::size_t i = 0; i < len; ++i) text += pick(kSymbols);
    } else {
      std::string plain(rng() % 12, '\0');
      for (char& b : plain) b = static_cast<char>(rng());
      text = base64::encode(plain);
      // Zero edits come up about a third of the time, which leaves some 3300 of the 10000 odd
      // rounds as untouched encodings and keeps the accepted count well over its bound.
      for (unsigned edits = rng() % 3; edits > 0; --edits) {
        // The empty check avoids a modulo by zero. Inserting at 0 still works on empty text, while
        // replacing and erasing are skipped.
        const std::size_t at = text.empty() ? 0 : rng() % text.size();
        switch (rng() % 3) {
          case 0:
            if (!text.empty()) text[at] = pick(kSymbols);
            break;
          case 1:
            text.insert(at, 1, pick(kSymbols));
            break;
          default:
            if (!text.empty()) text.erase(at, 1);
        }
      }
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto want = reference_decode(text);
    const auto bytes = base64::decode(text);
    const auto size = base64::decoded_size(text);
    // Both verdicts are asserted before error() or the value is read, as reading the wrong side is
    // undefined.
    ASSERT_EQ(bytes.has_value(), want.has_value());
    ASSERT_EQ(size.has_value(), want.has_value());
    if (!want) {
      ++refused;
      EXPECT_EQ(bytes.error(), want.error());
      EXPECT_EQ(size.error(), want.error());
      continue;
    }
    ++accepted;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *want);
    EXPECT_EQ(*size, want->size());
    base64::PieceDecoder decoder(text);
    std::string joined;
    // An empty piece marks the end. Each piece is copied before the next is asked for, so nothing
    // here relies on an earlier view staying valid.
    for (std::string_view piece = decoder.next(); !piece.empty(); piece = decoder.next()) {
      joined.append(piece);
    }
    EXPECT_EQ(joined, *want);
  }
  // Both verdicts are well represented, so neither side of the rules goes untested.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(refused, 2000);
}

// Pieces end on group boundaries: lengths around a piece's worth of text, with and without
// padding, come back whole.
TEST(Base64, PieceDecoderMatchesWholeDecoding) {
  std::mt19937 rng(7);
  // 49152 bytes encode to exactly 65536 symbols without padding. 49151 fills the same length with
  // one pad, 49153 needs another group with two pads and 49154 one with a single pad; 98304 is
  // twice 49152.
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
