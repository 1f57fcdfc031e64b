/*
 * Locates a project directory and opens it for one command. open_project runs in steps that each
 * need the one before: find the root, resolve it to a canonical path, load the project, then open
 * and repair its index. The first failure ends the chain as a CliError, while repair notices only
 * become warnings.
 */
#include "frontend/open_project.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "frontend/console.h"
#include "ops/index_repair.h"

namespace corvane::frontend {

bool is_project_root(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat((dir / "project.json").c_str(), &st) != 0) return false;
  return ::stat((dir / ".corvane").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::filesystem::path, CliError> find_project_root(
    const std::optional<std::filesystem::path>& project) {
  if (project) {
    // An explicit path is tested alone; its parents are not searched.
    if (is_project_root(*project)) return *project;
    return std::unexpected(CliError::no_project(path_text(*project)));
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CliError::io(IoError::from_errno(ec.value())));

  std::optional<std::filesystem::path> dir = cwd;
  for (int left = kMaxSearchDepth; left > 0 && dir; --left) {
    std::optional<std::filesystem::path> parent;
    // The parent path of "/" is "/" itself, so without this test the walk would repeat the root
    // until the count ran out. From /a/b it visits /a/b, /a and /, then stops.
    if (dir->has_relative_path()) parent = dir->parent_path();
    if (is_project_root(*dir)) return *dir;
    dir = std::move(parent);
  }
  // The error names the starting directory, not the last one tested.
  return std::unexpected(CliError::no_project(path_text(cwd)));
}

std::expected<OpenedProject, CliError> open_project(
    const std::optional<std::filesystem::path>& project) {
  auto root = find_project_root(project);
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(*root, ec);
  if (ec) {
    return std::unexpected(
        CliError::op(OpError::fs(path_text(*root), IoError::from_errno(ec.value()))));
  }
  auto loaded = Project::load(canonical);
  if (!loaded) return std::unexpected(CliError::op(std::move(loaded.error())));
  auto index = repair::open_repaired(*loaded);
  if (!index) return std::unexpected(CliError::op(std::move(index.error())));
  for (const std::string& notice : index->notices) warn_user(notice);
  return OpenedProject{std::move(*loaded), std::move(index->index)};
}

void warn_user(std::string_view line) {
  // Standard error: it never mixes with a command's output or the server's messages.
  Console console = Console::standard();
  // A redirected stream gets the line unchanged; only a terminal needs the converted form.
  const std::string text = console.err_is_terminal ? terminal_text(line) : std::string(line);
  (void)console.err.write(fmt::format("warning: {}\n", text));
}

}  // namespace corvane::frontend
