#include "templates/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/fd.h"
#include "common/unicode.h"
#include "parser/frontmatter.h"
#include "store/fs.h"
#include "store/paths.h"
#include "templates/render.h"

namespace corvane::templates {

namespace fs = std::filesystem;

namespace {

OpError fs_error(const fs::path& path, const std::error_code& ec) {
  return OpError::fs(path, IoError::from_errno(ec.value()));
}

// Refuses, with the safe join's error naming `path`, a template file or folder (`rel` from the
// root) reached through a link that leads out of the project: a cloned repository could carry one.
Status check_inside(const fs::path& root, const fs::path& rel, const fs::path& path) {
  auto inside = store::resolve_under_root(root, rel);
  if (inside) return {};
  const IoError* cause = inside.error().cause();
  if (cause == nullptr || inside.error().path() != path_text(rel)) {
    return std::unexpected(std::move(inside.error()));
  }
  return std::unexpected(OpError::fs(path, *cause));
}

Status check_template_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return std::unexpected(OpError::internal(fmt::format("invalid template id: {}", id)));
  }
  return {};
}

// A string value, looking through any tags.
const frontmatter::YamlValue* string_value(const frontmatter::YamlMapping& m,
                                           std::string_view key) {
  const frontmatter::YamlValue* v = m.find(key);
  if (v == nullptr || !v->untagged().is_string()) return nullptr;
  return &v->untagged();
}

// The kind's folder, open for listing, reached through no link that leads out of the project,
// so that the names listed are the project's whatever the links say. Nothing when it cannot be
// opened so: the path-based checks then settle the case as they always have.
std::optional<DirStream> open_folder_in_place(const fs::path& root, TemplateKind kind) {
  auto folder = store::open_in_project(root, template_dir(root, kind), O_RDONLY | O_DIRECTORY);
  if (!folder) return std::nullopt;
  auto stream = DirStream::adopt(std::move(*folder));
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

// The text of the template file at `path`, read through no link that leads out of the project.
// Nothing when it is no regular file, leads out, or cannot be read, or its content is not UTF-8:
// reading it by its path then gives the answer and the error it always gave.
std::optional<std::string> read_in_place(const fs::path& root, const fs::path& path) {
  auto text = store::read_project_text(root, path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The names in a folder; the listing's failure as Fs on `dir`.
Result<std::vector<fs::path>> list_open_folder(DirStream& stream, const fs::path& dir) {
  std::vector<fs::path> out;
  for (;;) {
    const dirent* e = stream.next();
    if (e == nullptr) {
      if (const int err = stream.read_error(); err != 0) {
        return std::unexpected(OpError::fs_errno(dir, err));
      }
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
}

// The names in the folder at `dir`.
Result<std::vector<fs::path>> list_folder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fs_error(dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error(dir, ec));
    out.push_back(it->path().filename());
  }
  if (ec) return std::unexpected(fs_error(dir, ec));
  return out;
}

}  // namespace

fs::path template_dir(const fs::path& root, TemplateKind kind) {
  return root / ".corvane" / "templates" / std::string(record::enum_name(kind));
}

Result<LoadedTemplate> load_template(const fs::path& root, TemplateKind kind, std::string_view id) {
  if (auto ok = check_template_id(id); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path name = std::string(id) + ".md";
  const fs::path path = template_dir(root, kind) / name;
  // Read through no link that leads out, the file needs no resolving under the root; anything
  // else takes the checks by path.
  if (auto text = read_in_place(root, path)) {
    Template tmpl = parse_template(id, kind, *text);
    return LoadedTemplate{std::move(tmpl), std::move(*text)};
  }
  if (auto ok = check_inside(root, template_dir({}, kind) / name, path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto text = store::read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  Template tmpl = parse_template(id, kind, *text);
  return LoadedTemplate{std::move(tmpl), std::move(*text)};
}

Result<std::vector<Template>> list_templates(const fs::path& root, TemplateKind kind) {
  const fs::path dir = template_dir(root, kind);
  const fs::path rel_dir = template_dir({}, kind);
  // Opened through no link that leads out, the folder and its files need no resolving under the
  // root; only what cannot be opened so takes the checks by path.
  std::optional<DirStream> folder = open_folder_in_place(root, kind);
  Result<std::vector<fs::path>> entries;
  if (folder) {
    entries = list_open_folder(*folder, dir);
  } else {
    if (!store::exists(dir)) return std::vector<Template>{};
    if (auto ok = check_inside(root, rel_dir, dir); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    entries = list_folder(dir);
  }
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The system lists a folder in no fixed order; name order makes equal labels list the same
  // way every time.
  std::sort(entries->begin(), entries->end());

  std::vector<Template> out;
  for (const fs::path& name : *entries) {
    if (name.extension() != ".md") continue;
    const std::string id = name.stem().string();
    if (!unicode::is_valid_utf8(id)) continue;
    if (auto text = read_in_place(root, dir / name)) {
      out.push_back(parse_template(id, kind, *text));
      continue;
    }
    // A file that a link leads out of the project is no template of this project (its contents
    // are not the project's to show), nor is a FIFO or a device; neither fails the listing.
    if (!store::resolve_under_root(root, rel_dir / name)) continue;
    if (store::is_special_file(dir / name)) continue;
    auto text = store::read_text(dir / name);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(parse_template(id, kind, *text));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Template& a, const Template& b) { return a.label < b.label; });
  return out;
}

Template parse_template(std::string_view id, TemplateKind kind, std::string_view text) {
  Template t{.id = std::string(id), .kind = kind, .label = std::string(id)};
  if (auto split = frontmatter::split_front_matter(text); split && split->front_matter) {
    if (auto m = frontmatter::parse_yaml_mapping(*split->front_matter)) {
      if (const auto* label = string_value(*m, "label")) t.label = label->text;
      if (const auto* desc = string_value(*m, "description")) t.description = desc->text;
      if (const auto* vars = m->find("variables");
          vars != nullptr && vars->untagged().kind == frontmatter::YamlValue::Kind::Sequence) {
        for (const auto& item : vars->untagged().items) {
          if (item.untagged().is_string()) t.variables.push_back(item.untagged().text);
        }
      }
    }
  }
  for (std::string& name : templates::list_variables(text)) {
    if (std::find(t.variables.begin(), t.variables.end(), name) == t.variables.end()) {
      t.variables.push_back(std::move(name));
    }
  }
  return t;
}

}  // namespace corvane::templates
