#include "project/project.h"

#include <charconv>

#include "common/fd.h"
#include "common/time.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "project/data_dir.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"
#include "templates/starter.h"

namespace corvane {
namespace {

// The creation checks that touch nothing; init_from_starter runs them before copying a starter.
Status check_new_project(const std::filesystem::path& root, std::string_view name) {
  if (auto ok = store::refuse_nul(root); !ok) return ok;
  if (name.empty()) return std::unexpected(OpError::internal("project name must not be empty"));
  if (unicode::scalar_count(name) > kMaxProjectNameChars) {
    return std::unexpected(OpError::internal(
        fmt::format("project name must be at most {} characters", kMaxProjectNameChars)));
  }
  const std::filesystem::path pj = root / "project.json";
  auto dir = store::RootDir::open(root);
  // A root that is not there yet has no project.json.
  if (dir && store::entry_exists_in(*dir, pj)) {
    return std::unexpected(OpError::fs(
        pj, IoError::custom(IoErrorKind::AlreadyExists, "project.json already exists at this root")));
  }
  return {};
}

// Replaces a field, saves, and puts the old value back when the save fails, so a long-running
// caller never keeps a change that was reported as failed.
template <class T>
Status replace_and_save(Project& p, T ProjectFile::*field, T value) {
  T old = std::exchange(p.file.*field, std::move(value));
  Status saved = p.save();
  if (!saved) p.file.*field = std::move(old);
  return saved;
}

std::vector<StatusDef> sample_workflow() {
  std::vector<StatusDef> s = StatusDef::canonical_four();
  s.insert(s.end() - 1, StatusDef{"review", "In review", "#8b5cf6", "rate_review"});
  return s;
}

}  // namespace

namespace {

// Creates the folder at `root` when it is missing (the user's own path) and opens it as the
// project's root: from then on everything is created beneath it.
Result<store::RootDir> create_root(const std::filesystem::path& root) {
  if (auto ok = store::outside::create_dirs(root); !ok) return std::unexpected(ok.error());
  return store::RootDir::open(root);
}

// The rest of init, in the root folder opened as `dir`.
Result<Project> init_in(const store::RootDir& dir, const std::filesystem::path& root,
                        std::string_view name) {
  for (const char* folder : {"tasks", "docs", "sprints", "milestones", "epics", "assets", "attachments"}) {
    if (auto ok = store::create_folders(dir, root / folder); !ok) {
      return std::unexpected(ok.error());
    }
  }
  Project p;
  p.root = root;
  p.dir = dir;
  p.file.id = Uuid::now_v7();
  p.file.name = std::string(name);
  p.file.created_at = Instant::now();
  p.file.settings = nullptr;
  p.file.counters = Counters{Project::max_numbered_id(p.dir, EntityKind::Task),
                             Project::max_numbered_id(p.dir, EntityKind::Epic),
                             Project::max_numbered_id(p.dir, EntityKind::Sprint),
                             Project::max_numbered_id(p.dir, EntityKind::Milestone)};
  p.file.schema_version = 2;
  if (auto ok = p.save(); !ok) return std::unexpected(ok.error());
  if (auto ok = templates::install_default_templates(dir); !ok) return std::unexpected(ok.error());
  auto data = open_data_dir(dir);
  if (!data) return std::unexpected(std::move(data.error()));
  p.data_dir = std::move(*data);
  return p;
}

}  // namespace

Result<Project> Project::init(const std::filesystem::path& root, std::string_view name) {
  if (auto ok = check_new_project(root, name); !ok) return std::unexpected(ok.error());
  auto dir = create_root(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return init_in(*dir, root, name);
}

Result<Project> Project::init_from_starter(const std::filesystem::path& root,
                                           std::string_view name,
                                           std::optional<std::string_view> starter_name) {
  // Check first and copy last: a refused init must not leave starter files in the folder,
  // least of all in a live project whose counters do not know them.
  if (starter_name) {
    if (auto ok = templates::check_starter(*starter_name); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = check_new_project(root, name); !ok) return std::unexpected(ok.error());
  auto dir = create_root(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (starter_name) {
    if (auto ok = templates::install_starter(*dir, *starter_name); !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto p = init_in(*dir, root, name);
  if (!p) return p;
  if (starter_name && *starter_name == "sample") {
    if (auto ok = p->set_statuses(sample_workflow()); !ok) return std::unexpected(ok.error());
  }
  return p;
}

namespace {

Result<ProjectFile> read_project_json(const store::RootDir& dir, const std::filesystem::path& pj) {
  auto bytes = store::read_bytes(dir, pj);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = ProjectFile::deserialize(*bytes);
  if (!file) return std::unexpected(OpError::parse(pj, file.error().to_string()));
  return std::move(*file);
}

}  // namespace

Result<Project> Project::load(const std::filesystem::path& root) {
  auto dir = store::RootDir::open(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto file = read_project_json(*dir, root / "project.json");
  if (!file) return std::unexpected(std::move(file.error()));
  auto data = open_data_dir(*dir);
  if (!data) return std::unexpected(std::move(data.error()));
  return Project{root, std::move(*file), std::move(*dir), std::move(*data)};
}

Result<Project> Project::reloaded() const {
  auto fresh = read_project_json(dir, project_json_path());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return Project{root, std::move(*fresh), dir, data_dir};
}

Status Project::save() const {
  // Written in another form, the instant would make project.json unreadable.
  if (const int year = file.created_at.date().year; year < 0 || year > 9999) {
    return std::unexpected(OpError::internal(
        fmt::format("cannot save {}: created_at {} lies outside the years 0000 to 9999",
                    path_text(project_json_path()), file.created_at.to_z())));
  }
  return store::atomic_write(dir, project_json_path(), file.serialize());
}

Status Project::set_statuses(std::vector<StatusDef> statuses) {
  return replace_and_save(*this, &ProjectFile::statuses, std::move(statuses));
}

Status Project::set_custom_fields(std::vector<CustomField> fields) {
  return replace_and_save(*this, &ProjectFile::custom_fields, std::move(fields));
}

Status Project::set_image(std::optional<std::string> image) {
  return replace_and_save(*this, &ProjectFile::image, std::move(image));
}

std::vector<StatusDef> Project::resolve_statuses() const {
  if (file.statuses.empty()) return StatusDef::canonical_four();
  return file.statuses;
}

std::set<std::string> Project::status_ids() const {
  std::set<std::string> ids;
  for (const auto& s : resolve_statuses()) ids.insert(s.id);
  return ids;
}

std::uint64_t Project::max_numbered_id(const store::RootDir& dir, EntityKind kind) {
  auto listing = store::list_folder(dir, dir.path() / entity_dir(kind));
  if (!listing) return 0;
  const std::string prefix = std::string(entity_prefix(kind)) + "-";
  std::uint64_t best = 0;
  for (const store::FolderEntry& e : *listing) {
    std::string_view name(e.name);
    // The extension is what follows the last dot, unless the name starts with that dot.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
    const std::string_view stem = name.substr(0, dot);
    if (!unicode::is_valid_utf8(stem) || !stem.starts_with(prefix) || stem.size() <= prefix.size()) {
      continue;
    }
    std::string_view digits = stem.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    best = std::max(best, n);
  }
  return best;
}

}  // namespace corvane
