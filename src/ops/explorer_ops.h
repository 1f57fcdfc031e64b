#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io_error.h"
#include "common/json.h"
#include "common/record.h"
#include "ops/mutation.h"
#include "ops/operation.h"
#include "parser/task_records.h"
#include "project/project.h"
#include "store/root_dir.h"

// The document explorer: documents and folders below `docs/` addressed by docs-relative paths,
// created, moved, duplicated and deleted with their index rows and undo records.
namespace corvane::explorer_ops {

// The filesystem error of a document-explorer step: the path's display text and the I/O cause.
OpError fs_error(const std::filesystem::path& path, IoError cause);

// A docs-relative text resolved under `<root>/docs` with the link-aware safe join.
[[nodiscard]] Result<std::filesystem::path> resolve_folder_path(const std::filesystem::path& root,
                                                                std::string_view rel);

// Whether `inner` is `outer` or lies below it, compared component by component.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The stem and parent of a docs-relative text as a copy name sees them: the final component
// ignores trailing separators and "." components, a final ".." leaves no stem ("untitled"), and
// the parent keeps its own text.
struct CopyNameParts {
  std::string parent;
  std::string stem;
  friend bool operator==(const CopyNameParts&, const CopyNameParts&) = default;
};
CopyNameParts copy_name_parts(std::string_view rel);

// The docs folder of the project, opened beneath its root: every document and folder of the
// explorer's operations is reached through it, so that a folder below it swapped for a link
// leading out of docs/ never leads a read, a move, a write or a removal there.
[[nodiscard]] Result<store::RootDir> open_docs(const Project& project);

// Whether anything is at a path below `docs` (the docs folder itself included), a link or a
// dangling link too.
bool entry_taken(const store::RootDir& docs, const std::filesystem::path& path);

// Whether the index's walk of the docs folder `docs_dir` lists the file at `path` below it as a
// document, the only files it keeps rows for: its name ends in ".md", and no name below the docs
// folder begins with a dot.
bool indexed_doc(const std::filesystem::path& docs_dir, const std::filesystem::path& path);

// Every operation that gives a document its name holds it to the rule above, so that no document
// is written where the docs tree and search would never show it: a name the rule refuses is the
// validation error that states the rule and names a docs-relative name keeping to it. `path` is
// `rel` resolved under the project's docs folder; `rel` is echoed as the caller gave it.
[[nodiscard]] Status check_doc_name(const Project& project, const std::filesystem::path& path,
                                    std::string_view rel);

// A free docs-relative name for a copy of `rel` in the project at `root` with the docs folder
// `docs`: "<parent>/<stem> copy.md", then " copy 2" up to " copy 999"; any entry there makes a
// name unusable.
[[nodiscard]] Result<std::string> derive_copy_name(const std::filesystem::path& root,
                                                   const store::RootDir& docs,
                                                   std::string_view rel);

// Renames `from` to `to` beneath `dir`, once more after 50 ms when the first attempt is refused
// for lack of permission; errors name `to`. With `exists_error`, an entry already at `to` is never
// replaced: that error is returned instead.
[[nodiscard]] Status rename_with_retry(const store::RootDir& dir, const std::filesystem::path& from,
                                       const std::filesystem::path& to,
                                       const OpError* exists_error = nullptr);

// Seams for tests: the rename call in place of the one beneath the folder (returns 0 or an errno
// value) and the pause between attempts.
struct RenameHooks {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to,
                    bool no_replace)>
      rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Replaces the hooks while alive.
class ScopedRenameHooks {
 public:
  explicit ScopedRenameHooks(RenameHooks hooks);
  ~ScopedRenameHooks();
  ScopedRenameHooks(const ScopedRenameHooks&) = delete;
  ScopedRenameHooks& operator=(const ScopedRenameHooks&) = delete;

 private:
  RenameHooks prev_;
};

}  // namespace corvane::explorer_ops

namespace corvane {

// ---- doc.create -------------------------------------------------------------------------------

struct DocCreateInput {
  std::string rel_path;
  std::optional<std::string> title;
  std::optional<std::string> body;

  template <class V>
  static void describe(V& v) {
    const record::Default<record::Null> null{};
    v.record("DocCreateInput");
    v.field("rel_path", &DocCreateInput::rel_path,
            record::Doc{"Project-relative path under `<root>/docs/`, e.g. `notes/intro.md`."});
    v.field("title", &DocCreateInput::title, null);
    v.field("body", &DocCreateInput::body, null);
  }
};

struct DocCreateOutput {
  std::string path;
  std::string rel_path;

