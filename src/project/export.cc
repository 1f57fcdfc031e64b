#include "project/export.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/json_writer.h"
#include "common/record_view.h"
#include "parser/doc_file.h"
#include "parser/task_file.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::project {

namespace fs = std::filesystem;

namespace {

template <class Writer, class T>
void optional_string(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// An export's task data is the task's view less three fields it has never carried.
constexpr std::array<std::string_view, 3> kLeftOutOfExport{"attachments", "sprint", "epic"};

template <class Writer>
void write_task_data(Writer& w, const TaskMetadata& m) {
  record::write_view(w, m, kLeftOutOfExport);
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
//
// Each entry is read through no link that leads out of the project, in its place or on any
// folder of its path. An entry that is no file to export is passed over, as every other reader
// of the project passes over it: a folder named *.md (as folder.create makes), a dangling link,
// a FIFO, or a link leading outside (the listing left those out already, but one may have been
// swapped in since, for the entry or a folder above it). A regular file that cannot be read
// still fails, so an incomplete export is never taken for a whole one.
template <class Writer, class Item, class Between>
Status write_records(Writer& w, const store::RootDir& root, const std::vector<fs::path>& task_paths,
                     const std::vector<fs::path>& doc_paths,
                     const std::optional<ProjectExportScopeInput>& scope, Item item,
                     Between between) {
  for (const fs::path& path : task_paths) {
    auto text = store::read_project_text(root, path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) continue;
    auto task = parser::parse_taskfile(**text, path);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!in_scope(scope, task->metadata)) continue;
    item("task", [&] { write_task_item(w, path, *task); });
  }
  between();
  for (const fs::path& path : doc_paths) {
    auto text = store::read_project_text(root, path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) continue;
    auto doc = parser::parse_docfile(**text, path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    item("doc", [&] { write_doc_item(w, path, *doc); });
  }
  return {};
}

}  // namespace

json::Value task_export_data(const TaskMetadata& m) {
  std::string text;
  json::CompactWriter w(text);
  write_task_data(w, m);
  // The writer's text is well-formed JSON by construction.
  return json::parse(text).value_or(json::Value::object());
}

Result<std::string> export_project(const Project& project, const ProjectExportInput& input) {
  // Listed as every reader of project files lists them: a link leading out of the project is
  // left out, so the export never carries an outside file's contents.
  auto task_paths = store::list_layout_files(project.dir, "tasks");
  if (!task_paths) return std::unexpected(std::move(task_paths.error()));
  std::vector<fs::path> doc_paths;
  if (input.include_docs) {
    auto listed = store::list_layout_files(project.dir, "docs");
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
    json::CompactWriter w(out);
    // One line per record: {"data": the record, "kind"}.
    auto line = [&](std::string_view kind, auto write) {
      out.append(R"({"data":)");
      write();
      fmt::format_to(std::back_inserter(out), R"(,"kind":"{}"}})"
                                              "\n",
                     kind);
    };
    if (auto ok = write_records(w, project.dir, *task_paths, doc_paths, input.scope, line, [] {});
        !ok) {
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
  if (auto ok = write_records(w, project.dir, *task_paths, doc_paths, input.scope, item, between);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  w.end_array();
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace corvane::project
