#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/doc_args.h"
#include "cli/error.h"

// The document commands: show, update and delete of one document below docs/.
namespace corvane::cli::cmd {

// doc show: runs "doc.read"; a document file that cannot be read is "not found: doc <path>".
[[nodiscard]] CliStatus doc_show(const std::optional<std::filesystem::path>& project,
                                 const std::string& rel_path, OutputMode mode, Console& console);

// doc update: runs "doc.update" with the new body.
[[nodiscard]] CliStatus doc_update(const std::optional<std::filesystem::path>& project,
                                   const DocUpdateArgs& args, OutputMode mode, Console& console);

// doc delete: runs "doc.delete".
[[nodiscard]] CliStatus doc_delete(const std::optional<std::filesystem::path>& project,
                                   const DocDeleteArgs& args, OutputMode mode, Console& console);

}  // namespace corvane::cli::cmd
