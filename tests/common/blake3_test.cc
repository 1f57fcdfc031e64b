#include "common/blake3.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::uint8_t b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// The hex output of the system's `b3sum` over `input`. A missing or failing tool fails the test:
// the comparison is the point.
std::string b3sum(const std::vector<std::uint8_t>& input, std::size_t length = 32) {
  testing::TempDir dir;
  const auto path = dir.write(
      "input", std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  const std::string cmd =
      fmt::format("b3sum --no-names --length {} < '{}' 2>&1", length, path.string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << cmd;
    return {};
  }
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "b3sum failed (is it installed?), status " << status << ": " << out;
    return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(blake3::hash_hex(c.input), c.want);
    EXPECT_EQ(blake3::to_hex(blake3::hash(c.input)), c.want);
  }
}

// Lengths around block (64) and chunk (1024) boundaries and trees of several shapes.
TEST(Blake3, MatchesB3sum) {
  // Past four chunks, runs of whole chunks are hashed side by side.
  for (std::size_t len : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3072, 4096, 4097, 5121, 8192,
                          8193, 100000, 1 << 20, (1 << 20) + 1}) {
    SCOPED_TRACE(len);
    const auto input = pattern(len);
    EXPECT_EQ(blake3::to_hex(blake3::hash(input)), b3sum(input));
  }
}

TEST(Blake3, PiecewiseUpdatesMatchOneShot) {
  const auto input = pattern(100000);
  const auto want = blake3::hash(input);
  // Piece sizes that leave a block or chunk half filled, exactly full, or one byte over.
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {7, 63, 1}, {64}, {65, 959}, {1023, 2}, {1024}, {1025, 3, 4096}, {3333, 64, 1},
      {4096}, {4097}, {1024, 8192, 9000}, {100, 4096 * 3}};
  for (const auto& sizes : splits) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    blake3::Hasher h;
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < input.size(); ++k) {
      const std::size_t n = std::min(sizes[k % sizes.size()], input.size() - pos);
      h.update(std::span(input).subspan(pos, n));
      pos += n;
      // Finalizing must not disturb the state that later updates continue from.
      if (k == 5) (void)h.finalize();
    }
    EXPECT_EQ(h.finalize(), want);
  }
}

TEST(Blake3, ExtendedOutputMatchesB3sum) {
  // One root is a chunk, the other a parent node; both count output blocks past the first.
  for (std::size_t len : {1000, 4097}) {
    SCOPED_TRACE(len);
    const auto input = pattern(len);
    blake3::Hasher h;
    h.update(input);
    std::vector<std::uint8_t> out(131);
    h.finalize_xof(out);
    EXPECT_EQ(hex(out), b3sum(input, out.size()));
    const auto digest = h.finalize();
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), out.begin()));
  }
}

}  // namespace
}  // namespace corvane
