// The operations' lists of a record's fields (the keys an update sets or clears, the keys of a
// view, the keys refused as extra keys, the fields a history compares) checked against the
// record's description, so that a field added to a record and missed by one of them fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/record_fields.h"
#include "ops/epic_ops.h"
#include "ops/history.h"
#include "ops/milestone_ops.h"
#include "ops/op_fixture.h"
#include "ops/sprint_ops.h"
#include "ops/task_ops.h"
#include "parser/record_samples.h"
#include "project/export.h"

namespace corvane {
namespace {

using testing::sample_record;
using Keys = std::set<std::string, std::less<>>;

template <class T>
Keys keys_of() {
  const auto keys = record::field_keys<T>();
  return Keys(keys.begin(), keys.end());
}

Keys keys_of(const json::Value& object) {
  Keys out;
  for (const auto& [key, _] : object.items()) out.insert(key);
  return out;
}

// What an update of one kind of record does not touch through a field of its own input.
struct UpdateRules {
  Keys not_updated;  // fields no input member sets
  Keys no_clear;     // optional fields the update can replace but not empty
  Keys input_only;   // input members that name no field
};

// Every field an update sets has an input member of its name that sets it, an optional one also
// a `clear_<name>` that empties it, and every input member is one of those or listed.
template <class File, class Input, class Apply>
void expect_update_follows_description(const UpdateRules& rules, Apply apply) {
  using Meta = decltype(File::metadata);
  const Meta sample = sample_record<Meta>();
  const auto optional_keys = record::field_keys_where<Meta, record::OptionalValued>();
  Keys expected_input = rules.input_only;
  for (std::string_view key : record::field_keys<Meta>()) {
    if (rules.not_updated.contains(key)) continue;
    SCOPED_TRACE(key);
    const std::string name(key);
    expected_input.insert(name);
    const json::Value value = *record::field_value(sample, key);
    auto set = record::from_value<Input>(json::Value{{"id", "X-1"}, {name, value}});
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    File file{};
    apply(file, *set);
    EXPECT_EQ(record::field_value(file.metadata, key), value);

    const bool optional =
        std::find(optional_keys.begin(), optional_keys.end(), key) != optional_keys.end();
    if (!optional || rules.no_clear.contains(key)) continue;
    expected_input.insert("clear_" + name);
    auto clear = record::from_value<Input>(json::Value{{"id", "X-1"}, {"clear_" + name, true}});
    ASSERT_TRUE(clear.has_value()) << clear.error().to_string();
    file.metadata = sample;
    apply(file, *clear);
    EXPECT_EQ(record::field_value(file.metadata, key), json::Value(nullptr));
  }
  EXPECT_EQ(keys_of<Input>(), expected_input);
}

const Keys kKeptByWriters{"id", "created_at", "updated_at", "extra"};

TEST(UpdateFollowsDescription, Epic) {
  expect_update_follows_description<EpicFile, EpicUpdateInput>(
      {kKeptByWriters, {}, {"id", "body"}}, epic_ops::apply_epic_update);
}

TEST(UpdateFollowsDescription, Sprint) {
  expect_update_follows_description<SprintFile, SprintUpdateInput>(
      {kKeptByWriters, {}, {"id", "body"}}, sprint_ops::apply_sprint_update);
}

TEST(UpdateFollowsDescription, Milestone) {
  expect_update_follows_description<MilestoneFile, MilestoneUpdateInput>(
      {kKeptByWriters, {}, {"id", "body"}}, milestone_ops::apply_milestone_update);
}

TEST(UpdateFollowsDescription, Task) {
  // The completion time follows the status; the project, checklist and attachments have
  // operations of their own; extra keys are merged one by one.
  expect_update_follows_description<TaskFile, TaskUpdateInput>(
      {{"id", "created_at", "updated_at", "extra", "completed_at", "project", "checklist",
        "attachments"},
       {"order"},
       {"id", "body", "assign_me", "extra"}},
      apply_task_update);
}

template <class M>
struct TimeValued : std::bool_constant<std::is_same_v<M, std::optional<Instant>>> {};

// A view has every field of the record, each as the record encodes it but for the record's own
// times, which carry an offset.
template <class Meta, class View>
void expect_view_follows_description(View view) {
  const Meta m = sample_record<Meta>();
  const json::Value v = view(m);
  EXPECT_EQ(keys_of(v), keys_of<Meta>());
  const auto times = record::field_keys_where<Meta, TimeValued>();
  EXPECT_FALSE(times.empty());
  for (std::string_view key : record::field_keys<Meta>()) {
    SCOPED_TRACE(key);
    const json::Value& got = v[std::string(key)];
    if (std::find(times.begin(), times.end(), key) != times.end()) {
      EXPECT_EQ(got, "2025-03-04T05:06:07+00:00");
    } else {
      EXPECT_EQ(record::field_value(m, key), got);
    }
  }
}

TEST(ViewFollowsDescription, EveryRecord) {
  expect_view_follows_description<TaskMetadata>(task_metadata_to_json);
  expect_view_follows_description<EpicMetadata>(epic_ops::epic_to_json);
  expect_view_follows_description<SprintMetadata>(sprint_ops::sprint_to_json);
  expect_view_follows_description<MilestoneMetadata>(milestone_ops::milestone_to_json);
}

TEST(ExportDataFollowsDescription, TaskLessThreeFields) {
  Keys want = keys_of<TaskMetadata>();
  for (const char* left_out : {"attachments", "sprint", "epic"}) want.erase(left_out);
  const TaskMetadata m = sample_record<TaskMetadata>();
  const json::Value data = project::task_export_data(m);
  EXPECT_EQ(keys_of(data), want);
  json::Value view = task_metadata_to_json(m);
  for (const char* left_out : {"attachments", "sprint", "epic"}) view.erase(left_out);
  EXPECT_EQ(data, view);
}

// Changing one field alone shows exactly that field in the history, unless it is one the history
// leaves out.
TEST(HistoryFollowsDescription, EachFieldAlone) {
  const Keys uncompared{"id",        "completed_at", "created_at", "updated_at", "order",
                        "checklist", "attachments",  "project",    "epic",       "extra"};
  const TaskMetadata changed = sample_record<TaskMetadata>();
  for (std::string_view key : record::field_keys<TaskMetadata>()) {
    SCOPED_TRACE(key);
    const TaskMetadata before{};
    TaskMetadata after{};
    testing::copy_field(after, changed, key);
    const json::Value diff = history::diff_task_fields(before, after);
    if (uncompared.contains(key)) {
      EXPECT_TRUE(diff.empty()) << diff;
      continue;
    }
    const json::Value want{{std::string(key),
                            {{"from", *record::field_value(before, key)},
                             {"to", *record::field_value(after, key)}}}};
    EXPECT_EQ(diff, want);
  }
}

class ReservedKeys : public testing::OpFixture {};

// An extra key named after a field the task reader claims would be written twice; `extra` holds
// the other keys and is no key of a file, so it may be one of them.
TEST_F(ReservedKeys, EveryFieldTheReaderClaimsIsRefusedAsAnExtraKey) {
  ok("task.create", json::Value{{"title", "t"}});
  std::vector<std::string> claimed{"assigned_to"};
  for (std::string_view key : record::field_keys<TaskMetadata>()) {
    if (key != "extra") claimed.emplace_back(key);
  }
  for (const std::string& key : claimed) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(testing::has_text(
        error("task.update", json::Value{{"id", "T-001"}, {"extra", {{key, 1}}}}),
        "extra key `" + key + "` is a reserved task field"));
  }
  ok("task.update", json::Value{{"id", "T-001"}, {"extra", {{"extra", 1}, {"custom", 2}}}});
}

}  // namespace
}  // namespace corvane
