#include "templates/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "common/unicode.h"
#include "parser/frontmatter.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"
#include "templates/render.h"

namespace corvane::templates {

namespace fs = std::filesystem;

namespace {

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

// Whether a failed listing of the kind's folder means there is no folder to list: nothing at its
// path, or something on the way that is no folder. A file in its own place is an error.
bool no_folder(const store::RootDir& root, const fs::path& dir, const OpError& err) {
  const IoError* cause = err.cause();
  if (cause == nullptr) return false;
  if (cause->code != ENOENT && cause->code != ENOTDIR && cause->code != ELOOP) return false;
  return !store::exists_in(root, dir);
}

}  // namespace

fs::path template_dir(const fs::path& root, TemplateKind kind) {
  return root / ".corvane" / "templates" / std::string(record::enum_name(kind));
}

Result<LoadedTemplate> load_template(const store::RootDir& root, TemplateKind kind,
                                     std::string_view id) {
  if (auto ok = check_template_id(id); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path path = template_dir(root.path(), kind) / (std::string(id) + ".md");
  auto text = store::read_text(root, path);
  if (!text) return std::unexpected(std::move(text.error()));
  Template tmpl = parse_template(id, kind, *text);
  return LoadedTemplate{std::move(tmpl), std::move(*text)};
}

Result<std::vector<Template>> list_templates(const store::RootDir& root, TemplateKind kind) {
  const fs::path dir = template_dir(root.path(), kind);
  // Listed beneath the root: an entry that is a link leading out of the project is left out, and
  // a folder that is one is refused.
  auto listed = store::list_folder(root, dir);
  if (!listed) {
    if (no_folder(root, dir, listed.error())) return std::vector<Template>{};
    return std::unexpected(std::move(listed.error()));
  }
  // The system lists a folder in no fixed order; name order makes equal labels list the same
  // way every time.
  std::sort(listed->begin(), listed->end(),
            [](const store::FolderEntry& a, const store::FolderEntry& b) {
              return fs::path(a.name) < fs::path(b.name);
            });

  std::vector<Template> out;
  for (const store::FolderEntry& entry : *listed) {
    const fs::path name = entry.name;
    if (name.extension() != ".md") continue;
    const std::string id = name.stem().string();
    if (!unicode::is_valid_utf8(id)) continue;
    // A FIFO or a device is no template, and reading it could stall.
    if (entry.kind == store::EntryKind::Other) continue;
    const fs::path path = dir / name;
    if (entry.kind == store::EntryKind::File) {
      // Read beneath the root again: the entry may have become a link leading out, a FIFO or
      // nothing since the listing, and is then no template of this project either.
      auto text = store::read_project_text(root, path);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) continue;
      out.push_back(parse_template(id, kind, **text));
      continue;
    }
    // A folder, or a link leading nowhere: its read fails the listing as it always has.
    auto text = store::read_text(root, path);
    if (!text) {
      if (store::is_escape(text.error())) continue;
      return std::unexpected(std::move(text.error()));
    }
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
