/*
 * Converts task files between text and TaskFile. Parsing splits off the front matter, turns it
 * into a mapping and takes the named keys out one by one, guided by a bit mask of the keys
 * present, so absent ones cost no lookup. Whatever remains becomes `extra`, and the first bad
 * field ends the parse with an error. Checklist items first try a direct conversion and fall back
 * to the generic record decoder. Writing emits the named keys in a fixed order, leaves out unset
 * optionals and empty lists, then adds the extras and the body.
 */
#include "parser/task_file.h"

#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/record.h"
#include "store/fs.h"

namespace corvane::parser {

namespace {

using frontmatter::parse_error;
using frontmatter::YamlMapping;
using frontmatter::YamlValue;

// The value must already be YAML text. The key is copied as it is, so callers writing nested
// entries put the indent in it, as in `"    filename"`.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += value;
  out += '\n';
}

void string_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  // An empty list writes no key, and the reader leaves the vector empty when the key is absent, so
  // the value survives a round trip. A file that spelled out an empty list loses that line when
  // written back.
  if (items.empty()) return;
  out += key;
  out += ":\n";
  for (const auto& item : items) {
    out += "  - ";
    out += frontmatter::yaml_quote_scalar(item);
    out += '\n';
  }
}

void optional_text(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  // Only an unset value is skipped; a set but empty string still gets its line.
  if (v) line(out, key, frontmatter::yaml_quote_scalar(*v));
}

void optional_date(std::string& out, std::string_view key, const std::optional<Date>& v) {
  if (v) line(out, key, v->to_string());
}

void optional_instant(std::string& out, std::string_view key, const std::optional<Instant>& v) {
  if (v) line(out, key, v->to_seconds_z());
}

// Appends the checklist item a mapping of the usual shape stands for, taking its text, and says
// whether it did. The usual shape: string keys, an id that reads as a UUID, a text, a flag, and
// no completion time or one that reads as a date and time; other keys are left out, as the
// record decoder leaves them. Any other mapping is left alone for the record decoder, which
// gives the same item for it or explains why it cannot.
bool take_usual_checklist_item(YamlValue& item, std::vector<ChecklistItem>& out) {
  // Everything is gathered in locals first, so that returning false leaves both `item` and `out`
  // untouched for the record decoder.
  Uuid id;
  std::string* text = nullptr;
  bool done = false;
  std::optional<Instant> completed_at;
  bool has_id = false;
  for (auto& e : item.mapping.entries()) {
    if (!e.key.is_string()) return false;
    const std::string& key = e.key.text;
    YamlValue& v = e.value;
    if (key == "id") {
      if (!v.is_string()) return false;
      auto parsed = Uuid::parse(v.text);
      if (!parsed) return false;
      id = *parsed;
      has_id = true;
    } else if (key == "text") {
      if (!v.is_string()) return false;
      // Only the address is kept here. Moving the text now would hand the decoder an emptied
      // string if a later key turned out to be unusual.
      text = &v.text;
    } else if (key == "done") {
      if (v.kind != YamlValue::Kind::Bool) return false;
      done = v.boolean;
    } else if (key == "completed_at") {
      // An explicit null means the same as a missing completion time, so it does not force the
      // slower route.
      if (v.is_null()) {
        completed_at.reset();
        continue;
      }
      if (!v.is_string()) return false;
      auto t = Instant::parse_rfc3339(v.text);
      if (!t) return false;
      completed_at = *t;
    }
  }
  // `id` and `text` are required, while a missing `done` keeps its initial false. Returning false
  // here lets the decoder word the error.
  if (!has_id || text == nullptr) return false;
  // From here on the item's text is gone, so the caller must not decode the same item again.
  out.push_back(ChecklistItem{id, std::move(*text), done, completed_at});
  return true;
}

