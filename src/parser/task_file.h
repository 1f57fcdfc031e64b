#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parser/frontmatter.h"
#include "parser/task_records.h"
#include "store/root_dir.h"

namespace corvane::parser {

// The complete text of a task file; cannot fail.
std::string serialize_taskfile(const TaskFile& file);

// Reads the text of a task file; `path` only fills the errors.
[[nodiscard]] Result<TaskFile> parse_taskfile(std::string_view text,
                                              const std::filesystem::path& path);

// Reads and parses the task file at `path` beneath the project folder `root`.
[[nodiscard]] Result<TaskFile> read_taskfile(const store::RootDir& root,
                                             const std::filesystem::path& path);

// Builds a task's metadata from its front-matter mapping. Every key read is removed, and on
// success the remaining entries have moved into `extra`, so the mapping ends empty.
[[nodiscard]] Result<TaskMetadata> task_metadata_from_yaml(frontmatter::YamlMapping& m,
                                                           const std::filesystem::path& path);

// "low", "medium", "high" or "critical", byte for byte.
[[nodiscard]] Result<TaskPriority> parse_priority(std::string_view text,
                                                  const std::filesystem::path& path);

// The readers of step 4 that belong to tasks alone; each removes its key.
[[nodiscard]] Result<std::optional<std::uint32_t>> story_points_field(
    frontmatter::YamlMapping& m, const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<std::vector<ChecklistItem>>> checklist_field(
    frontmatter::YamlMapping& m, const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<std::vector<Attachment>>> attachments_field(
    frontmatter::YamlMapping& m, const std::filesystem::path& path);

}  // namespace corvane::parser
