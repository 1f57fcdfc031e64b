// Feeds arbitrary bytes to the JSON reader, strict node form and dynamic value form. Whatever is
// read must be written back as text that reads as the same value, as files are saved that way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"

namespace {

void fail(const char* what, const std::string& written) {
  std::fprintf(stderr, "%s: %s\n", what, written.c_str());
  std::abort();
}

template <class V>
void check_round_trip(const V& value, const char* what) {
  const std::string compact = corvane::json::to_compact(value);
  auto again = corvane::json::parse_ordered(compact);
  if (!again) fail(what, compact);
  if (corvane::json::to_compact(*again) != compact) fail(what, compact);
  const std::string pretty = corvane::json::to_pretty(value);
  auto pretty_again = corvane::json::parse_ordered(pretty);
  if (!pretty_again || corvane::json::to_compact(*pretty_again) != compact) fail(what, pretty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto node = corvane::json::parse_node(text)) {
    check_round_trip(corvane::json::to_value(*node), "node form does not read back");
  }
  if (auto ordered = corvane::json::parse_ordered(text)) {
    check_round_trip(*ordered, "ordered form does not read back");
  }
  return 0;
}
