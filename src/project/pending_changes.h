#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "project/project.h"

namespace corvane {

// The files a change of the project is about to rename, remove or write, named one per line
// (relative to the canonical root, as `pending_line` writes them) in `.corvane/pending-reindex`
// before the first of them is
// touched. A process killed in the middle leaves the list, and the next one to hold the project
// lock works it off: it brings the index rows of the listed files in step with the disk and
// removes what the killed writes left beside them.
//
// Scopes nest within one thread: an inner scope adds its paths to the list that an outer one
// opened, and the list goes once the last scope of the thread has ended, unless one of them asked
// to keep it or it was there before the first began (then whoever works it off removes it).
class PendingChanges {
 public:
  // Takes the project lock, held as long as the scope, and names `paths` (absolute under the
  // root, or relative to it) in the list, which lies in the project's held data folder.
  [[nodiscard]] static Result<PendingChanges> begin(
      const Project& project, const std::vector<std::filesystem::path>& paths);

  PendingChanges(PendingChanges&&) noexcept = default;
  PendingChanges& operator=(PendingChanges&&) = delete;
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;
  ~PendingChanges() = default;

  // Names more paths in the list.
  [[nodiscard]] Status add(const std::vector<std::filesystem::path>& paths);

  // Leaves the list for the next process: the listed files are not known to be in step.
  void keep();

  struct List;

 private:
  explicit PendingChanges(std::shared_ptr<List> list) : list_(std::move(list)) {}

  // Shared by the scopes of one thread; it holds the project lock.
  std::shared_ptr<List> list_;
};

// The list's name in the project's data folder.
inline constexpr std::string_view kPendingChangesName = "pending-reindex";

// `<root>/.corvane/pending-reindex`, as messages name the list.
std::filesystem::path pending_changes_path(const std::filesystem::path& root);

// The list's line for one path, without its line feed. An ordinary name (UTF-8, no control
// character, not starting with `"`) is written as it is, which every release reads; any other
// UTF-8 name as a JSON string, so that a name holding a line break stays one line. A path that is
// not UTF-8 cannot be a JSON string and is written as it is; nothing when it also holds a line
// break, which no line could carry.
std::optional<std::string> pending_line(std::string_view path);

// The paths a list names, in order: lines as `pending_line` writes them, and plain paths as
// earlier releases wrote them.
std::vector<std::string> pending_paths(std::string_view text);

}  // namespace corvane
