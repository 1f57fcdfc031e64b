#pragma once

// The texts of dates and instants written into a small buffer in place, for writers that copy
// them on at once: no allocation. Each is byte for byte the text of the matching method of Date
// or Instant.

#include <cstdint>
#include <string_view>

#include "common/time.h"

namespace corvane {

struct TimeText {
  char data[48];
  std::uint8_t size = 0;

  std::string_view view() const { return {data, size}; }
};

// Date::to_string.
TimeText date_text(const Date& d);
// Instant::to_seconds_z, to_z and to_offset.
TimeText seconds_z_text(const Instant& t);
TimeText z_text(const Instant& t);
TimeText offset_text(const Instant& t);

}  // namespace corvane