// Reads a list of mappings and decodes each item as a record R.
template <class R>
Result<std::optional<std::vector<R>>> record_list_field(YamlMapping& m, std::string_view key,
                                                        std::string_view what,
                                                        const std::filesystem::path& path) {
  // Taking the key removes it from the mapping even when its value is null or wrong, so it cannot
  // reappear in `extra`. Absent and null both give nullopt, whereas an empty sequence gives a
  // vector with no items.
  auto v = m.take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->kind != YamlValue::Kind::Sequence) {
    return std::unexpected(
        parse_error(path, fmt::format("expected list of mappings for `{}`, got: {}", key,
                                      frontmatter::debug_text(*v))));
  }
  std::vector<R> out;
  out.reserve(v->items.size());
  for (auto& item : v->items) {
    if (item.kind != YamlValue::Kind::Mapping) {
      return std::unexpected(
          parse_error(path, fmt::format("expected mapping for `{}` item, got: {}", key,
                                        frontmatter::debug_text(item))));
    }
    // The test has to be `if constexpr`: for other record types `out` is a vector of a different
    // type and the call below would not compile.
    if constexpr (std::is_same_v<R, ChecklistItem>) {
      if (take_usual_checklist_item(item, out)) continue;
    }
    auto decoded = record::from_node<R>(frontmatter::yaml_to_node(item), false);
    // One bad item fails the whole list; the items already decoded are dropped with `out`.
    if (!decoded) {
      return std::unexpected(parse_error(
          path, fmt::format("invalid {} in `{}`: {}", what, key, decoded.error().to_string())));
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

// The order of the statements is the key order of the file. A field added here must also get an
// enumerator in `TaskKey`, a case in `task_key` and a read in `task_metadata_from_yaml`; otherwise
// its key is read back into `extra` and not into the member.
std::string serialize_taskfile(const TaskFile& file) {
  const TaskMetadata& m = file.metadata;
  std::string out;
  // 256 bytes is only a starting allowance for the front matter, and the string grows past it if
  // needed.
  out.reserve(file.body.size() + 256);
  out += "---\n";
  line(out, "id", frontmatter::yaml_raw_scalar(m.id.str()));
  line(out, "title", frontmatter::yaml_quote_scalar(m.title));
  if (m.description) frontmatter::write_description(out, *m.description);
  // Status and priority are written unconditionally, although the reader accepts files without
  // them. Such a file therefore gains both lines when it is written back.
  line(out, "status", frontmatter::yaml_raw_scalar(m.status.str()));
  line(out, "priority", record::enum_name(m.priority));
  // The test is for presence, not for a nonzero number, so zero points are written as
  // `story_points: 0`.
  if (m.story_points) line(out, "story_points", fmt::format("{}", *m.story_points));
  if (m.parent_id) line(out, "parent_id", frontmatter::yaml_raw_scalar(m.parent_id->str()));
  optional_date(out, "due", m.due);
  optional_date(out, "start_date", m.start_date);
  optional_date(out, "estimated_completion", m.estimated_completion);
  optional_instant(out, "completed_at", m.completed_at);
  optional_text(out, "order", m.order);
  string_list(out, "tags", m.tags);
  string_list(out, "assignees", m.assignees);
  string_list(out, "depends_on", m.depends_on);
  if (!m.checklist.empty()) {
    out += "checklist:\n";
    for (const auto& item : m.checklist) {
      // The dash opens the item after two spaces, so `id` starts in column five. The item's other
      // keys are indented by four spaces to line up with it, which is what makes them part of the
      // same mapping.
      out += "  - id: ";
      out += item.id.to_string();
      out += "\n    text: ";
      out += frontmatter::yaml_quote_scalar(item.text);
      // The leading newline ends the `text` line, which was left open above. The flag is written
      // for false as well as true.
      out += item.done ? "\n    done: true\n" : "\n    done: false\n";
      if (item.completed_at) line(out, "    completed_at", item.completed_at->to_seconds_z());
    }
  }
  if (!m.attachments.empty()) {
    out += "attachments:\n";
    for (const auto& a : m.attachments) {
      out += "  - id: ";
      out += a.id.to_string();
      out += '\n';
      line(out, "    filename", frontmatter::yaml_quote_scalar(a.filename));
      line(out, "    rel_path", frontmatter::yaml_quote_scalar(a.rel_path));
      line(out, "    size_bytes", fmt::format("{}", a.size_bytes));
      // This is the only attachment key that may be missing; the others are written for every
      // attachment.
      if (a.content_type)
        line(out, "    content_type", frontmatter::yaml_quote_scalar(*a.content_type));
      line(out, "    added_by", frontmatter::yaml_quote_scalar(a.added_by));
      line(out, "    added_at", a.added_at.to_seconds_z());
    }
  }
  optional_text(out, "project", m.project);
  optional_text(out, "sprint", m.sprint);
  optional_text(out, "epic", m.epic);
  optional_instant(out, "created_at", m.created_at);
  optional_instant(out, "updated_at", m.updated_at);
  frontmatter::write_extra(out, m.extra);
  out += "---\n";
  // The body follows the closing line directly, with no newline added, so its bytes stay as they
  // were.
  out += file.body;
  return out;
}

Result<TaskPriority> parse_priority(std::string_view text, const std::filesystem::path& path) {
  // The lookup is the counterpart of `enum_name` in the serializer. An unknown name is an error
  // and does not fall back to a default.
  if (auto p = record::enum_from_name<TaskPriority>(text)) return *p;
  return std::unexpected(parse_error(path, fmt::format("unknown priority: {}", text)));
}

Result<std::optional<std::uint32_t>> story_points_field(YamlMapping& m,
                                                        const std::filesystem::path& path) {
  constexpr std::string_view key = "story_points";
  auto v = m.take(key);
  if (!v || v->is_null()) return std::nullopt;
  switch (v->kind) {
    case YamlValue::Kind::UInt:
      // The check comes before the cast because a narrowing cast would wrap silently: 4294967295
      // is accepted, while 4294967296 would turn into 0.
      if (v->uint > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            parse_error(path, fmt::format("`{}` out of u32 range: {}", key,
                                          "out of range integral type conversion attempted")));
      }
      return static_cast<std::uint32_t>(v->uint);
    // A Float is refused whatever its value, so 3.0 does not pass as 3.
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      return std::unexpected(
          parse_error(path, fmt::format("`{}` must be a non-negative integer", key)));
    // Text lands here too, so a quoted `"5"` is rejected and not converted.
    default:
      return std::unexpected(parse_error(path, fmt::format("expected integer for `{}`, got: {}",
                                                           key, frontmatter::debug_text(*v))));
  }
}

Result<std::optional<std::vector<ChecklistItem>>> checklist_field(
    YamlMapping& m, const std::filesystem::path& path) {
  return record_list_field<ChecklistItem>(m, "checklist", "checklist item", path);
}

Result<std::optional<std::vector<Attachment>>> attachments_field(
    YamlMapping& m, const std::filesystem::path& path) {
  // Attachments have no direct conversion, so each item goes through the record decoder.
  return record_list_field<Attachment>(m, "attachments", "attachment", path);
}

namespace {

// The keys a task file's named fields are read from.
enum TaskKey : std::uint8_t {
  // The enumerators double as bit numbers in the presence mask. There are 23 named keys, using
  // bits 0 to 22 of a 32-bit word, so the mask has to widen before a 33rd is added. `kNotNamed`
  // stays last and never gets a bit.
  kId, kTitle, kDescription, kStatus, kPriority, kStoryPoints, kParentId, kDue, kStartDate,
  kEstimatedCompletion, kCompletedAt, kOrder, kTags, kAssignees, kAssignedTo, kDependsOn,
  kChecklist, kAttachments, kProject, kSprint, kEpic, kCreatedAt, kUpdatedAt, kNotNamed
};

// Switching on the length first leaves at most four string comparisons for a key. A new name must
// sit under its exact length: `due` filed under any case but 3 would never match, would be treated
// as absent, and would end up in `extra`.
TaskKey task_key(std::string_view k) {
  auto is = [k](std::string_view name, TaskKey key) { return k == name ? key : kNotNamed; };
  switch (k.size()) {
    case 2: return is("id", kId);
    case 3: return is("due", kDue);
    case 4: return k == "tags" ? kTags : is("epic", kEpic);
    case 5: return k == "title" ? kTitle : is("order", kOrder);
    case 6: return k == "status" ? kStatus : is("sprint", kSprint);
    case 7: return is("project", kProject);
    case 8: return is("priority", kPriority);
    case 9:
      if (k == "parent_id") return kParentId;
      return k == "assignees" ? kAssignees : is("checklist", kChecklist);
    case 10:
      if (k == "start_date") return kStartDate;
      if (k == "depends_on") return kDependsOn;
      return k == "created_at" ? kCreatedAt : is("updated_at", kUpdatedAt);
    case 11:
      if (k == "description") return kDescription;
      return k == "assigned_to" ? kAssignedTo : is("attachments", kAttachments);
    case 12: return k == "story_points" ? kStoryPoints : is("completed_at", kCompletedAt);
    case 20: return is("estimated_completion", kEstimatedCompletion);
    default: return kNotNamed;
  }
}

// The bit of each named key the mapping holds.
std::uint32_t named_keys_present(const YamlMapping& m) {
  std::uint32_t present = 0;
  for (const auto& e : m.entries()) {
    // A key that is not a string cannot be a named field; it stays in the mapping and is left for
    // `extra`.
    if (!e.key.is_string()) continue;
    const TaskKey key = task_key(e.key.text);
    // `kDue` is 7, so it sets 1 << 7 = 128. A mapping with `id`, `title` and `due` gives 1 + 2 +
    // 128 = 131. A key whose value is null is counted as well.
    if (key != kNotNamed) present |= std::uint32_t{1} << key;
  }
  return present;
}

}  // namespace

// Consumes `m`: each reader takes its key out and the leftovers are moved away at the end, so the
// caller should not use the mapping afterwards.
Result<TaskMetadata> task_metadata_from_yaml(YamlMapping& m, const std::filesystem::path& path) {
  TaskMetadata meta;
  // Every reader gives nothing for an absent key: only the keys present are looked for.
  const std::uint32_t present = named_keys_present(m);
  // The shift binds tighter than `&`. With a mask of 131, `due` gives 131 >> 7 = 1 and is present,
  // while `tags` gives 131 >> 12 = 0 and is not. The mask is a snapshot and does not change as
  // keys are taken.
  auto has = [present](TaskKey key) { return (present >> key & 1) != 0; };

  if (!has(kId)) return std::unexpected(parse_error(path, "missing required field `id`"));
  auto id = frontmatter::optional_id_field(m, "id", path);
  if (!id) return std::unexpected(std::move(id.error()));
  // This catches a key that is present but yields no value, which the mask alone cannot tell.
  // Because `id` is handled first, a file lacking both required fields reports `id`.
  if (!*id) return std::unexpected(parse_error(path, "missing required field `id`"));
  meta.id = std::move(**id);

  if (!has(kTitle)) return std::unexpected(parse_error(path, "missing required field `title`"));
  auto title = frontmatter::optional_string_field(m, "title", path);
  if (!title) return std::unexpected(std::move(title.error()));
  if (!*title) return std::unexpected(parse_error(path, "missing required field `title`"));
  meta.title = std::move(**title);

  if (has(kDescription)) {
    auto description = frontmatter::optional_string_field(m, "description", path);
    if (!description) return std::unexpected(std::move(description.error()));
    meta.description = std::move(*description);
  }

  if (has(kStatus)) {
    auto status = frontmatter::optional_string_field(m, "status", path);
    if (!status) return std::unexpected(std::move(status.error()));
    // An empty status counts as missing and leaves the default that TaskMetadata was constructed
    // with.
    if (*status && !(*status)->empty()) meta.status = TaskStatus(std::move(**status));
  }

  if (has(kPriority)) {
    auto priority = frontmatter::optional_string_field(m, "priority", path);
    if (!priority) return std::unexpected(std::move(priority.error()));
    if (*priority) {
      // Unlike status, an empty priority text is not excused; it goes through the name lookup like
      // any other.
      auto p = parse_priority(**priority, path);
      if (!p) return std::unexpected(std::move(p.error()));
      meta.priority = *p;
    }
  }

  if (has(kStoryPoints)) {
    auto points = story_points_field(m, path);
    if (!points) return std::unexpected(std::move(points.error()));
    meta.story_points = *points;
  }

  if (has(kParentId)) {
    auto parent = frontmatter::optional_id_field(m, "parent_id", path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    meta.parent_id = std::move(*parent);
  }

  // Fields of one type share a loop because the braced list needs all its tuples to have the same
  // type, member pointer included. A field of another type needs its own block or loop.
  for (auto [key, name, field] : {std::tuple{kDue, "due", &TaskMetadata::due},
                                  std::tuple{kStartDate, "start_date", &TaskMetadata::start_date},
                                  std::tuple{kEstimatedCompletion, "estimated_completion",
                                             &TaskMetadata::estimated_completion}}) {
    if (!has(key)) continue;
    auto d = frontmatter::optional_date_field(m, name, path);
    if (!d) return std::unexpected(std::move(d.error()));
    meta.*field = *d;
  }

  if (has(kCompletedAt)) {
    auto completed = frontmatter::optional_datetime_field(m, "completed_at", path);
    if (!completed) return std::unexpected(std::move(completed.error()));
    meta.completed_at = *completed;
  }

  if (has(kOrder)) {
    auto order = frontmatter::optional_string_field(m, "order", path);
    if (!order) return std::unexpected(std::move(order.error()));
    meta.order = std::move(*order);
  }

  for (auto [key, name, field] : {std::tuple{kTags, "tags", &TaskMetadata::tags},
                                  std::tuple{kAssignees, "assignees", &TaskMetadata::assignees}}) {
    if (!has(key)) continue;
    auto list = frontmatter::string_list_field(m, name, path);
    if (!list) return std::unexpected(std::move(list.error()));
    // If the reader gives no list, the member keeps its empty vector.
    if (*list) meta.*field = std::move(**list);
  }

  // The legacy single assignee only fills an empty assignee list and is never kept.
  if (has(kAssignedTo)) {
    // The key is read even when assignees are already set, since taking it is what keeps it out of
    // `extra`. A malformed value therefore fails the parse in that case too.
    auto assigned_to = frontmatter::optional_string_field(m, "assigned_to", path);
    if (!assigned_to) return std::unexpected(std::move(assigned_to.error()));
    // This relies on `assignees` having been read in the loop above. With `assignees: [a]` and
    // `assigned_to: b` the result is just a; without the list it is b, which is then written back
    // under `assignees`.
    if (*assigned_to && meta.assignees.empty()) meta.assignees.push_back(std::move(**assigned_to));
  }

  if (has(kDependsOn)) {
    auto depends_on = frontmatter::string_list_field(m, "depends_on", path);
    if (!depends_on) return std::unexpected(std::move(depends_on.error()));
    if (*depends_on) meta.depends_on = std::move(**depends_on);
  }

  // The inner optional is tested before the move because a null checklist passes the mask but
  // gives no vector.
  if (has(kChecklist)) {
    auto checklist = checklist_field(m, path);
    if (!checklist) return std::unexpected(std::move(checklist.error()));
    if (*checklist) meta.checklist = std::move(**checklist);
  }

  if (has(kAttachments)) {
    auto attachments = attachments_field(m, path);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    if (*attachments) meta.attachments = std::move(**attachments);
  }

  for (auto [key, name, field] : {std::tuple{kProject, "project", &TaskMetadata::project},
                                  std::tuple{kSprint, "sprint", &TaskMetadata::sprint},
                                  std::tuple{kEpic, "epic", &TaskMetadata::epic}}) {
    if (!has(key)) continue;
    auto text = frontmatter::optional_string_field(m, name, path);
    if (!text) return std::unexpected(std::move(text.error()));
    meta.*field = std::move(*text);
  }

  for (auto [key, name, field] :
       {std::tuple{kCreatedAt, "created_at", &TaskMetadata::created_at},
        std::tuple{kUpdatedAt, "updated_at", &TaskMetadata::updated_at}}) {
    if (!has(key)) continue;
    auto t = frontmatter::optional_datetime_field(m, name, path);
    if (!t) return std::unexpected(std::move(t.error()));
    meta.*field = *t;
  }

  // This must come last, once every named key has been taken; any earlier and named fields would
  // be swept into `extra`.
  if (!m.empty()) meta.extra = frontmatter::extra_from_mapping(std::move(m));
  return meta;
}

Result<TaskFile> parse_taskfile(std::string_view text, const std::filesystem::path& path) {
  auto split = frontmatter::split_front_matter(text);
  if (!split)
    return std::unexpected(parse_error(path, "frontmatter block is not terminated by ---"));
  // A file with no front matter block at all is refused, as opposed to the unterminated block
  // reported just above.
  if (!split->front_matter) return std::unexpected(parse_error(path, "missing frontmatter"));
  auto mapping = frontmatter::parse_yaml_mapping(*split->front_matter, 1);
  if (!mapping) return std::unexpected(parse_error(path, std::move(mapping.error())));
  auto meta = task_metadata_from_yaml(*mapping, path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // The body is copied into the result, so `text` need not outlive this call; `read_taskfile`
  // depends on that, as its text is a local.
  return TaskFile{std::move(*meta), std::string(split->body)};
}

Result<TaskFile> read_taskfile(const store::RootDir& root, const std::filesystem::path& path) {
  auto text = store::read_text(root, path);
  // A read failure keeps the store's own error and is not wrapped as a parse error.
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_taskfile(*text, path);
}

}  // namespace corvane::parser
