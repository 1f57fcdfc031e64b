#pragma once

#include <optional>
#include <string>
#include <vector>

#include "comments/comments.h"
#include "common/json.h"
#include "common/record.h"
#include "ops/audit.h"
#include "ops/history.h"
#include "ops/operation.h"

namespace corvane {

// One entry of an activity feed: a task's field change, a comment, or an event on an epic file.
struct ActivityItem {
  enum class Kind { Change, Comment, EpicChange };

  Kind kind = Kind::Change;
  // Change and EpicChange.
  std::string audit_id;
  std::string op_name;
  std::string actor;
  // Every kind: the sort key of a feed.
  std::string timestamp;
  // Change.
  std::vector<std::string> fields_changed;
  json::Value diffs = json::Value::object();
  // Comment.
  std::string comment_id;
  std::string author;
  std::string body;
  std::optional<std::string> updated_at;
  // Change and Comment, filled only by the cross-task epic feed.
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;

  static ActivityItem change(const FieldHistoryEntry& h);
  static ActivityItem comment(const Comment& c);
  static ActivityItem epic_change(const AuditEntry& e);
  static ActivityItem epic_change(const history::EntryKey& e);

  // The tagged JSON object, keys sorted.
  json::Value to_value() const;
};

// Sorts a feed by timestamp text, newest first; equal timestamps keep their order.
void sort_feed(std::vector<ActivityItem>& items);

// One page of a feed, sorted with `sort_feed`: `offset` items skipped (none when absent), then at
// most `limit` (100 when absent, never more than 1000) as a JSON array.
json::Value feed_page(std::vector<ActivityItem> items, std::optional<std::uint64_t> limit,
                      std::optional<std::uint64_t> offset);

// One part of a feed, its items newest first: items made beforehand, or a task's changes worked
// out only as they are reached.
class FeedSource {
 public:
  // The items, sorted with `sort_feed`.
  static FeedSource of_items(std::vector<ActivityItem> items);
  // The changes, as change items labelled with the task when its id and title are given.
  static FeedSource of_changes(history::ChangeCursor changes,
                               std::optional<std::string> task_id = std::nullopt,
                               std::optional<std::string> task_title = std::nullopt);

  // The newest item not yet taken, or nullptr when there is none.
  [[nodiscard]] Result<const ActivityItem*> head();
  // Takes the item `head` gave.
  void pop();
  // Whether the changes met a row that only the full listing reads exactly.
  bool unusual() const { return unusual_; }

 private:
  std::vector<ActivityItem> items_;
  std::size_t at_ = 0;
  std::optional<history::ChangeCursor> changes_;
  std::optional<std::string> task_id_;
  std::optional<std::string> task_title_;
  bool unusual_ = false;
};

// The page that `feed_page` gives of all the sources' items put one after another in the order
// of the sources, worked out only as far as the page reaches: the sort of a feed, stable and
// newest first, puts an item before the items of later sources of the same time.
[[nodiscard]] Result<json::Value> merged_page(std::vector<FeedSource>& sources,
                                              std::optional<std::uint64_t> limit,
                                              std::optional<std::uint64_t> offset);

// The input of "task.activity".
struct TaskActivityInput {
  std::string task_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  template <class V>
  static void describe(V& v) {
    v.record("TaskActivityInput");
    v.field("task_id", &TaskActivityInput::task_id);
    v.field("limit", &TaskActivityInput::limit, record::As<record::Nullable<record::Usize>>{},
            record::Default{record::Null{}});
    v.field("offset", &TaskActivityInput::offset, record::As<record::Nullable<record::Usize>>{},
            record::Default{record::Null{}});
  }
};

// "task.activity": a task's field changes and comments, newest first, one page at a time.
class TaskActivityOp : public Operation {
 public:
  std::string_view name() const override { return "task.activity"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  Result<json::Value> execute(const OpContext& ctx, json::Value input, AuditSink& sink) const override;
};

}  // namespace corvane

namespace corvane::record {

template <>
struct Codec<ActivityItem> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const ActivityItem& v) {
    return detail::from_dynamic<J>(v.to_value());
  }
  static std::string_view schema_name() { return "ActivityItem"; }
  static json::Value schema_body(schema::Generator& g);
  static json::Value schema(schema::Generator& g) { return g.ref<ActivityItem>(); }
};

}  // namespace corvane::record