  template <class V>
  static void describe(V& v) {
    v.record("DocCreateOutput");
    v.field("path", &DocCreateOutput::path);
    v.field("rel_path", &DocCreateOutput::rel_path);
  }
};

struct UndoDocCreate {
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoDocCreate");
    v.field("path", &UndoDocCreate::path);
  }
};

// ---- doc.move ---------------------------------------------------------------------------------

struct DocMoveInput {
  std::string from_rel;
  std::string to_rel;

  template <class V>
  static void describe(V& v) {
    v.record("DocMoveInput");
    v.field("from_rel", &DocMoveInput::from_rel);
    v.field("to_rel", &DocMoveInput::to_rel);
  }
};

struct DocMoveOutput {
  std::string from_rel;
  std::string to_rel;
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("DocMoveOutput");
    v.field("from_rel", &DocMoveOutput::from_rel);
    v.field("to_rel", &DocMoveOutput::to_rel);
    v.field("path", &DocMoveOutput::path);
  }
};

struct UndoDocMove {
  std::string from_path;
  std::string to_path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoDocMove");
    v.field("from_path", &UndoDocMove::from_path);
    v.field("to_path", &UndoDocMove::to_path);
  }
};

// ---- doc.duplicate ----------------------------------------------------------------------------

struct DocDuplicateInput {
  std::string rel_path;
  std::optional<std::string> to_rel;

  template <class V>
  static void describe(V& v) {
    v.record("DocDuplicateInput");
    v.field("rel_path", &DocDuplicateInput::rel_path);
    v.field("to_rel", &DocDuplicateInput::to_rel, record::Default<record::Null>{});
  }
};

struct DocDuplicateOutput {
  std::string rel_path;
  std::string to_rel;
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("DocDuplicateOutput");
    v.field("rel_path", &DocDuplicateOutput::rel_path);
    v.field("to_rel", &DocDuplicateOutput::to_rel);
    v.field("path", &DocDuplicateOutput::path);
  }
};

struct UndoDocDuplicate {
  std::string copy_path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoDocDuplicate");
    v.field("copy_path", &UndoDocDuplicate::copy_path);
  }
};

