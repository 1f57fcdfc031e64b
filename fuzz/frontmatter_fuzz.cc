// Feeds arbitrary bytes to the front-matter reader: the split, the YAML mapping and a whole task
// file, which is what every Markdown file of a received project goes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/frontmatter.h"
#include "parser/task_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto split = corvane::frontmatter::split_front_matter(text); split && split->front_matter) {
    (void)corvane::frontmatter::parse_yaml_mapping(*split->front_matter);
  }
  if (auto task = corvane::task::parse_taskfile(text, "fuzz.md")) {
    (void)corvane::task::serialize_taskfile(*task);
  }
  return 0;
}
