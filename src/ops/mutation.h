#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "ops/operation.h"
#include "ops/result.h"
#include "project/project_lock.h"
#include "store/root_dir.h"

// The common shape of every mutating operation. One `plan` decodes and validates the input and
// works out the file changes, the output and the undo record; a preview shows the changes, and an
// execution carries them out in order (atomic writes, index in step), then records one audit
// entry holding the digest of the input as received and the undo record.
namespace corvane::mutation {

// Which index rows follow a changed file.
enum class IndexKind { None, Task, Doc, Epic, Sprint, Milestone };

// Whether a slot carries the change out or only shows it.
enum class Mode { Execute, Preview };

// One file a mutation creates, replaces or removes.
struct FileChange {
  PreviewKind kind = PreviewKind::Create;
  // Absolute: see `file_path`.
  std::filesystem::path path;
  // The text read before the change (Update and Delete).
  std::optional<std::string> before;
  // The text to write (Create and Update).
  std::optional<std::string> after;
  IndexKind index = IndexKind::None;
  // The folder the file is written beneath when it must not leave one narrower than the project
  // (documents: docs/); none for the project's root.
  store::RootDir dir;
};

// Everything one mutating call does.
struct Plan {
  std::vector<FileChange> changes;
  json::Value output;
  // The compact JSON of the undo record, when the operation has one.
  std::optional<std::string> undo;
  // The status of a task before its update, as the operation read it, for the audit entry.
  std::optional<std::string> prior_status;
  // Held until the plan has been carried out: the project.json lock of a plan that took a
  // counter number, so the new file is written before anyone else reads the counter.
  std::optional<ProjectUpdate> held;
};

// The absolute path of a project file for a plan: the safe join under the root when executing
// (the path the writers return), the plain join for a preview, which names the same file under a
// canonical root. Both refuse a path that leads outside the root.
[[nodiscard]] Result<std::filesystem::path> file_path(const OpContext& ctx, Mode mode,
                                                      const std::filesystem::path& rel);

// One preview change per planned file change; touches nothing.
OperationPreview preview_of(const Plan& plan);

// A file a change touches, and which index rows follow it.
struct ListedFile {
  std::filesystem::path path;
  IndexKind index = IndexKind::None;
};

// Runs `change`, which renames, removes or writes the listed files, with them named among the
// pending changes (`PendingChanges`: under the project lock, taken here unless the caller holds
// it), so that a process killed in between leaves the next opening a list to work off. When
// `change` fails, or an index step of it was left (`index_step`), the rows of every listed file
// are brought in step with the disk (best effort), and the list is left for the next command when
// that fails too. Returns what `change` returned.
[[nodiscard]] Status change_listed(const OpContext& ctx, const std::vector<ListedFile>& files,
                                   const std::function<Status()>& change);

// The result of an index step that follows a change already made, inside the change of
// `change_listed`: a failure (a folder on the way swapped for a link leading out, an index table
// that refuses the rows) is left to the pending changes instead of failing the change, which
// stands; the listed files are brought in step once more when the change returns, and stay
// listed for the next command if that fails too. Outside `change_listed`, the result unchanged.
[[nodiscard]] Status index_step(Status indexed);

// What the caller of `apply_changes` does when the changes fail part-way.
enum class OnFailure {
  // Leaves what was written; the error says which files with index rows were written, whether
  // they are indexed or left for the next command, and that no audit entry was recorded.
  Keep,
  // The caller writes the earlier texts back: the error is the failure alone.
  PutBack,
};

// What apply_changes refuses before touching anything: a path that leads outside the project
// root once its links are followed, or an entity text that would not read back. A preview checks
// its plan with it, so that it fails where the call would.
[[nodiscard]] Status check_changes(const OpContext& ctx, const std::vector<FileChange>& changes);

// Refuses the whole plan, touching nothing, as check_changes says. Otherwise carries the changes
// out in order: a created or updated file is
// written atomically; a removed file first loses its index rows, so a failed removal never leaves
// the text gone without an undo record, and gets them back (best effort) when the removal fails.
// The written files are reindexed last, as an `index_step` each: once every file is written the
// call succeeds. The first failure ends the call; nothing done before it is undone. Runs as
// `change_listed` with the planned files.
[[nodiscard]] Status apply_changes(const OpContext& ctx, const std::vector<FileChange>& changes,
                                   OnFailure on_failure = OnFailure::Keep);

// The error with "; " and `note` after its text, of the same kind (for Fs, after the cause).
[[nodiscard]] OpError with_note(const OpError& err, std::string_view note);

// Project files named for a message, relative to `root` where they lie under it: "a", "a and b",
// "a, b and c", or the first three and "and N more".
[[nodiscard]] std::string file_names(const std::filesystem::path& root,
                                     const std::vector<std::filesystem::path>& paths);

// Hands the one audit entry of a mutation to the sink: the digest of `input` as the caller gave
// it, the changed files in writing order, the undo record and the prior status it read.
[[nodiscard]] Status record_audit(const OpContext& ctx, AuditSink& sink, std::string_view op_name,
                                  const json::Value& input, std::vector<std::string> files_changed,
                                  std::optional<std::string> undo,
                                  std::optional<std::string> prior_status = std::nullopt);

// `record_audit` for a change that failed part-way: the entry of what it changed before the
// failure (AuditSink::record_partial).
[[nodiscard]] Status record_partial_audit(const OpContext& ctx, AuditSink& sink,
                                          std::string_view op_name, const json::Value& input,
                                          std::vector<std::string> files_changed,
                                          std::optional<std::string> undo);

// `apply_changes`, then `record_audit` with the plan's files; returns the plan's output.
[[nodiscard]] Result<json::Value> commit(const OpContext& ctx, AuditSink& sink,
                                         std::string_view op_name, const json::Value& input,
                                         Plan plan);

// Seam for tests: replaces the file removal of `apply_changes` (returning 0 or an errno value)
// while alive.
class ScopedRemoveHook {
 public:
  explicit ScopedRemoveHook(std::function<int(const std::filesystem::path&)> remove);
  ~ScopedRemoveHook();
  ScopedRemoveHook(const ScopedRemoveHook&) = delete;
  ScopedRemoveHook& operator=(const ScopedRemoveHook&) = delete;

