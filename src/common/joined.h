#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane {

// One text made of several, at compile time.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ...)> out{};
    std::size_t i = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) out[i++] = c;
    }
    return out;
  }();
  static constexpr std::string_view text{chars.data(), chars.size()};
};

}  // namespace corvane
