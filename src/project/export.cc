#include "project/export.h"

#include <algorithm>

#include "common/json_writer.h"
#include "parser/doc_file.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace corvane::project_export {

namespace fs = std::filesystem;

namespace {

// Writes compact JSON text straight from the parsed records, without building a value of the
// whole export, with the calls of json::PrettyWriter (which writes the pretty form): separators
// come by themselves. Its output equals the JSON writer's for the same value.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts a member; its value follows.
  void key(std::string_view k) {
    separate();
    json::append_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
  }

  void string(std::string_view s) {
    before_value();
    json::append_string(out_, s);
  }
  void null() {
    before_value();
    out_.append("null");
  }
  void boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
  }
  void number(std::uint64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
  }
  // A dynamic value, as the JSON writer writes it.
  void value(const json::Value& v) {
    before_value();
    json::write_compact(v, [this](std::string_view piece) { out_.append(piece); });
  }

 private:
  void open(char c) {
    before_value();
    out_.push_back(c);
    first_.push_back(true);
  }
  void close(char c) {
    first_.pop_back();
    out_.push_back(c);
  }
  // An array item needs a separator; an object member's value follows its key directly.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) separate();
  }
  void separate() {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }

  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

template <class Writer, class T>
void optional_string(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

template <class Writer>
void string_list(Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

template <class Writer>
void write_date(Writer& w, const std::optional<Date>& d) {
  if (d) {
    w.string(d->to_string());
  } else {
    w.null();
  }
}

template <class Writer>
void write_instant(Writer& w, const std::optional<Instant>& t) {
  if (t) {
    w.string(t->to_offset());
  } else {
    w.null();
  }
}

// The task data object, members in ascending key order.
template <class Writer>
void write_task_data(Writer& w, const TaskMetadata& m) {
  w.begin_object();
  w.key("assignees");
  string_list(w, m.assignees);
  w.key("checklist");
  w.begin_array();
  for (const ChecklistItem& item : m.checklist) {
    w.begin_object();
    if (item.completed_at) {
      w.key("completed_at");
      w.string(item.completed_at->to_z());
    }
    w.key("done");
    w.boolean(item.done);
    w.key("id");
    w.string(item.id.to_string());
    w.key("text");
    w.string(item.text);
    w.end_object();
  }
  w.end_array();
  w.key("completed_at");
  write_instant(w, m.completed_at);
  w.key("created_at");
  write_instant(w, m.created_at);
  w.key("depends_on");
  string_list(w, m.depends_on);
  w.key("description");
  optional_string(w, m.description);
  w.key("due");
  write_date(w, m.due);
  w.key("estimated_completion");
  write_date(w, m.estimated_completion);
  w.key("extra");
  w.begin_object();
  for (const auto& [key, value] : m.extra) {
    w.key(key);
    w.value(value);
  }
  w.end_object();
  w.key("id");
  w.string(m.id.str());
  w.key("order");
  optional_string(w, m.order);
  w.key("parent_id");
  if (m.parent_id) {
    w.string(m.parent_id->str());
  } else {
    w.null();
  }
  w.key("priority");
  w.string(record::enum_name(m.priority));
  w.key("project");
  optional_string(w, m.project);
  w.key("start_date");
  write_date(w, m.start_date);
  w.key("status");
  w.string(m.status.str());
  w.key("story_points");
  if (m.story_points) {
    w.number(std::uint64_t{*m.story_points});
  } else {
    w.null();
  }
  w.key("tags");
  string_list(w, m.tags);
  w.key("title");
  w.string(m.title);
  w.key("updated_at");
  write_instant(w, m.updated_at);
  w.end_object();
}

template <class Writer>
void write_task_item(Writer& w, const fs::path& path, const TaskFile& task) {
  w.begin_object();
  w.key("body");
  w.string(task.body);
  w.key("metadata");
  write_task_data(w, task.metadata);
  w.key("path");
  w.string(path_text(path));
  w.end_object();
}

template <class Writer>
void write_doc_item(Writer& w, const fs::path& path, const DocFile& doc) {
  w.begin_object();
  w.key("body");
  w.string(doc.body);
  w.key("metadata");
  if (doc.metadata) {
    write_task_data(w, *doc.metadata);
  } else {
    w.null();
  }
  w.key("path");
  w.string(path_text(path));
  w.key("title");
  optional_string(w, doc.title);
  w.end_object();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool in_scope(const std::optional<ProjectExportScopeInput>& scope, const TaskMetadata& m) {
  if (!scope) return true;
  if (scope->statuses && !contains(*scope->statuses, m.status.str())) return false;
  if (scope->tags) {
    const bool shared = std::any_of(m.tags.begin(), m.tags.end(),
                                    [&](const std::string& t) { return contains(*scope->tags, t); });
    if (!shared) return false;
  }
  return true;
}

// Reads and writes every task in scope, then every document, in order; `item` is called with
// the record's kind and a function writing the record, and `between` after the tasks. The first
// failure ends the walk.
template <class Writer, class Item, class Between>
Status write_records(Writer& w, const std::vector<fs::path>& task_paths,
                     const std::vector<fs::path>& doc_paths,
                     const std::optional<ProjectExportScopeInput>& scope, Item item,
                     Between between) {
  for (const fs::path& path : task_paths) {
    auto task = task::read_taskfile(path);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!in_scope(scope, task->metadata)) continue;
    item("task", [&] { write_task_item(w, path, *task); });
  }
  between();
  for (const fs::path& path : doc_paths) {
    auto doc = doc::read_docfile(path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    item("doc", [&] { write_doc_item(w, path, *doc); });
  }
  return {};
}

}  // namespace

json::Value task_export_data(const TaskMetadata& m) {
  std::string text;
  CompactWriter w(text);
  write_task_data(w, m);
  // The writer's text is well-formed JSON by construction.
  return json::parse(text).value_or(json::Value::object());
}

Result<std::string> export_project(const Project& project, const ProjectExportInput& input) {
  // Listed as every reader of project files lists them: a link leading out of the project is
  // left out, so the export never carries an outside file's contents.
  auto task_paths = store::list_layout_files(project.root, "tasks");
  if (!task_paths) return std::unexpected(std::move(task_paths.error()));
  std::vector<fs::path> doc_paths;
  if (input.include_docs) {
    auto listed = store::list_layout_files(project.root, "docs");
    if (!listed) return std::unexpected(std::move(listed.error()));
    doc_paths = std::move(*listed);
  }

  // Each file is written out as soon as it is parsed, so only one parsed record is held at a
  // time; a failure drops the text. The buffer is reserved once, generously (a record rarely
  // needs more): pages reserved but never written cost no memory, while growing the text would
  // copy it into fresh pages.
  constexpr std::size_t kRecordAllowance = 2048;
  std::string out;
  out.reserve((task_paths->size() + doc_paths.size() + 1) * kRecordAllowance);

  if (input.format == ProjectExportFormatInput::Ndjson) {
    CompactWriter w(out);
    // One line per record: {"data": the record, "kind"}.
    auto line = [&](std::string_view kind, auto write) {
      out.append(R"({"data":)");
      write();
      fmt::format_to(std::back_inserter(out), R"(,"kind":"{}"}})"
                                              "\n",
                     kind);
    };
    if (auto ok = write_records(w, *task_paths, doc_paths, input.scope, line, [] {}); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return out;
  }

  json::PrettyWriter w(out);
  w.begin_object();
  w.key("project");
  w.value(project.file.to_value());
  w.key("tasks");
  w.begin_array();
  auto item = [](std::string_view, auto write) { write(); };
  auto between = [&] {
    w.end_array();
    w.key("docs");
    w.begin_array();
  };
  if (auto ok = write_records(w, *task_paths, doc_paths, input.scope, item, between); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  w.end_array();
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace corvane::project_export