 private:
  std::function<int(const std::filesystem::path&)> prev_;
};

// The failure of the index file itself (damage SQLite met in its pages, the file cut short) that
// the changes of this thread met since the last call while bringing their files into the index,
// handed out once: the change stands and its files are listed for the next command, and the file
// is to be mended before the change is recorded in it.
std::optional<OpError> take_index_damage();

// Brings the index rows of one written file in step.
[[nodiscard]] Status reindex(const OpContext& ctx, IndexKind kind,
                             const std::filesystem::path& path);
[[nodiscard]] Status reindex(const index::IndexHandle& index, const Project& project,
                             IndexKind kind, const std::filesystem::path& path);

}  // namespace corvane::mutation

namespace corvane {

// A mutating operation built on one plan: execute carries it out, preview shows it.
class MutatingOp : public Operation {
 public:
  bool is_mutating() const final { return true; }
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;

 protected:
  // Decodes and validates the input and works out the plan. In Preview mode it writes nothing;
  // in Execute mode it may take what must be settled before the files are written (a counter
  // number, held in `Plan::held`).
  [[nodiscard]] virtual Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                                    mutation::Mode mode) const = 0;
};

}  // namespace corvane

// Undo slots shared by several operations. Every stored path is resolved under the project root
// first, so a crafted record cannot touch a file outside the project.
namespace corvane::undo {

// Where the stored paths of an undo record must lie: under the project root, or for documents
// under `docs/`.
enum class Under { Root, Docs };

// The stored path of an undo record under the project root (or `docs/`); an escape is Fs
// "path escapes project root".
[[nodiscard]] Result<std::filesystem::path> resolve_stored_path(const OpContext& ctx,
                                                                std::string_view stored,
                                                                Under under = Under::Root);

// Writes `before` back to the stored path once it resolves, then reindexes it as `kind`.
[[nodiscard]] Status write_back(const OpContext& ctx, std::string_view stored,
                                std::string_view before, Under under, mutation::IndexKind kind);

// Refuses, before anything is changed, an undo record that the audit log could not store: one
// longer than the index database's length limit is Internal "undo record too large to store: {}
// bytes". Locks the index itself.
[[nodiscard]] Status ensure_fits(const OpContext& ctx, std::size_t undo_bytes);

// Removes the file at an already resolved path beneath the project folder `dir` (a link there is
// removed, not followed); a file that is already gone is no error.
[[nodiscard]] Status remove_if_present(const store::RootDir& dir,
                                       const std::filesystem::path& path);

// The undo of every operation whose record is `UndoCreate`: removes the created file; a file that
// is already gone is no error. Leaves counters and index rows alone.
[[nodiscard]] Status remove_created_file(const OpContext& ctx, std::string_view undo_data);

// Writes the `before` text of an `UndoUpdate` record back, without reindexing.
[[nodiscard]] Status restore_updated_file(const OpContext& ctx, std::string_view undo_data);

// Writes the `before` text of an `UndoDelete` record back and reindexes it as `kind`.
[[nodiscard]] Status restore_deleted_file(const OpContext& ctx, std::string_view undo_data,
                                          mutation::IndexKind kind, Under under = Under::Root);

}  // namespace corvane::undo
