#include "ops/explorer_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/unicode.h"
#include "index/indexer.h"
#include "ops/epic_ops.h"
#include "ops/planning.h"
#include "ops/undo.h"
#include "parser/planning_file.h"
#include "parser/task_file.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::explorer_ops {

namespace fs = std::filesystem;

namespace {

RenameHooks& rename_hooks() {
  static RenameHooks hooks;
  return hooks;
}

int system_rename(const fs::path& from, const fs::path& to, bool no_replace) {
  const int rc = no_replace
                     ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                     : ::rename(from.c_str(), to.c_str());
  return rc == 0 ? 0 : errno;
}

int rename_call(const fs::path& from, const fs::path& to, bool no_replace) {
  if (const auto& hook = rename_hooks().rename) return hook(from, to, no_replace);
  return system_rename(from, to, no_replace);
}

void pause(std::chrono::milliseconds ms) {
  if (const auto& hook = rename_hooks().sleep) return hook(ms);
  std::this_thread::sleep_for(ms);
}

// Whether anything is at the path, a dangling link included.
bool any_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// One rename; without replacing when asked, where the file system can say so (EEXIST), else
// after a test of the destination.
int rename_once(const fs::path& from, const fs::path& to, bool no_replace) {
  if (!no_replace) return rename_call(from, to, false);
  const int err = rename_call(from, to, true);
  if (err != EINVAL && err != ENOSYS) return err;
  if (any_entry(to)) return EEXIST;
  return rename_call(from, to, false);
}

bool is_separator(char c) { return c == '/'; }

}  // namespace

OpError fs_error(const fs::path& path, IoError cause) {
  return OpError::fs(path, std::move(cause));
}

Result<fs::path> resolve_folder_path(const fs::path& root, std::string_view rel) {
  return store::doc_file_path(root, fs::path(rel));
}

CopyNameParts copy_name_parts(std::string_view rel) {
  // Components as (begin, end) offsets into the text.
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  std::size_t i = 0;
  while (i < rel.size()) {
    while (i < rel.size() && is_separator(rel[i])) ++i;
    const std::size_t b = i;
    while (i < rel.size() && !is_separator(rel[i])) ++i;
    if (i > b) parts.emplace_back(b, i);
  }
  // "." names nothing, except as the leading component of a relative text.
  auto is_dot = [&](std::size_t k) {
    return rel.substr(parts[k].first, parts[k].second - parts[k].first) == ".";
  };
  const bool leading_dot = !parts.empty() && parts[0].first == 0 && is_dot(0);
  while (!parts.empty() && is_dot(parts.size() - 1) && !(leading_dot && parts.size() == 1)) {
    parts.pop_back();
  }
  CopyNameParts out;
  if (parts.empty()) {
    out.stem = "untitled";
    return out;
  }
  const std::size_t fb = parts.back().first;
  const std::size_t fe = parts.back().second;
  const std::string_view final_name = rel.substr(fb, fe - fb);
  parts.pop_back();
  // The parent: the text up to the last kept component before the final one.
  while (!parts.empty() && is_dot(parts.size() - 1) && !(leading_dot && parts.size() == 1)) {
    parts.pop_back();
  }
  if (!parts.empty()) {
    out.parent = std::string(rel.substr(0, parts.back().second));
  } else if (fb > 0 && is_separator(rel[0])) {
    out.parent = "/";
  }
  // A final ".." or a lone "." names no file.
  if (final_name == ".." || final_name == ".") {
    out.stem = "untitled";
    return out;
  }
  const std::size_t dot = final_name.rfind('.');
  out.stem = std::string(dot == std::string_view::npos || dot == 0 ? final_name
                                                                   : final_name.substr(0, dot));
  return out;
}

Result<std::string> derive_copy_name(const fs::path& root, std::string_view rel) {
  const CopyNameParts parts = copy_name_parts(rel);
  const std::string prefix = parts.parent.empty() ? parts.stem : parts.parent + "/" + parts.stem;
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? prefix + " copy.md" : fmt::format("{} copy {}.md", prefix, n);
    auto path = resolve_folder_path(root, candidate);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!store::exists(*path)) return candidate;
  }
  return std::unexpected(OpError::internal("could not derive non-colliding copy name"));
}

Status rename_with_retry(const fs::path& from, const fs::path& to, const OpError* exists_error) {
  const bool no_replace = exists_error != nullptr;
  int err = rename_once(from, to, no_replace);
  if (err != 0 && io_error_kind(err) == IoErrorKind::PermissionDenied) {
    pause(std::chrono::milliseconds(50));
    err = rename_once(from, to, no_replace);
  }
  if (err == 0) return {};
  if (err == EEXIST && exists_error) return std::unexpected(*exists_error);
  return std::unexpected(fs_error(to, IoError::from_errno(err)));
}

ScopedRenameHooks::ScopedRenameHooks(RenameHooks hooks)
    : prev_(std::exchange(rename_hooks(), std::move(hooks))) {}

ScopedRenameHooks::~ScopedRenameHooks() { rename_hooks() = std::move(prev_); }

}  // namespace corvane::explorer_ops

