#include "ops/comment_ops.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "comments/comments.h"
#include "ops/mutation.h"
#include "ops/task_ops.h"
#include "ops/undo.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/root_dir.h"

namespace corvane {
namespace {

json::Value ids_output(const Uuid& comment_id, const std::string& task_id) {
  json::Value out = json::Value::object();
  out["comment_id"] = comment_id.to_string();
  out["task_id"] = task_id;
  return out;
}

OpError comment_not_found(const Uuid& id) {
  return OpError::internal(fmt::format("comment {} not found", id.to_string()));
}

// Whether a comment may be added: the task's file must be there, found as task.read finds it and
// refused as it refuses it. Comments kept for an id without a task would pass to the next task
// made with that id. A task that is there is read beneath the folder the project holds, which
// keeps the read inside as the safe join would, without resolving the path first; only a refusal
// is worked out again as task.read works it out, so that it names the same path in the same
// words.
Status ensure_task_file(const OpContext& ctx, const EntityId& id) {
  const std::filesystem::path rel = std::filesystem::path("tasks") / (id.str() + ".md");
  if (store::read_bytes(ctx.project.dir, ctx.project.root / rel)) return {};
  auto path = mutation::file_path(ctx, mutation::Mode::Execute, rel);
  if (!path) return std::unexpected(std::move(path.error()));
  auto read = store::read_bytes(ctx.project.dir, *path);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// Whether a change needs its task's file: adding does; updating and deleting a comment that is
// there do not, so that comments left by an id without a task can still go.
enum class NeedsTask { Yes, No };

// The shared road of the three changes: captures the file's text, loads the comments, lets
// `change` edit them (a refusal writes nothing), saves the whole list and records one audit entry
// whose undo record brings the captured text back. A preview stops before the saving.
Status change_comments(const OpContext& ctx, mutation::Mode mode, AuditSink& sink,
                       std::string_view op_name, const json::Value& input,
                       const std::string& task_id, NeedsTask needs_task,
                       const std::function<Status(std::vector<Comment>&)>& change) {
  auto id = EntityId::parse(task_id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (needs_task == NeedsTask::Yes) {
    if (auto ok = ensure_task_file(ctx, *id); !ok) return ok;
  }
  const store::RootDir& root = ctx.project.dir;
  auto before = comments::read_comments_file(root, *id);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::filesystem::path file = comments::comments_file_path(ctx.project.root, *id);
  // The comments are those of the captured text: the file is read once.
  auto list = *before ? comments::parse_comments(file, **before)
                      : Result<std::vector<Comment>>(std::vector<Comment>{});
  if (!list) return std::unexpected(std::move(list.error()));
  if (auto ok = change(*list); !ok) return ok;
  if (mode == mutation::Mode::Preview) return {};
  auto saved = mutation::change_listed(ctx, {{file}}, [&]() -> Status {
    auto path = comments::save_comments(root, *id, *list);
    if (!path) return std::unexpected(std::move(path.error()));
    return {};
  });
  if (!saved) return saved;

  const std::string path_str = path_text(file);
  std::string undo = undo::encode(UndoComment{path_str, std::move(*before)});
  return mutation::record_audit(ctx, sink, op_name, input, {path_str}, std::move(undo));
}

}  // namespace

namespace comment_ops {

Status apply_undo_comment(const OpContext& ctx, std::string_view undo_data) {
  auto rec = undo::decode<UndoComment>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto path = undo::resolve_stored_path(ctx, rec->path);
  if (!path) return std::unexpected(std::move(path.error()));
  return mutation::change_listed(ctx, {{*path}}, [&]() -> Status {
    if (rec->before) return store::atomic_write(ctx.project.dir, *path, *rec->before);
    return undo::remove_if_present(ctx.project.dir, *path);
  });
}

}  // namespace comment_ops

Result<json::Value> CommentChangeOp::execute(const OpContext& ctx, json::Value input,
                                             AuditSink& sink) const {
  return change(ctx, input, mutation::Mode::Execute, sink);
}

Result<OperationPreview> CommentChangeOp::preview(const OpContext& ctx, json::Value input) const {
  ReadOnlyAuditSink none;
  auto checked = change(ctx, input, mutation::Mode::Preview, none);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return OperationPreview{};
}

Status CommentChangeOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return comment_ops::apply_undo_comment(ctx, undo_data);
}

// ---- comment.add ----------------------------------------------------------------------------

json::Value CommentAddOp::input_schema() const { return schema::root_schema<CommentAddInput>(); }

Result<json::Value> CommentAddOp::change(const OpContext& ctx, const json::Value& input,
                                         mutation::Mode mode, AuditSink& sink) const {
  auto in = decode_input<CommentAddInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  Comment added;
  auto ok = change_comments(
      ctx, mode, sink, name(), input, in->task_id, NeedsTask::Yes, [&](std::vector<Comment>& list) {
        added.id = Uuid::now_v7();
        added.task_id = EntityId(in->task_id);
        added.author = in->author ? *in->author : my_identity().value_or("anonymous");
        added.body = in->body;
        added.created_at = Instant::now();
        list.push_back(added);
        return Status{};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  json::Value out = json::Value::object();
  out["comment"] = added.to_value();
  out["task_id"] = in->task_id;
  return out;
}

// ---- comment.update -------------------------------------------------------------------------

json::Value CommentUpdateOp::input_schema() const {
  return schema::root_schema<CommentUpdateInput>();
}

Result<json::Value> CommentUpdateOp::change(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode, AuditSink& sink) const {
  auto in = decode_input<CommentUpdateInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto ok = change_comments(
      ctx, mode, sink, name(), input, in->task_id, NeedsTask::No, [&](std::vector<Comment>& list) {
        // Only the first of several comments sharing an id (a hand-edited file) changes.
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Comment& c) { return c.id == in->comment_id; });
        if (it == list.end()) return Status(std::unexpected(comment_not_found(in->comment_id)));
        it->body = in->body;
        it->updated_at = Instant::now();
        return Status{};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return ids_output(in->comment_id, in->task_id);
}

// ---- comment.delete -------------------------------------------------------------------------

json::Value CommentDeleteOp::input_schema() const {
  return schema::root_schema<CommentDeleteInput>();
}

Result<json::Value> CommentDeleteOp::change(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode, AuditSink& sink) const {
  auto in = decode_input<CommentDeleteInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto ok = change_comments(
      ctx, mode, sink, name(), input, in->task_id, NeedsTask::No, [&](std::vector<Comment>& list) {
        if (std::erase_if(list, [&](const Comment& c) { return c.id == in->comment_id; }) == 0) {
          return Status(std::unexpected(comment_not_found(in->comment_id)));
        }
        return Status{};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return ids_output(in->comment_id, in->task_id);
}

// ---- comment.list ---------------------------------------------------------------------------

json::Value CommentListOp::input_schema() const { return schema::root_schema<CommentListInput>(); }

Result<json::Value> CommentListOp::execute(const OpContext& ctx, json::Value input,
                                           AuditSink&) const {
  auto in = decode_input<CommentListInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto id = EntityId::parse(in->task_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto list = comments::load_comments(ctx.project.dir, *id);
  if (!list) return std::unexpected(std::move(list.error()));
  json::Value out = json::Value::array();
  for (const Comment& c : *list) out.push_back(c.to_value());
  return out;
}

}  // namespace corvane
