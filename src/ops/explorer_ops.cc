#include "ops/explorer_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/file_id.h"
#include "common/unicode.h"
#include "index/indexer.h"
#include "ops/undo.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"

namespace corvane::explorer_ops {

namespace fs = std::filesystem;

namespace {

RenameHooks& rename_hooks() {
  static RenameHooks hooks;
  return hooks;
}

// One rename beneath the folder, or the tests' instead.
Status rename_call(const store::RootDir& dir, const fs::path& from, const fs::path& to,
                   bool no_replace) {
  if (const auto& hook = rename_hooks().rename) {
    const int err = hook(from, to, no_replace);
    if (err == 0) return {};
    return std::unexpected(OpError::fs_errno(from, err));
  }
  return store::rename_in(dir, from, to, no_replace ? store::Replace::No : store::Replace::Yes);
}

void pause(std::chrono::milliseconds ms) {
  if (const auto& hook = rename_hooks().sleep) return hook(ms);
  std::this_thread::sleep_for(ms);
}

// The errno value of a failed rename, 0 for one refused without one (a path leading out).
int errno_of(const OpError& err) {
  const IoError* cause = err.cause();
  return cause != nullptr ? cause->code : 0;
}

// One rename; without replacing when asked, where the file system can say so (EEXIST), else
// after a test of the destination.
Status rename_once(const store::RootDir& dir, const fs::path& from, const fs::path& to,
                   bool no_replace) {
  if (!no_replace) return rename_call(dir, from, to, false);
  auto done = rename_call(dir, from, to, true);
  if (done || (errno_of(done.error()) != EINVAL && errno_of(done.error()) != ENOSYS)) return done;
  if (store::entry_exists_in(dir, to)) return std::unexpected(OpError::fs_errno(from, EEXIST));
  return rename_call(dir, from, to, false);
}

bool is_separator(char c) { return c == '/'; }

}  // namespace

OpError fs_error(const fs::path& path, IoError cause) {
  return OpError::fs(path, std::move(cause));
}

Result<fs::path> resolve_folder_path(const fs::path& root, std::string_view rel) {
  return store::doc_file_path(root, fs::path(rel));
}

Result<store::RootDir> open_docs(const Project& project) {
  return project.dir.open_folder(project.root / "docs");
}

bool entry_taken(const store::RootDir& docs, const fs::path& path) {
  return path == docs.path() || store::entry_exists_in(docs, path);
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool indexed_doc(const fs::path& docs_dir, const fs::path& path) {
  const fs::path rel = path.lexically_relative(docs_dir);
  std::string last;
  for (const fs::path& part : rel) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    if (name.starts_with('.') || !unicode::is_valid_utf8(name)) return false;
    last = name;
  }
  return last.ends_with(".md");
}

namespace {

// A docs-relative name like that of `path` below `docs_dir` that keeps to the rule: each name
// without its leading dots (a folder name left empty is dropped, a file name left empty is
// "untitled"), and the file name's extension, as a copy name drops it, replaced by ".md".
std::string doc_name_like(const fs::path& docs_dir, const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& part : path.lexically_relative(docs_dir)) {
    if (!part.empty() && part != "." && part != "..") names.push_back(part.native());
  }
  const auto undotted = [](std::string name) {
    name.erase(0, name.find_first_not_of('.'));
    return name;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (std::string name = undotted(names[i]); !name.empty()) out += name + "/";
  }
  std::string file = names.empty() ? std::string() : undotted(names.back());
  if (file.empty()) file = "untitled";
  if (const std::size_t dot = file.rfind('.'); dot != std::string::npos && !file.ends_with(".md")) {
    file.resize(dot);
  }
  if (!file.ends_with(".md")) file += ".md";
  return out + file;
}

}  // namespace