namespace corvane {

namespace fs = std::filesystem;
using explorer_ops::fs_error;
using explorer_ops::resolve_folder_path;
using mutation::FileChange;
using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

namespace {

// A path stored in an undo record, resolved under docs/ again so that a crafted record cannot
// reach outside it.
Result<fs::path> stored_doc_path(const OpContext& ctx, std::string_view stored) {
  return resolve_folder_path(ctx.project.root, stored);
}

// A source and a destination text resolved under docs/, the source first.
Result<std::pair<fs::path, fs::path>> resolve_both(const fs::path& root, std::string_view from_rel,
                                                   std::string_view to_rel) {
  auto from = resolve_folder_path(root, from_rel);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = resolve_folder_path(root, to_rel);
  if (!to) return std::unexpected(std::move(to.error()));
  return std::pair{std::move(*from), std::move(*to)};
}

Status create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  return store::create_dirs(path.parent_path());
}

OpError not_found(const fs::path& path, std::string text) {
  return fs_error(path, IoError::custom(IoErrorKind::NotFound, std::move(text)));
}

Status index_status(Result<bool> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Runs a change of documents with their paths named among the pending changes.
Status change_docs(const OpContext& ctx, const std::vector<fs::path>& docs,
                   const std::function<Status()>& change) {
  std::vector<mutation::ListedFile> files;
  files.reserve(docs.size());
  for (const fs::path& p : docs) files.push_back(mutation::ListedFile{p, IndexKind::Doc});
  return mutation::change_listed(ctx, files, change);
}

// Where each listed document of a moved folder (or the moved file itself) lies afterwards.
std::vector<fs::path> moved_paths(const std::vector<fs::path>& docs, const fs::path& from,
                                  const fs::path& to) {
  std::vector<fs::path> out;
  out.reserve(docs.size());
  for (const fs::path& p : docs) out.push_back(p == from ? to : to / p.lexically_relative(from));
  return out;
}

// Both lists, the first one first.
std::vector<fs::path> joined(std::vector<fs::path> a, const std::vector<fs::path>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Removes the file at a stored path when something is there, then its index rows.
Status remove_doc_and_rows(const OpContext& ctx, const fs::path& path) {
  return change_docs(ctx, {path}, [&]() -> Status {
    if (store::exists(path)) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(OpError::fs_errno(path, errno));
    }
    return indexer::remove_path(ctx.index, path);
  });
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The paths of every index row kept under the folder, whatever the file's extension.
Result<std::vector<std::string>> indexed_paths_under(const OpContext& ctx, const fs::path& dir) {
  const std::string text = path_text(dir);
  // Byte order: every "<dir>/..." lies between "<dir>/" and "<dir>0". The statement binds the
  // texts without copying them, so they outlive it.
  const std::string low = text + "/";
  const std::string high = text + "0";
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stmt =
      lock->conn().prepare_cached("SELECT path FROM files_meta WHERE path > ?1 AND path < ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_all(low, high); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<std::string> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.emplace_back((*stmt)->column_text(0));
  }
  return out;
}

// Removes the index rows of the listed documents, then of whatever else was indexed under the
// folder, so that no row points into a folder that is gone.
Status remove_rows_under(const OpContext& ctx, const fs::path& dir,
                         const std::vector<fs::path>& listed) {
  auto others = indexed_paths_under(ctx, dir);
  if (!others) return std::unexpected(std::move(others.error()));
  std::unordered_set<std::string> done;
  for (const fs::path& p : listed) {
    if (auto ok = indexer::remove_path(ctx.index, p); !ok) return ok;
    done.insert(path_text(p));
  }
  for (const std::string& p : *others) {
    if (done.contains(p)) continue;
    if (auto ok = indexer::remove_path(ctx.index, fs::path(p)); !ok) return ok;
  }
  return {};
}

// The Markdown documents a folder move carries: those below the folder, or the source alone when
// it is one plain Markdown file (the walk lists nothing for a start that is a file). A link is
// never listed.
std::vector<fs::path> documents_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return store::walk_markdown_files(path);
  }
  const std::string name = path.filename().native();
  if (S_ISREG(st.st_mode) && unicode::is_valid_utf8(name) && !name.starts_with('.') &&
      path.extension() == ".md") {
    return {path};
  }
  return {};
}

// After a failure part-way, the documents still under the folder get their rows back (best
// effort); the failure itself is the answer.
OpError reindex_left_behind(const OpContext& ctx, const fs::path& dir, OpError err) {
  for (const fs::path& p : documents_at(dir)) {
    (void)indexer::reindex_doc_file(ctx.index, ctx.project, p);
  }
  return err;
}

std::vector<std::string> texts_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const fs::path& p : paths) out.push_back(path_text(p));
  return out;
}

// The longest value the index database stores.
Result<std::int64_t> stored_length_limit(const OpContext& ctx) {
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return ::sqlite3_limit(lock->conn().raw(), SQLITE_LIMIT_LENGTH, -1);
}

}  // namespace

// ---- doc.create -----------------------------------------------------------------------------

json::Value DocCreateOp::input_schema() const { return schema::root_schema<DocCreateInput>(); }

json::Value DocCreateOp::output_schema() const { return schema::root_schema<DocCreateOutput>(); }

