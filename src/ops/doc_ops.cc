#include "ops/doc_ops.h"

#include "ops/explorer_ops.h"
#include "ops/task_ops.h"
#include "ops/undo.h"
#include "parser/doc_file.h"
#include "parser/frontmatter.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane {
namespace {

using mutation::FileChange;
using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

// The line ending of a text's opening "---" line.
std::string_view opening_line_ending(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text.starts_with("---\r\n") ? "\r\n" : "\n";
}

// {path, rel_path}: the resolved path's text and the caller's path as given.
json::Value paths_output(const std::filesystem::path& path, const std::string& rel) {
  json::Value out = json::Value::object();
  out["path"] = path_text(path);
  out["rel_path"] = rel;
  return out;
}

// A document addressed under docs/ and its whole text, read strictly.
struct ReadDoc {
  std::filesystem::path path;
  std::string text;
};

Result<ReadDoc> read_doc_at(const OpContext& ctx, std::filesystem::path path) {
  auto text = store::read_text(ctx.project.dir, path);
  if (!text) return std::unexpected(std::move(text.error()));
  return ReadDoc{std::move(path), std::move(*text)};
}

Result<ReadDoc> read_doc(const OpContext& ctx, const std::string& rel) {
  auto path = store::doc_file_path(ctx.project.root, rel);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_doc_at(ctx, std::move(*path));
}

}  // namespace

std::string replace_doc_body(std::string_view text, std::string_view body) {
  auto split = frontmatter::split_front_matter(text);
  if (!split || !split->front_matter) return std::string(body);
  std::string out(text.substr(0, static_cast<std::size_t>(split->body.data() - text.data())));
  if (!body.empty() && !out.ends_with('\n')) {
    // A closing "---" that ends the file: the body must start on a line of its own.
    out += out.ends_with('\r') ? std::string_view("\n") : opening_line_ending(text);
  }
  out += body;
  return out;
}

// ---- doc.read -------------------------------------------------------------------------------

json::Value DocReadOp::input_schema() const { return schema::root_schema<DocReadInput>(); }

Result<json::Value> DocReadOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto in = decode_input<DocReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto path = store::doc_file_path(ctx.project.root, in->path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto doc = parser::read_docfile(ctx.project.dir, *path);
  if (!doc) return std::unexpected(std::move(doc.error()));

  json::Value out = paths_output(*path, in->path);
  out["body"] = std::move(doc->body);
  out["kind"] = "doc";
  out["metadata"] = doc->metadata ? task_metadata_to_json(*doc->metadata) : json::Value(nullptr);
  out["title"] = doc->title ? json::Value(*doc->title) : json::Value(nullptr);
  return out;
}

// ---- doc.update -----------------------------------------------------------------------------

json::Value DocUpdateOp::input_schema() const { return schema::root_schema<DocUpdateInput>(); }

Result<Plan> DocUpdateOp::plan(const OpContext& ctx, const json::Value& input, Mode) const {
  auto in = decode_input<DocUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto path = store::doc_file_path(ctx.project.root, in->path);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only a document's name is written to: any other file under docs/ is no document, and its
  // new text would show in neither the docs tree nor search.
  if (auto ok = explorer_ops::check_doc_name(ctx.project, *path, in->path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Not parsed: a document whose front matter does not read is updated all the same.
  auto doc = read_doc_at(ctx, std::move(*path));
  if (!doc) return std::unexpected(std::move(doc.error()));

  std::string after = replace_doc_body(doc->text, in->body);
  Plan plan;
  plan.output = paths_output(doc->path, in->path);
  plan.undo = undo::encode(UndoDocUpdate{path_text(doc->path), doc->text});
  plan.changes.push_back(FileChange{PreviewKind::Update, std::move(doc->path),
                                    std::move(doc->text), std::move(after), IndexKind::Doc});
  return plan;
}

Status DocUpdateOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoDocUpdate>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // The index keeps the updated text until the file is next reindexed.
  return undo::write_back(ctx, rec->path, rec->before, undo::Under::Docs, IndexKind::None);
}

// ---- doc.delete -----------------------------------------------------------------------------

json::Value DocDeleteOp::input_schema() const { return schema::root_schema<DocDeleteInput>(); }

Result<Plan> DocDeleteOp::plan(const OpContext& ctx, const json::Value& input, Mode) const {
  auto in = decode_input<DocDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto doc = read_doc(ctx, in->path);
  if (!doc) return std::unexpected(std::move(doc.error()));

  Plan plan;
  plan.output = paths_output(doc->path, in->path);
  plan.undo = undo::encode_path_before(UndoDelete{path_text(doc->path), doc->text});
  plan.changes.push_back(FileChange{PreviewKind::Delete, std::move(doc->path),
                                    std::move(doc->text), std::nullopt, IndexKind::Doc});
  return plan;
}

Status DocDeleteOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::restore_deleted_file(ctx, undo_data, IndexKind::Doc, undo::Under::Docs);
}

}  // namespace corvane
