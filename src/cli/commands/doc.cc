/*
 * Shows, updates or deletes one document by handing the matching operation, with the document's
 * path as JSON input, to the shared project helpers, whose status is returned unchanged.
 */
#include "cli/commands/doc.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"

namespace corvane::cli::cmd {

CliStatus doc_show(const std::optional<std::filesystem::path>& project, const std::string& rel_path,
                   OutputMode mode, Console& console) {
  // Any file-system failure, a path that leaves docs/ included, reads as a missing document.
  return show_entity(project, "doc.read", json::Value{{"path", rel_path}},
                     fmt::format("doc {}", rel_path), mode, console);
}

CliStatus doc_update(const std::optional<std::filesystem::path>& project,
                     const DocUpdateArgs& args, OutputMode mode, Console& console) {
  // The body is sent whole as the new text; the preview flag comes from the command line here,
  // whereas the checklist and comment commands pass a fixed false.
  return mutate_in_project(project, "doc.update",
                           json::Value{{"path", args.rel_path}, {"body", args.body}},
                           args.idempotency_key, args.preview, mode, console);
}

CliStatus doc_delete(const std::optional<std::filesystem::path>& project,
                     const DocDeleteArgs& args, OutputMode mode, Console& console) {
  // The path alone names the document to delete.
  return mutate_in_project(project, "doc.delete", json::Value{{"path", args.rel_path}},
                           args.idempotency_key, args.preview, mode, console);
}

}  // namespace corvane::cli::cmd