Result<Plan> DocCreateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<DocCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto path = resolve_folder_path(ctx.project.root, in->rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (mode == Mode::Execute) {
    if (store::exists(*path)) {
      return std::unexpected(
          OpError::internal(fmt::format("doc already exists: {}", in->rel_path)));
    }
    if (auto ok = create_parent(*path); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::string content =
      in->body && !in->body->empty() ? *in->body : "# " + in->title.value_or("Untitled") + "\n\n";
  const std::string path_str = path_text(*path);
  Plan plan;
  plan.output = record::to_value(DocCreateOutput{path_str, in->rel_path});
  plan.undo = undo::encode(UndoDocCreate{path_str});
  plan.changes.push_back(FileChange{PreviewKind::Create, std::move(*path), std::nullopt,
                                    std::move(content), IndexKind::Doc});
  return plan;
}

Status DocCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoDocCreate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto path = stored_doc_path(ctx, rec->path);
  if (!path) return std::unexpected(std::move(path.error()));
  return remove_doc_and_rows(ctx, *path);
}

// ---- doc.move -------------------------------------------------------------------------------

json::Value DocMoveOp::input_schema() const { return schema::root_schema<DocMoveInput>(); }

json::Value DocMoveOp::output_schema() const { return schema::root_schema<DocMoveOutput>(); }

Result<json::Value> DocMoveOp::execute(const OpContext& ctx, json::Value input,
                                       AuditSink& sink) const {
  auto in = decode_input<DocMoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto paths = resolve_both(ctx.project.root, in->from_rel, in->to_rel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    return std::unexpected(not_found(from, "source doc not found"));
  // A folder would move, then fail to index as a document, leaving no audit entry behind.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(
        fs_error(from, IoError::custom(IoErrorKind::IsADirectory, "is a folder")));
  }
  const OpError exists =
      OpError::internal(fmt::format("destination already exists: {}", in->to_rel));
  if (store::exists(to)) return std::unexpected(exists);
  if (auto ok = create_parent(to); !ok) return std::unexpected(std::move(ok.error()));
  auto moved = change_docs(ctx, {from, to}, [&]() -> Status {
    if (auto ok = explorer_ops::rename_with_retry(from, to, &exists); !ok) return ok;
    if (auto ok = indexer::remove_path(ctx.index, from); !ok) return ok;
    return index_status(indexer::reindex_doc_file(ctx.index, ctx.project, to));
  });
  if (!moved) return std::unexpected(std::move(moved.error()));
  const std::string from_str = path_text(from);
  const std::string to_str = path_text(to);
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, {from_str, to_str},
                                       undo::encode(UndoDocMove{from_str, to_str}));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(DocMoveOutput{in->from_rel, in->to_rel, to_str});
}

Result<OperationPreview> DocMoveOp::preview(const OpContext& ctx, json::Value input) const {
  auto in = decode_input<DocMoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto paths = resolve_both(ctx.project.root, in->from_rel, in->to_rel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  OperationPreview out;
  out.changes.push_back(PreviewChange{path_text(from), PreviewKind::Delete, {}, {}});
  out.changes.push_back(PreviewChange{path_text(to), PreviewKind::Create, {}, {}});
  return out;
}

Status DocMoveOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoDocMove>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto paths = resolve_both(ctx.project.root, rec->from_path, rec->to_path);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  if (!store::exists(to)) return {};
  if (auto ok = create_parent(from); !ok) return ok;
  const OpError exists =
      OpError::internal(fmt::format("destination already exists: {}", rec->from_path));
  return change_docs(ctx, {to, from}, [&]() -> Status {
    if (auto ok = explorer_ops::rename_with_retry(to, from, &exists); !ok) return ok;
    if (auto ok = indexer::remove_path(ctx.index, to); !ok) return ok;
    return index_status(indexer::reindex_doc_file(ctx.index, ctx.project, from));
  });
}

// ---- doc.duplicate --------------------------------------------------------------------------

json::Value DocDuplicateOp::input_schema() const {
  return schema::root_schema<DocDuplicateInput>();
}

json::Value DocDuplicateOp::output_schema() const {
  return schema::root_schema<DocDuplicateOutput>();
}

Result<Plan> DocDuplicateOp::plan(const OpContext& ctx, const json::Value& input, Mode mode) const {
  auto in = decode_input<DocDuplicateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  const fs::path& root = ctx.project.root;
  std::optional<fs::path> source;
  if (mode == Mode::Execute) {
    auto from = resolve_folder_path(root, in->rel_path);
    if (!from) return std::unexpected(std::move(from.error()));
    if (!store::exists(*from)) return std::unexpected(not_found(*from, "source doc not found"));
    source = std::move(*from);
  }
  std::string dest_rel;
  if (in->to_rel) {
    dest_rel = *in->to_rel;
  } else {
    auto derived = explorer_ops::derive_copy_name(root, in->rel_path);
    if (!derived) return std::unexpected(std::move(derived.error()));
    dest_rel = std::move(*derived);
  }
  auto dest = resolve_folder_path(root, dest_rel);
  if (!dest) return std::unexpected(std::move(dest.error()));

  std::optional<std::string> bytes;
  if (mode == Mode::Execute) {
    if (store::exists(*dest)) {
      return std::unexpected(
          OpError::internal(fmt::format("copy destination already exists: {}", dest_rel)));
    }
    // Read first: an unreadable source leaves no folders behind for the copy.
    auto read = store::read_bytes(*source);
    if (!read) return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
    if (auto ok = create_parent(*dest); !ok) return std::unexpected(std::move(ok.error()));
  }
  const std::string copy_str = path_text(*dest);
  Plan plan;
  plan.output = record::to_value(DocDuplicateOutput{in->rel_path, dest_rel, copy_str});
  plan.undo = undo::encode(UndoDocDuplicate{copy_str});
  plan.changes.push_back(FileChange{PreviewKind::Create, std::move(*dest), std::nullopt,
                                    std::move(bytes), IndexKind::Doc});
  return plan;
}

