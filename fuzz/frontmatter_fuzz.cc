// Feeds arbitrary bytes to the front-matter reader: the split, the YAML mapping and whole task,
// epic, sprint and milestone files, which is what every Markdown file of a received project goes
// through. A file that reads must save as text that reads back, and saving that again must change
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "parser/frontmatter.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"

namespace {

void fail(const char* what, const std::string& saved, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n--- saved text ---\n%s\n", what, detail.c_str(), saved.c_str());
  std::abort();
}

// Whether an instant lies in the years 0000 to 9999; the writers refuse the others, since the
// readers take no signed years.
bool writable(const std::optional<corvane::Instant>& t) {
  return !t || (t->date().year >= 0 && t->date().year <= 9999);
}

bool writable(const corvane::TaskMetadata& m) {
  if (!writable(m.completed_at) || !writable(m.created_at) || !writable(m.updated_at)) {
    return false;
  }
  for (const auto& item : m.checklist) {
    if (!writable(item.completed_at)) return false;
  }
  for (const auto& a : m.attachments) {
    if (!writable(a.added_at)) return false;
  }
  return true;
}

template <class Metadata>
bool writable(const Metadata& m) {
  return writable(m.created_at) && writable(m.updated_at);
}

template <class Parse, class Save>
void check_round_trip(std::string_view text, Parse parse, Save save) {
  auto file = parse(text, "fuzz.md");
  if (!file || !writable(file->metadata)) return;
  const std::string saved = save(*file);
  auto again = parse(saved, "fuzz.md");
  if (!again) fail("saved file does not read back", saved, again.error().to_string());
  const std::string resaved = save(*again);
  if (resaved != saved) fail("saving the file again changes it", saved, resaved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cv = corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto split = cv::frontmatter::split_front_matter(text); split && split->front_matter) {
    (void)cv::frontmatter::parse_yaml_mapping(*split->front_matter);
  }
  check_round_trip(text, cv::parser::parse_taskfile, cv::parser::serialize_taskfile);
  check_round_trip(text, cv::parser::parse_epicfile, cv::parser::serialize_epicfile);
  check_round_trip(text, cv::parser::parse_sprintfile, cv::parser::serialize_sprintfile);
  check_round_trip(text, cv::parser::parse_milestonefile,
                   cv::parser::serialize_milestonefile);
  return 0;
}
