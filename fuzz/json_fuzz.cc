// Feeds arbitrary bytes to the JSON reader, strict node form and dynamic value form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto node = corvane::json::parse_node(text)) {
    (void)corvane::json::to_compact(corvane::json::to_value(*node));
  }
  (void)corvane::json::parse_ordered(text);
  return 0;
}