Status check_doc_name(const Project& project, const fs::path& path, std::string_view rel) {
  const fs::path docs_dir = project.root / "docs";
  if (indexed_doc(docs_dir, path)) return {};
  return std::unexpected(OpError::internal(fmt::format(
      "invalid doc name `{}`: a doc's file name must end in `.md`, and no file or folder name on "
      "its path may begin with a dot; try `{}`",
      rel, doc_name_like(docs_dir, path))));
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

Result<std::string> derive_copy_name(const fs::path& root, const store::RootDir& docs,
                                     std::string_view rel) {
  const CopyNameParts parts = copy_name_parts(rel);
  const std::string prefix = parts.parent.empty() ? parts.stem : parts.parent + "/" + parts.stem;
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? prefix + " copy.md" : fmt::format("{} copy {}.md", prefix, n);
    auto path = resolve_folder_path(root, candidate);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!entry_taken(docs, *path)) return candidate;
  }
  return std::unexpected(OpError::internal("could not derive non-colliding copy name"));
}

Status rename_with_retry(const store::RootDir& dir, const fs::path& from, const fs::path& to,
                         const OpError* exists_error) {
  const bool no_replace = exists_error != nullptr;
  auto done = rename_once(dir, from, to, no_replace);
  if (!done && errno_of(done.error()) != 0 &&
      io_error_kind(errno_of(done.error())) == IoErrorKind::PermissionDenied) {
    pause(std::chrono::milliseconds(50));
    done = rename_once(dir, from, to, no_replace);
  }
  if (done) return {};
  if (errno_of(done.error()) == EEXIST && exists_error) return std::unexpected(*exists_error);
  const IoError* cause = done.error().cause();
  if (cause == nullptr) return done;
  return std::unexpected(fs_error(to, *cause));
}

ScopedRenameHooks::ScopedRenameHooks(RenameHooks hooks)
    : prev_(std::exchange(rename_hooks(), std::move(hooks))) {}

ScopedRenameHooks::~ScopedRenameHooks() { rename_hooks() = std::move(prev_); }

}  // namespace corvane::explorer_ops

