#include "ops/attachment_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/base64.h"
#include "common/unicode.h"
#include "ops/mutation.h"
#include "ops/task_ops.h"
#include "ops/undo.h"
#include "parser/entity_files.h"
#include "parser/task_file.h"
#include "project/pending_changes.h"
#include "store/atomic_write.h"
#include "store/file_read.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"

namespace corvane {
namespace {

using mutation::FileChange;
using mutation::IndexKind;

// A task file read for a change: its path, its text exactly as read, and the parsed task.
struct LoadedTask {
  std::filesystem::path path;
  std::string before;
  TaskFile file;
};

Result<LoadedTask> load_task(const OpContext& ctx, const EntityId& id) {
  auto path = mutation::file_path(ctx, mutation::Mode::Execute,
                                  std::filesystem::path("tasks") / (id.str() + ".md"));
  if (!path) return std::unexpected(std::move(path.error()));
  // Strictly: text that is not UTF-8 would be written back altered.
  auto before = store::read_text(ctx.project.dir, *path);
  if (!before) return std::unexpected(std::move(before.error()));
  auto file = parser::parse_taskfile(*before, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto ok = check_task_file_id(*file, id, *path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return LoadedTask{std::move(*path), std::move(*before), std::move(*file)};
}

Result<Uuid> parse_attachment_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(OpError::internal(fmt::format("invalid attachment id: {}", id.error())));
  return *id;
}

// The first entry with the id.
Result<std::vector<Attachment>::iterator> find_attachment(TaskFile& file, const Uuid& id,
                                                          const EntityId& task_id) {
  auto& list = file.metadata.attachments;
  auto it = std::find_if(list.begin(), list.end(), [&](const Attachment& a) { return a.id == id; });
  if (it == list.end()) {
    return std::unexpected(OpError::internal(
        fmt::format("attachment {} not found on task {}", id.to_string(), task_id.str())));
  }
  return it;
}

// The entry in a stored file's place, a link not followed; nothing when there is none (or its
// folder is missing). A folder on the way that leads out of the project is refused.
Result<std::optional<struct stat>> stored_entry(const store::RootDir& root,
                                                const std::filesystem::path& path) {
  auto at = store::open_parent(root, path);
  if (!at) {
    if (store::is_escape(at.error())) return std::unexpected(std::move(at.error()));
    return std::optional<struct stat>{};
  }
  struct stat st {};
  if (::fstatat(at->parent.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::optional<struct stat>{};
  }
  return std::optional<struct stat>(st);
}

// The bytes of the regular file in a stored file's place, opened beneath the root without
// following a link there; anything else fails as a read of it by path would.
Result<std::string> read_stored(const store::RootDir& root, const std::filesystem::path& path) {
  auto fd = store::open_in(root, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto file = store::read_regular_file(fd->get(), path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

// Both undos: both stored paths are resolved under the root before anything is written; then,
// with both named among the pending changes, the task text goes back and is reindexed, and
// `then` deals with the stored file.
Status restore_task_then(const OpContext& ctx, const std::string& task_path,
                         const std::string& task_before, const std::string& attachment_path,
                         const std::function<Status(const std::filesystem::path&)>& then) {
  auto task = undo::resolve_stored_path(ctx, task_path);
  if (!task) return std::unexpected(std::move(task.error()));
  auto stored = undo::resolve_stored_path(ctx, attachment_path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return mutation::change_listed(ctx, {{*task, IndexKind::Task}, {*stored}}, [&]() -> Status {
    if (auto ok = store::atomic_write(ctx.project.dir, *task, task_before); !ok) return ok;
    if (auto ok = mutation::index_step(mutation::reindex(ctx, IndexKind::Task, *task)); !ok) {
      return ok;
    }
    return then(*stored);
  });
}

std::string_view bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The input's content_base64 string, in the object or the array form, or nullptr when it holds
// none (the record reader then reports the fault).
json::Value* content_slot(json::Value& input) {
  json::Value* slot = nullptr;
  if (input.is_object()) {
    auto it = input.find("content_base64");
    if (it != input.end()) slot = &*it;
  } else if (input.is_array() && input.size() >= 3) {
    slot = &input[2];
  }
  return slot && slot->is_string() ? slot : nullptr;
}

}  // namespace

namespace attachment_ops {

Result<std::string> validate_filename(std::string_view filename) {
  const std::string_view name = unicode::trim_white_space(filename);
  auto refuse = [](std::string_view why) { return std::unexpected(OpError::internal(std::string(why))); };
  if (name.empty()) return refuse("attachment filename empty");
  if (name.front() == '.') return refuse("attachment filename cannot start with '.'");
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return refuse("attachment filename must not contain path separators");
  }
  if (name.find("..") != std::string_view::npos) {
    return refuse("attachment filename must not contain '..'");
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return refuse("attachment filename contains control characters");
  }
  return std::string(name);
}

Result<std::filesystem::path> attachment_abs_path(const store::RootDir& root,
                                                  const EntityId& task_id, const Uuid& id,
                                                  std::string_view filename) {
  auto name = validate_filename(filename);
  if (!name) return std::unexpected(std::move(name.error()));
  // Only the task's folder is resolved: the file name is joined to it as it is, so that a link in
  // the stored file's own place is never followed, and removing the attachment removes the link.
  // The check refuses a folder leading out early; each access goes beneath the root again.
  auto dir =
      store::resolve_under_root(root.path(), std::filesystem::path("attachments") / task_id.str());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fmt::format("{}__{}", id.to_string(), *name);
}

std::string attachment_rel_path(const EntityId& task_id, const Uuid& id,
                                std::string_view filename) {
  return fmt::format("attachments/{}/{}__{}", task_id.str(), id.to_string(), filename);
}

Status write_attachment_file(const store::RootDir& root, const std::filesystem::path& path,
                             base64::PieceDecoder& decoder) {
  if (auto ok = store::create_folders(root, path.parent_path()); !ok) return ok;
  return store::atomic_write_pieces(root, path, [&](const store::PieceWriter& write) -> Status {
    for (std::string_view piece = decoder.next(); !piece.empty(); piece = decoder.next()) {
      if (auto ok = write(piece); !ok) return ok;
    }
    return {};
  });
}

Result<std::string> read_attachment_file(const store::RootDir& root, std::string_view rel_path) {
  // A hand-edited rel_path must not lead the read out of the project.
  auto path = store::resolve_under_root(root.path(), std::filesystem::path(rel_path));
  if (!path) return std::unexpected(std::move(path.error()));
  return store::read_bytes(root, *path);
}

std::string current_author() { return my_identity().value_or("anonymous"); }

}  // namespace attachment_ops

Result<json::Value> AttachmentChangeOp::execute(const OpContext& ctx, json::Value input,
                                                AuditSink& sink) const {
  return change(ctx, input, mutation::Mode::Execute, sink);
}

Result<OperationPreview> AttachmentChangeOp::preview(const OpContext& ctx,
                                                     json::Value input) const {
  ReadOnlyAuditSink none;
  auto checked = change(ctx, input, mutation::Mode::Preview, none);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return OperationPreview{};
}

// ---- task.attachment.add --------------------------------------------------------------------

json::Value TaskAttachmentAddOp::input_schema() const {
  return schema::root_schema<TaskAttachmentAddInput>();
}

Result<json::Value> TaskAttachmentAddOp::change(const OpContext& ctx, json::Value& input,
                                                mutation::Mode mode, AuditSink& sink) const {
  // The contents can be large: they are taken out of the input while the record is read, so
  // that the reader copies an empty string instead, and put back before the input is hashed.
  json::Value* slot = content_slot(input);
  std::string content;
  if (slot) content.swap(slot->get_ref<std::string&>());
  auto in = decode_input<TaskAttachmentAddInput>(input);
  if (slot) content.swap(slot->get_ref<std::string&>());
  if (!in) return std::unexpected(std::move(in.error()));
  auto task_id = EntityId::parse(in->task_id);
  if (!task_id) return std::unexpected(std::move(task_id.error()));
  // Checked here, before anything else about the input, and decoded only into the stored file:
  // large contents never sit whole in memory a second time.
  const std::string_view content_base64 =
      slot ? std::string_view(slot->get_ref<const std::string&>())
           : std::string_view(in->content_base64);
  auto size = base64::decoded_size(content_base64);
  if (!size) {
    return std::unexpected(OpError::internal(fmt::format("invalid base64 content: {}", size.error())));
  }
  auto filename = attachment_ops::validate_filename(in->filename);
  if (!filename) return std::unexpected(std::move(filename.error()));
  auto task = load_task(ctx, *task_id);
  if (!task) return std::unexpected(std::move(task.error()));

  const Uuid id = Uuid::now_v7();
  auto stored = attachment_ops::attachment_abs_path(ctx.project.dir, *task_id, id, *filename);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (mode == mutation::Mode::Preview) {
    // The task's folder under attachments/ would be made first.
    if (auto ok = store::can_create_folders(ctx.project.dir, stored->parent_path()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return json::Value();
  }
  // Named among the pending changes before the storing starts; the task file joins it later.
  auto pending = PendingChanges::begin(ctx.project, {*stored});
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The stored file is durably in place before the task file names it, so the task never lists
  // bytes that a crash could lose.
  base64::PieceDecoder decoder(content_base64);
  if (auto ok = attachment_ops::write_attachment_file(ctx.project.dir, *stored, decoder); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  Attachment entry;
  entry.id = id;
  entry.filename = *filename;
  entry.rel_path = attachment_ops::attachment_rel_path(*task_id, id, *filename);
  entry.size_bytes = *size;
  entry.content_type = in->content_type;
  entry.added_by = attachment_ops::current_author();
  entry.added_at = Instant::now();
  task->file.metadata.attachments.push_back(entry);
  task->file.metadata.updated_at = Instant::now();

  const std::string task_path = path_text(task->path);
  const std::string stored_path = path_text(*stored);
  std::string undo = undo::encode(UndoAttachmentAdd{task_path, task->before, stored_path});
  std::vector<FileChange> changes;
  changes.push_back(FileChange{PreviewKind::Update, task->path, std::move(task->before),
                               parser::serialize_taskfile(task->file), IndexKind::Task});
  if (auto ok = mutation::apply_changes(ctx, changes); !ok) {
    // A stored file that the task file does not list goes again.
    auto now = store::read_text(ctx.project.dir, task->path);
    if (now && *now == *changes.front().before) {
      (void)undo::remove_if_present(ctx.project.dir, *stored);
    }
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, {task_path, stored_path},
                                       std::move(undo));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  json::Value out = json::Value::object();
  out["attachment"] = record::to_value(entry);
  out["task_id"] = in->task_id;
  return out;
}

Status TaskAttachmentAddOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoAttachmentAdd>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return restore_task_then(
      ctx, rec->task_path, rec->task_before, rec->attachment_abs_path,
      [&](const std::filesystem::path& p) { return undo::remove_if_present(ctx.project.dir, p); });
}

// ---- task.attachment.remove -----------------------------------------------------------------

json::Value TaskAttachmentRemoveOp::input_schema() const {
  return schema::root_schema<TaskAttachmentRemoveInput>();
}

Result<json::Value> TaskAttachmentRemoveOp::change(const OpContext& ctx, json::Value& input,
                                                   mutation::Mode mode, AuditSink& sink) const {
  auto in = decode_input<TaskAttachmentRemoveInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto task_id = EntityId::parse(in->task_id);
  if (!task_id) return std::unexpected(std::move(task_id.error()));
  auto id = parse_attachment_id(in->attachment_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto task = load_task(ctx, *task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  auto it = find_attachment(task->file, *id, *task_id);
  if (!it) return std::unexpected(std::move(it.error()));
  const Attachment entry = **it;
  task->file.metadata.attachments.erase(*it);
  auto stored =
      attachment_ops::attachment_abs_path(ctx.project.dir, *task_id, entry.id, entry.filename);
  if (!stored) return std::unexpected(std::move(stored.error()));

  std::optional<std::string> bytes_b64;
  auto seen = stored_entry(ctx.project.dir, *stored);
  if (!seen) return std::unexpected(std::move(seen.error()));
  const bool present = seen->has_value();
  struct stat st {};
  if (present) st = **seen;
  // A link in the stored file's place is removed itself, never followed: wherever it leads, its
  // target is no attachment of this project. A FIFO, socket or device holds no bytes to keep, and
  // opening it could block. Either is unlinked unread, and the undo has no bytes to write back
  // (so the undo does not bring the link back).
  const bool unread =
      present && (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)));
  if (present && !unread) {
    auto bytes = read_stored(ctx.project.dir, *stored);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    bytes_b64 = base64::encode(*bytes);
  }
  const std::string task_path = path_text(task->path);
  const std::string stored_path = path_text(*stored);
  std::string undo = undo::encode(
      UndoAttachmentRemove{task_path, task->before, stored_path, std::move(bytes_b64)});
  // The bytes live on only in the undo record: never delete them unless it can be stored.
  if (auto ok = undo::ensure_fits(ctx, undo.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A preview has read and checked what the call reads and checks before changing anything.
  if (mode == mutation::Mode::Preview) return json::Value();

  task->file.metadata.updated_at = Instant::now();
  // The task is written and reindexed first; the stored file goes last, once the audit entry
  // holding its bytes is stored. Whatever fails on the way, the task gets its earlier text back
  // and the bytes stay where they are.
  const std::string after = parser::serialize_taskfile(task->file);
  const std::vector<FileChange> relist{
      FileChange{PreviewKind::Update, task->path, after, task->before, IndexKind::Task}};
  auto put_back = [ctx, relist] { (void)mutation::apply_changes(ctx, relist); };
  if (auto ok = mutation::apply_changes(
          ctx, {FileChange{PreviewKind::Update, task->path, task->before, after, IndexKind::Task}},
          mutation::OnFailure::PutBack);
      !ok) {
    put_back();
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, {task_path, stored_path},
                                       std::move(undo));
      !ok) {
    put_back();
    return std::unexpected(std::move(ok.error()));
  }
  std::function<Status()> remove_stored;
  if (present && S_ISLNK(st.st_mode)) {
    // The check of apply_changes would follow the link; unlink never does.
    remove_stored = [ctx, path = *stored] {
      return mutation::change_listed(
          ctx, {{path}}, [&] { return undo::remove_if_present(ctx.project.dir, path); });
    };
  } else {
    const std::vector<FileChange> deletion =
        present ? std::vector<FileChange>{FileChange{PreviewKind::Delete, *stored, std::nullopt,
                                                     std::nullopt, IndexKind::None}}
                : std::vector<FileChange>{};
    remove_stored = [ctx, deletion] { return mutation::apply_changes(ctx, deletion); };
  }
  AfterAudit last{std::move(remove_stored), put_back};
  if (auto ok = sink.after_stored(std::move(last)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  json::Value out = json::Value::object();
  out["attachment_id"] = in->attachment_id;
  out["task_id"] = in->task_id;
  return out;
}

Status TaskAttachmentRemoveOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoAttachmentRemove>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return restore_task_then(
      ctx, rec->task_path, rec->task_before, rec->attachment_abs_path,
      [&](const std::filesystem::path& stored) -> Status {
        if (!rec->attachment_bytes_b64) return {};
        auto bytes = base64::decode(*rec->attachment_bytes_b64);
        if (!bytes) {
          return std::unexpected(
              OpError::internal(fmt::format("invalid base64 in undo: {}", bytes.error())));
        }
        if (auto ok = store::create_folders(ctx.project.dir, stored.parent_path()); !ok) return ok;
        return store::atomic_write(ctx.project.dir, stored, bytes_text(*bytes));
      });
}

// ---- task.attachment.read -------------------------------------------------------------------

json::Value TaskAttachmentReadOp::input_schema() const {
  return schema::root_schema<TaskAttachmentReadInput>();
}

Result<json::Value> TaskAttachmentReadOp::execute(const OpContext& ctx, json::Value input,
                                                  AuditSink&) const {
  auto in = decode_input<TaskAttachmentReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto task_id = EntityId::parse(in->task_id);
  if (!task_id) return std::unexpected(std::move(task_id.error()));
  auto id = parse_attachment_id(in->attachment_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = parser::entity_file_inside(ctx.project.dir, EntityKind::Task, *task_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = parser::read_taskfile(ctx.project.dir, *path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto it = find_attachment(*file, *id, *task_id);
  if (!it) return std::unexpected(std::move(it.error()));
  const Attachment& entry = **it;
  auto bytes = attachment_ops::read_attachment_file(ctx.project.dir, entry.rel_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  json::Value out = json::Value::object();
  out["attachment_id"] = in->attachment_id;
  out["content_base64"] = base64::encode(*bytes);
  out["content_type"] = entry.content_type ? json::Value(*entry.content_type) : json::Value(nullptr);
  out["filename"] = entry.filename;
  out["size_bytes"] = entry.size_bytes;
  out["task_id"] = in->task_id;
  return out;
}

}  // namespace corvane
