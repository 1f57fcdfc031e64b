#include "ops/mutation.h"

#include <sqlite3.h>

#include <cerrno>

#include "common/diag.h"
#include "index/indexer.h"
#include "ops/explorer_ops.h"
#include "ops/index_repair.h"
#include "ops/undo.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"
#include "project/pending_changes.h"
#include "store/atomic_write.h"
#include "store/paths.h"

namespace corvane::mutation {
namespace {

std::function<int(const std::filesystem::path&)>& remove_hook() {
  static std::function<int(const std::filesystem::path&)> hook;
  return hook;
}

// The index steps of the innermost change that `change_listed` runs on this thread: the first
// failure of one that `index_step` left for later.
struct IndexSteps {
  std::optional<OpError> left;
};
thread_local IndexSteps* t_index_steps = nullptr;

// The failure of the index file itself that a change met while bringing its files into the index,
// for the runner, which mends the file before it records the change.
thread_local std::optional<OpError> t_index_damage;

Status remove_file(const store::RootDir& dir, const std::filesystem::path& path) {
  if (const auto& hook = remove_hook()) {
    if (const int err = hook(path); err != 0) return std::unexpected(OpError::fs_errno(path, err));
    return {};
  }
  return store::remove_file_in(dir, path);
}

}  // namespace

ScopedRemoveHook::ScopedRemoveHook(std::function<int(const std::filesystem::path&)> remove)
    : prev_(std::exchange(remove_hook(), std::move(remove))) {}

ScopedRemoveHook::~ScopedRemoveHook() { remove_hook() = std::move(prev_); }

Result<std::filesystem::path> file_path(const OpContext& ctx, Mode mode,
                                        const std::filesystem::path& rel) {
  auto resolved = store::resolve_under_root(ctx.project.root, rel);
  if (!resolved || mode == Mode::Execute) return resolved;
  return ctx.project.root / rel;
}

OperationPreview preview_of(const Plan& plan) {
  OperationPreview out;
  for (const FileChange& c : plan.changes) {
    out.changes.push_back(PreviewChange{path_text(c.path), c.kind, c.before, c.after});
  }
  return out;
}

Status reindex(const OpContext& ctx, IndexKind kind, const std::filesystem::path& path) {
  return reindex(ctx.index, ctx.project, kind, path);
}

Status reindex(const index::IndexHandle& index, const Project& project, IndexKind kind,
               const std::filesystem::path& path) {
  Result<bool> r = true;
  switch (kind) {
    case IndexKind::None:
      return {};
    case IndexKind::Task:
      r = index::reindex_task_file(index, project, path);
      break;
    case IndexKind::Doc:
      // A file the index's walk of docs/ does not list (written, moved or copied there under
      // another name) would be indexed now and dropped by the next rebuild or reconcile while the
      // file stays: it stays out of the index, as they leave it.
      if (!explorer_ops::indexed_doc(project.root / "docs", path)) return {};
      r = index::reindex_doc_file(index, project, path);
      break;
    case IndexKind::Epic:
      r = index::reindex_epic_file(index, project, path);
      break;
    case IndexKind::Sprint:
      r = index::reindex_sprint_file(index, project, path);
      break;
    case IndexKind::Milestone:
      r = index::reindex_milestone_file(index, project, path);
      break;
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

namespace {

// The error of reading an entity file's planned text back with its own reader, if any.
Status read_back(const FileChange& c) {
  const std::string& text = *c.after;
  auto fail = [](OpError e) -> Status { return std::unexpected(std::move(e)); };
  switch (c.index) {
    case IndexKind::Task:
      if (auto r = parser::parse_taskfile(text, c.path); !r) return fail(std::move(r.error()));
      break;
    case IndexKind::Epic:
      if (auto r = parser::parse_epicfile(text, c.path); !r) return fail(std::move(r.error()));
      break;
    case IndexKind::Sprint:
      if (auto r = parser::parse_sprintfile(text, c.path); !r) return fail(std::move(r.error()));
      break;
    case IndexKind::Milestone:
      if (auto r = parser::parse_milestonefile(text, c.path); !r) {
        return fail(std::move(r.error()));
      }
      break;
    case IndexKind::None:
    case IndexKind::Doc:
      break;
  }
  return {};
}

// Entity files are written from their records; a value the reader refuses to take back (an
// instant outside the years 0000 to 9999, written with a sign) would leave the entity unreadable
// after this save. Checked before anything is written, so the file stays as it was.
Status check_entity_texts(const std::vector<FileChange>& changes) {
  for (const FileChange& c : changes) {
    if (c.kind == PreviewKind::Delete || !c.after) continue;
    if (auto ok = read_back(c); !ok) {
      return std::unexpected(OpError::internal(fmt::format(
          "refusing to write {}: the text would not read back: {}", path_text(c.path),
          ok.error().to_string())));
    }
  }
  return {};
}

// Carries the changes out; every file written that has index rows goes into `indexed_written`.
Status apply_in_order(const OpContext& ctx, const std::vector<FileChange>& changes,
                      std::vector<std::filesystem::path>& indexed_written) {
  std::vector<const FileChange*> written;
  for (const FileChange& c : changes) {
    if (c.kind == PreviewKind::Delete) {
      if (c.index != IndexKind::None) {
        if (auto ok = index::remove_path(ctx.index, c.path); !ok) return ok;
      }
      if (auto ok = remove_file(ctx.project.dir, c.path); !ok) {
        // The file is still there: give it its rows back; the removal's error is the answer.
        (void)reindex(ctx, c.index, c.path);
        return ok;
      }
      continue;
    }
    const std::string_view text = c.after ? std::string_view(*c.after) : std::string_view();
    if (auto ok = store::atomic_write(c.dir.valid() ? c.dir : ctx.project.dir, c.path, text);
        !ok) {
      return ok;
    }
    written.push_back(&c);
    if (c.index != IndexKind::None) indexed_written.push_back(c.path);
  }
  // Every file is written: the change is made, whatever becomes of its rows.
  for (const FileChange* c : written) {
    if (auto ok = index_step(reindex(ctx, c->index, c->path)); !ok) return ok;
  }
  return {};
}

// What `change_listed` leaves behind: the change's own result, and whether the listed files are
// left named in the list for the next command because they could not be brought in step now.
struct ListedOutcome {
  Status changed;
  bool left_listed = false;
};

ListedOutcome run_listed(const OpContext& ctx, const std::vector<ListedFile>& files,
                         const std::function<Status()>& change) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(files.size());
  for (const ListedFile& f : files) paths.push_back(f.path);
  auto pending = PendingChanges::begin(ctx.project, paths);
  if (!pending) return {std::unexpected(std::move(pending.error()))};
  IndexSteps steps;
  IndexSteps* const outer = std::exchange(t_index_steps, &steps);
  ListedOutcome out{change()};
  t_index_steps = outer;
  if (!out.changed || steps.left) {
    // One more try for every listed file; what still fails stays listed for the next command.
    std::optional<OpError> failed;
    for (const ListedFile& f : files) {
      auto ok = repair::bring_in_step(ctx.project, ctx.index, f.index, f.path);
      if (!ok && !failed) failed = std::move(ok.error());
    }
    if (failed) {
      pending->keep();
      out.left_listed = true;
      if (failed->kind() == OpError::Kind::Index && index::met_damage(failed->sqlite_code()) &&
          !t_index_damage) {
        t_index_damage = *failed;
      }
      // The change stands: the user learns why the index may answer from stale rows meanwhile.
      if (out.changed) {
        diag::notice("corvane::ops",
                     fmt::format("{}: the change could not be brought into the index; listed for "
                                 "the next command ({})",
                                 file_names(ctx.project.root, paths), failed->to_string()));
      }
    }
  }
  return out;
}

// What a failed call that wrote indexed files adds to its error: the files stay written and the
// call recorded no audit entry, so that nobody repeats a create or a comment believing it lost.
std::string written_note(const OpContext& ctx, const std::vector<std::filesystem::path>& written,
                         bool left_listed) {
  const std::string names = file_names(ctx.project.root, written);
  const std::string_view was = written.size() == 1 ? "was" : "were";
  if (left_listed) {
    return fmt::format(
        "{} {} written and will be brought into the index by the next command that opens the "
        "project or changes it; no audit entry was recorded",
        names, was);
  }
  return fmt::format("{} {} written and indexed, but no audit entry was recorded", names, was);
}

}  // namespace

std::optional<OpError> take_index_damage() { return std::exchange(t_index_damage, std::nullopt); }

OpError with_note(const OpError& err, std::string_view note) {
  auto joined = [&](const std::string& text) { return fmt::format("{}; {}", text, note); };
  switch (err.kind()) {
    case OpError::Kind::Fs: {
      IoError cause = *err.cause();
      cause.text = joined(cause.text);
      return OpError::fs(err.path(), std::move(cause));
    }
    case OpError::Kind::Parse:
      return OpError::parse(err.path(), joined(err.message()));
    case OpError::Kind::Index:
      return OpError::index(joined(err.message())).with_sqlite_code(err.sqlite_code());
    case OpError::Kind::Search:
      return OpError::search(joined(err.message())).with_sqlite_code(err.sqlite_code());
    case OpError::Kind::Serialization:
      return OpError::serialization(joined(err.message()));
    case OpError::Kind::Internal:
      break;
  }
  return OpError::internal(joined(err.message()));
}

std::string file_names(const std::filesystem::path& root,
                       const std::vector<std::filesystem::path>& paths) {
  // A folder's worth of documents would drown the message: the first few stand for the rest,
  // unless only one would be left over.
  constexpr std::size_t kNamed = 3;
  const std::size_t shown = paths.size() > kNamed + 1 ? kNamed : paths.size();
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && shown == paths.size() ? " and " : ", ";
    out += path_text(store::relative_to_root(root, paths[i]));
  }
  if (shown < paths.size()) out += fmt::format(" and {} more", paths.size() - shown);
  return out;
}

Status check_changes(const OpContext& ctx, const std::vector<FileChange>& changes) {
  // Nothing is touched unless every path stays inside the project once its links are followed.
  for (const FileChange& c : changes) {
    auto inside = store::resolve_under_root(ctx.project.root,
                                            store::relative_to_root(ctx.project.root, c.path));
    if (!inside) return std::unexpected(std::move(inside.error()));
  }
  return check_entity_texts(changes);
}

Status apply_changes(const OpContext& ctx, const std::vector<FileChange>& changes,
                     OnFailure on_failure) {
  if (changes.empty()) return {};
  if (auto ok = check_changes(ctx, changes); !ok) return ok;
  std::vector<ListedFile> files;
  files.reserve(changes.size());
  for (const FileChange& c : changes) files.push_back(ListedFile{c.path, c.index});
  std::vector<std::filesystem::path> written;
  ListedOutcome out = run_listed(ctx, files, [&] { return apply_in_order(ctx, changes, written); });
  if (out.changed || written.empty() || on_failure == OnFailure::PutBack) return out.changed;
  return std::unexpected(
      with_note(out.changed.error(), written_note(ctx, written, out.left_listed)));
}

Status change_listed(const OpContext& ctx, const std::vector<ListedFile>& files,
                     const std::function<Status()>& change) {
  return run_listed(ctx, files, change).changed;
}

Status index_step(Status indexed) {
  if (indexed || t_index_steps == nullptr) return indexed;
  if (!t_index_steps->left) t_index_steps->left = std::move(indexed.error());
  return {};
}

Status record_audit(const OpContext& ctx, AuditSink& sink, std::string_view op_name,
                    const json::Value& input, std::vector<std::string> files_changed,
                    std::optional<std::string> undo, std::optional<std::string> prior_status) {
  return sink.record(AuditEntry::make(std::string(op_name), ctx.actor, ops::params_digest(input),
                                      std::move(files_changed), std::move(undo),
                                      std::move(prior_status)));
}

Status record_partial_audit(const OpContext& ctx, AuditSink& sink, std::string_view op_name,
                            const json::Value& input, std::vector<std::string> files_changed,
                            std::optional<std::string> undo) {
  return sink.record_partial(AuditEntry::make(std::string(op_name), ctx.actor,
                                              ops::params_digest(input), std::move(files_changed),
                                              std::move(undo)));
}

Result<json::Value> commit(const OpContext& ctx, AuditSink& sink, std::string_view op_name,
                           const json::Value& input, Plan plan) {
  if (auto ok = apply_changes(ctx, plan.changes); !ok)
    return std::unexpected(std::move(ok.error()));
  // Everything that depended on the held project.json state is on disk now.
  plan.held.reset();
  std::vector<std::string> files;
  files.reserve(plan.changes.size());
  for (const FileChange& c : plan.changes) files.push_back(path_text(c.path));
  if (auto ok = record_audit(ctx, sink, op_name, input, std::move(files), std::move(plan.undo),
                             std::move(plan.prior_status));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::move(plan.output);
}

}  // namespace corvane::mutation

namespace corvane {

Result<json::Value> MutatingOp::execute(const OpContext& ctx, json::Value input,
                                        AuditSink& sink) const {
  auto p = plan(ctx, input, mutation::Mode::Execute);
  if (!p) return std::unexpected(std::move(p.error()));
  return mutation::commit(ctx, sink, name(), input, std::move(*p));
}

Result<OperationPreview> MutatingOp::preview(const OpContext& ctx, json::Value input) const {
  auto p = plan(ctx, input, mutation::Mode::Preview);
  if (!p) return std::unexpected(std::move(p.error()));
  if (auto ok = mutation::check_changes(ctx, p->changes); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return mutation::preview_of(*p);
}

}  // namespace corvane

namespace corvane::undo {

Result<std::filesystem::path> resolve_stored_path(const OpContext& ctx, std::string_view stored,
                                                  Under under) {
  const std::filesystem::path path(stored);
  if (under == Under::Docs) return store::doc_file_path(ctx.project.root, path);
  return store::resolve_under_root(ctx.project.root, path);
}

Status write_back(const OpContext& ctx, std::string_view stored, std::string_view before,
                  Under under, mutation::IndexKind kind) {
  auto path = resolve_stored_path(ctx, stored, under);
  if (!path) return std::unexpected(std::move(path.error()));
  return mutation::change_listed(ctx, {{*path, kind}}, [&]() -> Status {
    if (auto ok = store::atomic_write(ctx.project.dir, *path, before); !ok) return ok;
    return mutation::index_step(mutation::reindex(ctx, kind, *path));
  });
}

Status ensure_fits(const OpContext& ctx, std::size_t undo_bytes) {
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const int limit = sqlite3_limit(lock->conn().raw(), SQLITE_LIMIT_LENGTH, -1);
  if (undo_bytes <= static_cast<std::size_t>(limit)) return {};
  return std::unexpected(
      OpError::internal(fmt::format("undo record too large to store: {} bytes", undo_bytes)));
}

Status remove_if_present(const store::RootDir& dir, const std::filesystem::path& path) {
  auto removed = store::remove_file_in(dir, path);
  if (removed) return {};
  // Nothing at the path, or no folder on the way to it: nothing to remove. A path leading out
  // of the project is refused, never taken for a file already gone.
  const IoError* cause = removed.error().cause();
  if (cause != nullptr &&
      (cause->code == ENOENT || cause->code == ENOTDIR || cause->code == ELOOP)) {
    return {};
  }
  return removed;
}

Status remove_created_file(const OpContext& ctx, std::string_view undo_data) {
  auto rec = decode<UndoCreate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto path = resolve_stored_path(ctx, rec->path);
  if (!path) return std::unexpected(std::move(path.error()));
  return mutation::change_listed(ctx, {{*path}},
                                 [&] { return remove_if_present(ctx.project.dir, *path); });
}

Status restore_updated_file(const OpContext& ctx, std::string_view undo_data) {
  auto rec = decode<UndoUpdate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return write_back(ctx, rec->path, rec->before, Under::Root, mutation::IndexKind::None);
}

Status restore_deleted_file(const OpContext& ctx, std::string_view undo_data,
                            mutation::IndexKind kind, Under under) {
  auto rec = decode<UndoDelete>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return write_back(ctx, rec->path, rec->before, under, kind);
}

}  // namespace corvane::undo
