#include "cli/commands/export.h"

#include <fmt/format.h>

#include "cli/open_project.h"
#include "project/export.h"
#include "store/replace_file.h"

namespace corvane::cli::cmd {

CliStatus export_project(const std::optional<std::filesystem::path>& project,
                         const ExportArgs& args, Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ProjectExportInput input;
  if (args.format == "json") {
    input.format = ProjectExportFormatInput::Json;
  } else if (args.format == "ndjson") {
    input.format = ProjectExportFormatInput::Ndjson;
  } else {
    return std::unexpected(CliError::invalid_input(
        OpError::internal(fmt::format("unknown export format `{}` (expected `json` or `ndjson`)",
                                      args.format))
            .to_string()));
  }
  auto text = project::export_project(opened->project, input);
  if (!text) return std::unexpected(CliError::op(std::move(text.error())));
  if (!args.out) {
    if (auto ok = console.out.write(*text); !ok) {
      return std::unexpected(CliError::io(std::move(ok.error())));
    }
    return {};
  }
  // A failed write (a full disk, a killed process) leaves the earlier export as it was.
  if (auto ok = store::replace_file(*args.out, *text); !ok) {
    return std::unexpected(CliError::io(std::move(ok.error())));
  }
  return {};
}

}  // namespace corvane::cli::cmd
