#include "ops/index_repair.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag.h"
#include "common/fd.h"
#include "common/time.h"
#include "common/unicode.h"
#include "index/full_text.h"
#include "index/held_folder_vfs.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "index/recovery/carry.h"
#include "index/recovery/data_files.h"
#include "index/recovery/kept_copies.h"
#include "index/recovery/readable.h"
#include "index/recovery/replace.h"
#include "index/recovery/state.h"
#include "index/schema.h"
#include "project/data_dir.h"
#include "project/pending_changes.h"
#include "project/project_lock.h"
#include "store/atomic_write.h"
#include "store/paths.h"
#include "ops/audit.h"
#include "ops/history.h"
#include "store/temporary_file.h"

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

// A list read back: its text, or that it is longer than any mutation writes one.
struct ListText {
  std::string text;
  bool too_long = false;
};

// The list; nothing when there is no list. Never follows a link or waits on a special file: a
// cloned repository may carry anything under that name.
Result<std::optional<ListText>> read_list(const store::RootDir& data_dir) {
  const fs::path path = data_dir.path() / kPendingChangesName;
  auto opened = open_data_file(data_dir, kPendingChangesName, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    const IoError* cause = opened.error().cause();
    if (cause != nullptr && cause->code == ENOENT) return std::optional<ListText>();
    return std::unexpected(std::move(opened.error()));
  }
  const int fd = opened->get();
  std::string text;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (static_cast<std::size_t>(st.st_size) > kMaxListBytes) {
    return std::optional<ListText>(ListText{{}, true});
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
  if (err != 0) return std::unexpected(OpError::fs_errno(path, err));
  if (text.size() > kMaxListBytes) return std::optional<ListText>(ListText{{}, true});
  return std::optional<ListText>(ListText{std::move(text)});
}

// Whether no file can be at a path that a look at it failed on: nothing there, a name too long
// to exist (a create that failed before writing), or a file where a folder of the path should be.
bool cannot_exist(int err) { return err == ENOENT || err == ENAMETOOLONG || err == ENOTDIR; }

// Whether no file is at `path`: the folder it lies in, opened beneath the project, holds no entry
// by its name, or no file can be there (see cannot_exist). A path that leads out of the project
// at this moment, through a folder on the way swapped for a link, is not absent: it may lead back
// in, so the failure is the answer.
Result<bool> absent(const store::RootDir& dir, const fs::path& path) {
  auto at = store::open_parent(dir, path);
  if (!at) {
    const IoError* cause = at.error().cause();
    if (cause != nullptr && cause->code != 0 && cannot_exist(cause->code)) return true;
    return std::unexpected(std::move(at.error()));
  }
  struct stat st {};
  if (::fstatat(at->parent.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (cannot_exist(errno)) return true;
  return std::unexpected(OpError::fs_errno(path, errno));
}

// Whether a listed file's read failed for good, so that reading it again will not help: the file
// is a folder or anything but a regular file, is not UTF-8, was refused as leading outside the
// project, is not readable by this user, or is a loop of links. Anything else (no descriptor or
// memory free, an I/O error) may pass.
bool unreadable_for_good(const IoError& cause) {
  switch (cause.kind) {
    case IoErrorKind::IsADirectory:
    case IoErrorKind::InvalidData:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::PermissionDenied:
      return true;
    default:
      return cause.code == ELOOP;
  }
}

// Removes, beside a listed path, what writes of it that were killed midway left: regular files
// named after it with the atomic writer's own temporary suffix, and nothing else.
void remove_temporaries_of(const store::RootDir& root, const fs::path& rel) {
  if (rel.empty() || rel.has_root_path() || !rel.has_filename()) return;
  const std::string name = rel.filename().native();
  if (name == "." || name == "..") return;
  auto dir = store::open_in(root, root.path() / rel.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  auto listing = DirStream::adopt(std::move(*dir));
  if (!listing) return;
  const int fd = listing->fd();
  while (const dirent* de = listing->next()) {
    if (!store::is_temporary_name(de->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(fd, de->d_name, 0);
  }
}

// A line for the user, whatever the names in it hold: one line, harmless on a terminal.
std::string one_line(std::string_view text) {
  std::string line = unicode::terminal_text(text);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return line;
}

// What the file rows tell about the index as a whole.
struct FileRows {
  bool empty = true;
  // A row keyed by a path outside the root: the index was built where the project was before it
  // was moved or copied.
  bool elsewhere = false;
};

// Two probes of the path key, each reading the first path at or after a bound: the lowest path
// (none: no rows), which lies below the root's prefix when any does, and the first at or past the
// end of that prefix. One short statement stepped twice costs less to prepare than a question of
// its own for each answer, which the opening of every command pays.
Result<FileRows> file_rows(const index::IndexHandle& index, const fs::path& root) {
  std::string below = path_text(root);
  if (!below.ends_with('/')) below += '/';
  // Every path under the root sorts in [below, above): "0" follows "/".
  std::string above = below;
  above.back() = '0';
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stmt =
      lock->conn().prepare("SELECT path FROM files_meta WHERE path >= ?1 ORDER BY path LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const auto first_from = [&](std::string_view bound) -> Result<bool> {
    if (auto s = stmt->bind_all(bound); !s) return std::unexpected(std::move(s.error()));
    return stmt->step();
  };
  auto lowest = first_from("");
  if (!lowest) return std::unexpected(std::move(lowest.error()));
  if (!*lowest) return FileRows{};
  if (stmt->column_text(0) < below) return FileRows{false, true};
  auto past = first_from(above);
  if (!past) return std::unexpected(std::move(past.error()));
  return FileRows{false, *past};
}

bool has_indexed_files(const store::RootDir& root) {
  for (const LayoutFolder& f : kIndexedFolders) {
    if (store::layout_folder_has_markdown(root, f.name)) return true;
  }
  return false;
}

// The innermost collector of this thread's rebuilds.
thread_local RebuildsMade* t_rebuilds = nullptr;

// The words after an index file's path that say what an opening found wrong with it, before it is
// replaced: what its headers tell, where they tell more than SQLite's code.
std::string what_was_wrong(index::Damage damage, const store::RootDir& data) {
  using index::recovery::Verdict;
  const auto verdict = index::recovery::judge_headers(data, index::recovery::kLive);
  if (verdict.verdict == Verdict::NoDatabase && verdict.why == "is empty") return "was empty";
  if (verdict.verdict == Verdict::Unreadable || verdict.verdict == Verdict::Unwritable) {
    return verdict.why;
  }
  return damage == index::Damage::Malformed ? "was damaged" : "was not a database";
}

// Under the project lock, replaces an index file that an opening found damaged: a sound database
// not as the program writes it is rebuilt in a fresh file with its history and copied into it
// (kept aside when rows of its history were left behind); any other is moved aside whole and a
// fresh index built in its place with what history it still gives (`recovery::replace_index`).
// `notices` gets the line that tells what was done. Processes that find the same damage wait for
// the lock and then open what the first one built.
Result<index::IndexHandle> replace_damaged_index(const Project& project,
                                                 std::vector<std::string>& notices) {
  auto lock = ProjectLock::acquire(project.data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Another process may have replaced it while this one waited.
  auto again = index::IndexHandle::try_open_for_project(project.data_dir);
  if (again) return std::move(*again);
  const index::Damage damage = again.error().damage;
  if (damage == index::Damage::None) return std::unexpected(std::move(again.error().error));
  const store::RootDir& data = project.data_dir;
  std::optional<index::IndexHandle> live;
  if (damage == index::Damage::NotAsWritten) {
    auto as_is = index::IndexHandle::open_as_is(data);
    if (!as_is) return std::unexpected(std::move(as_is.error()));
    live.emplace(std::move(*as_is));
  }
  const std::string was = what_was_wrong(damage, data);
  const auto start = std::chrono::steady_clock::now();
  auto replaced = index::recovery::replace_index(
      project, data, live ? &*live : nullptr,
      live ? index::recovery::Keep::WhenRowsLeft : index::recovery::Keep::Always);
  if (!replaced) {
    if (!live) return std::unexpected(std::move(replaced.error()));
    return std::unexpected(OpError::index(fmt::format("{}; rebuilding it failed: {}",
                                                      again.error().error.message(),
                                                      replaced.error().to_string())));
  }
  RebuildsMade::note(replaced->counts, start, true);
  remove_pending_reindex(project);
  const fs::path db = data.path() / index::recovery::kLive;
  if (live) {
    notices.push_back(replaced->told_rebuilt(again.error().error.message()));
  } else if (damage == index::Damage::Unwritable) {
    notices.push_back(replaced->told_rebuilt(fmt::format("{} {}", path_text(db), was)));
  } else {
    notices.push_back(replaced->told_moved(path_text(db), was));
  }
  for (std::string& line : replaced->warnings) notices.push_back(std::move(line));
  live.reset();
  return index::IndexHandle::open_for_project(data);
}

Result<index::FullTextCheck> check_full_text(const index::IndexHandle& index) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return index::check_full_text(lock->conn());
}

}  // namespace

RebuildsMade::RebuildsMade() : outer_(std::exchange(t_rebuilds, this)) {}

RebuildsMade::~RebuildsMade() { t_rebuilds = outer_; }

std::optional<RebuildMade> RebuildsMade::take() {
  if (t_rebuilds == nullptr) return std::nullopt;
  return std::exchange(t_rebuilds->made_, std::nullopt);
}

void RebuildsMade::note(const index::RebuildCounts& counts,
                        std::chrono::steady_clock::time_point start, bool fresh) {
  if (t_rebuilds == nullptr) return;
  RebuildMade& made = t_rebuilds->made_ ? *t_rebuilds->made_ : t_rebuilds->made_.emplace();
  made.counts = counts;
  made.took += std::chrono::steady_clock::now() - start;
  made.fresh = made.fresh || fresh;
}

fs::path pending_reindex_path(const fs::path& root) { return pending_changes_path(root); }

void remove_pending_reindex(const Project& project) {
  ::unlinkat(project.data_dir.fd(), std::string(kPendingChangesName).c_str(), 0);
}

Status bring_in_step(const Project& project, const index::IndexHandle& index, IndexKind kind,
                     const fs::path& path) {
  if (kind == IndexKind::None) return {};
  auto gone = absent(project.dir, path);
  if (!gone) return std::unexpected(std::move(gone.error()));
  if (*gone) return index::remove_path(index, path);
  return mutation::reindex(index, project, kind, path);
}

Status recover_pending_reindex(const Project& project, const index::IndexHandle& index,
                               std::vector<std::string>& notices) {
  const fs::path list_path = pending_reindex_path(project.root);
  struct stat st {};
  if (::fstatat(project.data_dir.fd(), std::string(kPendingChangesName).c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return {};
  }
  auto lock = lock_project(project, index);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto list = read_list(project.data_dir);
  if (!list) {
    remove_pending_reindex(project);
    notices.push_back(one_line(fmt::format("{} could not be read and was removed ({})",
                                           path_text(list_path), list.error().to_string())));
    return std::unexpected(std::move(list.error()));
  }
  if (!*list) return {};  // another process worked it off meanwhile
  remove_temporaries_of(project.dir, fs::path(".corvane") / "pending-reindex");
  if ((*list)->too_long) {
    // Whatever it names, a full rebuild brings every file in step.
    const auto start = std::chrono::steady_clock::now();
    auto counts = index::rebuild_all(index, project);
    if (!counts) {
      notices.push_back(one_line(fmt::format(
          "{} is longer than {} MiB, and bringing the whole index in step with the project files "
          "failed ({}); it stays for the next command",
          path_text(list_path), kMaxListBytes >> 20, counts.error().to_string())));
      return std::unexpected(std::move(counts.error()));
    }
    RebuildsMade::note(*counts, start, false);
    remove_pending_reindex(project);
    notices.push_back(fmt::format(
        "{} was longer than {} MiB; brought the whole index in step with the project files and "
        "removed it",
        path_text(list_path), kMaxListBytes >> 20));
    return {};
  }

  // A line whose file cannot be read for good is dropped, since reading it again will not help;
  // a line whose read may pass (EMFILE, EIO ...) or that failed for the index's sake (read-only,
  // locked, disk full) stays for the next try. Once the index has failed, the lines after it are
  // kept untried: each try would wait out the same lock.
  Status first_failure;
  std::string kept_text;
  std::size_t kept = 0;
  std::size_t dropped = 0;
  bool index_failed = false;
  for (const std::string& line : pending_paths((*list)->text)) {
    const fs::path rel{line};
    remove_temporaries_of(project.dir, rel);
    const auto kind = listed_kind(rel);
    if (!kind) continue;
    auto path = store::resolve_under_root(project.root, rel);
    // A listed path is a layout folder's file by its names: it leads out of the project only
    // through a link on the way, which may lead back in. It stays listed, and its rows stay.
    if (!path && store::is_escape(path.error())) {
      if (first_failure) first_failure = std::unexpected(std::move(path.error()));
    } else if (!path) {
      continue;
    } else if (!index_failed) {
      // A path where no file can be only loses whatever rows it has, as a removed file does.
      auto ok = bring_in_step(project, index, *kind, *path);
      if (ok) continue;
      if (first_failure) first_failure = ok;
      const IoError* cause = ok.error().cause();
      const bool read_failed = cause != nullptr && ok.error().path() == path_text(*path);
      // A path that leads out of the project now may lead back in: it stays listed.
      if (read_failed && !store::is_escape(ok.error()) && unreadable_for_good(*cause)) {
        ++dropped;
        continue;
      }
      if (!read_failed) index_failed = true;
    }
    // Every line read back has a line form: it was one.
    kept_text += *pending_line(line);
    kept_text += '\n';
    ++kept;
  }
  if (kept == 0) {
    remove_pending_reindex(project);
  } else if (auto s = store::atomic_write(project.data_dir, list_path, kept_text); !s) {
    // The whole list stays, which names every kept line too.
    diag::warn(kTarget, "shortening the list of unfinished changes failed",
               {{"error", s.error().to_string()}});
  }
  if (kept > 0 || dropped > 0) {
    std::string line = path_text(list_path) + ": ";
    if (kept > 0) {
      line += fmt::format(
          "{} changed file{} could not be brought into the index; listed for the next command",
          kept, kept == 1 ? "" : "s");
    }
    if (dropped > 0) {
      line += fmt::format("{}dropped {} file{} that cannot be read", kept > 0 ? "; " : "",
                          dropped, dropped == 1 ? "" : "s");
    }
    notices.push_back(one_line(fmt::format("{} ({})", line, first_failure.error().to_string())));
  }
  return first_failure;
}

Result<RebuildReason> rebuild_if_needed(const Project& project, const index::IndexHandle& index) {
  const auto reason = [&](const FileRows& rows) {
    if (rows.elsewhere) return RebuildReason::Moved;
    if (rows.empty && has_indexed_files(project.dir)) return RebuildReason::Empty;
    return RebuildReason::None;
  };
  auto rows = file_rows(index, project.root);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (reason(*rows) == RebuildReason::None) return RebuildReason::None;
  auto lock = lock_project(project, index);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Another process may have rebuilt it while this one waited.
  rows = file_rows(index, project.root);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const RebuildReason why = reason(*rows);
  if (why == RebuildReason::None) return why;
  const auto start = std::chrono::steady_clock::now();
  auto counts = index::rebuild_all(index, project);
  if (!counts) return std::unexpected(std::move(counts.error()));
  RebuildsMade::note(*counts, start, false);
  // Every file is in step now, whatever a list names.
  remove_pending_reindex(project);
  return why;
}

Result<std::optional<std::string>> repair_full_text_if_needed(const Project& project,
                                                              const index::IndexHandle& index) {
  auto check = check_full_text(index);
  if (!check) return std::unexpected(std::move(check.error()));
  if (check->damage == index::FullTextDamage::None) return std::optional<std::string>();
  auto project_lock = lock_project(project, index);
  if (!project_lock) return std::unexpected(std::move(project_lock.error()));
  // Another process may have rebuilt it while this one waited.
  check = check_full_text(index);
  if (!check) return std::unexpected(std::move(check.error()));
  if (check->damage == index::FullTextDamage::None) return std::optional<std::string>();
  if (auto s = index::rebuild_full_text_table(index); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return std::optional<std::string>(index::full_text_rebuilt_text(index.db_path(), *check));
}

Result<index::recovery::Replacement> rebuild_in_fresh_file(const Project& project,
                                                           const index::IndexHandle& index) {
  const store::RootDir& data = project.data_dir;
  // A file SQLite finds no database takes no copy: it is kept whole.
  return index::recovery::replace_index(project, data, &index,
                                        index::recovery::is_database(data)
                                            ? index::recovery::Keep::WhenRowsLeft
                                            : index::recovery::Keep::Always);
}

Result<std::optional<std::string>> needs_fresh_rebuild(const index::IndexHandle& index) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  index::sqlite::Connection& conn = lock->conn();
  const std::string file = path_text(index.db_path());
  auto why = index::schema::foreign_object(conn);
  if (!why) return std::unexpected(std::move(why.error()));
  if (*why) return std::optional<std::string>(one_line(fmt::format("{} {}", file, **why)));
  why = index::recovery::history_damage(conn, file);
  if (!why) return std::unexpected(std::move(why.error()));
  if (!*why) return why;
  return std::optional<std::string>(one_line(**why));
}

Status ensure_as_written(const Project& project, const index::IndexHandle& index) {
  auto why = index.foreign_to_writes();
  if (!why && index::damage_of(why.error().sqlite_code()) == index::Damage::NotADatabase) {
    // The file was overwritten under this process: nothing was written yet, and the write goes
    // into a fresh index.
    auto replaced = replace_unusable(project, index);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    for (std::string& line : *replaced) diag::notice(kTarget, std::move(line));
    why = index.foreign_to_writes();
  }
  if (!why) return std::unexpected(std::move(why.error()));
  if (!*why) return {};
  const auto start = std::chrono::steady_clock::now();
  auto fresh = rebuild_in_fresh_file(project, index);
  if (fresh) RebuildsMade::note(fresh->counts, start, true);
  if (!fresh) {
    return std::unexpected(OpError::index(
        fmt::format("{}; rebuilding it failed: {}", **why, fresh.error().to_string())));
  }
  diag::notice(kTarget, fresh->told_rebuilt(**why));
  for (std::string& line : fresh->warnings) diag::warn(kTarget, std::move(line));
  return {};
}

Result<ProjectLock> lock_project(const Project& project, const index::IndexHandle& index) {
  auto lock = ProjectLock::acquire(project.data_dir);
  if (!lock) return lock;
  if (auto followed = index.follow_replacement(); !followed) {
    return std::unexpected(std::move(followed.error()));
  }
  if (auto ok = ensure_as_written(project, index); !ok) return std::unexpected(ok.error());
  return lock;
}

Result<std::vector<std::string>> replace_unusable(const Project& project,
                                                  const index::IndexHandle& index) {
  std::vector<std::string> notices;
  if (auto replaced = replace_damaged_index(project, notices); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  if (auto followed = index.follow_replacement(); !followed) {
    return std::unexpected(std::move(followed.error()));
  }
  return notices;
}

namespace {

// The statements that bring the history of a copy attached as "kept" into the live index: the
// entries it lacks, in the order they were written, and the keys it lacks. Rows of other types
// than the program writes are left in the copy.
constexpr std::string_view kKeptEntries =
    "SELECT id, op_name, actor, params_hash, timestamp, files_changed, undo_data "
    "FROM kept.audit_log WHERE typeof(id) = 'text' AND typeof(op_name) = 'text' AND "
    "typeof(actor) = 'text' AND typeof(params_hash) = 'text' AND typeof(timestamp) = 'text' AND "
    "typeof(files_changed) = 'text' AND typeof(undo_data) IN ('blob', 'null') AND "
    "id NOT IN (SELECT id FROM main.audit_log) ORDER BY rowid";
constexpr std::string_view kKeptKeys =
    "INSERT OR IGNORE INTO main.idempotency_keys (key, op_name, result_hash, result_blob, "
    "timestamp) SELECT key, op_name, result_hash, result_blob, timestamp FROM kept.idempotency_keys "
    "WHERE typeof(key) = 'text' AND typeof(op_name) = 'text' AND typeof(result_hash) = 'text' AND "
    "typeof(result_blob) IN ('blob', 'null') AND typeof(timestamp) = 'text'";

// Adds to the live index, in one transaction, the audit entries and keys of the copy `name` that
// it lacks. The files the added entries changed.
Result<std::vector<std::string>> add_kept_history(const index::IndexHandle& index,
                                                  const std::string& name) {
  auto lock = index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  index::sqlite::Connection& conn = lock->conn();
  const std::string uri =
      fmt::format("file:{}?vfs={}", index::sqlite::held_file_name(index.data_dir().fd(), name),
                  index::sqlite::held_folder_vfs());
  auto attach = conn.prepare("ATTACH DATABASE ?1 AS kept");
  if (!attach) return std::unexpected(std::move(attach.error()));
  if (auto s = attach->execute(uri); !s) return std::unexpected(std::move(s.error()));
  std::vector<std::string> files;
  auto added = [&]() -> Status {
    auto tx = index::sqlite::Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto rows = conn.prepare(kKeptEntries);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (;;) {
      auto row = rows->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto entry = audit::entry_from_row(*rows);
      if (!entry) continue;
      files.insert(files.end(), entry->files_changed.begin(), entry->files_changed.end());
      // Rows filed under an entry the log does not hold are that entry's, left behind where
      // pages of the index were put back to older ones (another program folding a log taken
      // away over newer writes): they go, and the entry files itself again.
      for (const std::string& file : entry->files_changed) {
        if (auto s = conn.execute(
                "DELETE FROM main.audit_log_files WHERE path = ?1 AND timestamp = ?2 AND "
                "audit_id = ?3",
                file, entry->timestamp, entry->id);
            !s) {
          return s;
        }
      }
      if (auto s = audit::insert_entry(conn, *entry); !s) return s;
    }
    rows = {};
    if (auto s = conn.execute_batch(kKeptKeys); !s) return s;
    return tx->commit();
  }();
  (void)conn.execute_batch("DETACH DATABASE kept");
  if (!added) return std::unexpected(std::move(added.error()));
  std::ranges::sort(files);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// What a reading of a kept copy row by row brought into the live index.
struct ReadRowByRow {
  // The files the added entries changed.
  std::vector<std::string> files;
  // Whether rows of the copy were left behind, or may have been.
  bool left_some = false;
};

// Brings the history of the copy `name` into the live index read row by row, as a carry reads a
// damaged index file (its pages as well as SQLite, every read bounded by the copy's own bytes and
// time): into a scratch index beside it first, whence the entries and keys the live index lacks
// are added as from a sound copy. For a copy SQLite cannot read whole: damaged, or one whose file
// had moved on past the log kept beside it (a newer log folded into the index file before the
// frames were kept). Nothing when the reading found no row at all. The caller holds the project
// lock, under which alone the scratch file is made (and the settle step removes one left by a
// process killed meanwhile).
Result<std::optional<ReadRowByRow>> add_kept_history_row_by_row(const Project& project,
                                                                const index::IndexHandle& index,
                                                                const std::string& name) {
  const store::RootDir& data = project.data_dir;
  const std::string scratch(index::recovery::kReadable);
  if (auto s = index::recovery::remove_database(data, scratch); !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto read = [&]() -> Result<std::optional<ReadRowByRow>> {
    index::recovery::CarriedHistory carried;
    {
      auto into = index::IndexHandle::open_in(data, scratch);
      if (!into) return std::unexpected(std::move(into.error()));
      auto done = index::recovery::carry_history(*into, data, name);
      if (!done) return std::unexpected(std::move(done.error()));
      carried = *done;
    }
    if (carried.entries + carried.keys == 0) return std::optional<ReadRowByRow>();
    auto files = add_kept_history(index, scratch);
    if (!files) return std::unexpected(std::move(files.error()));
    return std::optional<ReadRowByRow>(ReadRowByRow{std::move(*files), carried.left_some()});
  }();
  (void)index::recovery::remove_database(data, scratch);
  return read;
}

}  // namespace

std::vector<std::string> merge_kept_copy(const Project& project, const index::IndexHandle& index,
                                         const std::string& name) {
  std::vector<std::string> told;
  const std::string shown = path_text(index::recovery::shown(project.data_dir, name));
  const auto kept_now = [&] {
    return index::recovery::kept_total_text(project.data_dir.path(),
                                            index::recovery::count_kept(project.data_dir));
  };
  auto lock = ProjectLock::acquire(project.data_dir);
  auto files = lock ? add_kept_history(index, name)
                    : Result<std::vector<std::string>>(std::unexpected(lock.error()));
  // Read row by row when SQLite could not read the copy whole: every row read is brought in, and
  // the copy stays when rows of it were left behind.
  std::optional<std::string> whole_read_failed;
  bool left_some = false;
  if (!files && lock && index::of_the_file(files.error().sqlite_code())) {
    auto read = add_kept_history_row_by_row(project, index, name);
    if (read && *read) {
      whole_read_failed = files.error().to_string();
      left_some = (*read)->left_some;
      files = std::move((*read)->files);
    } else if (!read) {
      files = std::unexpected(OpError::index(fmt::format(
          "{}; read row by row: {}", files.error().to_string(), read.error().to_string())));
    }
  }
  if (!files) {
    told.push_back(fmt::format(
        "the history kept in {} could not be brought into the index ({}); the copy stays until you "
        "remove it; {}",
        shown, files.error().to_string(), kept_now()));
    return told;
  }
  for (const std::string& file : *files) {
    const fs::path rel(file);
    const std::optional<IndexKind> kind = listed_kind(rel);
    if (!kind) continue;
    auto path = store::resolve_under_root(project.root, rel);
    if (!path) continue;
    if (auto s = bring_in_step(project, index, *kind, *path); !s) {
      told.push_back(fmt::format("bringing the index rows of {} in step failed: {}", file,
                                 s.error().to_string()));
    }
  }
  if (left_some) {
    // On no list: it holds history found nowhere else.
    told.push_back(fmt::format(
        "brought the history kept in {} into the index as far as it could be read row by row "
        "(SQLite could not read it whole: {}); rows of it were left behind, and the copy stays "
        "until you remove it; {}",
        shown, *whole_read_failed, kept_now()));
    return told;
  }
  index::recovery::KeptCopy copy{name};
  if (auto st = index::recovery::entry(project.data_dir, name); st && *st) {
    copy = {name, (*st)->st_dev, (*st)->st_ino, true};
    (void)index::recovery::record_copy(project.data_dir, copy);
  }
  (void)index::recovery::remove_older_copies(project.data_dir);
  if (whole_read_failed) {
    told.push_back(fmt::format(
        "brought the history kept in {} into the index, read row by row (SQLite could not read it "
        "whole: {})",
        shown, *whole_read_failed));
  } else {
    told.push_back(fmt::format("brought the history kept in {} into the index", shown));
  }
  return told;
}

Status use_live_index(const Project& project, const index::IndexHandle& index) {
  auto followed = index.follow_replacement();
  if (auto copy = index.take_copy_to_merge()) {
    for (std::string& line : merge_kept_copy(project, index, *copy)) {
      diag::notice(kTarget, std::move(line));
    }
  }
  if (!followed) {
    // The file in the index's place cannot be opened. One that is damaged is replaced as an
    // opening replaces it, and this process goes on with the new one.
    auto replaced = replace_unusable(project, index);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    for (std::string& line : *replaced) diag::notice(kTarget, std::move(line));
    return {};
  }
  if (*followed) {
    for (std::string& line : repair_on_open(project, index)) diag::warn(kTarget, std::move(line));
  } else if (index::recovery::is_empty_file(project.data_dir, index::recovery::kLive)) {
    // The file this process has open was emptied in place: SQLite would read on from its own
    // cache and the log, and no other process can open it.
    auto replaced = replace_unusable(project, index);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    for (std::string& line : *replaced) diag::notice(kTarget, std::move(line));
  }
  return {};
}

std::vector<std::string> repair_on_open(const Project& project, const index::IndexHandle& index) {
  std::vector<std::string> notices;
  auto rebuilt = rebuild_if_needed(project, index);
  if (rebuilt && *rebuilt == RebuildReason::None) {
    // A whole rebuild makes the full-text table anew as well.
    auto mended = repair_full_text_if_needed(project, index);
    if (!mended) {
      diag::warn(kTarget, "the full-text index is damaged and rebuilding it failed",
                 {{"error", mended.error().to_string()}});
    } else if (*mended) {
      notices.push_back(std::move(**mended));
    }
  }
  if (!rebuilt) {
    diag::warn(kTarget, "index is out of step and rebuilding it failed",
               {{"error", rebuilt.error().to_string()}});
  } else if (*rebuilt == RebuildReason::Empty) {
    diag::emit(diag::Event{std::string(kTarget), diag::Level::Info,
                           "index was empty; rebuilt it from the project files", {}});
  } else if (*rebuilt == RebuildReason::Moved) {
    notices.push_back(fmt::format(
        "the index held paths outside {}, as after the project was moved or copied; rebuilt it "
        "from the project files",
        path_text(project.root)));
  }
  if (auto ok = recover_pending_reindex(project, index, notices); !ok) {
    diag::warn(kTarget, "bringing the index in step with an unfinished change failed",
               {{"error", ok.error().to_string()}});
  }
  return notices;
}

Result<RepairedIndex> open_repaired(const Project& project) {
  std::vector<std::string> notices;
  auto opened = index::IndexHandle::try_open_for_project(project.data_dir);
  Result<index::IndexHandle> index = [&]() -> Result<index::IndexHandle> {
    if (opened) return std::move(*opened);
    if (opened.error().damage == index::Damage::None) {
      return std::unexpected(std::move(opened.error().error));
    }
    return replace_damaged_index(project, notices);
  }();
  if (!index) return std::unexpected(std::move(index.error()));
  for (std::string& line : index->take_open_notices()) notices.push_back(std::move(line));
  if (index->written_by_later_release()) {
    notices.push_back(fmt::format(
        "{} was written by a later release of Corvane; what this release does not know of its "
        "schema is left as it is",
        path_text(index->db_path())));
  }
  for (std::string& line : repair_on_open(project, *index)) notices.push_back(std::move(line));
  return RepairedIndex{std::move(*index), std::move(notices)};
}

}  // namespace corvane::repair
