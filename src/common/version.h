#pragma once

#include <string_view>

namespace corvane {

// The program version, shown by --version and written to the log manifest.
inline constexpr std::string_view kVersion = "0.5.0";

}  // namespace corvane