namespace corvane {

namespace fs = std::filesystem;
using explorer_ops::entry_taken;
using explorer_ops::fs_error;
using explorer_ops::open_docs;
using explorer_ops::resolve_folder_path;
using explorer_ops::within;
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

Status create_parent(const store::RootDir& docs, const fs::path& path) {
  if (!path.has_parent_path()) return {};
  return store::create_folders(docs, path.parent_path());
}

// Executing, creates the folders on the way to `path`; previewing, fails as that would, making
// nothing.
Status make_parent(const store::RootDir& docs, const fs::path& path, Mode mode) {
  if (mode == Mode::Execute) return create_parent(docs, path);
  if (!path.has_parent_path()) return {};
  return store::can_create_folders(docs, path.parent_path());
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

// Removes the file at a stored path below docs/ when something is there, then its index rows.
Status remove_doc_and_rows(const OpContext& ctx, const fs::path& path) {
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  return change_docs(ctx, {path}, [&]() -> Status {
    if (auto ok = store::remove_file_in(*docs, path); !ok) {
      const IoError* cause = ok.error().cause();
      if (cause == nullptr || cause->code != ENOENT) return ok;
    }
    return mutation::index_step(index::remove_path(ctx.index, path));
  });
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
    if (auto ok = index::remove_path(ctx.index, p); !ok) return ok;
    done.insert(path_text(p));
  }
  for (const std::string& p : *others) {
    if (done.contains(p)) continue;
    if (auto ok = index::remove_path(ctx.index, fs::path(p)); !ok) return ok;
  }
  return {};
}

// The Markdown documents a folder move carries: those below the folder, or the source alone when
// it is one plain Markdown file (the walk lists nothing for a start that is a file). A link is
// never listed.
std::vector<fs::path> documents_at(const store::RootDir& docs, const fs::path& path) {
  auto st = store::lstat_in(docs, path);
  if (!st || !*st || S_ISDIR((*st)->st_mode) || S_ISLNK((*st)->st_mode)) {
    return store::walk_markdown_files(docs, path);
  }
  const std::string name = path.filename().native();
  if (S_ISREG((*st)->st_mode) && unicode::is_valid_utf8(name) && !name.starts_with('.') &&
      path.extension() == ".md") {
    return {path};
  }
  return {};
}

// After a failure part-way, the documents still under the folder get their rows back (best
// effort); the failure itself is the answer.
OpError reindex_left_behind(const OpContext& ctx, const store::RootDir& docs, const fs::path& dir,
                            OpError err) {
  for (const fs::path& p : documents_at(docs, dir)) {
    (void)index::reindex_doc_file(ctx.index, ctx.project, p);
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
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (entry_taken(*docs, *path)) {
    return std::unexpected(OpError::internal(fmt::format("doc already exists: {}", in->rel_path)));
  }
  if (auto ok = explorer_ops::check_doc_name(ctx.project, *path, in->rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = make_parent(*docs, *path, mode); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::string content =
      in->body && !in->body->empty() ? *in->body : "# " + in->title.value_or("Untitled") + "\n\n";
  const std::string path_str = path_text(*path);
  Plan plan;
  plan.output = record::to_value(DocCreateOutput{path_str, in->rel_path});
  plan.undo = undo::encode(UndoDocCreate{path_str});
  plan.changes.push_back(FileChange{PreviewKind::Create, std::move(*path), std::nullopt,
                                    std::move(content), IndexKind::Doc, std::move(*docs)});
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

namespace {

// Where a document or a folder moves from and to, beneath docs/.
struct Move {
  fs::path from;
  fs::path to;
  store::RootDir docs;
};

OpError doc_destination_taken(std::string_view to_rel) {
  return OpError::internal(fmt::format("destination already exists: {}", to_rel));
}

// What a document move checks before anything changes: both paths under docs/, a document at the
// source, nothing at the destination, nothing in the way of its folders. Executing, the folders
// are made.
Result<Move> check_doc_move(const OpContext& ctx, const DocMoveInput& in, Mode mode) {
  auto paths = resolve_both(ctx.project.root, in.from_rel, in.to_rel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto& [from, to] = *paths;
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  auto st = store::stat_in(*docs, from);
  if (!st || !*st) return std::unexpected(not_found(from, "source doc not found"));
  // A folder would move, then fail to index as a document, leaving no audit entry behind.
  if (S_ISDIR((*st)->st_mode)) {
    return std::unexpected(
        fs_error(from, IoError::custom(IoErrorKind::IsADirectory, "is a folder")));
  }
  if (entry_taken(*docs, to)) return std::unexpected(doc_destination_taken(in.to_rel));
  if (auto ok = explorer_ops::check_doc_name(ctx.project, to, in.to_rel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = make_parent(*docs, to, mode); !ok) return std::unexpected(std::move(ok.error()));
  return Move{std::move(from), std::move(to), std::move(*docs)};
}

}  // namespace

Result<json::Value> DocMoveOp::execute(const OpContext& ctx, json::Value input,
                                       AuditSink& sink) const {
  auto in = decode_input<DocMoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto move = check_doc_move(ctx, *in, Mode::Execute);
  if (!move) return std::unexpected(std::move(move.error()));
  const auto& [from, to, docs] = *move;
  const OpError exists = doc_destination_taken(in->to_rel);
  auto moved = change_docs(ctx, {from, to}, [&]() -> Status {
    if (auto ok = explorer_ops::rename_with_retry(docs, from, to, &exists); !ok) return ok;
    // The document is moved: its rows follow, or are left to the pending changes.
    if (auto ok = mutation::index_step(index::remove_path(ctx.index, from)); !ok) return ok;
    return mutation::index_step(mutation::reindex(ctx, IndexKind::Doc, to));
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
  auto move = check_doc_move(ctx, *in, Mode::Preview);
  if (!move) return std::unexpected(std::move(move.error()));
  OperationPreview out;
  out.changes.push_back(PreviewChange{path_text(move->from), PreviewKind::Delete, {}, {}});
  out.changes.push_back(PreviewChange{path_text(move->to), PreviewKind::Create, {}, {}});
  return out;
}

Status DocMoveOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoDocMove>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto paths = resolve_both(ctx.project.root, rec->from_path, rec->to_path);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (!store::exists_in(*docs, to)) return {};
  if (auto ok = create_parent(*docs, from); !ok) return ok;
  const OpError exists =
      OpError::internal(fmt::format("destination already exists: {}", rec->from_path));
  return change_docs(ctx, {to, from}, [&]() -> Status {
    if (auto ok = explorer_ops::rename_with_retry(*docs, to, from, &exists); !ok) return ok;
    if (auto ok = mutation::index_step(index::remove_path(ctx.index, to)); !ok) return ok;
    return mutation::index_step(mutation::reindex(ctx, IndexKind::Doc, from));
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
  auto source = resolve_folder_path(root, in->rel_path);
  if (!source) return std::unexpected(std::move(source.error()));
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (!store::exists_in(*docs, *source)) {
    return std::unexpected(not_found(*source, "source doc not found"));
  }
  std::string dest_rel;
  if (in->to_rel) {
    dest_rel = *in->to_rel;
  } else {
    auto derived = explorer_ops::derive_copy_name(root, *docs, in->rel_path);
    if (!derived) return std::unexpected(std::move(derived.error()));
    dest_rel = std::move(*derived);
  }
  auto dest = resolve_folder_path(root, dest_rel);
  if (!dest) return std::unexpected(std::move(dest.error()));
  if (entry_taken(*docs, *dest)) {
    return std::unexpected(
        OpError::internal(fmt::format("copy destination already exists: {}", dest_rel)));
  }
  if (auto ok = explorer_ops::check_doc_name(ctx.project, *dest, dest_rel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Read first: an unreadable source leaves no folders behind for the copy.
  auto bytes = store::read_bytes(*docs, *source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto ok = make_parent(*docs, *dest, mode); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::string copy_str = path_text(*dest);
  Plan plan;
  plan.output = record::to_value(DocDuplicateOutput{in->rel_path, dest_rel, copy_str});
  plan.undo = undo::encode(UndoDocDuplicate{copy_str});
  // A preview names the copy without its content.
  std::optional<std::string> after;
  if (mode == Mode::Execute) after = std::move(*bytes);
  plan.changes.push_back(FileChange{PreviewKind::Create, std::move(*dest), std::nullopt,
                                    std::move(after), IndexKind::Doc, std::move(*docs)});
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
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (auto ok = store::create_folders(*docs, *dir); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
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
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (auto ok = store::can_create_folders(*docs, *dir); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OperationPreview out;
  out.changes.push_back(PreviewChange{path_text(*dir), PreviewKind::Create, {}, {}});
  return out;
}

Status FolderCreateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoFolderCreate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto dir = stored_doc_path(ctx, rec->dir_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  // Only an empty folder goes; anything put in it since keeps it. The docs folder itself has no
  // name inside itself: its own folder removes it.
  (void)store::remove_folder_in(*dir == docs->path() ? ctx.project.dir : *docs, *dir);
  return {};
}

// ---- folder.move ----------------------------------------------------------------------------

json::Value FolderMoveOp::input_schema() const { return schema::root_schema<FolderMoveInput>(); }

json::Value FolderMoveOp::output_schema() const { return schema::root_schema<FolderMoveOutput>(); }

namespace {

OpError folder_destination_taken(std::string_view to_rel) {
  return OpError::internal(fmt::format("destination folder already exists: {}", to_rel));
}

// What a folder move checks before anything changes: both paths under docs/, something at the
// source, nothing at the destination, a destination outside the source, nothing in the way of
// its folders. Executing, the folders are made.
Result<Move> check_folder_move(const OpContext& ctx, const FolderMoveInput& in, Mode mode) {
  auto paths = resolve_both(ctx.project.root, in.from_rel, in.to_rel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto& [from, to] = *paths;
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (!entry_taken(*docs, from)) {
    return std::unexpected(not_found(from, "source folder not found"));
  }
  if (entry_taken(*docs, to)) return std::unexpected(folder_destination_taken(in.to_rel));
  // The rename would refuse it anyway, but only after the parents were made inside the source.
  if (within(to, from)) return std::unexpected(fs_error(to, IoError::from_errno(EINVAL)));
  if (auto ok = make_parent(*docs, to, mode); !ok) return std::unexpected(std::move(ok.error()));
  return Move{std::move(from), std::move(to), std::move(*docs)};
}

}  // namespace

Result<json::Value> FolderMoveOp::execute(const OpContext& ctx, json::Value input,
                                          AuditSink& sink) const {
  auto in = decode_input<FolderMoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto checked = check_folder_move(ctx, *in, Mode::Execute);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto& [from, to, docs] = *checked;
  const std::vector<fs::path> old_docs = documents_at(docs, from);
  const OpError exists = folder_destination_taken(in->to_rel);
  std::vector<fs::path> new_docs;
  auto moved = change_docs(ctx, joined(old_docs, moved_paths(old_docs, from, to)), [&]() -> Status {
    if (auto ok = explorer_ops::rename_with_retry(docs, from, to, &exists); !ok) return ok;
    // The folder is moved: the rows follow, or are left to the pending changes.
    if (auto ok = mutation::index_step(remove_rows_under(ctx, from, old_docs)); !ok) return ok;
    new_docs = documents_at(docs, to);
    for (const fs::path& p : new_docs) {
      auto ok = index_status(index::reindex_doc_file(ctx.index, ctx.project, p));
      if (auto left = mutation::index_step(std::move(ok)); !left) return left;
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
  auto checked = check_folder_move(ctx, *in, Mode::Preview);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path& from = checked->from;
  OperationPreview out;
  out.changes.push_back(
      PreviewChange{path_text(from), PreviewKind::Update, in->from_rel, in->to_rel});
  return out;
}

Status FolderMoveOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoFolderMove>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto paths = resolve_both(ctx.project.root, rec->from_abs, rec->to_abs);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [from, to] = *paths;
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (!store::exists_in(*docs, to)) return {};
  const OpError exists =
      OpError::internal(fmt::format("destination folder already exists: {}", rec->from_abs));
  if (entry_taken(*docs, from)) return std::unexpected(exists);
  if (within(from, to)) return std::unexpected(fs_error(from, IoError::from_errno(EINVAL)));
  if (auto ok = create_parent(*docs, from); !ok) return ok;
  const std::vector<fs::path> moved_docs = documents_at(*docs, to);
  return change_docs(ctx, joined(moved_docs, moved_paths(moved_docs, to, from)), [&]() -> Status {
    if (auto ok = remove_rows_under(ctx, to, moved_docs); !ok) {
      return std::unexpected(reindex_left_behind(ctx, *docs, to, std::move(ok.error())));
    }
    if (auto ok = explorer_ops::rename_with_retry(*docs, to, from, &exists); !ok) {
      return std::unexpected(reindex_left_behind(ctx, *docs, to, std::move(ok.error())));
    }
    // The folder is back: the rows follow, or are left to the pending changes.
    for (const fs::path& p : documents_at(*docs, from)) {
      auto ok = index_status(index::reindex_doc_file(ctx.index, ctx.project, p));
      if (auto left = mutation::index_step(std::move(ok)); !left) return left;
    }
    return {};
  });
}

// ---- folder.delete --------------------------------------------------------------------------

namespace {

OpError not_a_folder(const fs::path& dir) {
  return fs_error(dir, IoError::custom(IoErrorKind::NotADirectory, "not a folder"));
}

// Only a real folder is deleted: a file would fail the removal after losing its rows, and a link
// would go while the documents read through it stay. Nothing there is "folder not found".
Status refuse_non_folder(const store::RootDir& docs, const fs::path& dir) {
  auto st = store::lstat_in(docs, dir);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return std::unexpected(not_found(dir, "folder not found"));
  if (!S_ISDIR((*st)->st_mode)) return std::unexpected(not_a_folder(dir));
  return {};
}

// Removes the folder `dir` below docs/ with everything in it, and nothing else. The folder is
// held open, and found to be the one at its name (a link there is not), before anything in it
// goes; it is emptied through that handle, and its own entry goes last as an empty folder. So its
// name swapped for a link meanwhile leads no removal elsewhere, and fails the deletion.
// `removed` hears of each entry below the folder that is gone, and `seen` of each before it goes
// (it may refuse it), named below `dir`.
Status remove_folder_tree(const store::RootDir& docs, const fs::path& dir,
                          const store::RemovedEntry& removed, const store::EntrySeen& seen) {
  auto folder = docs.open_folder(dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto entry = store::lstat_in(docs, dir);
  if (!entry) return std::unexpected(std::move(entry.error()));
  struct stat held {};
  if (::fstat(folder->fd(), &held) != 0) return std::unexpected(OpError::fs_errno(dir, errno));
  if (!*entry || !S_ISDIR((*entry)->st_mode) || !FileId::of(held).is(**entry)) {
    return std::unexpected(not_a_folder(dir));
  }
  const fs::path& named = folder->path();
  const auto as_named = [&](const fs::path& p) {
    return named == dir ? p : dir / p.lexically_relative(named);
  };
  auto emptied = store::empty_folder(
      *folder, [&](const fs::path& p) { removed(as_named(p)); },
      [&](const fs::path& p, mode_t mode) { return seen(as_named(p), mode); });
  if (!emptied) return emptied;
  return store::remove_folder_in(docs, dir);
}

// The folder a docs-relative path names for deletion: never `docs` itself.
Result<fs::path> folder_to_delete(const fs::path& root, std::string_view rel) {
  auto dir = resolve_folder_path(root, rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto docs_dir = resolve_folder_path(root, "");
  if (!docs_dir) return std::unexpected(std::move(docs_dir.error()));
  if (*dir == *docs_dir) {
    return std::unexpected(OpError::internal("refusing to delete the docs folder itself"));
  }
  return dir;
}

}  // namespace

json::Value FolderDeleteOp::input_schema() const {
  return schema::root_schema<FolderDeleteInput>();
}

json::Value FolderDeleteOp::output_schema() const {
  return schema::root_schema<FolderDeleteOutput>();
}

namespace {

// What a folder deletion takes and records, as its plan found it.
struct DeletedEntry {
  fs::path path;
  // The entry's type (S_IFMT bits): a folder or a regular file.
  mode_t type = 0;
  bool folder() const { return S_ISDIR(type); }
};

// A folder deletion worked out before anything is removed: the folder, every file below it read
// for the undo record, what the removal may take, the changed files and the undo record itself.
struct FolderDeletion {
  fs::path dir;
  store::RootDir docs_folder;
  // Every entry below the folder, sorted by path: each file in the undo record, and the folders.
  std::vector<DeletedEntry> entries;
  UndoFolderDelete record;
  std::string undo;
};

// The refusal of an entry below the folder that the undo record cannot put back: the folder
// stays whole.
OpError unrecordable(const fs::path& path, std::string_view what) {
  return fs_error(path, IoError::custom(IoErrorKind::InvalidInput,
                                        fmt::format("{} cannot be put back by the undo record; "
                                                    "nothing was deleted",
                                                    what)));
}

// The entry of a found path as the undo record can hold it: a folder, or a file with a name in
// text; anything else refuses the deletion.
Result<DeletedEntry> recordable_entry(const fs::path& path, mode_t mode) {
  if (!unicode::is_valid_utf8(path.filename().native())) {
    return std::unexpected(unrecordable(path, "a name that is not UTF-8"));
  }
  if (S_ISDIR(mode) || S_ISREG(mode)) return DeletedEntry{path, mode & S_IFMT};
  if (S_ISLNK(mode)) return std::unexpected(unrecordable(path, "a link"));
  return std::unexpected(unrecordable(path, "a special file"));
}

// The files of a deletion with the index rows that follow each: the documents the index's walk
// lists, and none for every other file.
std::vector<mutation::ListedFile> listed_files(const fs::path& docs_dir,
                                               const std::vector<fs::path>& files) {
  std::vector<mutation::ListedFile> out;
  out.reserve(files.size());
  for (const fs::path& p : files) {
    out.push_back({p, explorer_ops::indexed_doc(docs_dir, p) ? IndexKind::Doc : IndexKind::None});
  }
  return out;
}

// What a folder deletion reads and checks before anything is removed: a real folder below docs/
// that the removal can take whole, every file below it readable and recordable, an undo record
// the audit log can store.
Result<FolderDeletion> plan_folder_delete(const OpContext& ctx, const FolderDeleteInput& in) {
  auto dir = folder_to_delete(ctx.project.root, in.rel_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto docs_folder = open_docs(ctx.project);
  if (!docs_folder) return std::unexpected(std::move(docs_folder.error()));
  if (auto ok = refuse_non_folder(*docs_folder, *dir); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A removal stopped part-way by what it meets (a branch deeper than it goes, a folder it cannot
  // open) would leave files gone that the look below finds and reads: refused here instead. The
  // same look finds every entry the removal would take.
  std::vector<std::pair<fs::path, mode_t>> found;
  if (auto ok = store::can_remove_tree_in(*docs_folder, *dir,
                                          [&](const fs::path& p, mode_t mode) -> Status {
                                            found.emplace_back(p, mode);
                                            return {};
                                          });
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::sort(found.begin(), found.end());
  std::vector<DeletedEntry> entries;
  entries.reserve(found.size());
  for (const auto& [p, mode] : found) {
    auto entry = recordable_entry(p, mode);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  UndoFolderDelete rec{path_text(*dir), {}};
  for (const DeletedEntry& e : entries) {
    if (e.folder()) continue;
    auto bytes = store::read_bytes(*docs_folder, e.path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    rec.docs.push_back(
        CapturedDoc{path_text(e.path), std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
  }
  // Nothing is deleted unless its undo record can be stored.
  std::string undo_bytes = undo::encode(rec);
  auto limit = stored_length_limit(ctx);
  if (!limit) return std::unexpected(std::move(limit.error()));
  if (static_cast<std::int64_t>(undo_bytes.size()) > *limit) {
    return std::unexpected(OpError::internal(
        fmt::format("undo record too large to store: {} bytes", undo_bytes.size())));
  }
  return FolderDeletion{std::move(*dir), std::move(*docs_folder), std::move(entries),
                        std::move(rec), std::move(undo_bytes)};
}

// The files a deletion takes, in its record's order.
std::vector<fs::path> deleted_file_paths(const FolderDeletion& d) {
  std::vector<fs::path> out;
  out.reserve(d.record.docs.size());
  for (const DeletedEntry& e : d.entries) {
    if (!e.folder()) out.push_back(e.path);
  }
  return out;
}

// The changed files of a deletion: its files, then the folder.
std::vector<std::string> deleted_files(const UndoFolderDelete& rec) {
  std::vector<std::string> files;
  files.reserve(rec.docs.size() + 1);
  for (const CapturedDoc& doc : rec.docs) files.push_back(doc.abs_path);
  files.push_back(rec.abs_dir);
  return files;
}

// The removal's check of each entry it comes to: only what the plan found, as it found it, goes.
// An entry that came since is not in the undo record, and stops the removal.
store::EntrySeen planned_only(const FolderDeletion& d) {
  std::unordered_map<std::string, mode_t> planned;
  planned.reserve(d.entries.size());
  for (const DeletedEntry& e : d.entries) planned.emplace(e.path.native(), e.type);
  return [planned = std::move(planned)](const fs::path& p, mode_t mode) -> Status {
    auto it = planned.find(p.native());
    if (it != planned.end() && it->second == (mode & S_IFMT)) return {};
    return std::unexpected(fs_error(
        p, IoError::custom(IoErrorKind::Other,
                           "came after the deletion read the folder, so its undo record does not "
                           "hold it; left in place")));
  };
}

}  // namespace

Result<json::Value> FolderDeleteOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const {
  auto in = decode_input<FolderDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto planned = plan_folder_delete(ctx, *in);
  if (!planned) return std::unexpected(std::move(planned.error()));
  FolderDeletion& d = *planned;
  const std::vector<fs::path> files = deleted_file_paths(d);
  const std::vector<mutation::ListedFile> listed = listed_files(d.docs_folder.path(), files);
  std::vector<fs::path> docs;
  for (const mutation::ListedFile& f : listed) {
    if (f.index == IndexKind::Doc) docs.push_back(f.path);
  }
  std::unordered_set<std::string> gone;
  bool removed_any = false;
  auto removed = mutation::change_listed(ctx, listed, [&]() -> Status {
    if (auto ok = remove_rows_under(ctx, d.dir, docs); !ok) {
      return std::unexpected(reindex_left_behind(ctx, d.docs_folder, d.dir, std::move(ok.error())));
    }
    auto ok = remove_folder_tree(
        d.docs_folder, d.dir,
        [&](const fs::path& p) {
          removed_any = true;
          gone.insert(path_text(p));
        },
        planned_only(d));
    if (!ok) {
      return std::unexpected(reindex_left_behind(ctx, d.docs_folder, d.dir, std::move(ok.error())));
    }
    return {};
  });
  if (!removed) {
    if (!removed_any) return std::unexpected(std::move(removed.error()));
    // What went before the failure stands: its entry holds the files it took, to be written back.
    std::erase_if(d.record.docs,
                  [&](const CapturedDoc& doc) { return !gone.contains(doc.abs_path); });
    if (auto ok = mutation::record_partial_audit(ctx, sink, name(), input, deleted_files(d.record),
                                                 undo::encode(d.record));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::unexpected(std::move(removed.error()));
  }
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, deleted_files(d.record),
                                       std::move(d.undo));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(FolderDeleteOutput{in->rel_path, files.size()});
}

Result<OperationPreview> FolderDeleteOp::preview(const OpContext& ctx, json::Value input) const {
  auto in = decode_input<FolderDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto planned = plan_folder_delete(ctx, *in);
  if (!planned) return std::unexpected(std::move(planned.error()));
  OperationPreview out;
  for (const fs::path& p : deleted_file_paths(*planned)) {
    out.changes.push_back(PreviewChange{path_text(p), PreviewKind::Delete, {}, {}});
  }
  return out;
}

Status FolderDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoFolderDelete>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto dir = stored_doc_path(ctx, rec->abs_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto docs = open_docs(ctx.project);
  if (!docs) return std::unexpected(std::move(docs.error()));
  if (auto ok = store::create_folders(*docs, *dir); !ok) return ok;
  std::vector<fs::path> paths;
  paths.reserve(rec->docs.size());
  for (const CapturedDoc& doc : rec->docs) {
    auto path = stored_doc_path(ctx, doc.abs_path);
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  const std::vector<mutation::ListedFile> listed = listed_files(docs->path(), paths);
  return mutation::change_listed(ctx, listed, [&]() -> Status {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::vector<std::uint8_t>& captured = rec->docs[i].bytes;
      if (auto ok = create_parent(*docs, paths[i]); !ok) return ok;
      const std::string_view bytes(reinterpret_cast<const char*>(captured.data()), captured.size());
      if (auto ok = store::atomic_write(*docs, paths[i], bytes); !ok) return ok;
      // A picture or any other file that is no document comes back without index rows.
      if (listed[i].index != IndexKind::Doc) continue;
      auto ok = index_status(index::reindex_doc_file(ctx.index, ctx.project, paths[i]));
      if (auto left = mutation::index_step(std::move(ok)); !left) return left;
    }
    return {};
  });
}

}  // namespace corvane
