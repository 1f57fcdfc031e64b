#include "store/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/diag.h"
#include "common/unicode.h"
#include "store/atomic_write.h"
#include "store/fs.h"

namespace corvane::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEscapes = "path escapes project root";

// Link hops allowed while resolving one path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// The names of a path after its root, with "." dropped and ".." taking away the name before it
// (nothing at the top).
std::vector<std::string> normal_names(const fs::path& p) {
  std::vector<std::string> names;
  for (const auto& part : p.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(s);
  }
  return names;
}

fs::path from_names(const fs::path& root_part, const std::vector<std::string>& names,
                    std::size_t first = 0) {
  fs::path p = root_part;
  for (std::size_t i = first; i < names.size(); ++i) p /= names[i];
  return p;
}

bool starts_with_names(const std::vector<std::string>& path, const std::vector<std::string>& base) {
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

// Resolves the links of `names` below the existing, link-free directory `start`, as far as the
// path exists; the names past the deepest existing ancestor are appended as they are.
Result<fs::path> resolve_links(const fs::path& start, std::deque<std::string> pending,
                               const fs::path& candidate) {
  fs::path current = start;
  bool existing = true;
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (current.has_relative_path()) current = current.parent_path();
      continue;
    }
    fs::path next = current / name;
    struct stat st {};
    if (!existing || ::lstat(next.c_str(), &st) != 0) {
      existing = false;
      current = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::unexpected(OpError::fs_errno(candidate, ELOOP));
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      existing = false;
      current = std::move(next);
      continue;
    }
    std::deque<std::string> parts;
    for (const auto& part : target.relative_path()) parts.push_back(part.native());
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (target.is_absolute()) current = target.root_path();
  }
  return current;
}

// The safe join of an absolute `joined` path: it must lie under `lexical_base` name by name,
// and once the links of its deepest existing ancestor are resolved, under `link_base` (the
// canonical form of the same folder). No link is trusted, the layout folders included: a cloned
// repository could carry `tasks -> /` and make every write land outside the project.
// `resolved_out`, when given, gets the path with the links of its existing part resolved.
Result<fs::path> safe_join(const fs::path& lexical_base, const fs::path& link_base,
                           const fs::path& joined, const fs::path& candidate,
                           fs::path* resolved_out = nullptr) {
  const std::vector<std::string> names = normal_names(joined);
  const std::vector<std::string> base_names = normal_names(lexical_base);
  if (joined.root_path() != lexical_base.root_path() || !starts_with_names(names, base_names)) {
    return std::unexpected(escapes_root(candidate));
  }
  const fs::path normalized = from_names(joined.root_path(), names);

  // The lexical check alone would let a link inside the project lead out of it.
  auto resolved = resolve_links(
      link_base, std::deque<std::string>(names.begin() + base_names.size(), names.end()),
      candidate);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!starts_with_names(normal_names(*resolved), normal_names(link_base))) {
    return std::unexpected(escapes_root(candidate));
  }
  if (resolved_out != nullptr) *resolved_out = std::move(*resolved);
  return normalized;
}

Result<fs::path> canonical_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return std::unexpected(OpError::fs(dir, IoError::from_errno(ec.value())));
  return canon;
}

// The order path::compare gives, for the paths of one listing or walk: they all begin with the
// listed folder's own spelling and go on with names joined by single separators, so comparing the
// texts byte by byte with the separator ranked below every other byte orders them component by
// component, without splitting either path into its components.
bool path_order(const fs::path& a, const fs::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const auto [i, j] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
  if (i == x.end() || j == y.end()) return j != y.end();
  const auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned char>(c) + 1u; };
  return rank(*i) < rank(*j);
}

void sort_paths(std::vector<fs::path>& paths) { std::sort(paths.begin(), paths.end(), path_order); }

}  // namespace

Status refuse_nul(const fs::path& path) {
  if (path.native().find('\0') == std::string::npos) return {};
  return std::unexpected(OpError::fs(
      path, IoError::custom(IoErrorKind::InvalidInput, "path contains a NUL character")));
}

Result<fs::path> resolve_under_root(const fs::path& root, const fs::path& candidate) {
  if (auto ok = refuse_nul(candidate); !ok) return std::unexpected(std::move(ok.error()));
  auto canon = canonical_dir(root);
  if (!canon) return std::unexpected(std::move(canon.error()));
  const fs::path joined = candidate.is_absolute() ? candidate : *canon / candidate;
  return safe_join(*canon, *canon, joined, candidate);
}

