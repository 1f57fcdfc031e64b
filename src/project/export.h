#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "common/record.h"
#include "parser/task_records.h"
#include "project/project.h"

namespace corvane {

// The text form of a project export.
enum class ProjectExportFormatInput { Json, Ndjson };

// Which tasks an export keeps; a list that is given admits only what it names.
struct ProjectExportScopeInput {
  std::optional<std::vector<std::string>> statuses;
  std::optional<std::vector<std::string>> tags;

  template <class V>
  static void describe(V& v) {
    const record::Default<record::Null> null{};
    v.record("ProjectExportScopeInput");
    v.field("statuses", &ProjectExportScopeInput::statuses, null);
    v.field("tags", &ProjectExportScopeInput::tags, null);
  }
};

// The input of "project.export".
struct ProjectExportInput {
  ProjectExportFormatInput format = ProjectExportFormatInput::Json;
  bool include_docs = true;
  std::optional<ProjectExportScopeInput> scope;

  template <class V>
  static void describe(V& v) {
    v.record("ProjectExportInput");
    v.field("format", &ProjectExportInput::format);
    v.field("include_docs", &ProjectExportInput::include_docs, record::Default{true});
    v.field("scope", &ProjectExportInput::scope, record::Default{record::Null{}});
  }
};

// The output of "project.export".
struct ProjectExportOutput {
  std::string body;

  template <class V>
  static void describe(V& v) {
    v.record("ProjectExportOutput");
    v.field("body", &ProjectExportOutput::body,
            record::Doc{"Full export body as text (JSON pretty-printed, or NDJSON one row\nper "
                        "line). Callers route this to disk via the `export_text_file`\ncommand, "
                        "which owns the platform save dialog."});
  }
};

}  // namespace corvane

namespace corvane::record {

template <>
struct EnumInfo<ProjectExportFormatInput> {
  static constexpr std::string_view name = "ProjectExportFormatInput";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<ProjectExportFormatInput>, 2> entries{{
      {ProjectExportFormatInput::Json, "json"},
      {ProjectExportFormatInput::Ndjson, "ndjson"},
  }};
};

}  // namespace corvane::record

// The export of a project as one text: the tasks directly in tasks/ and the documents directly in
// docs/, read at the moment of the call; nothing is written and the index is not consulted.
namespace corvane::project {

// The whole export: one pretty JSON document {project, tasks, docs} and a line feed, or one
// compact {"data", "kind"} line per task, then per document. Entries that are not regular files
// (folders named *.md, dangling links, FIFOs, links leading outside the project) are left out.
// The first failure (listing, then task files, then documents, in order) is the result; a
// regular file that cannot be read fails the export, and so does a task that does not parse,
// even when the scope would leave it out.
[[nodiscard]] Result<std::string> export_project(const Project& project,
                                                 const ProjectExportInput& input);

// The twenty members an export carries for a task's metadata, in ascending key order.
json::Value task_export_data(const TaskMetadata& m);

}  // namespace corvane::project
