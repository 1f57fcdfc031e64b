// Feeds arbitrary bytes to the search query parser and the full-text expression built from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "search/parser.h"
#include "search/search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto query = corvane::search::parser::parse_query(text);
  (void)corvane::search::match_expression(query);
  (void)corvane::search::merge_filters({}, query);
  return 0;
}
