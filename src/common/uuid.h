#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// A 128-bit UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Reads the hyphenated form, 32 plain hexadecimal digits, the hyphenated form in braces or the
  // URN form ("urn:uuid:" then the hyphenated form), digits of either case. The error is the reason
  // only; callers put it behind "UUID parsing failed: ". Positions in it count characters from 1.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // A new time-ordered (version 7) UUID from the process-wide generator.
  static Uuid now_v7();

  // The 36-character lowercase hyphenated form.
  std::string to_string() const;

  bool is_nil() const;
  unsigned version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

namespace uuid {

// Makes version 7 UUIDs whose successive values increase, also within one millisecond and when
// the clock steps back. Safe to share between threads.
class V7Generator {
 public:
  using MillisSource = std::function<std::uint64_t()>;
  using RandomSource = std::function<void(std::span<std::byte>)>;

  // Defaults: the platform clock and random source.
  V7Generator();
  V7Generator(MillisSource millis, RandomSource random);

  Uuid next();

 private:
  MillisSource millis_;
  RandomSource random_;
  std::mutex mu_;
  Uuid last_{};
  bool has_last_ = false;
};

// The process-wide generator behind Uuid::now_v7.
V7Generator& process_generator();

}  // namespace uuid
}  // namespace corvane
