/*
 * Opens the project, gathers figures comparing its index with the files in its folder, and prints
 * them as JSON or as an aligned list. Failures to open or to gather end the command before
 * anything is printed.
 */
#include "cli/commands/index_stats.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/open_project.h"
#include "cli/style.h"
#include "index/admin.h"

namespace corvane::cli::cmd {

std::string utc_seconds_text(const Instant& t) {
  constexpr std::int64_t kDay = 86400;
  // In C++ the remainder of a negative number is negative, so a day is added and the remainder
  // taken again: for -1 second, -1 becomes 86399, shown as 23:59:59.
  const std::int64_t in_day = ((t.secs % kDay) + kDay) % kDay;
  return fmt::format("{} {:02}:{:02}:{:02} UTC", t.date().to_string(), in_day / 3600,
                     in_day / 60 % 60, in_day % 60);
}

CliStatus index_stats(const std::optional<std::filesystem::path>& project, OutputMode mode,
                      Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto stats = index::index_stats(opened->index, opened->project.dir);
  if (!stats) return std::unexpected(CliError::op(std::move(stats.error())));
  if (mode == OutputMode::Json) return print_output(record::to_value(*stats), console);
  const AdminIndexStats& s = *stats;
  // An index without a recorded time shows "(never)" instead of a date.
  const std::string last =
      s.last_indexed_at ? utc_seconds_text(*s.last_indexed_at) : std::string("(never)");
  (void)console.out.write(fmt::format(
      "{}\n"
      "  tasks indexed      : {}\n"
      "  docs indexed       : {}\n"
      "  files on disk      : {}\n"
      "  orphaned rows      : {}\n"
      "  missing from index : {}\n"
      "  stale rows         : {}\n"
      "  last indexed at    : {}\n"
      "  db size            : {} bytes\n",
      style::bold_cyan("Index Health"), s.tasks_indexed, s.docs_indexed, s.files_on_disk,
      s.orphaned_rows, s.missing_from_index, s.stale_rows, last, s.db_size_bytes));
  // The result of the human write is dropped, so a failed one still ends in success.
  return {};
}

}  // namespace corvane::cli::cmd
