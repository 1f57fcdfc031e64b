#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace corvane::platform {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time in UTC, nanosecond resolution.
SysTime now_utc();

// Today's calendar date in the machine's local time zone.
std::chrono::year_month_day local_date();

// The id of this process.
std::uint32_t process_id();

// Fills the buffer from the system random source.
void fill_random(std::span<std::byte> out);

// A 64-bit number from the system random source.
std::uint64_t random_u64();

// The per-user roaming application-data folder: $XDG_CONFIG_HOME, else ~/.config.
// Empty when neither the variable nor a home folder is known.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The per-user local application-data folder: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later takes the place of a standard stream. Call it first thing in main.
void reserve_standard_streams();

// Replaces the clock (and the local date derived from it) while alive; for tests.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<SysTime()> now,
                       std::function<std::chrono::year_month_day()> local_date = {});
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<SysTime()> prev_now_;
  std::function<std::chrono::year_month_day()> prev_date_;
};

// Replaces the random source while alive; for tests.
class ScopedRandom {
 public:
  explicit ScopedRandom(std::function<void(std::span<std::byte>)> fill);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  std::function<void(std::span<std::byte>)> prev_;
};

}  // namespace corvane::platform
