/*
 * Builds one page of a task's activity, newest first, from its recorded field changes and its
 * comments. The operation wraps a change cursor and the loaded comments as two feed sources, and
 * the merge takes the newer of their heads until the page is full, so the history is read no
 * further than needed. If the cursor reports itself unusual, before or after the merge, the page
 * is built again from the full history by a plain sort. Both routes must agree on order, ties,
 * offset and limit. The schema at the end describes the JSON that the items write, so the two have
 * to change together.
 */
#include "ops/activity_op.h"

#include <algorithm>

#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace corvane {
namespace {

// Gives null for an unset text, so the key stays in the output; `updated_at` of a comment relies
// on this.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

// Leaves `task_id` and `task_title` unset; `FeedSource::head` fills them in when its source was
// given them.
ActivityItem ActivityItem::change(const FieldHistoryEntry& h) {
  ActivityItem a;
  a.kind = Kind::Change;
  a.audit_id = h.audit_id;
  a.op_name = h.op_name;
  a.actor = h.actor;
  a.timestamp = h.timestamp;
  a.fields_changed = h.fields_changed;
  a.diffs = h.diffs;
  return a;
}

ActivityItem ActivityItem::comment(const Comment& c) {
  ActivityItem a;
  a.kind = Kind::Comment;
  a.comment_id = c.id.to_string();
  a.author = c.author;
  a.body = c.body;
  // The feed compares this value directly with the timestamps of changes, so both kinds must carry
  // the same form of time.
  a.timestamp = c.created_at.to_offset();
  if (c.updated_at) a.updated_at = c.updated_at->to_offset();
  return a;
}

namespace {

// An epic's own entry, from the full entry or from its key alone.
template <typename Entry>
ActivityItem epic_item(const Entry& e) {
  // One body serves both entry types because each has `id`, `op_name`, `actor` and `timestamp`;
  // nothing else of the entry is read.
  ActivityItem a;
  a.kind = ActivityItem::Kind::EpicChange;
  a.audit_id = e.id;
  a.op_name = e.op_name;
  a.actor = e.actor;
  a.timestamp = e.timestamp;
  return a;
}

}  // namespace

ActivityItem ActivityItem::epic_change(const AuditEntry& e) { return epic_item(e); }

ActivityItem ActivityItem::epic_change(const history::EntryKey& e) { return epic_item(e); }

json::Value ActivityItem::to_value() const {
  json::Value v = json::Value::object();
  switch (kind) {
    case Kind::Change: {
      v["kind"] = "change";
      v["audit_id"] = audit_id;
      v["op_name"] = op_name;
      v["actor"] = actor;
      v["timestamp"] = timestamp;
      v["fields_changed"] = json::Value(fields_changed);
      v["diffs"] = diffs;
      break;
    }
    case Kind::Comment:
      v["kind"] = "comment";
      v["comment_id"] = comment_id;
      v["author"] = author;
      v["body"] = body;
      v["timestamp"] = timestamp;
      v["updated_at"] = opt(updated_at);
      break;
    case Kind::EpicChange:
      v["kind"] = "epic_change";
      v["audit_id"] = audit_id;
      v["op_name"] = op_name;
      v["actor"] = actor;
      v["timestamp"] = timestamp;
      // Returns before the task fields below, so an epic's own entry has no task keys even if they
      // were set.
      return v;
  }
  // An unset task field leaves its key out altogether, unlike `updated_at`, which is written as
  // null.
  if (task_id) v["task_id"] = *task_id;
  if (task_title) v["task_title"] = *task_title;
  return v;
}

void sort_feed(std::vector<ActivityItem>& items) {
  // The sort is stable: items with equal timestamps keep the order in which the caller added them.
  std::stable_sort(items.begin(), items.end(), [](const ActivityItem& a, const ActivityItem& b) {
    return a.timestamp > b.timestamp;
  });
}

json::Value feed_page(std::vector<ActivityItem> items, std::optional<std::uint64_t> limit,
                      std::optional<std::uint64_t> offset) {
  sort_feed(items);
  const std::uint64_t skip = offset.value_or(0);
  const std::uint64_t take = std::min<std::uint64_t>(limit.value_or(100), 1000);
  json::Value out = json::Value::array();
  // Subtracting `skip` rather than comparing with `skip + take` avoids overflow for a huge offset.
  // Offset 2 and limit 3 over ten items give indexes 2, 3 and 4; an offset past the end gives an
  // empty array.
  for (std::uint64_t i = skip; i < items.size() && i - skip < take; ++i) {
    out.push_back(items[i].to_value());
  }
  return out;
}

FeedSource FeedSource::of_items(std::vector<ActivityItem> items) {
  FeedSource s;
  // The merge compares heads alone, so a source must already be in descending order. Items are
  // sorted here; a cursor's changes are taken in the order it yields them.
  sort_feed(items);
  s.items_ = std::move(items);
  return s;
}

FeedSource FeedSource::of_changes(history::ChangeCursor changes, std::optional<std::string> task_id,
                                  std::optional<std::string> task_title) {
  FeedSource s;
  s.changes_.emplace(std::move(changes));
  s.task_id_ = std::move(task_id);
  s.task_title_ = std::move(task_title);
  return s;
}

// Returns the current item without consuming it, so repeated calls give the same one until `pop`;
// nullptr means the source is exhausted. The pointer leads into `items_` and is invalidated when a
// later call replaces the held change.
Result<const ActivityItem*> FeedSource::head() {
  if (at_ < items_.size()) return &items_[at_];
  if (!changes_) return nullptr;
  // The next change becomes the one item held.
  auto h = changes_->next();
  if (!h) return std::unexpected(std::move(h.error()));
  if (!*h) {
    // The flag is copied before the cursor is destroyed, because it is still asked for after the
    // merge.
    unusual_ = changes_->unusual();
    changes_.reset();
    return nullptr;
  }
  items_.clear();
  at_ = 0;
  ActivityItem item = ActivityItem::change(**h);
  item.task_id = task_id_;
  item.task_title = task_title_;
  items_.push_back(std::move(item));
  return &items_[0];
}

// Moves the index alone; the next `head` call fetches a further change if the held one is used up.
void FeedSource::pop() { ++at_; }

Result<json::Value> merged_page(std::vector<FeedSource>& sources, std::optional<std::uint64_t> limit,
                                std::optional<std::uint64_t> offset) {
  const std::uint64_t skip = offset.value_or(0);
  const std::uint64_t take = std::min<std::uint64_t>(limit.value_or(100), 1000);
  json::Value out = json::Value::array();
  // `taken` counts merged items, skipped ones included, while `out` holds those kept. Take changes
  // at 10:00 and 08:00, comments at 09:00 and 08:00, offset 1 and limit 2: the 10:00 change is
  // skipped, then the 09:00 comment and the 08:00 change fill the page. A limit of 0 asks no
  // source for anything.
  for (std::uint64_t taken = 0; out.size() < take; ++taken) {
    // The newest head; of equal times, that of the earliest source.
    FeedSource* best = nullptr;
    // Stays valid while the other sources are asked for their heads, since each source holds its
    // own items and `best` is popped only after the item is written.
    const ActivityItem* best_item = nullptr;
    for (FeedSource& s : sources) {
      auto h = s.head();
      if (!h) return std::unexpected(std::move(h.error()));
      if (*h != nullptr && (best_item == nullptr || (*h)->timestamp > best_item->timestamp)) {
        best = &s;
        best_item = *h;
      }
    }
    if (best == nullptr) break;
    if (taken >= skip) out.push_back(best_item->to_value());
    best->pop();
  }
  return out;
}

json::Value TaskActivityOp::input_schema() const { return schema::root_schema<TaskActivityInput>(); }

json::Value TaskActivityOp::output_schema() const { return array_root_schema<ActivityItem>(); }

Result<json::Value> TaskActivityOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink&) const {
  auto in = decode_input<TaskActivityInput>(input);
  if (!in) return std::unexpected(in.error());
  auto id = EntityId::parse(in->task_id);
  if (!id) return std::unexpected(id.error());
  auto resolved = store::resolve_under_root(ctx.project.root,
                                           parser::task_file_path(std::filesystem::path(), *id));
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path& path = *resolved;
  auto file = parser::read_taskfile(ctx.project.dir, path);
  if (!file) return std::unexpected(file.error());
  // The whole history, as the listing reads it.
  auto whole = [&]() -> Result<json::Value> {
    // This may run after the merge, so `in`, `file` and `path` must not be moved from before then.
    auto changes = history::task_field_history(ctx, file->metadata, path);
    if (!changes) return std::unexpected(changes.error());
    std::vector<ActivityItem> items;
    // Changes go in ahead of comments; with the stable sort this gives the same order for equal
    // times as the merge does.
    for (const auto& h : *changes) items.push_back(ActivityItem::change(h));
    auto list = comments::load_comments(ctx.project.dir, *id);
    if (!list) return std::unexpected(list.error());
    for (const auto& c : *list) items.push_back(ActivityItem::comment(c));
    return feed_page(std::move(items), in->limit, in->offset);
  };
  // Enough entries at first for a page of changes alone, a few more for those that change none.
  const std::uint64_t want = std::min<std::uint64_t>(in->offset.value_or(0), 1000) +
                             std::min<std::uint64_t>(in->limit.value_or(100), 1000) + 8;
  // Offset 20 and limit 50 make `want` 78, and with neither given it is 108. The caps hold it to
  // 2008 at most; they bound this count alone, as the merge still skips the full offset.
  history::ChangeCursor changes(ctx.index, file->metadata, path, std::nullopt,
                                static_cast<std::size_t>(want));
  // Priming comes first so that an unusual history can be noticed before comments are loaded and
  // merged.
  if (auto ok = changes.prime(); !ok) return std::unexpected(std::move(ok.error()));
  if (changes.unusual()) return whole();
  auto list = comments::load_comments(ctx.project.dir, *id);
  if (!list) return std::unexpected(list.error());
  std::vector<ActivityItem> comment_items;
  comment_items.reserve(list->size());
  for (const auto& c : *list) comment_items.push_back(ActivityItem::comment(c));
  // Changes before comments of the same time.
  std::vector<FeedSource> sources;
  sources.push_back(FeedSource::of_changes(std::move(changes)));
  sources.push_back(FeedSource::of_items(std::move(comment_items)));
  auto page = merged_page(sources, in->limit, in->offset);
  // Reading on during the merge can reveal what priming did not, so the flag is checked again and
  // the finished page dropped if it is set. Index 0 must remain the source of changes.
  if (page && sources[0].unusual()) return whole();
  return page;
}

}  // namespace corvane

