#include "ops/index_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/diag.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "project/pending_changes.h"
#include "project/project_lock.h"
#include "store/atomic_write.h"
#include "store/paths.h"

namespace corvane::repair {
namespace {

namespace fs = std::filesystem;
using mutation::IndexKind;

constexpr std::string_view kTarget = "corvane::index";

// A list longer than this was not written by a mutation.
constexpr std::size_t kMaxListBytes = 16u << 20;

struct LayoutFolder {
  std::string_view name;
  IndexKind kind;
};

constexpr std::array<LayoutFolder, 5> kIndexedFolders = {{{"tasks", IndexKind::Task},
                                                          {"docs", IndexKind::Doc},
                                                          {"epics", IndexKind::Epic},
                                                          {"sprints", IndexKind::Sprint},
                                                          {"milestones", IndexKind::Milestone}}};

// The index kind of a listed path, when it names a Markdown file inside a layout folder the way
// the rebuild's walk would find it (no dot-names, no steps up).
std::optional<IndexKind> listed_kind(const fs::path& rel) {
  if (rel.empty() || rel.has_root_path() || rel.extension() != ".md") return std::nullopt;
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name.starts_with('.')) return std::nullopt;
  }
  const std::string& top = rel.begin()->native();
  for (const LayoutFolder& f : kIndexedFolders) {
    if (top == f.name && std::distance(rel.begin(), rel.end()) > 1) return f.kind;
  }
  return std::nullopt;
}

// The list's text; nothing when there is no list. Never follows a link or waits on a special
// file: a cloned repository may carry anything under that name.
Result<std::optional<std::string>> read_list(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(OpError::fs_errno(path, errno));
  }
  std::string text;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxListBytes) {
    err = EINVAL;
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0 || text.size() > kMaxListBytes) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(OpError::fs_errno(path, err));
  return std::optional<std::string>(std::move(text));
}

// Removes, beside a listed path, what writes of it that were killed midway left: regular files
// named after it with the atomic writer's own temporary suffix, and nothing else.
void remove_temporaries_of(const fs::path& root, const fs::path& rel) {
  if (rel.empty() || rel.has_root_path() || !rel.has_filename()) return;
  const std::string name = rel.filename().native();
  if (name == "." || name == "..") return;
  auto dir = store::resolve_under_root(root, rel.parent_path());
  if (!dir) return;
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return;
  const int fd = ::dirfd(d);
  while (const dirent* de = ::readdir(d)) {
    if (!store::is_temporary_name(de->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(fd, de->d_name, 0);
  }
  ::closedir(d);
}

Result<bool> files_meta_is_empty(const index::IndexHandle& index) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stmt = lock->conn().prepare("SELECT EXISTS(SELECT 1 FROM files_meta)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return !*row || stmt->column_int64(0) == 0;
}

bool has_indexed_files(const fs::path& root) {
  for (const LayoutFolder& f : kIndexedFolders) {
    if (!store::walk_markdown_files(root / f.name).empty()) return true;
  }
  return false;
}

}  // namespace

fs::path pending_reindex_path(const fs::path& root) { return pending_changes_path(root); }

void remove_pending_reindex(const fs::path& root) {
  ::unlink(pending_reindex_path(root).c_str());
}

Status bring_in_step(const Project& project, const index::IndexHandle& index, IndexKind kind,
                     const fs::path& path) {
  if (kind == IndexKind::None) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return indexer::remove_path(index, path);
  return mutation::reindex(index, project, kind, path);
}

Status recover_pending_reindex(const Project& project, const index::IndexHandle& index) {
  const fs::path list_path = pending_reindex_path(project.root);
  struct stat st {};
  if (::lstat(list_path.c_str(), &st) != 0) return {};
  auto lock = ProjectLock::acquire(project.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto list = read_list(list_path);
  if (!list) {
    remove_pending_reindex(project.root);
    return std::unexpected(std::move(list.error()));
  }
  if (!*list) return {};  // another process worked it off meanwhile
  Status first_failure;
  std::string_view rest = **list;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const fs::path rel{std::string(line)};
    remove_temporaries_of(project.root, rel);
    const auto kind = listed_kind(rel);
    if (!kind) continue;
    auto path = store::resolve_under_root(project.root, rel);
    if (!path) continue;
    if (auto ok = bring_in_step(project, index, *kind, *path); !ok && first_failure) {
      first_failure = std::move(ok);
    }
  }
  remove_pending_reindex(project.root);
  return first_failure;
}

Result<bool> rebuild_if_empty(const Project& project, const index::IndexHandle& index) {
  auto empty = files_meta_is_empty(index);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty || !has_indexed_files(project.root)) return false;
  auto lock = ProjectLock::acquire(project.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  empty = files_meta_is_empty(index);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty) return false;  // another process rebuilt it while this one waited
  auto counts = indexer::rebuild_all(index, project);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Every file is in step now, whatever a list names.
  remove_pending_reindex(project.root);
  return true;
}

void repair_on_open(const Project& project, const index::IndexHandle& index) {
  auto rebuilt = rebuild_if_empty(project, index);
  if (!rebuilt) {
    diag::warn(kTarget, "index is empty and rebuilding it failed",
               {{"error", rebuilt.error().to_string()}});
  } else if (*rebuilt) {
    diag::emit(diag::Event{std::string(kTarget), diag::Level::Info,
                           "index was empty; rebuilt it from the project files", {}});
  }
  if (auto ok = recover_pending_reindex(project, index); !ok) {
    diag::warn(kTarget, "bringing the index in step with an unfinished change failed",
               {{"error", ok.error().to_string()}});
  }
}

}  // namespace corvane::repair