Result<fs::path> resolve_links_under_root(const fs::path& root, const fs::path& candidate) {
  if (auto ok = refuse_nul(candidate); !ok) return std::unexpected(std::move(ok.error()));
  auto canon = canonical_dir(root);
  if (!canon) return std::unexpected(std::move(canon.error()));
  const fs::path joined = candidate.is_absolute() ? candidate : *canon / candidate;
  fs::path resolved;
  if (auto ok = safe_join(*canon, *canon, joined, candidate, &resolved); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The safe join found the resolved path's names to begin with the root's.
  return from_names({}, normal_names(resolved), normal_names(*canon).size());
}

OpError escapes_root(const fs::path& path) {
  return OpError::fs(path, IoError::custom(IoErrorKind::InvalidInput, std::string(kEscapes)));
}

bool is_escape(const OpError& err) {
  const IoError* cause = err.cause();
  return cause != nullptr && cause->code == 0 && cause->text == kEscapes;
}

std::string relative_to_root(const fs::path& root, const fs::path& path) {
  // Mostly the path is the root joined with more names: its text past the root and one
  // separator is then the answer, unless a doubled separator there makes the names differ from
  // the text. That spares every read of a project file the parse of a path.
  const std::string_view r = root.native();
  const std::string_view p = path.native();
  if (!r.empty() && r.back() != '/' && p.size() > r.size() + 1 && p.starts_with(r) &&
      p[r.size()] == '/') {
    const std::string_view rest = p.substr(r.size() + 1);
    if (!rest.starts_with('/') && rest.find("//") == std::string_view::npos) {
      if (rest == ".." || rest.starts_with("../")) return path.native();
      return std::string(rest);
    }
  }
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return path.native();
  return rel.native();
}

Result<fs::path> doc_file_path(const fs::path& root, const fs::path& rel) {
  const fs::path docs = root / "docs";
  if (auto ok = refuse_nul(docs / rel); !ok) return std::unexpected(std::move(ok.error()));
  auto canon_docs = canonical_dir(docs);
  if (!canon_docs) return std::unexpected(std::move(canon_docs.error()));
  auto canon_root = canonical_dir(root);
  if (!canon_root) return std::unexpected(std::move(canon_root.error()));
  // Paths keep the name docs/ even when that folder is a link inside the project; its target
  // bounds the links below it.
  const fs::path lexical = *canon_root / "docs";
  const fs::path joined = rel.is_absolute() ? rel : lexical / rel;
  if (!starts_with_names(normal_names(*canon_docs), normal_names(*canon_root))) {
    return std::unexpected(escapes_root(docs / rel));
  }
  return safe_join(lexical, *canon_docs, joined, docs / rel);
}

namespace {

// Whether a listed name is a Markdown file's: its extension is exactly "md".
bool markdown_name(std::string_view name) { return name.ends_with(".md") && name != ".md"; }

// The names in the folder open at `fd`, as the folder gives them, with their types (DT_*) as the
// listing tells them or, where it does not, as the entry itself is (a link not followed). `fd`
// stays open. Nothing when the folder cannot be read. Out of line, so that the reader's buffer is
// not on the stack of every level of a walk.
[[gnu::noinline]] std::optional<std::vector<std::pair<std::string, unsigned char>>> typed_names(
    int fd) {
  FolderReader listing(fd);
  std::vector<std::pair<std::string, unsigned char>> out;
  while (const dirent64* de = listing.next()) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode)  ? DT_LNK
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_FIFO;
    }
    out.emplace_back(std::string(name), type);
  }
  if (listing.read_error() != 0) return std::nullopt;
  return out;
}

// The walk below the folder open at `fd`, named `path`; false when `visit` ended it.
bool walk_open_folder(int fd, const fs::path& path,
                      const std::function<bool(const fs::path&)>& visit) {
  auto names = typed_names(fd);
  if (!names) return true;
  std::vector<std::string> folders;
  for (auto& [name, type] : *names) {
    const bool text_name = unicode::is_valid_utf8(name);
    if (type == DT_DIR) {
      if (!(text_name && name.starts_with('.'))) folders.push_back(std::move(name));
      continue;
    }
    if (type == DT_REG && text_name && !name.starts_with('.') && markdown_name(name) &&
        !visit(path / name)) {
      return false;
    }
  }
  for (const std::string& name : folders) {
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    const Fd held(sub);
    if (!walk_open_folder(held.get(), path / name, visit)) return false;
  }
  return true;
}

