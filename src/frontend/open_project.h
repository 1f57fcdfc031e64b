#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "frontend/error.h"
#include "index/index_db.h"
#include "ops/operation_context.h"
#include "project/project.h"

namespace corvane::frontend {

// At most this many directories are tested when walking up from the current one (it included).
inline constexpr int kMaxSearchDepth = 32;

// A project opened for one command: its canonical root and project.json, and its open index.
struct OpenedProject {
  Project project;
  index::IndexHandle index;

  // The context for running operations on behalf of the command line.
  OpContext context() const { return OpContext{Actor::cli(), project, index}; }
};

// Whether the directory holds an entry `project.json` and a directory `.corvane` (links
// followed). Failures count as no.
bool is_project_root(const std::filesystem::path& dir);

// The `--project` path when it is a project root; without it, the nearest project root among the
// current directory and its ancestors.
[[nodiscard]] std::expected<std::filesystem::path, CliError> find_project_root(
    const std::optional<std::filesystem::path>& project);

// Finds the project root, makes it canonical, loads project.json and opens the index, then
// repairs the index as `repair::open_repaired` does (a damaged index file replaced, an empty or
// moved index rebuilt, an unfinished change worked off); each repair the user should know of gets
// a "warning: " line on standard error.
[[nodiscard]] std::expected<OpenedProject, CliError> open_project(
    const std::optional<std::filesystem::path>& project);

// Writes "warning: " and the line to standard error, made harmless for a terminal; the printer of
// the library's notices (`diag::notice`).
void warn_user(std::string_view line);


}  // namespace corvane::frontend