Status DocDuplicateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoDocDuplicate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto path = stored_doc_path(ctx, rec->copy_path);
  if (!path) return std::unexpected(std::move(path.error()));
  return remove_doc_and_rows(ctx, *path);
}

// ---- folder.create --------------------------------------------------------------------------

json::Value FolderCreateOp::input_schema() const {
  return schema::root_schema<FolderCreateInput>();
}

json::Value FolderCreateOp::output_schema() const {
  return schema::root_schema<FolderCreateOutput>();
}

Result<json::Value> FolderCreateOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const {
  auto in = decode_input<FolderCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto dir = resolve_folder_path(ctx.project.root, in->rel_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto ok = store::create_dirs(*dir); !ok) return std::unexpected(std::move(ok.error()));
  const std::string dir_str = path_text(*dir);
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, {dir_str},
                                       undo::encode(UndoFolderCreate{dir_str}));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(FolderCreateOutput{in->rel_path});
}

Result<OperationPreview> FolderCreateOp::preview(const OpContext& ctx, json::Value input) const {
  auto in = decode_input<FolderCreateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto dir = resolve_folder_path(ctx.project.root, in->rel_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  OperationPreview out;
  out.changes.push_back(PreviewChange{path_text(*dir), PreviewKind::Create, {}, {}});
  return out;
}

Status FolderCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoFolderCreate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto dir = stored_doc_path(ctx, rec->dir_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Only an empty folder goes; anything put in it since keeps it.
  if (store::exists(*dir)) (void)::rmdir(dir->c_str());
  return {};
}

// ---- folder.move ----------------------------------------------------------------------------

json::Value FolderMoveOp::input_schema() const { return schema::root_schema<FolderMoveInput>(); }

json::Value FolderMoveOp::output_schema() const { return schema::root_schema<FolderMoveOutput>(); }

Result<json::Value> FolderMoveOp::execute(const OpContext& ctx, json::Value input,
                                          AuditSink& sink) const {
  auto in = decode_input<FolderMoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto paths = resolve_both(ctx.project.root, in->from_rel, in->to_rel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  if (!store::exists(from)) return std::unexpected(not_found(from, "source folder not found"));
  const OpError exists =
      OpError::internal(fmt::format("destination folder already exists: {}", in->to_rel));
  if (store::exists(to)) return std::unexpected(exists);
  // The rename would refuse it anyway, but only after the parents were made inside the source.
  if (within(to, from)) return std::unexpected(fs_error(to, IoError::from_errno(EINVAL)));

  const std::vector<fs::path> old_docs = documents_at(from);
  if (auto ok = create_parent(to); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<fs::path> new_docs;
  auto moved = change_docs(ctx, joined(old_docs, moved_paths(old_docs, from, to)), [&]() -> Status {
    if (auto ok = explorer_ops::rename_with_retry(from, to, &exists); !ok) return ok;
    if (auto ok = remove_rows_under(ctx, from, old_docs); !ok) {
      return std::unexpected(reindex_left_behind(ctx, to, std::move(ok.error())));
    }
    new_docs = documents_at(to);
    for (const fs::path& p : new_docs) {
      if (auto ok = indexer::reindex_doc_file(ctx.index, ctx.project, p); !ok) {
        return std::unexpected(reindex_left_behind(ctx, to, std::move(ok.error())));
      }
    }
    return {};
  });
  if (!moved) return std::unexpected(std::move(moved.error()));
  std::vector<std::string> files = texts_of(old_docs);
  for (std::string& p : texts_of(new_docs)) files.push_back(std::move(p));
  if (auto ok =
          mutation::record_audit(ctx, sink, name(), input, std::move(files),
                                 undo::encode(UndoFolderMove{path_text(from), path_text(to)}));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(FolderMoveOutput{in->from_rel, in->to_rel, new_docs.size()});
}

Result<OperationPreview> FolderMoveOp::preview(const OpContext& ctx, json::Value input) const {
  auto in = decode_input<FolderMoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto from = resolve_folder_path(ctx.project.root, in->from_rel);
  if (!from) return std::unexpected(std::move(from.error()));
  OperationPreview out;
  out.changes.push_back(
      PreviewChange{path_text(*from), PreviewKind::Update, in->from_rel, in->to_rel});
  return out;
}

Status FolderMoveOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoFolderMove>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto paths = resolve_both(ctx.project.root, rec->from_abs, rec->to_abs);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  if (!store::exists(to)) return {};
  const OpError exists =
      OpError::internal(fmt::format("destination folder already exists: {}", rec->from_abs));
  if (store::exists(from)) return std::unexpected(exists);
  if (within(from, to)) return std::unexpected(fs_error(from, IoError::from_errno(EINVAL)));
  if (auto ok = create_parent(from); !ok) return ok;
  const std::vector<fs::path> moved_docs = documents_at(to);
  return change_docs(ctx, joined(moved_docs, moved_paths(moved_docs, to, from)), [&]() -> Status {
    if (auto ok = remove_rows_under(ctx, to, moved_docs); !ok) {
      return std::unexpected(reindex_left_behind(ctx, to, std::move(ok.error())));
    }
    if (auto ok = explorer_ops::rename_with_retry(to, from, &exists); !ok) {
      return std::unexpected(reindex_left_behind(ctx, to, std::move(ok.error())));
    }
    for (const fs::path& p : documents_at(from)) {
      if (auto ok = indexer::reindex_doc_file(ctx.index, ctx.project, p); !ok) {
        return std::unexpected(reindex_left_behind(ctx, from, std::move(ok.error())));
      }
    }
    return {};
  });
}

// ---- folder.delete --------------------------------------------------------------------------

namespace {

// Only a real folder is deleted: a file would fail the removal after losing its rows, and a link
// would go while the documents read through it stay.
Status refuse_non_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(
      fs_error(dir, IoError::custom(IoErrorKind::NotADirectory, "not a folder")));
}

}  // namespace

json::Value FolderDeleteOp::input_schema() const {
  return schema::root_schema<FolderDeleteInput>();
}

json::Value FolderDeleteOp::output_schema() const {
  return schema::root_schema<FolderDeleteOutput>();
}

Result<json::Value> FolderDeleteOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const {
  auto in = decode_input<FolderDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  const fs::path& root = ctx.project.root;
  auto dir = resolve_folder_path(root, in->rel_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto docs_dir = resolve_folder_path(root, "");
  if (!docs_dir) return std::unexpected(std::move(docs_dir.error()));
  if (*dir == *docs_dir) {
    return std::unexpected(OpError::internal("refusing to delete the docs folder itself"));
  }
  if (!store::exists(*dir)) return std::unexpected(not_found(*dir, "folder not found"));
  if (auto ok = refuse_non_folder(*dir); !ok) return std::unexpected(std::move(ok.error()));

  const std::vector<fs::path> docs = store::walk_markdown_files(*dir);
  UndoFolderDelete rec{path_text(*dir), {}};
  rec.docs.reserve(docs.size());
  for (const fs::path& p : docs) {
    auto bytes = store::read_bytes(p);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    rec.docs.push_back(
        CapturedDoc{path_text(p), std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
  }
  std::vector<std::string> files = texts_of(docs);
  files.push_back(rec.abs_dir);
  // Nothing is deleted unless its undo record can be stored.
  std::string undo_bytes = undo::encode(rec);
  auto limit = stored_length_limit(ctx);
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (static_cast<std::int64_t>(undo_bytes.size()) > *limit) {
    return std::unexpected(OpError::internal(
        fmt::format("undo record too large to store: {} bytes", undo_bytes.size())));
  }

  auto removed = change_docs(ctx, docs, [&]() -> Status {
    if (auto ok = remove_rows_under(ctx, *dir, docs); !ok) {
      return std::unexpected(reindex_left_behind(ctx, *dir, std::move(ok.error())));
    }
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) {
      return std::unexpected(
          reindex_left_behind(ctx, *dir, OpError::fs(*dir, IoError::from_errno(ec.value()))));
    }
    return {};
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto ok =
          mutation::record_audit(ctx, sink, name(), input, std::move(files), std::move(undo_bytes));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(FolderDeleteOutput{in->rel_path, docs.size()});
}

Result<OperationPreview> FolderDeleteOp::preview(const OpContext& ctx, json::Value input) const {
  auto in = decode_input<FolderDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto dir = resolve_folder_path(ctx.project.root, in->rel_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A missing folder previews as an empty list; something that is not a folder is refused as
  // execute refuses it.
  if (store::exists(*dir)) {
    if (auto ok = refuse_non_folder(*dir); !ok) return std::unexpected(std::move(ok.error()));
  }
  OperationPreview out;
  for (const fs::path& p : store::walk_markdown_files(*dir)) {
    out.changes.push_back(PreviewChange{path_text(p), PreviewKind::Delete, {}, {}});
  }
  return out;
}

Status FolderDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoFolderDelete>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto dir = stored_doc_path(ctx, rec->abs_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto ok = store::create_dirs(*dir); !ok) return ok;
  std::vector<fs::path> paths;
  paths.reserve(rec->docs.size());
  for (const CapturedDoc& doc : rec->docs) {
    auto path = stored_doc_path(ctx, doc.abs_path);
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  return change_docs(ctx, paths, [&]() -> Status {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::vector<std::uint8_t>& captured = rec->docs[i].bytes;
      if (auto ok = create_parent(paths[i]); !ok) return ok;
      const std::string_view bytes(reinterpret_cast<const char*>(captured.data()), captured.size());
      if (auto ok = store::atomic_write(paths[i], bytes); !ok) return ok;
      if (auto ok = indexer::reindex_doc_file(ctx.index, ctx.project, paths[i]); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    return {};
  });
}

// ---- trees ----------------------------------------------------------------------------------

namespace {

// Folders nested deeper than this are listed without their children.
constexpr int kMaxTreeDepth = 64;

struct DirId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};

// What the walk knows of one listed entry.
struct Entry {
  std::string name;
  std::string rel;
  fs::path path;
  bool is_dir = false;
  // Metadata following links; none when it cannot be read.
  std::optional<struct stat> st;
};

// Whether `p` lies under the canonical folder `limit` once its links are resolved.
bool link_stays_under(const fs::path& p, const fs::path& limit) {
  std::error_code ec;
  const fs::path target = fs::canonical(p, ec);
  return !ec && within(target, limit);
}

// Lists `dir` recursively: `file` turns a non-folder entry into a node (or nothing), `folder`
// turns a folder entry and its children into a node. Folders come first, each group sorted by
// the lower-cased name, equal names in listing order.
template <class Node, class FileFn, class FolderFn>
class TreeWalker {
 public:
  TreeWalker(const fs::path& docs, FileFn file, FolderFn folder)
      : docs_(docs), file_(std::move(file)), folder_(std::move(folder)) {}

  Result<std::vector<Node>> walk(const fs::path& dir, const std::string& rel, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(OpError::fs_errno(dir, errno));
    std::vector<Entry> folders, files;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(d);
      if (de == nullptr) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(d);
          return std::unexpected(OpError::fs_errno(dir, err));
        }
        break;
      }
      std::string_view name(de->d_name);
      if (name.starts_with('.') || !unicode::is_valid_utf8(name)) continue;
      Entry e;
      e.name = std::string(name);
      e.rel = rel.empty() ? e.name : rel + "/" + e.name;
      e.path = dir / e.name;
      bool link = de->d_type == DT_LNK;
      if (de->d_type == DT_UNKNOWN) {
        struct stat lst {};
        link = ::lstat(e.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      }
      // A link is followed only where it stays inside docs/.
      if (link && !link_stays_under(e.path, docs_)) continue;
      if (link || de->d_type != DT_REG) {
        struct stat st {};
        if (::stat(e.path.c_str(), &st) == 0) {
          e.st = st;
          e.is_dir = S_ISDIR(st.st_mode);
        }
      }
      (e.is_dir ? folders : files).push_back(std::move(e));
    }
    ::closedir(d);

    std::vector<Node> out;
    out.reserve(folders.size() + files.size());
    for (Entry& e : sorted(std::move(folders))) {
      const DirId id{e.st->st_dev, e.st->st_ino};
      std::vector<Node> children;
      const bool on_path = std::find(path_.begin(), path_.end(), id) != path_.end();
      if (!on_path && depth < kMaxTreeDepth) {
        path_.push_back(id);
        auto sub = walk(e.path, e.rel, depth + 1);
        path_.pop_back();
        if (!sub) return std::unexpected(std::move(sub.error()));
        children = std::move(*sub);
      }
      out.push_back(folder_(e, std::move(children)));
    }
    for (Entry& e : sorted(std::move(files))) {
      if (std::optional<Node> node = file_(e)) out.push_back(std::move(*node));
    }
    return out;
  }

  // The walk of `dir`, itself on the walk's path.
  Result<std::vector<Node>> walk_root(const fs::path& base, const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) path_.push_back(DirId{st.st_dev, st.st_ino});
    std::string rel;
    if (dir != base) rel = dir.lexically_relative(base).generic_string();
    return walk(dir, rel, 0);
  }

 private:
  static std::vector<Entry> sorted(std::vector<Entry> entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      keys.emplace_back(unicode::to_lower(entries[i].name), i);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> out;
    out.reserve(entries.size());
    for (const auto& k : keys) out.push_back(std::move(entries[k.second]));
    return out;
  }

  const fs::path& docs_;
  FileFn file_;
  FolderFn folder_;
  std::vector<DirId> path_;
};

template <class Node, class FileFn, class FolderFn>
Result<std::vector<Node>> walk_tree(const fs::path& base, const fs::path& dir, const fs::path& docs,
                                    FileFn file, FolderFn folder) {
  TreeWalker<Node, FileFn, FolderFn> walker(docs, std::move(file), std::move(folder));
  return walker.walk_root(base, dir);
}

std::string instant_text(const struct timespec& t) {
  return Instant{static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)}
      .to_offset();
}

std::optional<std::string> instant_or_none(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return t->to_offset();
}

json::Value text_or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value date_or_null(const std::optional<Date>& d) {
  return d ? json::Value(d->to_string()) : json::Value(nullptr);
}

std::optional<std::uint64_t> size_of_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void sort_by_name(std::vector<ExplorerNode>& nodes) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    keys.emplace_back(unicode::to_lower(nodes[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ExplorerNode> out;
  out.reserve(nodes.size());
  for (const auto& k : keys) out.push_back(std::move(nodes[k.second]));
  nodes = std::move(out);
}

ExplorerNode entity_node(std::string name, std::string rel, ExplorerNodeKind kind, std::string id,
                         const fs::path& file, const std::optional<Instant>& created,
                         const std::optional<Instant>& updated, std::optional<std::string> status) {
  ExplorerNode n;
  n.title = name;
  n.name = std::move(name);
  n.rel_path = std::move(rel);
  n.kind = kind;
  n.id = std::move(id);
  n.size_bytes = size_of_file(file);
  n.created_at = instant_or_none(created);
  n.updated_at = instant_or_none(updated);
  n.status = std::move(status);
  return n;
}

std::vector<ExplorerNode> task_nodes(const fs::path& root) {
  std::vector<ExplorerNode> out;
  for (const fs::path& p : store::walk_markdown_files(root / "tasks")) {
    const std::string stem = p.stem().native();
    if (stem.empty() || !unicode::is_valid_utf8(stem)) continue;
    auto file = task::read_taskfile(p);
    if (!file) continue;
    const TaskMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.title, "tasks/" + stem, ExplorerNodeKind::Task, m.id.str(), p,
                                 m.created_at, m.updated_at, m.status.str());
    json::Value meta = json::Value::object();
    meta["priority"] = std::string(record::enum_name(m.priority));
    meta["story_points"] = m.story_points ? json::Value(*m.story_points) : json::Value(nullptr);
    meta["due"] = date_or_null(m.due);
    meta["start_date"] = date_or_null(m.start_date);
    meta["completed_at"] = text_or_null(instant_or_none(m.completed_at));
    meta["tags"] = m.tags;
    meta["assignees"] = m.assignees;
    meta["epic"] = text_or_null(m.epic);
    meta["sprint"] = text_or_null(m.sprint);
    meta["depends_on_count"] = m.depends_on.size();
    meta["checklist_count"] = m.checklist.size();
    meta["attachment_count"] = m.attachments.size();
    n.metadata = std::move(meta);
    n.children = explorer_ops::attachment_nodes(m.id.str(), m.attachments);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

std::vector<ExplorerNode> epic_nodes(const OpContext& ctx) {
  std::vector<ExplorerNode> out;
  auto files = store::list_epic_files(ctx.project.root);
  if (!files) return out;
  for (const fs::path& p : *files) {
    auto file = epic::read_epicfile(p);
    if (!file) continue;
    const EpicMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.name, "epics/" + m.id.str(), ExplorerNodeKind::Epic, m.id.str(),
                                 p, m.created_at, m.updated_at, m.status);
    const epic_ops::EpicTaskCounts counts = epic_ops::count_epic_tasks(ctx.index, m.name);
    json::Value progress = json::Value::object();
    progress["total_tasks"] = counts.total;
    progress["done_tasks"] = counts.done;
    progress["progress_pct"] = planning::progress_pct(counts.done, counts.total);
    json::Value meta = json::Value::object();
    meta["color"] = text_or_null(m.color);
    meta["description"] = text_or_null(m.description);
    meta["progress"] = std::move(progress);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

std::vector<ExplorerNode> sprint_nodes(const fs::path& root) {
  std::vector<ExplorerNode> out;
  auto files = store::list_sprint_files(root);
  if (!files) return out;
  const std::int64_t today = Date::today_utc().days_since_epoch();
  for (const fs::path& p : *files) {
    auto file = sprint::read_sprintfile(p);
    if (!file) continue;
    const SprintMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.name, "sprints/" + m.id.str(), ExplorerNodeKind::Sprint,
                                 m.id.str(), p, m.created_at, m.updated_at, m.status);
    const std::int64_t start = m.start_date.days_since_epoch();
    const std::int64_t end = m.end_date.days_since_epoch();
    const std::int64_t total_days = std::max<std::int64_t>(end - start, 0) + 1;
    const std::int64_t day = today < start ? 1 : std::min(today - start + 1, total_days);
    json::Value progress = json::Value::object();
    progress["day"] = day;
    progress["total_days"] = total_days;
    progress["progress_pct"] = planning::progress_pct(day, total_days);
    progress["is_active"] = start <= today && today <= end;
    progress["is_overdue"] = today > end;
    progress["not_started"] = today < start;
    json::Value meta = json::Value::object();
    meta["start_date"] = m.start_date.to_string();
    meta["end_date"] = m.end_date.to_string();
    meta["progress"] = std::move(progress);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

std::vector<ExplorerNode> milestone_nodes(const fs::path& root) {
  std::vector<ExplorerNode> out;
  auto files = store::list_milestone_files(root);
  if (!files) return out;
  for (const fs::path& p : *files) {
    auto file = milestone::read_milestonefile(p);
    if (!file) continue;
    const MilestoneMetadata& m = file->metadata;
    ExplorerNode n = entity_node(m.name, "milestones/" + m.id.str(), ExplorerNodeKind::Milestone,
                                 m.id.str(), p, m.created_at, m.updated_at, m.status);
    json::Value meta = json::Value::object();
    meta["date"] = m.date.to_string();
    meta["parent_id"] = m.parent_id ? json::Value(m.parent_id->str()) : json::Value(nullptr);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  sort_by_name(out);
  return out;
}

Result<fs::path> canonical_docs(const fs::path& docs) {
  std::error_code ec;
  fs::path canon = fs::canonical(docs, ec);
  if (ec) return std::unexpected(OpError::fs(docs, IoError::from_errno(ec.value())));
  return canon;
}

}  // namespace

ExplorerNode ExplorerNode::section(std::string id, std::string name,
                                   std::vector<ExplorerNode> children) {
  ExplorerNode n;
  n.name = std::move(name);
  n.rel_path = std::move(id);
  n.kind = ExplorerNodeKind::Section;
  n.children = std::move(children);
  return n;
}

namespace explorer_ops {

std::optional<std::string> read_doc_title(const fs::path& path) {
  auto text = store::read_bytes(path);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = unicode::trim_white_space(line);
    if (line.size() >= 2 && line.starts_with("# ")) {
      const std::string_view title = unicode::trim_white_space(line.substr(2));
      if (!title.empty()) return std::string(title);
    }
  }
  return std::nullopt;
}

ExplorerNodeKind kind_from_extension(std::string_view name) {
  using K = ExplorerNodeKind;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return K::File;
  const std::string ext = unicode::to_lower(name.substr(dot + 1));
  static const std::unordered_map<std::string_view, K> kinds = {
      {"md", K::Doc},    {"png", K::Image},  {"jpg", K::Image},  {"jpeg", K::Image},
      {"gif", K::Image}, {"svg", K::Image},  {"webp", K::Image}, {"bmp", K::Image},
      {"ico", K::Image}, {"avif", K::Image}, {"mp4", K::Video},  {"mov", K::Video},
      {"mkv", K::Video}, {"avi", K::Video},  {"m4v", K::Video},  {"webm", K::Video},
      {"pdf", K::Pdf},   {"csv", K::Csv},    {"tsv", K::Csv},    {"rs", K::Code},
      {"ts", K::Code},   {"js", K::Code},    {"sh", K::Code},    {"py", K::Code},
      {"go", K::Code},   {"rb", K::Code},    {"tsx", K::Code},   {"jsx", K::Code},
      {"yml", K::Code},  {"css", K::Code},   {"json", K::Code},  {"toml", K::Code},
      {"yaml", K::Code}, {"html", K::Code},  {"java", K::Code},  {"svelte", K::Code},
  };
  auto it = kinds.find(ext);
  return it == kinds.end() ? K::File : it->second;
}

Result<std::vector<DocTreeNode>> walk_docs_tree(const fs::path& base, const fs::path& dir,
                                                const fs::path& docs) {
  return walk_tree<DocTreeNode>(
      base, dir, docs,
      [](const Entry& e) -> std::optional<DocTreeNode> {
        const std::size_t dot = e.name.rfind('.');
        if (dot == std::string::npos || std::string_view(e.name).substr(dot + 1) != "md") {
          return std::nullopt;
        }
        return DocTreeNode{e.name, e.rel, DocNodeKind::Doc, read_doc_title(e.path), {}};
      },
      [](const Entry& e, std::vector<DocTreeNode> children) {
        return DocTreeNode{e.name, e.rel, DocNodeKind::Folder, std::nullopt, std::move(children)};
      });
}

Result<std::vector<ExplorerNode>> walk_explorer_dir(const fs::path& base, const fs::path& dir,
                                                    const fs::path& docs) {
  return walk_tree<ExplorerNode>(
      base, dir, docs,
      [](const Entry& e) -> std::optional<ExplorerNode> {
        ExplorerNode n;
        n.name = e.name;
        n.rel_path = e.rel;
        n.kind = kind_from_extension(e.name);
        if (n.kind == ExplorerNodeKind::Doc) n.title = read_doc_title(e.path);
        struct stat st {};
        const struct stat* meta = e.st ? &*e.st : nullptr;
        if (meta == nullptr && ::stat(e.path.c_str(), &st) == 0) meta = &st;
        if (meta != nullptr) {
          n.size_bytes = static_cast<std::uint64_t>(meta->st_size);
          n.updated_at = instant_text(meta->st_mtim);
        }
        return n;
      },
      [](const Entry& e, std::vector<ExplorerNode> children) {
        ExplorerNode n;
        n.name = e.name;
        n.rel_path = e.rel;
        n.kind = ExplorerNodeKind::Folder;
        n.children = std::move(children);
        return n;
      });
}

std::vector<ExplorerNode> attachment_nodes(std::string_view task_id,
                                           const std::vector<Attachment>& attachments) {
  std::vector<ExplorerNode> out;
  out.reserve(attachments.size());
  for (const Attachment& a : attachments) {
    ExplorerNode n;
    n.name = a.filename;
    n.rel_path = a.rel_path;
    n.kind = kind_from_extension(a.filename);
    n.id = a.id.to_string();
    n.size_bytes = a.size_bytes;
    n.created_at = a.added_at.to_offset();
    json::Value meta = json::Value::object();
    meta["content_type"] = text_or_null(a.content_type);
    meta["task_id"] = std::string(task_id);
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<ExplorerNode>> build_explorer_tree(const OpContext& ctx) {
  const fs::path& root = ctx.project.root;
  std::vector<ExplorerNode> sections;
  sections.reserve(5);
  sections.push_back(ExplorerNode::section("tasks", "Tasks", task_nodes(root)));
  sections.push_back(ExplorerNode::section("epics", "Epics", epic_nodes(ctx)));
  sections.push_back(ExplorerNode::section("sprints", "Sprints", sprint_nodes(root)));
  sections.push_back(ExplorerNode::section("milestones", "Milestones", milestone_nodes(root)));
  const fs::path docs = root / "docs";
  std::vector<ExplorerNode> doc_nodes;
  if (store::exists(docs)) {
    auto canon = canonical_docs(docs);
    if (!canon) return std::unexpected(std::move(canon.error()));
    auto walked = walk_explorer_dir(docs, docs, *canon);
    if (!walked) return std::unexpected(std::move(walked.error()));
    doc_nodes = std::move(*walked);
  }
  sections.push_back(ExplorerNode::section("docs", "Docs", std::move(doc_nodes)));
  return sections;
}

}  // namespace explorer_ops

// ---- docs.tree ------------------------------------------------------------------------------

json::Value DocsTreeOp::input_schema() const { return schema::root_schema<DocsTreeInput>(); }

json::Value DocsTreeOp::output_schema() const { return array_root_schema<DocTreeNode>(); }

Result<json::Value> DocsTreeOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto in = decode_input<DocsTreeInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  const fs::path docs = ctx.project.root / "docs";
  fs::path dir = docs;
  if (in->root_rel) {
    auto resolved = resolve_folder_path(ctx.project.root, *in->root_rel);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    dir = std::move(*resolved);
  }
  if (!store::exists(dir)) return json::Value::array();
  auto canon = canonical_docs(docs);
  if (!canon) return std::unexpected(std::move(canon.error()));
  auto nodes = explorer_ops::walk_docs_tree(dir, dir, *canon);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return record::to_value(*nodes);
}

// ---- explorer.tree --------------------------------------------------------------------------

json::Value ExplorerTreeOp::input_schema() const {
  return schema::root_schema<ExplorerTreeInput>();
}

json::Value ExplorerTreeOp::output_schema() const { return array_root_schema<ExplorerNode>(); }

Result<json::Value> ExplorerTreeOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink&) const {
  auto in = decode_input<ExplorerTreeInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto tree = explorer_ops::build_explorer_tree(ctx);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return record::to_value(*tree);
}

}  // namespace corvane
