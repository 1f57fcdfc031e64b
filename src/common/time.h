#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/platform.h"

namespace corvane {

// A calendar date without time or zone.
struct Date {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31

  // Reads "%Y-%m-%d": a four-digit year, a month and a day of one or two digits, a real calendar
  // date. The error is the reason, such as "input is out of range".
  static std::expected<Date, std::string> parse(std::string_view text);
  static Date from_days(std::int64_t days_since_epoch);
  // Today's date in the machine's local time zone (platform clock).
  static Date today_local();
  // Today's date in UTC (platform clock).
  static Date today_utc();

  std::int64_t days_since_epoch() const;
  // "%Y-%m-%d", the year zero-padded to four digits.
  std::string to_string() const;

  friend auto operator<=>(const Date&, const Date&) = default;
  friend bool operator==(const Date&, const Date&) = default;
};

// A UTC instant with nanosecond precision: seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static Instant from_sys(platform::SysTime t);
  // The platform clock's current time.
  static Instant now();
  // Midnight UTC of the date.
  static Instant from_date(Date d);
  static Instant from_parts(Date d, int hour, int minute, int second, std::uint32_t nanos = 0);

  // Reads RFC 3339 with any offset and converts to UTC. Also accepts a lower-case "t" or "z" and a
  // space for "T"; more than nine fraction digits are truncated. The error is the reason.
  static std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

  // Whole seconds with "Z", the fraction dropped: "2024-01-31T12:00:00Z" (front matter).
  std::string to_seconds_z() const;
  // "Z" with a fraction of 3, 6 or 9 digits only when it is not zero (typed JSON records).
  std::string to_z() const;
  // "+00:00" with the same fraction rule (the index and the operations layer).
  std::string to_offset() const;

  // The UTC calendar date of the instant.
  Date date() const;
  // The same instant with the fraction of the second dropped.
  Instant truncated_to_seconds() const { return Instant{secs, 0}; }

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

}  // namespace corvane