// "doc.create": a new document below docs/, with the given body or a one-line heading.
class DocCreateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "doc.create"; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "doc.move": renames one document inside docs/, its index rows following it.
class DocMoveOp : public Operation {
 public:
  std::string_view name() const override { return "doc.move"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

// "doc.duplicate": a byte-for-byte copy of one document, under a given or derived name.
class DocDuplicateOp : public MutatingOp {
 public:
  std::string_view name() const override { return "doc.duplicate"; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// ---- folder.create ----------------------------------------------------------------------------

struct FolderCreateInput {
  std::string rel_path;

  template <class V>
  static void describe(V& v) {
    v.record("FolderCreateInput");
    v.field("rel_path", &FolderCreateInput::rel_path,
            record::Doc{"Project-relative path under `<root>/docs/`, e.g. `guides/api`."});
  }
};

struct FolderCreateOutput {
  std::string rel_path;

  template <class V>
  static void describe(V& v) {
    v.record("FolderCreateOutput");
    v.field("rel_path", &FolderCreateOutput::rel_path);
  }
};

struct UndoFolderCreate {
  std::string dir_path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoFolderCreate");
    v.field("dir_path", &UndoFolderCreate::dir_path);
  }
};

// ---- folder.move ------------------------------------------------------------------------------

struct FolderMoveInput {
  std::string from_rel;
  std::string to_rel;

  template <class V>
  static void describe(V& v) {
    v.record("FolderMoveInput");
    v.field("from_rel", &FolderMoveInput::from_rel);
    v.field("to_rel", &FolderMoveInput::to_rel);
  }
};

struct FolderMoveOutput {
  std::string from_rel;
  std::string to_rel;
  std::uint64_t moved_count = 0;

  template <class V>
  static void describe(V& v) {
    v.record("FolderMoveOutput");
    v.field("from_rel", &FolderMoveOutput::from_rel);
    v.field("to_rel", &FolderMoveOutput::to_rel);
    v.field("moved_count", &FolderMoveOutput::moved_count, record::As<record::Usize>{});
  }
};

struct UndoFolderMove {
  std::string from_abs;
  std::string to_abs;

  template <class V>
  static void describe(V& v) {
    v.record("UndoFolderMove");
    v.field("from_abs", &UndoFolderMove::from_abs);
    v.field("to_abs", &UndoFolderMove::to_abs);
  }
};

// ---- folder.delete ----------------------------------------------------------------------------

struct FolderDeleteInput {
  std::string rel_path;

  template <class V>
  static void describe(V& v) {
    v.record("FolderDeleteInput");
    v.field("rel_path", &FolderDeleteInput::rel_path);
  }
};

struct FolderDeleteOutput {
  std::string rel_path;
  std::uint64_t deleted_count = 0;

  template <class V>
  static void describe(V& v) {
    v.record("FolderDeleteOutput");
    v.field("rel_path", &FolderDeleteOutput::rel_path);
    v.field("deleted_count", &FolderDeleteOutput::deleted_count, record::As<record::Usize>{});
  }
};

// One file of a deleted folder, as it was.
struct CapturedDoc {
  std::string abs_path;
  std::vector<std::uint8_t> bytes;

  template <class V>
  static void describe(V& v) {
    v.record("CapturedDoc");
    v.field("abs_path", &CapturedDoc::abs_path);
    v.field("bytes", &CapturedDoc::bytes);
  }
};

struct UndoFolderDelete {
  std::string abs_dir;
  std::vector<CapturedDoc> docs;

  template <class V>
  static void describe(V& v) {
    v.record("UndoFolderDelete");
    v.field("abs_dir", &UndoFolderDelete::abs_dir);
    v.field("docs", &UndoFolderDelete::docs);
  }
};

// "folder.create": a folder below docs/ with its missing parents.
class FolderCreateOp : public Operation {
 public:
  std::string_view name() const override { return "folder.create"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

// "folder.move": moves a folder below docs/ with everything in it; its documents are indexed at
// the new place.
class FolderMoveOp : public Operation {
 public:
  std::string_view name() const override { return "folder.move"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

// "folder.delete": removes a folder below docs/ with everything in it, every file kept byte for
// byte in the undo record; what the record cannot hold (a link, a special file, a name that is
// not UTF-8) refuses the deletion before anything goes.
class FolderDeleteOp : public Operation {
 public:
  std::string_view name() const override { return "folder.delete"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;
};

// ---- docs.tree and explorer.tree ------------------------------------------------------------

enum class DocNodeKind { Folder, Doc };

enum class ExplorerNodeKind {
  Folder,
  Doc,
  Task,
  Epic,
  Sprint,
  Milestone,
  Image,
  Video,
  Pdf,
  Csv,
  Code,
  File,
  Attachment,
  Section,
};

}  // namespace corvane

namespace corvane::record {

template <>
struct EnumInfo<DocNodeKind> {
  static constexpr std::string_view name = "DocNodeKind";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<DocNodeKind>, 2> entries{{
      {DocNodeKind::Folder, "folder"},
      {DocNodeKind::Doc, "doc"},
  }};
};

template <>
struct EnumInfo<ExplorerNodeKind> {
  using K = ExplorerNodeKind;
  static constexpr std::string_view name = "ExplorerNodeKind";
  static constexpr std::string_view doc =
      "Kind discriminant for a node in the unified workspace tree returned by\n"
      "`explorer.tree`. Covers the synthetic `Section` grouping nodes, the four\n"
      "first-class entities, task attachments, real docs folders/files, plus the\n"
      "extension-classified leaf kinds the details pane uses to pick an icon.";
  static constexpr std::array<EnumEntry<K>, 14> entries{{
      {K::Folder, "folder"},
      {K::Doc, "doc"},
      {K::Task, "task"},
      {K::Epic, "epic"},
      {K::Sprint, "sprint"},
      {K::Milestone, "milestone"},
      {K::Image, "image"},
      {K::Video, "video"},
      {K::Pdf, "pdf"},
      {K::Csv, "csv"},
      {K::Code, "code"},
      {K::File, "file"},
      {K::Attachment, "attachment"},
      {K::Section, "section",
       "Synthetic top-level grouping (Tasks / Epics / Sprints / Milestones / Docs)."},
  }};
};

}  // namespace corvane::record

namespace corvane {

// One node of the docs tree.
struct DocTreeNode {
  std::string name;
  std::string rel_path;
  DocNodeKind kind = DocNodeKind::Doc;
  std::optional<std::string> title;
  std::vector<DocTreeNode> children;

  template <class V>
  static void describe(V& v) {
    v.record("DocTreeNode", "A node in the docs tree returned by `docs.tree`.");
    v.field("name", &DocTreeNode::name);
    v.field("rel_path", &DocTreeNode::rel_path);
    v.field("kind", &DocTreeNode::kind);
    v.field("title", &DocTreeNode::title);
    v.field("children", &DocTreeNode::children);
  }
};

struct DocsTreeInput {
  std::optional<std::string> root_rel;

  template <class V>
  static void describe(V& v) {
    v.record("DocsTreeInput");
    v.field("root_rel", &DocsTreeInput::root_rel, record::Default<record::Null>{});
  }
};

// One node of the workspace tree. Instants are kept as their "+00:00" text.
struct ExplorerNode {
  std::string name;
  std::string rel_path;
  ExplorerNodeKind kind = ExplorerNodeKind::File;
  std::optional<std::string> title;
  std::optional<std::string> id;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> status;
  json::Value metadata = json::Value::object();
  std::vector<ExplorerNode> children;

  // A synthetic top-level grouping node.
  static ExplorerNode section(std::string id, std::string name, std::vector<ExplorerNode> children);

  template <class V>
  static void describe(V& v) {
    using N = ExplorerNode;
    v.record("ExplorerNode", "One node in the unified workspace tree.");
    v.field("name", &N::name);
    v.field(
        "rel_path", &N::rel_path,
        record::Doc{
            "For docs folders/files this is the docs-relative path; for entities it is\n"
            "`\"tasks/<id>\"` | `\"epics/<id>\"` | `\"sprints/<id>\"` | `\"milestones/<id>\"`;\n"
            "for sections it is the bare section id (`\"tasks\"`, `\"docs\"`, \u2026)."});
    v.field("kind", &N::kind);
    v.field("title", &N::title);
    v.field("id", &N::id,
            record::Doc{"UUID for task/epic/sprint/milestone/attachment nodes; `None` otherwise."});
    v.field("size_bytes", &N::size_bytes, record::SkipIfNone{});
    v.field("created_at", &N::created_at, record::SkipIfNone{});
    v.field("updated_at", &N::updated_at, record::SkipIfNone{});
    v.field("status", &N::status, record::SkipIfNone{});
    v.field("metadata", &N::metadata, record::Doc{"Kind-specific fields the details pane reads."});
    v.field("children", &N::children);
  }
};

struct ExplorerTreeInput {
  std::optional<std::string> root_rel;

  template <class V>
  static void describe(V& v) {
    v.record("ExplorerTreeInput");
    v.field(
        "root_rel", &ExplorerTreeInput::root_rel, record::Default<record::Null>{},
        record::Doc{"Reserved for a future docs-scoped view. Ignored in v1 \u2014 `explorer.tree`\n"
                    "always returns the full workspace tree."});
  }
};

namespace explorer_ops {

// The title of a document below `docs`: the first line that reads "# <text>" once trimmed; none
// when the file cannot be read (a link leading out of `docs` included) or is not UTF-8.
std::optional<std::string> read_doc_title(const store::RootDir& docs,
                                          const std::filesystem::path& path);

// The node kind of a file name, by its last extension in any letter case.
ExplorerNodeKind kind_from_extension(std::string_view name);

// The folders and Markdown documents below `dir`, a folder below the docs folder `docs` (or that
// folder itself), folders first, each group sorted by lower-cased name; `rel_path`s are relative
// to `base`. Every folder is listed and every title read beneath `docs`. Dot-names are skipped, and
// so is a link unless it leads to a place inside `docs`. A folder already on the walk's path, or
// deeper than 64 folders, is listed without children.
[[nodiscard]] Result<std::vector<DocTreeNode>> walk_docs_tree(const store::RootDir& docs,
                                                              const std::filesystem::path& base,
                                                              const std::filesystem::path& dir);

// Every folder and file below `dir` as explorer nodes, with sizes and modification times, under
// the same rules as `walk_docs_tree`.
[[nodiscard]] Result<std::vector<ExplorerNode>> walk_explorer_dir(const store::RootDir& docs,
                                                                  const std::filesystem::path& base,
                                                                  const std::filesystem::path& dir);

// One node per attachment of a task, in stored order.
std::vector<ExplorerNode> attachment_nodes(std::string_view task_id,
                                           const std::vector<Attachment>& attachments);

// The five sections of the workspace tree.
[[nodiscard]] Result<std::vector<ExplorerNode>> build_explorer_tree(const OpContext& ctx);

}  // namespace explorer_ops

}  // namespace corvane
