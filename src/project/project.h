#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parser/entity_id.h"
#include "project/project_file.h"
#include "store/root_dir.h"

namespace corvane {

// Longest project name, in Unicode scalar values.
inline constexpr std::size_t kMaxProjectNameChars = 200;

// An opened project: its directory and the content of its project.json.
struct Project {
  // The canonical root, as paths, messages and the index name the project's files.
  std::filesystem::path root;
  ProjectFile file;
  // The root folder, opened once when the project is: every access to the project's files goes
  // beneath it. Copies share it.
  store::RootDir dir;
  // `.corvane`, opened once beneath the root, never through a link (`open_data_dir`): the index,
  // the project lock and the list of unfinished changes are reached through it alone. Copies
  // share it.
  store::RootDir data_dir;

  // Creates a project in `root` (created as needed) and writes project.json and the default
  // templates. Files already in the folder are adopted; the counters are seeded from them.
  [[nodiscard]] static Result<Project> init(const std::filesystem::path& root, std::string_view name);
  // As init, after seeding the folder from a starter; "sample" also adds a "review" status.
  [[nodiscard]] static Result<Project> init_from_starter(const std::filesystem::path& root,
                                                         std::string_view name,
                                                         std::optional<std::string_view> starter);
  // Reads <root>/project.json, and opens the root and `.corvane` (made when missing).
  [[nodiscard]] static Result<Project> load(const std::filesystem::path& root);
  // The project as its project.json says now, in the same folders as this one.
  [[nodiscard]] Result<Project> reloaded() const;

  // Writes project.json from `file`.
  [[nodiscard]] Status save() const;

  // Each replaces its field and saves; when the save fails the field keeps its earlier value.
  [[nodiscard]] Status set_statuses(std::vector<StatusDef> statuses);
  [[nodiscard]] Status set_custom_fields(std::vector<CustomField> fields);
  [[nodiscard]] Status set_image(std::optional<std::string> image);

  // The workflow: the project's statuses, or the canonical four when it defines none.
  std::vector<StatusDef> resolve_statuses() const;
  std::set<std::string> status_ids() const;

  // The highest number used by "<prefix>-<n>.md" files of the kind's directory, or 0.
  static std::uint64_t max_numbered_id(const store::RootDir& dir, EntityKind kind);

  std::filesystem::path project_json_path() const { return root / "project.json"; }
};

}  // namespace corvane
