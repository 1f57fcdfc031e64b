/*
 * Opens the project and reports its root, name, schema version and task count, as a JSON object or
 * as a short indented block. The count comes from the index and the name and schema version from
 * the project file. Everything is gathered before the first write, so a failure to open or count
 * prints no partial status.
 */
#include "cli/commands/status.h"

#include <fmt/format.h>

#include "cli/open_project.h"
#include "cli/output.h"
#include "cli/style.h"

namespace corvane::cli::cmd {
namespace {

// The rows of the index's tasks table. Counting them directly, rather than through a search whose
// hits are capped, gives the real number for projects of any size.
Result<std::uint64_t> count_indexed_tasks(const index::IndexHandle& index) {
  // Declared before the statement, the lock is released after the statement is destroyed, and so
  // covers the whole query.
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stmt = lock->conn().prepare("SELECT count(*) FROM tasks");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A step that yields no row counts as zero tasks rather than as an error.
  const std::int64_t n = *row ? stmt->column_int64(0) : 0;
  // Clamped before the cast, since a negative value would wrap to a huge number: -1 would become
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

}  // namespace

CliStatus status(const std::optional<std::filesystem::path>& project, OutputMode mode,
                 Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto task_count = count_indexed_tasks(opened->index);
  if (!task_count) return std::unexpected(CliError::op(std::move(task_count.error())));

  const ProjectFile& file = opened->project.file;
  const std::string root = path_text(opened->project.root);
  if (mode == OutputMode::Json) {
    json::Value obj = json::Value::object();
    obj["root"] = root;
    obj["name"] = file.name;
    obj["schema_version"] = file.schema_version;
    obj["task_count"] = *task_count;
    if (auto ok = print_json(console.out, obj); !ok) {
      return std::unexpected(CliError::io(std::move(ok.error())));
    }
    return {};
  }
  (void)console.out.write(fmt::format("{}\n  {} {}\n  {} v{}\n  {} {}\n",
                                      style::bold(terminal_text(file.name)), style::cyan("root:"),
                                      style::dim(terminal_text(root)), style::cyan("schema:"),
                                      file.schema_version, style::cyan("tasks:"), *task_count));
  return {};
}

}  // namespace corvane::cli::cmd
