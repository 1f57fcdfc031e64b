#include "project/export.h"

#include <algorithm>

#include "common/json_writer.h"
#include "parser/doc_file.h"
#include "parser/task_file.h"
#include "store/paths.h"

namespace corvane::project_export {

namespace fs = std::filesystem;

namespace {

// Writes JSON text straight from the parsed records, compact or pretty (two-space indent, one
// member or element per line, ": " after keys), without building a value of the whole export.
// Its output equals the JSON writer's for the same value.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts a member; its value follows.
  void key(std::string_view k) {
    next();
    string(k);
    out_.append(pretty_ ? ": " : ":");
  }
  // Starts an array element; its value follows.
  void element() { next(); }

  void string(std::string_view s) { json::append_string(out_, s); }
  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void number(std::uint64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }

  // A dynamic value, as the JSON writer would write it at this depth.
  void value(const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          key(it.key());
          value(it.value());
        }
        end_object();
        return;
      case json::Value::value_t::array:
        begin_array();
        for (const json::Value& item : v) {
          element();
          value(item);
        }
        end_array();
        return;
      case json::Value::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      default:
        // Numbers, booleans and null in the JSON writer's own spelling.
        out_.append(json::to_compact(v));
        return;
    }
  }

  template <class T>
  void optional_string(const std::optional<T>& v) {
    if (v) {
      string(*v);
    } else {
      null();
    }
  }
  void string_list(const std::vector<std::string>& items) {
    begin_array();
    for (const std::string& s : items) {
      element();
      string(s);
    }
    end_array();
  }

 private:
  void open(char c) {
    out_.push_back(c);
    ++depth_;
    first_.push_back(true);
  }
  void close(char c) {
    --depth_;
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_.push_back(c);
  }
  void next() {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    newline();
  }
  void newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(depth_ * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
  std::size_t depth_ = 0;
  std::vector<bool> first_;
};

void write_date(Writer& w, const std::optional<Date>& d) {
  if (d) {
    w.string(d->to_string());
  } else {
    w.null();
  }
}

void write_instant(Writer& w, const std::optional<Instant>& t) {
  if (t) {
    w.string(t->to_offset());
  } else {
    w.null();
  }
}

// The task data object, members in ascending key order.
void write_task_data(Writer& w, const TaskMetadata& m) {
  w.begin_object();
  w.key("assignees");
  w.string_list(m.assignees);
  w.key("checklist");
  w.begin_array();
  for (const ChecklistItem& item : m.checklist) {
    w.element();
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
  w.string_list(m.depends_on);
  w.key("description");
  w.optional_string(m.description);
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
  w.optional_string(m.order);
  w.key("parent_id");
  if (m.parent_id) {
    w.string(m.parent_id->str());
  } else {
    w.null();
  }
  w.key("priority");
  w.string(record::enum_name(m.priority));
  w.key("project");
  w.optional_string(m.project);
  w.key("start_date");
  write_date(w, m.start_date);
  w.key("status");
  w.string(m.status.str());
  w.key("story_points");
  if (m.story_points) {
    w.number(*m.story_points);
  } else {
    w.null();
  }
  w.key("tags");
  w.string_list(m.tags);
  w.key("title");
  w.string(m.title);
  w.key("updated_at");
  write_instant(w, m.updated_at);
  w.end_object();
}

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
  w.optional_string(doc.title);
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

}  // namespace

json::Value task_export_data(const TaskMetadata& m) {
  std::string text;
  Writer w(text, false);
  write_task_data(w, m);
  // The writer's text is well-formed JSON by construction.
  return json::parse(text).value_or(json::Value::object());
}

Result<std::string> export_project(const Project& project, const ProjectExportInput& input) {
  auto task_paths = store::list_markdown_files(project.root / "tasks");
  if (!task_paths) return std::unexpected(std::move(task_paths.error()));
  std::vector<fs::path> doc_paths;
  if (input.include_docs) {
    auto listed = store::list_markdown_files(project.root / "docs");
    if (!listed) return std::unexpected(std::move(listed.error()));
    doc_paths = std::move(*listed);
  }

  // Each file is written out as soon as it is parsed, so only one parsed record is held at a
  // time; a failure drops the text. The buffer is reserved once, generously: the text rarely
  // exceeds three times its files, and pages reserved but never written cost no memory.
  std::uintmax_t file_bytes = 0;
  for (const auto* paths : {&*task_paths, &doc_paths}) {
    for (const fs::path& path : *paths) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(path, ec);
      if (!ec) file_bytes += size + 1024;  // the per-record keys and path
    }
  }
  const bool ndjson = input.format == ProjectExportFormatInput::Ndjson;
  std::string out;
  out.reserve(static_cast<std::size_t>(file_bytes * 4));
  Writer w(out, !ndjson);

  if (!ndjson) {
    w.begin_object();
    w.key("project");
    w.value(project.file.to_value());
    w.key("tasks");
    w.begin_array();
  }
  for (const fs::path& path : *task_paths) {
    auto task = task::read_taskfile(path);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!in_scope(input.scope, task->metadata)) continue;
    if (ndjson) {
      out.append(R"({"data":)");
      write_task_item(w, path, *task);
      out.append(",\"kind\":\"task\"}\n");
    } else {
      w.element();
      write_task_item(w, path, *task);
    }
  }
  if (!ndjson) {
    w.end_array();
    w.key("docs");
    w.begin_array();
  }
  for (const fs::path& path : doc_paths) {
    auto doc = doc::read_docfile(path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (ndjson) {
      out.append(R"({"data":)");
      write_doc_item(w, path, *doc);
      out.append(",\"kind\":\"doc\"}\n");
    } else {
      w.element();
      write_doc_item(w, path, *doc);
    }
  }
  if (!ndjson) {
    w.end_array();
    w.end_object();
    out.push_back('\n');
  }
  return out;
}

}  // namespace corvane::project_export
