#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::cli {

// One key=value pair of a repeatable variable option.
struct VarPair {
  std::string key;
  std::string value;

  friend bool operator==(const VarPair&, const VarPair&) = default;
};

// A parsed argument value, as a value rule produced it.
using Value =
    std::variant<std::string, std::filesystem::path, std::uint64_t, std::uint32_t, bool, VarPair>;

// Why a value rule refused a word.
struct ValueError {
  enum class Kind {
    // The word is no value of the rule; `reason` or `possible_values` says why.
    Invalid,
    // The word is empty where a value must not be: reported as a missing value.
    Missing,
  };
  Kind kind = Kind::Invalid;
  std::string reason;
  std::span<const std::string_view> possible_values;
};

// Turns one command-line word into a value, or says why it cannot.
struct ValueRule {
  std::expected<Value, ValueError> (*parse)(std::string_view word);
  // The only words the rule accepts, shown in help and in its errors; empty for open rules.
  std::span<const std::string_view> possible_values;
};

namespace rules {

// Any valid UTF-8 text, the empty text included.
[[nodiscard]] std::expected<Value, ValueError> parse_text(std::string_view word);
// Any bytes the operating system gave, but not the empty word.
[[nodiscard]] std::expected<Value, ValueError> parse_path(std::string_view word);
// A decimal unsigned 64-bit integer; a leading "+" is allowed.
[[nodiscard]] std::expected<Value, ValueError> parse_u64(std::string_view word);
// A decimal integer read as signed 64-bit, then checked against 0..=4294967295.
[[nodiscard]] std::expected<Value, ValueError> parse_u32(std::string_view word);
// Exactly "true" or "false".
[[nodiscard]] std::expected<Value, ValueError> parse_bool(std::string_view word);

inline constexpr std::string_view kBoolWords[] = {"true", "false"};

inline constexpr ValueRule text{&parse_text, {}};
inline constexpr ValueRule path{&parse_path, {}};
inline constexpr ValueRule u64{&parse_u64, {}};
inline constexpr ValueRule u32{&parse_u32, {}};
inline constexpr ValueRule boolean{&parse_bool, kBoolWords};

}  // namespace rules

}  // namespace corvane::cli
