/*
 * Checks the reading and writing of UUID text and the generator of time-ordered version 7 values.
 * The generator takes its clock and random source as callables, so most of its behaviour is tested
 * with a frozen or scripted clock and repeating bytes. A value is the time in milliseconds
 * followed by random bits, and each new one must compare greater than the one before, even when
 * the clock stalls or steps back. The last tests use the process-wide generator and one generator
 * shared by several threads.
 */
#include "common/uuid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/platform.h"

namespace corvane {
namespace {

// The first six bytes hold the 48-bit time with the highest byte first, so bytes 00 00 00 00 13 88
// give 0x1388, or 5000.
std::uint64_t millis_of(const Uuid& u) {
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[i];
  return ms;
}

// The top two bits of byte 8 must be 10, which leaves 8, 9, a or b as the first digit of the
// fourth group.
void expect_v7_layout(const Uuid& u) {
  EXPECT_EQ(u.version(), 7u) << u.to_string();
  EXPECT_EQ(u.bytes[8] & 0xc0, 0x80) << u.to_string();
}

// A random source that repeats the given bytes.
uuid::V7Generator::RandomSource constant_random(std::vector<std::uint8_t> pattern) {
  // The pattern is captured by value because the returned callable outlives the parameter. It must
  // not be empty, since its size is the divisor below.
  return [pattern](std::span<std::byte> out) {
    // Each call starts again at the first pattern byte, so equal requests get equal bytes; a
    // one-byte pattern fills the whole span with that byte.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::byte{pattern[i % pattern.size()]};
  };
}

void real_random(std::span<std::byte> out) { platform::fill_random(out); }

TEST(Uuid, ParsesEveryForm) {
  constexpr std::string_view kWant = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e55044-10B1-426f-9247-Bb680e5FE0c8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410B1426F9247BB680E5FE0C8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->to_string(), kWant);
  }
}

TEST(Uuid, BytesFollowTheTextInOrder) {
  auto u = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(u.has_value()) << u.error();
  const std::array<std::uint8_t, 16> want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(u->bytes, want);
  // The version is the high half of byte 6, here 0x66. The parser accepts it as it stands and does
  // not insist on a particular version.
  EXPECT_EQ(u->version(), 6u);
  EXPECT_FALSE(u->is_nil());
}

TEST(Uuid, Nil) {
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  auto u = Uuid::parse("00000000000000000000000000000000");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_TRUE(u->is_nil());
}

