#include "cli/commands/init.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/open_project.h"
#include "cli/output.h"
#include "cli/style.h"
#include "common/unicode.h"
#include "index/index_db.h"
#include "index/rebuild.h"
#include "index/sqlite.h"
#include "project/data_dir.h"
#include "project/project.h"
#include "project/project_lock.h"
#include "store/root_dir.h"

namespace corvane::cli::cmd {
namespace {

constexpr std::array<std::string_view, 3> kStarters = {"sample", "personal", "marketing"};

}  // namespace

CliStatus init(const std::filesystem::path& path, const std::string& name,
               const std::optional<std::string>& starter, OutputMode mode, Console& console) {
  if (unicode::trim_white_space(name).empty()) {
    return std::unexpected(CliError::invalid_input("--name must not be empty"));
  }
  std::optional<std::string_view> starter_name;
  if (starter && *starter != "empty") {
    if (std::find(kStarters.begin(), kStarters.end(), *starter) == kStarters.end()) {
      return std::unexpected(CliError::invalid_input(fmt::format(
          "--starter must be one of `empty`, `sample`, `personal`, `marketing`, got `{}`",
          *starter)));
    }
    starter_name = *starter;
  }

  // The index, made last, is reached through /proc: without it nothing of the project is made.
  auto any_folder = store::RootDir::open("/");
  if (!any_folder) return std::unexpected(CliError::op(std::move(any_folder.error())));
  if (auto reach = index::sqlite::Connection::check_held_names(any_folder->fd(), path); !reach) {
    return std::unexpected(CliError::op(std::move(reach.error())));
  }

  auto project = Project::init_from_starter(path, name, starter_name);
  if (!project) return std::unexpected(CliError::op(std::move(project.error())));
  // Every later command opens the project by its canonical root and keys the index rows by the
  // absolute paths under it; the first rebuild must key them the same way. The root is still
  // printed as typed.
  Project canonical = *project;
  std::error_code ec;
  canonical.root = std::filesystem::canonical(project->root, ec);
  if (ec) {
    return std::unexpected(
        CliError::op(OpError::fs(path_text(project->root), IoError::from_errno(ec.value()))));
  }
  // The same folder, named by its canonical root, so that the paths formed under it are the
  // ones the folder resolves them against.
  auto dir = project->dir.open_folder(canonical.root);
  if (!dir) return std::unexpected(CliError::op(std::move(dir.error())));
  canonical.dir = std::move(*dir);
  auto data = open_data_dir(canonical.dir);
  if (!data) return std::unexpected(CliError::op(std::move(data.error())));
  canonical.data_dir = std::move(*data);
  auto index = index::IndexHandle::open_for_project(canonical.data_dir);
  if (!index) return std::unexpected(CliError::op(std::move(index.error())));
  auto lock = ProjectLock::acquire(canonical.data_dir);
  if (!lock) return std::unexpected(CliError::op(std::move(lock.error())));
  auto counts = index::rebuild_all(*index, canonical);
  if (!counts) return std::unexpected(CliError::op(std::move(counts.error())));

  const std::string root = path_text(project->root);
  const std::string id = project->file.id.to_string();
  if (mode == OutputMode::Json) {
    json::Value indexed = json::Value::object();
    indexed["tasks"] = counts->tasks_indexed;
    indexed["docs"] = counts->docs_indexed;
    json::Value obj = json::Value::object();
    obj["root"] = root;
    obj["name"] = name;
    obj["id"] = id;
    obj["starter"] = starter_name ? std::string(*starter_name) : std::string("empty");
    obj["index"] = std::move(indexed);
    if (auto ok = print_json(console.out, obj); !ok) {
      return std::unexpected(CliError::io(std::move(ok.error())));
    }
    return {};
  }
  (void)console.out.write(fmt::format("{} {}\n  {} {}\n  {} {}\n  {} tasks={} docs={}\n",
                                      style::bold_green("Initialized"), terminal_text(name),
                                      style::cyan("root:"), style::dim(terminal_text(root)),
                                      style::cyan("id:"), style::dim(id), style::cyan("indexed:"),
                                      counts->tasks_indexed, counts->docs_indexed));
  return {};
}

}  // namespace corvane::cli::cmd
