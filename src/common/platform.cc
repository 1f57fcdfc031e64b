/*
 * Supplies the clock, local date, random bytes, process id and per-user folders, and keeps the
 * standard descriptors occupied. The clock, date and random source each have a replaceable slot;
 * now_utc, local_date and fill_random look there first and ask the system only when it is empty.
 * ScopedClock and ScopedRandom fill the slots and put the former contents back when destroyed, so
 * nested ones must end in reverse order. The slots have no lock, so replace them only while no
 * other thread uses them.
 */
#include "common/platform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "common/fd.h"

namespace corvane::platform {
namespace {

// Built on first use, so the slot also works during static initialization; the reference lets
// callers assign to it.
std::function<SysTime()>& clock_override() {
  static std::function<SysTime()> f;
  return f;
}

std::function<std::chrono::year_month_day()>& date_override() {
  static std::function<std::chrono::year_month_day()> f;
  return f;
}

std::function<void(std::span<std::byte>)>& random_override() {
  static std::function<void(std::span<std::byte>)> f;
  return f;
}

std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // XDG says a relative value is invalid and must be ignored.
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

}  // namespace

void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the descriptor is closed, and errno is read only after fcntl has returned
    // -1.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is this one since the lower ones are open.
    Fd got(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    // It stands in for the stream for the rest of the process.
    if (got.get() == fd) (void)got.release();
  }
}

SysTime now_utc() {
  if (clock_override()) return clock_override()();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::chrono::year_month_day local_date() {
  if (date_override()) return date_override()();
  std::time_t t;
  if (clock_override()) {
    // With only the clock replaced, the date follows that clock, still converted to the local time
    // zone.
    t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_override()()));
  } else {
    t = std::time(nullptr);
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 arrives as 124, 2 and 5.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

void fill_random(std::span<std::byte> out) {
  if (random_override()) {
    random_override()(out);
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for, so each call continues after those already
    // filled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a supported kernel once the pool is ready; there is no
      // sensible fallback for a broken random source.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill_random(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

ScopedClock::ScopedClock(std::function<SysTime()> now,
                         std::function<std::chrono::year_month_day()> local_date)
    : prev_now_(std::move(clock_override())), prev_date_(std::move(date_override())) {
  clock_override() = std::move(now);
  // An omitted local_date is stored empty and so also hides an outer date replacement: the date
  // then follows the new clock.
  date_override() = std::move(local_date);
}

ScopedClock::~ScopedClock() {
  clock_override() = std::move(prev_now_);
  date_override() = std::move(prev_date_);
}

ScopedRandom::ScopedRandom(std::function<void(std::span<std::byte>)> fill)
    : prev_(std::move(random_override())) {
  random_override() = std::move(fill);
}

ScopedRandom::~ScopedRandom() { random_override() = std::move(prev_); }

}  // namespace corvane::platform