TEST(Uuid, RefusesMalformedText) {
  // The expected messages fix the order of the checks. A bad character wins over a wrong length,
  // as 67 followed by FF shows. Text without hyphens is then judged by length, and hyphenated text
  // by the number of groups before their sizes, with the first wrong group named. Positions count
  // from 1 over the whole input, prefix included, so the brace after the nine characters of
  // urn:uuid: is at 10.
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The row with C3 A9 is split into two literals because the digit 5 after it would otherwise be
  // read as part of the hex escape. A valid character is quoted whole in the message, while a
  // stray byte is shown as an escape.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a",
       "invalid length: expected length 32 for simple format, found 33"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 5: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6"},
      {"67z55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `z` at 3"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `}` at 37"},
      {"67\xc3\xa9"
       "5044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `\xc3\xa9` at 3"},
      {"67\xff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `\\xff` at 3"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `U` at 1"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `{` at 10"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid format: expected a closing `}` at the end to match the `{`"},
      {"{", "invalid format: expected a closing `}` at the end to match the `{`"},
      // The braced and URN forms take the hyphenated digits only.
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      // Hyphens where the usual form has them, and something else in a digit's place.
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 36"},
      {"67e55044-10b1-426f-9247-bb680e5f-0c8", "invalid group count: expected 5, found 6"},
      {"67e55044-10b1-426f-9247-bb680e5fe0 8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = Uuid::parse(c.input);
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error(), c.want);
  }
}

// With the clock frozen and the random source repeating itself, every fresh value equals the last
// one, so the second value shows how the generator counts past it.
TEST(UuidV7, CountsPastAnEqualValue) {
  struct Case {
    std::string_view name;
    // Ten bytes make one value. The version replaces the high half of the first byte pair, so 12
    // 34 becomes 7234, and the variant replaces the top two bits of the third byte, so 56 becomes
    // 96.
    std::vector<std::uint8_t> random;
    std::string_view first;
    std::string_view second;
  };
  // The 12 bits after the version and the 62 after the variant count as one 74-bit number. A carry
  // must skip the fixed bits: bfff-ffffffffffff rolls over to 8000-000000000000 and raises 7000 to
  // 7001. When all 74 bits are set, the time itself goes up by one, from 89ab to 89ac, and the
  // rest restarts at zero.
  const Case cases[] = {
      {"plain increment",
       {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22},
       "01234567-89ab-7234-9678-9abcdef01122",
       "01234567-89ab-7234-9678-9abcdef01123"},
      {"zero",
       {0x00},
       "01234567-89ab-7000-8000-000000000000",
       "01234567-89ab-7000-8000-000000000001"},
      {"carry over the variant bits",
       {0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "01234567-89ab-7000-bfff-ffffffffffff",
       "01234567-89ab-7001-8000-000000000000"},
      {"carry within the first random field",
       {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "01234567-89ab-70ff-bfff-ffffffffffff",
       "01234567-89ab-7100-8000-000000000000"},
      {"overflow moves to the next millisecond",
       {0xff},
       "01234567-89ab-7fff-bfff-ffffffffffff",
       "01234567-89ac-7000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uuid::V7Generator gen([] { return 0x0123456789abULL; }, constant_random(c.random));
    const Uuid first = gen.next();
    const Uuid second = gen.next();
    EXPECT_EQ(first.to_string(), c.first);
    EXPECT_EQ(second.to_string(), c.second);
    expect_v7_layout(second);
  }
}

TEST(UuidV7, IncreasesWithAFrozenClock) {
  uuid::V7Generator gen([] { return 1'700'000'000'000ULL; }, real_random);
  Uuid prev = gen.next();
  for (int i = 1; i < 10'000; ++i) {
    const Uuid u = gen.next();
    // With real random bytes, a fresh draw in the same millisecond is often smaller than the
    // previous value, so the order has to come from the generator and not from the draw.
    ASSERT_LT(prev, u) << "at " << i << ": " << prev.to_string() << " then " << u.to_string();
    expect_v7_layout(u);
    ASSERT_EQ(millis_of(u), 1'700'000'000'000ULL);
    prev = u;
  }
}

TEST(UuidV7, IncreasesWhenTheClockStepsBack) {
  const std::vector<std::uint64_t> clock = {5000, 5000, 4999, 1000, 5000, 7000};
  std::size_t tick = 0;
  // Each value may read the clock just once: six readings serve six values, and a further read
  // would run past the end of the vector. The references stay valid because clock and tick are
  // declared before the generator.
  uuid::V7Generator gen([&] { return clock[tick++]; }, real_random);
  std::vector<Uuid> got;
  for (std::size_t i = 0; i < clock.size(); ++i) got.push_back(gen.next());
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_LT(got[i - 1], got[i]) << i;
    expect_v7_layout(got[i]);
  }
  // Held at the latest time while the clock is behind; fresh again once it moves past.
  EXPECT_EQ(millis_of(got[4]), 5000u);
  EXPECT_EQ(millis_of(got.back()), 7000u);
}

TEST(UuidV7, DefaultGeneratorUsesThePlatformClockAndRandomSource) {
  using namespace std::chrono;
  const platform::SysTime at = sys_days{2024y / January / 31} + 12h + 123ms + 456us;
  platform::ScopedClock clock([&] { return at; });
  platform::ScopedRandom rnd(
      [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0}); });
  uuid::V7Generator gen;
  // The cast drops the 456 microseconds. The remaining 48-bit count is printed as its upper 32
  // bits in eight digits and its lower 16 bits in four, matching the first two groups.
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  EXPECT_EQ(gen.next().to_string(),
            fmt::format("{:08x}-{:04x}-7000-8000-000000000000", ms >> 16, ms & 0xffff));
}

TEST(UuidV7, ProcessGeneratorMakesIncreasingValues) {
  const Uuid a = Uuid::now_v7();
  const Uuid b = Uuid::now_v7();
  expect_v7_layout(a);
  EXPECT_LT(a, b);
}

TEST(UuidV7, SharedBetweenThreadsWithoutDuplicates) {
  uuid::V7Generator gen;
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<Uuid>> got(kThreads);
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so all writes are
    // finished before the results are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread appends to its own vector, so only the generator is shared. The outer vector
      // was given its full size beforehand and does not reallocate, which keeps these references
      // valid.
      threads.emplace_back([&gen, &mine = got[t]] {
        for (int i = 0; i < kEach; ++i) mine.push_back(gen.next());
      });
    }
  }
  std::set<Uuid> all;
  for (const auto& mine : got) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // is_sorted lets equal neighbours pass, so duplicates show up only here: the set drops them and
  // its size falls below 4 * 5000 = 20'000. No order is expected between values of different
  // threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace corvane