namespace corvane::record {

json::Value Codec<ActivityItem>::schema_body(schema::Generator& g) {
  auto str = [] { return json::Value{{"type", "string"}}; };
  auto nullable_str = [] { return json::Value{{"type", json::Value::array({"string", "null"})}}; };
  // Builds one alternative of the union: `kind` is fixed to the tag and always required, then the
  // given properties and required names are added.
  auto variant = [&](std::string_view tag, std::string_view description,
                     std::vector<std::pair<std::string, json::Value>> props,
                     std::vector<std::string> required) {
    json::Value s = json::Value::object();
    s["type"] = "object";
    s["description"] = std::string(description);
    json::Value p = json::Value::object();
    p["kind"] = json::Value{{"type", "string"}, {"const", std::string(tag)}};
    for (auto& [k, v] : props) p[k] = std::move(v);
    s["properties"] = std::move(p);
    json::Value req = json::Value::array({"kind"});
    for (auto& r : required) req.push_back(r);
    s["required"] = std::move(req);
    return s;
  };
  json::Value diffs = json::Value::object();
  diffs["type"] = "object";
  diffs["additionalProperties"] = g.ref<json::Value>();
  const json::Value change = variant(
      "change", "A `task.update` mutation, with structured per-field diff.",
      {{"audit_id", str()},
       {"op_name", str()},
       {"actor", str()},
       {"timestamp", str()},
       {"fields_changed", json::Value{{"type", "array"}, {"items", str()}}},
       {"diffs", diffs},
       {"task_id", nullable_str()},
       {"task_title", nullable_str()}},
      {"audit_id", "op_name", "actor", "timestamp", "fields_changed", "diffs"});
  const json::Value comment = variant(
      "comment", "A comment posted on the task.",
      {{"comment_id", str()},
       {"author", str()},
       {"body", str()},
       {"timestamp", str()},
       {"updated_at", nullable_str()},
       {"task_id", nullable_str()},
       {"task_title", nullable_str()}},
      {"comment_id", "author", "body", "timestamp"});
  // Has no task properties, matching the early return in `to_value`.
  const json::Value epic = variant(
      "epic_change",
      "An audit event on the epic file itself (`epic.create|update|delete`).\n"
      "Only emitted by the `epic.activity` feed.",
      {{"audit_id", str()}, {"op_name", str()}, {"actor", str()}, {"timestamp", str()}},
      {"audit_id", "op_name", "actor", "timestamp"});
  json::Value s = json::Value::object();
  // `oneOf` demands exactly one match; the differing `kind` constants keep the alternatives from
  // overlapping.
  s["oneOf"] = json::Value::array({change, comment, epic});
  s["description"] =
      "One item in the merged activity stream. Tagged JSON so the UI can\n"
      "branch on `kind` without sniffing fields. Sorted timestamp-desc by the op.\n"
      "\n"
      "The `task_id`/`task_title` fields on `Change`/`Comment` are only populated\n"
      "by the cross-task `epic.activity` feed; for `task.activity` they stay\n"
      "`None` (and are skipped when serializing), leaving that op's output shape\n"
      "unchanged.";
  return s;
}

}  // namespace corvane::record