bool walk_until(const RootDir& dir, const fs::path& folder,
                const std::function<bool(const fs::path&)>& visit) {
  auto fd = open_in(dir, folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return true;
  return walk_open_folder(fd->get(), folder, visit);
}

// Whether the layout folder may be read: false, with one warning event naming it, when it leads
// outside the project; the open's own failure otherwise.
Result<bool> layout_folder_inside(const RootDir& dir, std::string_view folder) {
  auto st = open_in(dir, dir.path() / folder, O_PATH);
  if (st) return true;
  const IoError* cause = st.error().cause();
  if (cause == nullptr || cause->code != 0 || cause->kind != IoErrorKind::InvalidInput) {
    return std::unexpected(std::move(st.error()));
  }
  diag::warn("corvane::store", "layout folder leads outside the project root; not followed",
             {{"path", path_text(dir.path() / folder)}});
  return false;
}

Result<std::vector<fs::path>> list_markdown_in(const RootDir& dir, const fs::path& folder) {
  auto entries = list_folder(dir, folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<fs::path> out;
  for (const FolderEntry& e : *entries) {
    // A FIFO or a device would stall or flood whoever reads the entry.
    if (!markdown_name(e.name) || e.kind == EntryKind::Other) continue;
    out.push_back(folder / e.name);
  }
  sort_paths(out);
  return out;
}

}  // namespace

Result<std::vector<fs::path>> list_markdown_files(const RootDir& dir, const fs::path& folder) {
  return list_markdown_in(dir, folder);
}

Result<std::vector<fs::path>> list_layout_files(const RootDir& dir, std::string_view folder) {
  auto inside = layout_folder_inside(dir, folder);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (!*inside) return std::vector<fs::path>{};
  return list_markdown_in(dir, dir.path() / folder);
}

Result<std::vector<fs::path>> list_layout_files_if_present(const RootDir& dir,
                                                          std::string_view folder) {
  auto at = open_in(dir, dir.path() / folder, O_PATH);
  if (!at && at.error().cause() != nullptr && at.error().cause()->code == ENOENT) {
    return std::vector<fs::path>{};
  }
  return list_layout_files(dir, folder);
}

Result<std::vector<fs::path>> list_epic_files(const RootDir& dir) {
  return list_layout_files_if_present(dir, "epics");
}

Result<std::vector<fs::path>> list_sprint_files(const RootDir& dir) {
  return list_layout_files_if_present(dir, "sprints");
}

Result<std::vector<fs::path>> list_milestone_files(const RootDir& dir) {
  return list_layout_files_if_present(dir, "milestones");
}

void visit_markdown_files(const RootDir& dir, const fs::path& folder,
                          const std::function<void(const fs::path&)>& visit) {
  walk_until(dir, folder, [&](const fs::path& p) {
    visit(p);
    return true;
  });
}

std::vector<fs::path> walk_markdown_files(const RootDir& dir, const fs::path& folder) {
  std::vector<fs::path> out;
  visit_markdown_files(dir, folder, [&](const fs::path& p) { out.push_back(p); });
  sort_paths(out);
  return out;
}

void visit_layout_folder(const RootDir& dir, std::string_view folder,
                         const std::function<void(const fs::path&)>& visit) {
  if (!layout_folder_inside(dir, folder).value_or(false)) return;
  visit_markdown_files(dir, dir.path() / folder, visit);
}

bool layout_folder_has_markdown(const RootDir& dir, std::string_view folder) {
  return layout_folder_inside(dir, folder).value_or(false) &&
         !walk_until(dir, dir.path() / folder, [](const fs::path&) { return false; });
}

std::vector<fs::path> walk_layout_folder(const RootDir& dir, std::string_view folder) {
  std::vector<fs::path> out;
  visit_layout_folder(dir, folder, [&](const fs::path& p) { out.push_back(p); });
  sort_paths(out);
  return out;
}

}  // namespace corvane::store
