#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/error.h"
#include "cli/template_args.h"
#include "common/json_fwd.h"

// The template and theme commands: list and instantiate templates, list themes and print one.
namespace corvane::cli {

// The --var pairs as one object of strings; of a key given twice the last value wins.
json::Value vars_to_json(const std::vector<VarPair>& vars);

}  // namespace corvane::cli

namespace corvane::cli::cmd {

// template list: one "template.list" call per kind (task then doc, or the one --kind names).
[[nodiscard]] CliStatus template_list(const std::optional<std::filesystem::path>& project,
                                      const std::optional<std::string>& kind, OutputMode mode,
                                      Console& console);

// template new-task: runs "template.instantiate_task".
[[nodiscard]] CliStatus template_new_task(const std::optional<std::filesystem::path>& project,
                                          const TemplateNewTaskArgs& args, OutputMode mode,
                                          Console& console);

// template new-doc: runs "template.instantiate_doc".
[[nodiscard]] CliStatus template_new_doc(const std::optional<std::filesystem::path>& project,
                                         const TemplateNewDocArgs& args, OutputMode mode,
                                         Console& console);

// theme list: runs "theme.list".
[[nodiscard]] CliStatus theme_list(const std::optional<std::filesystem::path>& project,
                                   OutputMode mode, Console& console);

// theme show: runs "theme.read" and prints the manifest as pretty JSON in both modes.
[[nodiscard]] CliStatus theme_show(const std::optional<std::filesystem::path>& project,
                                   const std::string& id, OutputMode mode, Console& console);

}  // namespace corvane::cli::cmd
