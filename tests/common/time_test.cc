/*
 * Pins down how calendar dates and instants are read from text, written back and converted to and
 * from day counts. Cases sit in tables, and a refusal is matched on its exact reason text, so
 * rewording a message breaks rows here. Instants are built from civil fields by one small helper.
 * Each string writer is compared with its fixed text twin, so the two must change together. Tests
 * of the current time first install a scoped platform clock, which makes the answer predictable.
 */
#include "common/time.h"
#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace corvane {
namespace {

using namespace std::chrono;

// The casts to uint8_t keep only the low eight bits, so a month or day above 255 would wrap
// silently. The fraction is a count of nanoseconds: 250 microseconds is passed as 250'000.
Instant at(int y, int m, int d, int hh, int mm, int ss, std::uint32_t nanos = 0) {
  return Instant::from_parts(Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)},
                             hh, mm, ss, nanos);
}

TEST(Date, ParseAccepts) {
  struct Case {
    std::string_view text;
    Date want;
  } cases[] = {
      {"2024-01-31", {2024, 1, 31}},
      // One-digit months and days are read too.
      {"2024-1-5", {2024, 1, 5}},
      {"2024-02-29", {2024, 2, 29}},
      {"2000-02-29", {2000, 2, 29}},
      {"0000-01-01", {0, 1, 1}},
      {"9999-12-31", {9999, 12, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Date::parse(c.text);
    // ASSERT, not EXPECT, because the next line dereferences got, and a failed parse holds no
    // value to read.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Date, ParseRefusesWithReason) {
  constexpr std::string_view kRange = "input is out of range";
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kShort = "premature end of input";
  constexpr std::string_view kTrailing = "trailing input";
  // A day takes at most two digits, so 2024-01-311 is complete after 31 and the last 1 is
  // trailing. In 2024-001-01 the third month digit stands where a hyphen must be, so that is
  // invalid instead. 1900 divides by 100 but not by 400 and has no 29 February, while 2000,
  // accepted above, has one.
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"2024-13-01", kRange},
      {"2024-00-10", kRange},
      {"2024-02-30", kRange},
      {"2023-02-29", kRange},
      {"1900-02-29", kRange},
      {"2024-04-31", kRange},
      {"2024-01-00", kRange},
      {"2024-01-32", kRange},
      {"yesterday", kInvalid},
      {"2024/01/01", kInvalid},
      {" 2024-01-01", kInvalid},
      {"+2024-01-01", kInvalid},
      {"-2024-01-01", kInvalid},
      {"24-01-01", kInvalid},
      {"20240-01-01", kInvalid},
      {"2024-001-01", kInvalid},
      {"2024-01-", kShort},
      {"2024-01", kShort},
      {"2024", kShort},
      {"", kShort},
      {"2024-01-31x", kTrailing},
      {"2024-01-31 ", kTrailing},
      {"2024-01-311", kTrailing},
      {"2024-01-31T00:00:00Z", kTrailing},
      // The shape is checked before the ranges.
      {"2024-02-30x", kTrailing},
      {"2024-0a-01", kInvalid},
      {"2024-13-", kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Date::parse(c.text);
    ASSERT_FALSE(got.has_value()) << got->to_string();
    EXPECT_EQ(got.error(), c.reason);
  }
}

TEST(Date, ToStringPadsYearMonthAndDay) {
  // Years 0 to 9999 are written as four digits without a sign. Outside that span a sign is added,
  // plus included, and short years are still padded: -1 gives -0001 and 12345 gives +12345.
  struct Case {
    Date date;
    std::string_view text;
  } cases[] = {
      {Date{2024, 1, 5}, "2024-01-05"},
      {Date{33, 12, 31}, "0033-12-31"},
      {Date{0, 1, 1}, "0000-01-01"},
      {Date{9999, 12, 31}, "9999-12-31"},
      {Date{-1, 3, 1}, "-0001-03-01"},
      {Date{12345, 3, 1}, "+12345-03-01"},
      {Date{INT32_MIN, 1, 1}, "-2147483648-01-01"},
      // Fields outside the calendar are written in full, never cut to two digits.
      {Date{2024, 123, 200}, "2024-123-200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.date.to_string(), c.text);
    // The temporary from date_text lives until the end of this full expression, so its view can be
    // compared here but must not be kept past the statement.
    EXPECT_EQ(date_text(c.date).view(), c.text);
  }
}

TEST(Date, DaysSinceEpochMatchesTheStandardCalendar) {
  // Every day of the range, both directions, checked against <chrono>.
  for (std::int64_t n = -800'000; n <= 800'000; n += 1) {
    // The standard conversion applies the Gregorian leap rule to all years, also those before
    // 1582. 800'000 days is about 2190 years, so the loop runs from around year -220 to 4160 and
    // crosses year 0 and several full cycles of 146'097 days.
    const year_month_day ymd{sys_days{days{n}}};
    const Date d = Date::from_days(n);
    // ASSERT stops at the first wrong day; EXPECT could report each of the 1'600'001 days.
    ASSERT_EQ(d.year, static_cast<int>(ymd.year())) << n;
    ASSERT_EQ(d.month, unsigned(ymd.month())) << n;
    ASSERT_EQ(d.day, unsigned(ymd.day())) << n;
    ASSERT_EQ(d.days_since_epoch(), n);
  }
}

TEST(Date, FromDaysSaturatesAbsurdCounts) {
  // A 64-bit day count reaches far more years than a 32-bit year can hold. The result is then the
  // last or first day the type can express, not a wrapped year.
  const Date hi = Date::from_days(INT64_MAX);
  EXPECT_EQ(hi, (Date{INT32_MAX, 12, 31}));
  const Date lo = Date::from_days(INT64_MIN);
  EXPECT_EQ(lo, (Date{INT32_MIN, 1, 1}));
}

TEST(Date, TodayComesFromThePlatformClock) {
  // The first callable gives the UTC time, the second the local date. One nanosecond before 1
  // March 2024 is still 29 February, so the two answers differ and a function reading the wrong
  // source fails.
  platform::ScopedClock clock([] { return sys_days{2024y / March / 1} - 1ns; },
                              [] { return 2024y / March / 1d; });
  EXPECT_EQ(Date::today_utc(), (Date{2024, 2, 29}));
  EXPECT_EQ(Date::today_local(), (Date{2024, 3, 1}));
}

TEST(Instant, FromSysFloorsBeforeTheEpoch) {
  // The fraction counts upwards from the floored second: -1 s plus 999'999'999 ns is -1 ns.
  // Truncating towards zero would leave second 0 and a remainder of -1, which an unsigned
  // nanosecond count cannot hold.
  const Instant i = Instant::from_sys(platform::SysTime{-1ns});
  EXPECT_EQ(i.secs, -1);
  EXPECT_EQ(i.nanos, 999'999'999u);
  EXPECT_EQ(i.to_z(), "1969-12-31T23:59:59.999999999Z");

  platform::ScopedClock clock([] { return sys_days{2024y / January / 31} + 12h + 250us; });
  EXPECT_EQ(Instant::now(), at(2024, 1, 31, 12, 0, 0, 250'000));
}

TEST(Instant, Writers) {
  struct Case {
    Instant in;
    // seconds_z drops the fraction without rounding, so 999 ms stays at second 0. The other two
    // use none, three, six or nine digits, the fewest that lose nothing: 250'000 ns becomes
    // .000250. In the last row the date stops at the end of the largest 32-bit year, yet the time
    // of day still follows the count: 4'611'686'018'427'387'903 modulo 86'400 is 27'903 seconds,
    // or 07:45:03.
    std::string_view seconds_z, z, offset;
  } cases[] = {
      {at(2024, 1, 31, 12, 0, 0), "2024-01-31T12:00:00Z", "2024-01-31T12:00:00Z",
       "2024-01-31T12:00:00+00:00"},
      {at(2024, 1, 31, 12, 0, 0, 999'000'000), "2024-01-31T12:00:00Z", "2024-01-31T12:00:00.999Z",
       "2024-01-31T12:00:00.999+00:00"},
      {at(2024, 1, 31, 12, 0, 1, 500'000'000), "2024-01-31T12:00:01Z", "2024-01-31T12:00:01.500Z",
       "2024-01-31T12:00:01.500+00:00"},
      {at(2024, 1, 31, 12, 0, 0, 250'000), "2024-01-31T12:00:00Z", "2024-01-31T12:00:00.000250Z",
       "2024-01-31T12:00:00.000250+00:00"},
      {at(2024, 1, 31, 12, 0, 0, 7), "2024-01-31T12:00:00Z", "2024-01-31T12:00:00.000000007Z",
       "2024-01-31T12:00:00.000000007+00:00"},
      {at(2024, 1, 31, 23, 59, 59, 123'456'780), "2024-01-31T23:59:59Z",
       "2024-01-31T23:59:59.123456780Z", "2024-01-31T23:59:59.123456780+00:00"},
      {at(1969, 7, 20, 20, 17, 40), "1969-07-20T20:17:40Z", "1969-07-20T20:17:40Z",
       "1969-07-20T20:17:40+00:00"},
      {at(1, 1, 1, 0, 0, 0, 1'000), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000001Z",
       "0001-01-01T00:00:00.000001+00:00"},
      {at(9999, 12, 31, 23, 59, 59, 10'000'000), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.010Z",
       "9999-12-31T23:59:59.010+00:00"},
      {at(-1, 3, 1, 1, 2, 3, 40'000), "-0001-03-01T01:02:03Z", "-0001-03-01T01:02:03.000040Z",
       "-0001-03-01T01:02:03.000040+00:00"},
      {at(12345, 3, 1, 0, 0, 0, 5), "+12345-03-01T00:00:00Z", "+12345-03-01T00:00:00.000000005Z",
       "+12345-03-01T00:00:00.000000005+00:00"},
      {Instant{std::numeric_limits<std::int64_t>::max() / 2, 999'999'999},
       "+2147483647-12-31T07:45:03Z", "+2147483647-12-31T07:45:03.999999999Z",
       "+2147483647-12-31T07:45:03.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(c.in.to_seconds_z(), c.seconds_z);
    EXPECT_EQ(c.in.to_z(), c.z);
    EXPECT_EQ(c.in.to_offset(), c.offset);
    EXPECT_EQ(seconds_z_text(c.in).view(), c.seconds_z);
    EXPECT_EQ(z_text(c.in).view(), c.z);
    EXPECT_EQ(offset_text(c.in).view(), c.offset);
  }
}

TEST(Instant, ParseRfc3339Accepts) {
  // The offset is subtracted from the written time: 10:00 at +02:00 is 08:00 UTC. This can carry
  // the result out of the years the text can spell, as year 0000 at 00:30 with +01:00 lands in
  // year -1. Fraction digits fill the nanoseconds from the left, so .0001 is 100'000.
  struct Case {
    std::string_view text;
    Instant want;
  } cases[] = {
      {"2024-01-31T12:00:00Z", at(2024, 1, 31, 12, 0, 0)},
      {"2024-01-31t12:00:00z", at(2024, 1, 31, 12, 0, 0)},
      {"2024-01-31 12:00:00Z", at(2024, 1, 31, 12, 0, 0)},
      {"2024-03-01 10:00:00+02:00", at(2024, 3, 1, 8, 0, 0)},
      {"2025-03-01T10:00:00+02:00", at(2025, 3, 1, 8, 0, 0)},
      // Offsets move the instant across days, months and years.
      {"2024-03-01T01:00:00+02:00", at(2024, 2, 29, 23, 0, 0)},
      {"2023-12-31T23:30:00-01:00", at(2024, 1, 1, 0, 30, 0)},
      {"2024-01-01T00:00:00-00:00", at(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T00:00:00+23:59", at(2023, 12, 31, 0, 1, 0)},
      {"2024-06-01T12:00:00+05:45", at(2024, 6, 1, 6, 15, 0)},
      // Fractions of 1 to 12 digits; past nine they are truncated, not rounded.
      {"2024-01-31T12:00:00.5Z", at(2024, 1, 31, 12, 0, 0, 500'000'000)},
      {"2024-01-31T12:00:00.12Z", at(2024, 1, 31, 12, 0, 0, 120'000'000)},
      {"2024-01-31T12:00:00.123Z", at(2024, 1, 31, 12, 0, 0, 123'000'000)},
      {"2024-01-31T12:00:00.0001Z", at(2024, 1, 31, 12, 0, 0, 100'000)},
      {"2024-01-31T12:00:00.000250Z", at(2024, 1, 31, 12, 0, 0, 250'000)},
      {"2024-01-31T12:00:00.1234567Z", at(2024, 1, 31, 12, 0, 0, 123'456'700)},
      {"2024-01-31T12:00:00.000000007Z", at(2024, 1, 31, 12, 0, 0, 7)},
      {"2024-01-31T12:00:00.9999999999Z", at(2024, 1, 31, 12, 0, 0, 999'999'999)},
      {"2024-01-31T12:00:00.123456789987Z", at(2024, 1, 31, 12, 0, 0, 123'456'789)},
      {"2024-01-31T12:00:00.000000000Z", at(2024, 1, 31, 12, 0, 0)},
      {"2024-01-31T12:00:00.5+01:00", at(2024, 1, 31, 11, 0, 0, 500'000'000)},
      // Far from the epoch; a count of nanoseconds in 64 bits would overflow past 2262.
      {"1900-01-01T00:00:00Z", at(1900, 1, 1, 0, 0, 0)},
      {"1969-12-31T23:59:59.999Z", at(1969, 12, 31, 23, 59, 59, 999'000'000)},
      {"0000-01-01T00:30:00+01:00", at(-1, 12, 31, 23, 30, 0)},
      {"2263-04-12T00:00:00.000000001Z", at(2263, 4, 12, 0, 0, 0, 1)},
      {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Instant::parse_rfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << got->to_z();
  }
}

TEST(Instant, ParseRfc3339RefusesWithReason) {
  constexpr std::string_view kRange = "input is out of range";
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kShort = "premature end of input";
  constexpr std::string_view kTrailing = "trailing input";
  // Shape comes before range here too: month 13 without a zone is short, and hour 25 with +0100 is
  // invalid because the offset lacks its colon. Unlike Date::parse, a one-digit month is refused.
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"2024-01-31T12:00:60Z", kRange},  // no leap seconds
      {"2024-01-31T24:00:00Z", kRange},
      {"2024-01-31T12:60:00Z", kRange},
      {"2024-02-30T12:00:00Z", kRange},
      {"2024-13-01T12:00:00Z", kRange},
      {"2024-01-31T12:00:00+24:00", kRange},
      {"2024-01-31T12:00:00+01:60", kRange},
      {"2024-1-31T12:00:00Z", kInvalid},  // two-digit fields only
      {"2024-01-31T1:00:00Z", kInvalid},
      {"2024-01-31X12:00:00Z", kInvalid},
      {"2024-01-31T12:00:00", kShort},
      {"2024-01-31T12:00", kShort},
      {"2024-01-31T", kShort},
      {"2024-01-31", kShort},
      {"2024-01-31T12:00:00.", kShort},
      {"2024-01-31T12:00:00+01", kShort},
      {"2024-01-31T12:00:00.Z", kInvalid},
      {"2024-01-31T12:00:00+0100", kInvalid},
      {"2024-01-31T12:00:00 Z", kInvalid},
      {"2024-01-31T12:00:00UTC", kInvalid},
      {"2024-01-31T12:00:00,5Z", kInvalid},
      {"2024-01-31T12:00:00ZZ", kTrailing},
      {"2024-01-31T12:00:00+01:00 ", kTrailing},
      {"2024-13-01T12:00:00", kShort},
      {"2024-01-31T25:00:00+0100", kInvalid},
      {"yesterday", kInvalid},
      {"", kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Instant::parse_rfc3339(c.text);
    ASSERT_FALSE(got.has_value()) << got->to_z();
    EXPECT_EQ(got.error(), c.reason);
  }
}

TEST(Instant, WritersRoundTripThroughTheReader) {
  // The rows need none, three, six and nine fraction digits. The 2262 row is one nanosecond past
  // the largest signed 64-bit nanosecond count, which ends in 807.
  const Instant cases[] = {
      at(2024, 1, 31, 12, 0, 0),
      at(2024, 1, 31, 12, 0, 0, 1'000'000),
      at(2024, 1, 31, 12, 0, 0, 250'000),
      at(2024, 1, 31, 12, 0, 0, 7),
      at(1969, 12, 31, 23, 59, 59, 999'999'999),
      at(1601, 1, 1, 0, 0, 0, 100),
      at(2262, 4, 11, 23, 47, 16, 854'775'808),
      at(3000, 2, 28, 1, 2, 3, 40'000),
  };
  for (const Instant& in : cases) {
    SCOPED_TRACE(in.to_z());
    for (const std::string& text : {in.to_z(), in.to_offset()}) {
      auto back = Instant::parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
      EXPECT_EQ(*back, in);
    }
    auto whole = Instant::parse_rfc3339(in.to_seconds_z());
    ASSERT_TRUE(whole.has_value());
    // The seconds form has lost its fraction, so it is compared with the truncated value.
    // Truncation clears nanos and leaves secs alone: the 1969 instant stays at second -1 and does
    // not move up to 0.
    EXPECT_EQ(*whole, in.truncated_to_seconds());
    EXPECT_EQ(Date::parse(in.date().to_string()), in.date());
  }
}

}  // namespace
}  // namespace corvane
