#include "common/time.h"
#include "common/time_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace corvane {
namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";

// Division and remainder rounding towards negative infinity, so that instants before the epoch
// land on the right day and second.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

// The day counts whose years fit the Date's year field; from_days saturates beyond them.
constexpr std::int64_t kMinDays = days_from_civil(std::numeric_limits<std::int32_t>::min(), 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(std::numeric_limits<std::int32_t>::max(), 12, 31);

// A cursor over the text that hands out the date reader's reasons.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Between min_digits and max_digits ASCII digits; stops early at a non-digit once min_digits
  // have been read.
  std::expected<int, std::string_view> digits(int min_digits, int max_digits) {
    int value = 0;
    for (int n = 0; n < max_digits; ++n) {
      if (at_end()) {
        if (n >= min_digits) break;
        return std::unexpected(kTooShort);
      }
      const char c = peek();
      if (c < '0' || c > '9') {
        if (n >= min_digits) break;
        return std::unexpected(kInvalid);
      }
      value = value * 10 + (c - '0');
      skip();
    }
    return value;
  }

  std::expected<void, std::string_view> literal(char want) {
    if (at_end()) return std::unexpected(kTooShort);
    if (peek() != want) return std::unexpected(kInvalid);
    skip();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year, month, day;
};

// Reads the shape "YYYY-M-D". Month and day take one or two digits, or exactly two when
// two_digit_fields is set. Ranges are checked afterwards, so a text of the wrong shape is
// reported for its shape (the first fault from the left) even when a field is also too large.
std::expected<Fields, std::string_view> read_date(Reader& r, bool two_digit_fields) {
  const int min_digits = two_digit_fields ? 2 : 1;
  auto year = r.digits(4, 4);
  if (!year) return std::unexpected(year.error());
  if (auto dash = r.literal('-'); !dash) return std::unexpected(dash.error());
  auto month = r.digits(min_digits, 2);
  if (!month) return std::unexpected(month.error());
  if (auto dash = r.literal('-'); !dash) return std::unexpected(dash.error());
  auto day = r.digits(min_digits, 2);
  if (!day) return std::unexpected(day.error());
  return Fields{*year, *month, *day};
}

std::expected<Date, std::string_view> to_date(Fields f) {
  if (f.month < 1 || f.month > 12) return std::unexpected(kOutOfRange);
  if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::unexpected(kOutOfRange);
  return Date{f.year, static_cast<std::uint8_t>(f.month), static_cast<std::uint8_t>(f.day)};
}

// Writes the value in decimal, zero-padded to at least `width` digits (as "{:0N}" writes it), at
// `p`. Returns the end.
char* put_digits(char* p, std::uint32_t value, int width) {
  static constexpr std::uint32_t kLimit[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000,
                                             10'000'000, 100'000'000, 1'000'000'000};
  if (value >= kLimit[width]) {
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::copy(digits, end, p);
  }
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// Writes "%Y-%m-%d" at `p` and returns the end; years outside 0..9999 carry their sign and at
// least four digits.
char* put_date(char* p, const Date& d) {
  const unsigned m = d.month, day = d.day;
  if (d.year < 0 || d.year > 9999) return fmt::format_to(p, "{:+05}-{:02}-{:02}", d.year, m, day);
  p = put_digits(p, static_cast<std::uint32_t>(d.year), 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  return put_digits(p, day, 2);
}

// Writes "YYYY-MM-DDTHH:MM:SS" of the instant's whole seconds at `p` and returns the end.
char* put_date_time(char* p, std::int64_t secs) {
  p = put_date(p, Date::from_days(floor_div(secs, kSecsPerDay)));
  const auto s = static_cast<std::uint32_t>(floor_mod(secs, kSecsPerDay));
  *p++ = 'T';
  p = put_digits(p, s / 3600, 2);
  *p++ = ':';
  p = put_digits(p, s / 60 % 60, 2);
  *p++ = ':';
  return put_digits(p, s % 60, 2);
}

// Writes ".fff", ".ffffff" or ".fffffffff", the fewest of these that show the fraction exactly,
// or nothing for none, and returns the end.
char* put_fraction(char* p, std::uint32_t nanos) {
  if (nanos == 0) return p;
  *p++ = '.';
  if (nanos % 1'000'000 == 0) return put_digits(p, nanos / 1'000'000, 3);
  if (nanos % 1'000 == 0) return put_digits(p, nanos / 1'000, 6);
  return put_digits(p, nanos, 9);
}

char* put_text(char* p, std::string_view s) {
  std::copy(s.begin(), s.end(), p);
  return p + s.size();
}

TimeText finish(TimeText& t, const char* end) {
  t.size = static_cast<std::uint8_t>(end - t.data);
  return t;
}

}  // namespace

std::expected<Date, std::string> Date::parse(std::string_view text) {
  Reader r(text);
  auto fields = read_date(r, false);
  if (!fields) return std::unexpected(std::string(fields.error()));
  if (!r.at_end()) return std::unexpected(std::string(kTrailing));
  auto date = to_date(*fields);
  if (!date) return std::unexpected(std::string(date.error()));
  return *date;
}

Date Date::from_days(std::int64_t days) {
  // Civil-from-days over eras of 400 years; the input is clamped so the year fits.
  const std::int64_t z = std::clamp(days, kMinDays, kMaxDays) + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Date{static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m),
              static_cast<std::uint8_t>(d)};
}

Date Date::today_local() {
  const std::chrono::year_month_day ymd = platform::local_date();
  return Date{static_cast<int>(ymd.year()), static_cast<std::uint8_t>(unsigned(ymd.month())),
              static_cast<std::uint8_t>(unsigned(ymd.day()))};
}

Date Date::today_utc() { return Instant::now().date(); }

std::int64_t Date::days_since_epoch() const { return days_from_civil(year, month, day); }

std::string Date::to_string() const { return std::string(date_text(*this).view()); }

TimeText date_text(const Date& d) {
  TimeText t;
  return finish(t, put_date(t.data, d));
}

Instant Instant::from_sys(platform::SysTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  return Instant{floor_div(ns, kNanosPerSec),
                 static_cast<std::uint32_t>(floor_mod(ns, kNanosPerSec))};
}

Instant Instant::now() { return from_sys(platform::now_utc()); }

Instant Instant::from_date(Date d) { return Instant{d.days_since_epoch() * kSecsPerDay, 0}; }

Instant Instant::from_parts(Date d, int hour, int minute, int second, std::uint32_t nanos) {
  const std::int64_t secs = d.days_since_epoch() * kSecsPerDay + std::int64_t{hour} * 3600 +
                            std::int64_t{minute} * 60 + second + nanos / kNanosPerSec;
  return Instant{secs, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

std::expected<Instant, std::string> Instant::parse_rfc3339(std::string_view text) {
  auto fail = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  Reader r(text);
  auto fields = read_date(r, true);
  if (!fields) return fail(fields.error());
  if (r.at_end()) return fail(kTooShort);
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') return fail(kInvalid);
  r.skip();
  auto hour = r.digits(2, 2);
  if (!hour) return fail(hour.error());
  if (auto colon = r.literal(':'); !colon) return fail(colon.error());
  auto minute = r.digits(2, 2);
  if (!minute) return fail(minute.error());
  if (auto colon = r.literal(':'); !colon) return fail(colon.error());
  auto second = r.digits(2, 2);
  if (!second) return fail(second.error());

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    if (r.at_end()) return fail(kTooShort);
    int n = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++n;
      r.skip();
    }
    if (n == 0) return fail(kInvalid);
    for (; n < 9; ++n) nanos *= 10;
  }

  if (r.at_end()) return fail(kTooShort);
  const char zone = r.peek();
  r.skip();
  int offset_hour = 0, offset_minute = 0;
  if (zone == '+' || zone == '-') {
    auto oh = r.digits(2, 2);
    if (!oh) return fail(oh.error());
    if (auto colon = r.literal(':'); !colon) return fail(colon.error());
    auto om = r.digits(2, 2);
    if (!om) return fail(om.error());
    offset_hour = *oh;
    offset_minute = *om;
  } else if (zone != 'Z' && zone != 'z') {
    return fail(kInvalid);
  }
  if (!r.at_end()) return fail(kTrailing);

  auto date = to_date(*fields);
  if (!date) return fail(date.error());
  // A leap second cannot be told apart in seconds since the epoch; it is refused, not folded
  // into the next second.
  if (*hour > 23 || *minute > 59 || *second > 59 || offset_hour > 23 || offset_minute > 59) {
    return fail(kOutOfRange);
  }
  std::int64_t offset = (std::int64_t{offset_hour} * 60 + offset_minute) * 60;
  if (zone == '-') offset = -offset;

  Instant local = from_parts(*date, *hour, *minute, *second, nanos);
  local.secs -= offset;
  return local;
}

std::string Instant::to_seconds_z() const { return std::string(seconds_z_text(*this).view()); }

std::string Instant::to_z() const { return std::string(z_text(*this).view()); }

std::string Instant::to_offset() const { return std::string(offset_text(*this).view()); }

TimeText seconds_z_text(const Instant& i) {
  TimeText t;
  char* p = put_date_time(t.data, i.secs);
  *p++ = 'Z';
  return finish(t, p);
}

TimeText z_text(const Instant& i) {
  TimeText t;
  char* p = put_fraction(put_date_time(t.data, i.secs), i.nanos);
  *p++ = 'Z';
  return finish(t, p);
}

TimeText offset_text(const Instant& i) {
  TimeText t;
  return finish(t, put_text(put_fraction(put_date_time(t.data, i.secs), i.nanos), "+00:00"));
}

Date Instant::date() const { return Date::from_days(floor_div(secs, kSecsPerDay)); }

}  // namespace corvane
