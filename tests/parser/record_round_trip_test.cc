// The file writers and readers name each field themselves, for speed and for their own quoting
// and error texts: a record with every field of its description set must come back whole, so a
// field one of them misses fails here.

#include <gtest/gtest.h>

#include "parser/planning_file.h"
#include "parser/record_samples.h"
#include "parser/task_file.h"

namespace corvane {
namespace {

using testing::sample_record;

template <class File, class Serialize, class Parse>
void expect_every_field_round_trips(File file, Serialize serialize, Parse parse) {
  file.body = "Body\n";
  const std::string text = serialize(file);
  SCOPED_TRACE(text);
  auto back = parse(text, "x.md");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // A field the reader does not claim would come back among the extra keys.
  EXPECT_EQ(back->metadata.extra, file.metadata.extra);
  EXPECT_EQ(*back, file);
}

TEST(EveryFieldRoundTrips, Task) {
  TaskFile f{sample_record<TaskMetadata>(), ""};
  f.metadata.id = EntityId("T-001");
  expect_every_field_round_trips(f, parser::serialize_taskfile, parser::parse_taskfile);
}

TEST(EveryFieldRoundTrips, Epic) {
  EpicFile f{sample_record<EpicMetadata>(), ""};
  f.metadata.id = EntityId("EPIC-001");
  expect_every_field_round_trips(f, parser::serialize_epicfile, parser::parse_epicfile);
}

TEST(EveryFieldRoundTrips, Sprint) {
  SprintFile f{sample_record<SprintMetadata>(), ""};
  f.metadata.id = EntityId("SPRINT-001");
  expect_every_field_round_trips(f, parser::serialize_sprintfile, parser::parse_sprintfile);
}

TEST(EveryFieldRoundTrips, Milestone) {
  MilestoneFile f{sample_record<MilestoneMetadata>(), ""};
  f.metadata.id = EntityId("MS-001");
  expect_every_field_round_trips(f, parser::serialize_milestonefile,
                                 parser::parse_milestonefile);
}

}  // namespace
}  // namespace corvane
