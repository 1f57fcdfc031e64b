/*
 * Carries out three changes to the project's settings: replacing the status workflow, replacing
 * the custom fields, and setting or clearing the project picture. Each `execute` decodes its
 * input, opens a `ProjectUpdate`, keeps the earlier value for the undo record, changes
 * project.json and records the audit entry last. The picture operation also writes and removes
 * files under assets/, and names them in a `PendingChanges` before touching them. A preview
 * repeats the checks on a freshly loaded project and writes nothing. An undo decodes its record
 * first, then puts the earlier value back through a `ProjectUpdate` of its own.
 */
#include "ops/project_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/fd.h"
#include "common/unicode.h"
#include "ops/explorer_ops.h"
#include "ops/mutation.h"
#include "ops/undo.h"
#include "project/project_lock.h"
#include "store/atomic_write.h"
#include "store/file_read.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The front-matter keys a custom field may not be named after.
constexpr std::array<std::string_view, 12> kReservedFieldKeys{
    "id",         "due",      "tags",       "title",      "order",      "status",
    "project",    "priority", "depends_on", "created_at", "updated_at", "assigned_to"};

// Lower case only, because `project_image_extension` lowers an extension before looking it up
// here. Its refusal lists them in this order.
constexpr std::array<std::string_view, 6> kImageExtensions{"png", "jpg",  "jpeg",
                                                           "webp", "gif", "svg"};

// An empty string counts as blank too, as nothing is left after trimming.
bool is_blank(std::string_view s) { return unicode::trim_white_space(s).empty(); }

// Looks at single characters, not at where hyphens stand: `in-progress` and `a--b` pass,
// `In_Progress` and an empty id do not. Bytes of non-ASCII letters fall outside the ranges.
bool is_kebab_slug(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The one change a project-settings preview reports: project.json, described by `after`.
OperationPreview settings_preview(const OpContext& ctx, std::string after) {
  OperationPreview out;
  out.changes.push_back(PreviewChange{path_text(ctx.project.project_json_path()),
                                      PreviewKind::Update, std::nullopt, std::move(after)});
  return out;
}

// The audit entry of a project-settings change: project.json is the one changed file.
Status record_settings_audit(const OpContext& ctx, AuditSink& sink, std::string_view op_name,
                             const json::Value& input, std::string undo_data) {
  return mutation::record_audit(ctx, sink, op_name, input,
                                {path_text(ctx.project.project_json_path())},
                                std::move(undo_data));
}

json::Value count_output(std::size_t n) {
  json::Value out = json::Value::object();
  out["count"] = n;
  return out;
}

// The statuses of the project's workflow that `kept` leaves out.
std::vector<std::string> removed_statuses(const Project& project,
                                          const std::vector<StatusDef>& kept) {
  std::set<std::string_view> ids;
  for (const StatusDef& s : kept) ids.insert(s.id);
  std::vector<std::string> removed;
  for (const StatusDef& s : project.resolve_statuses()) {
    if (!ids.contains(s.id)) removed.push_back(s.id);
  }
  return removed;
}

// Refuses to drop a status that indexed tasks still hold. The index lock is held across the
// counts only.
Status ensure_statuses_unused(const OpContext& ctx, const std::vector<std::string>& removed) {
  // Taken even when `removed` is empty, so an index that cannot be locked refuses every change of
  // the workflow.
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  for (const std::string& id : removed) {
    auto stmt = lock->conn().prepare("SELECT COUNT(*) FROM tasks WHERE status = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = stmt->bind_all(id); !ok) return ok;
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    const std::int64_t count = *row ? stmt->column_int64(0) : 0;
    // The first status still in use ends the check, so the message names one status even when
    // several are held. The count comes from the index and not from the task files.
    if (count > 0) {
      return std::unexpected(OpError::internal(fmt::format(
          "cannot delete status `{}`: {} task(s) still use it \u2014 move them to another status "
          "first",
          id, count)));
    }
  }
  return {};
}

// ---- project image --------------------------------------------------------------------------

OpError too_large(std::uint64_t size) {
  return OpError::internal(fmt::format("project image too large ({} bytes) \u2014 max is {} bytes",
                                       size, kMaxProjectImageBytes));
}

OpError escape_error(const fs::path& candidate) {
  return OpError::fs(candidate,
                     IoError::custom(IoErrorKind::InvalidInput, "path escapes project root"));
}

// The path `candidate` names when it lies below `<root>/assets/`; anything else is refused as an
// escape.
Result<fs::path> resolve_asset_path(const fs::path& root, const fs::path& candidate) {
  auto resolved = store::resolve_under_root(root, candidate);
  if (!resolved) return resolved;
  std::error_code ec;
  // `lexically_relative` compares text only, so the root has to be canonical as well; a root
  // reached through a link would otherwise not match the resolved path.
  const fs::path canon = fs::canonical(root, ec);
  if (ec) return std::unexpected(OpError::fs(root, IoError::from_errno(ec.value())));
  const fs::path rel = resolved->lexically_relative(canon);
  auto it = rel.begin();
  // Needs `assets` as the whole first component and something after it. Below the root,
  // `assets/a.png` passes, while `assets`, `assets2/a.png` and `docs/a.png` are refused; a path
  // elsewhere starts with `..` or comes out empty and is refused too.
  if (it == rel.end() || *it != "assets" || std::next(it) == rel.end()) {
    return std::unexpected(escape_error(candidate));
  }
  return resolved;
}

// Looks at the entry itself, so a symbolic link does not qualify even when it leads to a regular
// file. A failed lookup and an absent entry give false as well.
bool is_plain_file(const store::RootDir& dir, const fs::path& p) {
  auto st = store::lstat_in(dir, p);
  return st && *st && S_ISREG((*st)->st_mode);
}

// Removes a file when one is there; a failure is Fs on `shown`.
Status remove_if_present(const store::RootDir& dir, const fs::path& path,
                         const std::string& shown) {
  // The shared helper does the removal; only the path in its error is exchanged for `shown`, with
  // the cause kept. An error without an I/O cause is passed on unchanged.
  auto removed = undo::remove_if_present(dir, path);
  if (removed) return {};
  const IoError* cause = removed.error().cause();
  if (cause == nullptr) return removed;
  return std::unexpected(OpError::fs(shown, *cause));
}

// The picture project.json names now, as far as it may be kept and removed: a regular file
// under assets/. A hand-edited field naming anything else keeps its text but never has its file
// read or removed.
struct PriorImage {
  // The image text as project.json holds it, unset when no picture is named. `abs_text` is set
  // whenever this is; `file` and `bytes_b64` are set together, and only for a regular file that
  // resolves below assets/.
  std::optional<std::string> field;
  std::optional<std::string> abs_text;
  std::optional<fs::path> file;
  std::optional<std::string> bytes_b64;
};

Result<PriorImage> capture_prior_image(const store::RootDir& dir,
                                       std::optional<std::string> field) {
  const fs::path& root = dir.path();
  PriorImage prior;
  prior.field = std::move(field);
  if (!prior.field) return prior;
  // An absolute field replaces the root in this join, so the check on the resolved path decides
  // whether the file may be touched.
  const fs::path p = root / *prior.field;
  prior.abs_text = path_text(p);
  auto safe = resolve_asset_path(root, p);
  // Not an error: the change goes ahead, and the undo record keeps the field's text without any
  // bytes.
  if (!safe || !is_plain_file(dir, *safe)) return prior;
  auto bytes = store::read_bytes(dir, *safe);
  // A picture that qualifies but cannot be read stops the change, because removing or replacing it
  // would leave the undo without its bytes.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  prior.bytes_b64 = base64::encode(*bytes);
  prior.file = std::move(*safe);
  return prior;
}

// The bytes of the image source: an absolute path to a regular file of at most the size limit.
// A path inside the project names project content: it is opened beneath the root, through no link
// leading out of the project. One outside is the user's own and is opened as named, links
// followed. Nothing but a regular file is read, and no more than one byte past the limit.
Result<std::string> read_image_source(const store::RootDir& root, const std::string& source) {
  const fs::path path(source);
  // A relative path would depend on the working directory of whichever process runs the operation.
  if (!path.is_absolute()) {
    return std::unexpected(OpError::internal("project image source must be an absolute path"));
  }
  const auto not_regular = [&] {
    return OpError::internal(fmt::format("project image source is not a regular file: {}", source));
  };
  // Folds `..` and `.` away before asking whether the path lies inside the project, so a detour
  // through a parent folder does not hide that it does.
  const fs::path normal = path.lexically_normal();
  Fd fd;
  if (store::relative_inside(root, normal)) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
    // on the descriptor then refuses it.
    auto opened = store::open_in(root, normal, O_RDONLY | O_NONBLOCK);
    if (!opened) {
      const IoError* cause = opened.error().cause();
      if (cause == nullptr) return std::unexpected(std::move(opened.error()));
      // Reports the path as the caller gave it instead of the normalized one, keeping the cause.
      return std::unexpected(OpError::fs(path, *cause));
    }
    fd = std::move(*opened);
  } else {
    struct stat st {};
    // The type is checked before the open here, since opening a device can have effects of its
    // own. Following links is intended, hence `stat` and not `lstat`.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpError::fs_errno(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
    auto opened = open_file(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(OpError::fs(path, std::move(opened.error())));
    fd = std::move(*opened);
  }
  // What was opened is what counts: the name may have been swapped for something else meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxProjectImageBytes) {
    return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size)));
  }
  // The extra byte tells a file of exactly the limit, which is allowed, from one that grew after
  // the size check. The message then gives the number of bytes read, which may be less than the
  // file holds.
  auto out = store::read_open_file(fd.get(), path, kMaxProjectImageBytes + 1);
  if (!out) return out;
  if (out->size() > kMaxProjectImageBytes) return std::unexpected(too_large(out->size()));
  return out;
}

// A picture to set, read and checked as a set reads and checks it before anything changes.
struct NewImage {
  // Where it goes: "assets/project-image.<ext>", and that path under the root.
  std::string rel;
  fs::path dest;
  std::string bytes;
};

Result<NewImage> read_new_image(const OpContext& ctx, const std::string& source) {
  // Judged from the name alone, so an unsupported type is refused before the source is opened.
  auto ext = project_image_extension(source);
  if (!ext) return std::unexpected(std::move(ext.error()));
  auto bytes = read_image_source(ctx.project.dir, source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The source's own name is dropped: `Logo.PNG` becomes `assets/project-image.png`. There is one
  // name per extension, so going from png to jpg leaves an old file to remove, while png to png
  // overwrites it.
  std::string rel = "assets/project-image." + *ext;
  // Resolved by the same function as the prior picture's path, which lets `execute` compare the
  // two and tell an overwritten file from a stale one.
  auto dest = store::resolve_under_root(ctx.project.root, ctx.project.root / rel);
  if (!dest) return std::unexpected(std::move(dest.error()));
  return NewImage{std::move(rel), std::move(*dest), std::move(*bytes)};
}

// The folder the picture goes in: made when executing; previewing, refused where making it would
// be. A failure is Fs on that folder.
Status make_assets_folder(const OpContext& ctx, const fs::path& dest, mutation::Mode mode) {
  const fs::path folder = dest.parent_path();
  auto ok = mode == mutation::Mode::Execute ? store::create_folders(ctx.project.dir, folder)
                                            : store::can_create_folders(ctx.project.dir, folder);
  if (ok) return {};
  const IoError* cause = ok.error().cause();
  if (cause == nullptr) return ok;
  return std::unexpected(explorer_ops::fs_error(folder, *cause));
}

}  // namespace

Status validate_status_workflow(const std::vector<StatusDef>& statuses) {
  const auto fail = [](std::string message) -> Status {
    return std::unexpected(OpError::internal(std::move(message)));
  };
  // Has to come first, because `front` and `back` are undefined on an empty vector.
  if (statuses.empty()) return fail("the status workflow must not be empty");
  if (statuses.front().id != "todo") {
    return fail("the first status must keep id `todo` (the not-started anchor)");
  }
  if (statuses.back().id != "done") {
    return fail("the last status must keep id `done` (the done anchor)");
  }
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const StatusDef& s = statuses[i];
    if (!is_kebab_slug(s.id)) {
      return fail(fmt::format(
          "status id `{}` must be a kebab-case slug (lowercase letters, digits, hyphens)", s.id));
    }
    if (s.id == "todo" && i != 0) return fail("`todo` is reserved for the first status");
    if (s.id == "done" && i + 1 != statuses.size()) {
      return fail("`done` is reserved for the last status");
    }
    if (s.label && is_blank(*s.label)) {
      return fail(fmt::format("status `{}` must have a non-empty label", s.id));
    }
    if (!seen.insert(s.id).second) return fail(fmt::format("duplicate status id: {}", s.id));
  }
  return {};
}

// Fields are checked in order and the first broken rule is returned. An empty list is valid and
// leaves the project without custom fields. Ids are compared exactly, so `Status` does not collide
// with the reserved `status`.
Status validate_custom_fields(const std::vector<CustomField>& fields) {
  const auto fail = [](std::string message) -> Status {
    return std::unexpected(OpError::internal(std::move(message)));
  };
  std::set<std::string_view> seen;
  for (const CustomField& f : fields) {
    if (f.id.empty()) return fail("custom field id must not be empty");
    if (std::find(kReservedFieldKeys.begin(), kReservedFieldKeys.end(), f.id) !=
        kReservedFieldKeys.end()) {
      return fail(fmt::format("custom field id `{}` collides with a reserved key", f.id));
    }
    if (is_blank(f.label)) {
      return fail(fmt::format("custom field `{}` must have a non-empty label", f.id));
    }
    if (!seen.insert(f.id).second) return fail(fmt::format("duplicate custom field id: {}", f.id));
    if (f.kind == CustomFieldKind::Select && f.options.empty()) {
      return fail(fmt::format("select custom field `{}` must have at least one option", f.id));
    }
  }
  return {};
}

Result<std::string> project_image_extension(std::string_view source) {
  const std::string name = fs::path(source).filename().string();
  const auto dot = name.rfind('.');
  // Refuses names without a usable dot: `logo`, an empty name, and `.png`, whose only dot leads
  // it. `..` needs its own test since its last dot is at index 1. A name such as `logo.` passes
  // with an empty extension, which the list below refuses.
  if (name == ".." || dot == std::string::npos || dot == 0) {
    return std::unexpected(OpError::internal("project image source has no file extension"));
  }
  std::string ext = name.substr(dot + 1);
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) == kImageExtensions.end()) {
    return std::unexpected(OpError::internal(
        fmt::format("unsupported project image type `.{}` \u2014 allowed: {}", ext,
                    fmt::join(kImageExtensions, ", "))));
  }
  return ext;
}

// ---- project.update_statuses ----------------------------------------------------------------

json::Value ProjectUpdateStatusesOp::input_schema() const {
  return schema::root_schema<ProjectUpdateStatusesInput>();
}

Result<json::Value> ProjectUpdateStatusesOp::execute(const OpContext& ctx, json::Value input,
                                                      AuditSink& sink) const {
  auto in = decode_input<ProjectUpdateStatusesInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = validate_status_workflow(in->statuses); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The update stays open until the call returns, so the earlier value, the check for statuses in
  // use and the write all work on the same project.json.
  auto update = ProjectUpdate::begin(ctx.project);
  if (!update) return std::unexpected(std::move(update.error()));
  // Copied before `set_statuses` replaces it. This is the stored value, not the list
  // `resolve_statuses` gives, so the undo writes back what the file held.
  UndoProjectStatuses undo_record{update->file().statuses};
  // The index lock is taken inside the open project update and released again before project.json
  // is written.
  if (auto ok = ensure_statuses_unused(ctx, removed_statuses(update->project(), in->statuses));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Counted now, because the list is moved away in the next step.
  const std::size_t count = in->statuses.size();
  if (auto ok = update->project().set_statuses(std::move(in->statuses)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // `input` is still whole here: decoding only read it, and the move emptied the decoded copy.
  if (auto ok = record_settings_audit(ctx, sink, name(), input, undo::encode(undo_record)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return count_output(count);
}

Result<OperationPreview> ProjectUpdateStatusesOp::preview(const OpContext& ctx,
                                                          json::Value input) const {
  auto in = decode_input<ProjectUpdateStatusesInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = validate_status_workflow(in->statuses); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Loaded and not opened for update, so nothing is held after the preview. A task that takes up a
  // removed status afterwards can still make the real call fail.
  auto project = Project::load(ctx.project.root);
  if (!project) return std::unexpected(std::move(project.error()));
  if (auto ok = ensure_statuses_unused(ctx, removed_statuses(*project, in->statuses)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return settings_preview(ctx, fmt::format("{} statuses", in->statuses.size()));
}

Status ProjectUpdateStatusesOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoProjectStatuses>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto update = ProjectUpdate::begin(ctx.project);
  if (!update) return std::unexpected(std::move(update.error()));
  // Replaces whatever workflow is current by then, so later changes to the statuses go as well.
  return update->project().set_statuses(std::move(rec->before));
}

// ---- project.update_fields ------------------------------------------------------------------

json::Value ProjectUpdateFieldsOp::input_schema() const {
  return schema::root_schema<ProjectUpdateFieldsInput>();
}

Result<json::Value> ProjectUpdateFieldsOp::execute(const OpContext& ctx, json::Value input,
                                                    AuditSink& sink) const {
  auto in = decode_input<ProjectUpdateFieldsInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = validate_custom_fields(in->fields); !ok) return std::unexpected(std::move(ok.error()));
  auto update = ProjectUpdate::begin(ctx.project);
  if (!update) return std::unexpected(std::move(update.error()));
  // Kept before the list is replaced. The index is not consulted as it is for statuses, so tasks
  // that carry a value for a dropped field do not block the change.
  UndoProjectFields undo_record{update->file().custom_fields};
  const std::size_t count = in->fields.size();
  if (auto ok = update->project().set_custom_fields(std::move(in->fields)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = record_settings_audit(ctx, sink, name(), input, undo::encode(undo_record)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return count_output(count);
}

Result<OperationPreview> ProjectUpdateFieldsOp::preview(const OpContext& ctx,
                                                        json::Value input) const {
  auto in = decode_input<ProjectUpdateFieldsInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto ok = validate_custom_fields(in->fields); !ok) return std::unexpected(std::move(ok.error()));
  // The call loads project.json afresh: one it cannot read refuses the change.
  if (auto project = Project::load(ctx.project.root); !project) {
    return std::unexpected(std::move(project.error()));
  }
  return settings_preview(ctx, fmt::format("{} fields", in->fields.size()));
}

// Decodes the record before opening the update, so an unreadable record fails without touching
// project.json.
Status ProjectUpdateFieldsOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoProjectFields>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto update = ProjectUpdate::begin(ctx.project);
  if (!update) return std::unexpected(std::move(update.error()));
  return update->project().set_custom_fields(std::move(rec->before));
}

// ---- project.update_image -------------------------------------------------------------------

json::Value ProjectUpdateImageOp::input_schema() const {
  return schema::root_schema<ProjectUpdateImageInput>();
}

Result<json::Value> ProjectUpdateImageOp::execute(const OpContext& ctx, json::Value input,
                                                  AuditSink& sink) const {
  auto in = decode_input<ProjectUpdateImageInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // The source is opened as given rather than through the safe join, so it gets the join's
  // NUL check here: the open would stop at the NUL while the extension check reads past it.
  if (in->source_path) {
    if (auto ok = store::refuse_nul(*in->source_path); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto update = ProjectUpdate::begin(ctx.project);
  if (!update) return std::unexpected(std::move(update.error()));
  // Read before anything is written: when old and new share an extension, the write below replaces
  // the very file these bytes come from.
  auto prior = capture_prior_image(ctx.project.dir, update->file().image);
  if (!prior) return std::unexpected(std::move(prior.error()));

  // The last member names the file a set wrote. It stays unset for a clear, which tells `undo`
  // that there is no new picture to remove.
  UndoProjectImage undo_record{prior->field, prior->abs_text, prior->bytes_b64, std::nullopt};
  std::optional<fs::path> stale = prior->file;
  // The picture files are named among the pending changes before either is touched.
  std::optional<PendingChanges> pending;
  // Adds the old picture to whatever the caller is about to write, so one record covers both
  // files. `pending` is declared outside the lambda because it has to stay open until the call
  // returns.
  auto name_files = [&](std::vector<fs::path> files) -> Status {
    if (stale) files.push_back(*stale);
    auto begun = PendingChanges::begin(ctx.project, files);
    if (!begun) return std::unexpected(std::move(begun.error()));
    pending.emplace(std::move(*begun));
    return {};
  };
  if (in->source_path) {
    // Set: the new picture is on disk and named in project.json before the old one goes.
    auto image = read_new_image(ctx, *in->source_path);
    // A source that is refused ends the call before a folder, a picture or project.json has been
    // changed.
    if (!image) return std::unexpected(std::move(image.error()));
    const fs::path& dest = image->dest;
    if (auto ok = make_assets_folder(ctx, dest, mutation::Mode::Execute); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = name_files({dest}); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = store::atomic_write(ctx.project.dir, dest, image->bytes); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = update->project().set_image(image->rel); !ok) {
      return std::unexpected(ok.error());
    }
    // The same name was replaced by the write.
    if (stale == dest) stale.reset();
    // Given even when the old picture had the same name; `undo` then removes this file and writes
    // the old bytes in its place.
    undo_record.wrote_abs_path = path_text(dest);
  } else {
    // No file is written here, so the list holds the old picture alone, or nothing when there is
    // none to remove.
    if (auto ok = name_files({}); !ok) return std::unexpected(std::move(ok.error()));
    // Clear: project.json stops naming the picture before its file goes.
    if (auto ok = update->project().set_image(std::nullopt); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Still set after a clear, or after a set that changed the extension, such as png to jpg.
  // `abs_text` can be dereferenced because it is filled whenever `file` is.
  if (stale) {
    if (auto ok = remove_if_present(ctx.project.dir, *stale, *prior->abs_text); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The record carries the old picture's bytes, so the undo does not need the file just removed.
  if (auto ok = record_settings_audit(ctx, sink, name(), input, undo::encode(undo_record)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  json::Value out = json::Value::object();
  // Read back from the updated project, so the `image` key is there in both cases: the relative
  // path after a set, null after a clear.
  out["image"] = update->file().image ? json::Value(*update->file().image) : json::Value(nullptr);
  return out;
}

Result<OperationPreview> ProjectUpdateImageOp::preview(const OpContext& ctx,
                                                       json::Value input) const {
  auto in = decode_input<ProjectUpdateImageInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // Everything the call reads and checks before its first change, in its order.
  if (in->source_path) {
    if (auto ok = store::refuse_nul(*in->source_path); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto project = Project::load(ctx.project.root);
  if (!project) return std::unexpected(std::move(project.error()));
  // Run for its error only and then dropped: an old picture that cannot be read would stop the
  // call, so it stops the preview too.
  if (auto prior = capture_prior_image(ctx.project.dir, project->file.image); !prior) {
    return std::unexpected(std::move(prior.error()));
  }
  if (in->source_path) {
    // Reads the whole source although its bytes are not used, so that size, type and read errors
    // show up here as they would in the call.
    auto image = read_new_image(ctx, *in->source_path);
    if (!image) return std::unexpected(std::move(image.error()));
    if (auto ok = make_assets_folder(ctx, image->dest, mutation::Mode::Preview); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return settings_preview(ctx, in->source_path ? "set image" : "clear image");
}

Status ProjectUpdateImageOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  // The whole record is read and checked before any file is touched.
  auto rec = undo::decode<UndoProjectImage>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  const fs::path& root = ctx.project.root;
  std::optional<fs::path> wrote;
  // The path is resolved again although `execute` wrote it: the record is stored text, and one
  // naming anything outside assets/ is refused before a file is removed.
  if (rec->wrote_abs_path) {
    auto p = resolve_asset_path(root, *rec->wrote_abs_path);
    if (!p) return std::unexpected(std::move(p.error()));
    wrote = std::move(*p);
  }
  std::optional<fs::path> prior;
  std::vector<std::uint8_t> prior_bytes;
  // Both are needed to restore a file. A path without bytes means the old field named something
  // that was not captured; only its text goes back.
  if (rec->prior_abs_path && rec->prior_bytes_b64) {
    auto bytes = base64::decode(*rec->prior_bytes_b64);
    if (!bytes) {
      return std::unexpected(OpError::internal("invalid base64 in undo: " + bytes.error()));
    }
    prior_bytes = std::move(*bytes);
    auto p = resolve_asset_path(root, *rec->prior_abs_path);
    if (!p) return std::unexpected(std::move(p.error()));
    prior = std::move(*p);
  }

  std::vector<fs::path> files;
  if (wrote) files.push_back(*wrote);
  if (prior) files.push_back(*prior);
  // Both files are named before the first one changes, and the object stays open until
  // project.json has been written.
  auto pending = PendingChanges::begin(ctx.project, files);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The removal must precede the restore: after png was replaced by png both paths are the same,
  // and the other order would delete the picture just put back.
  if (wrote) {
    if (auto ok = remove_if_present(ctx.project.dir, *wrote, *rec->wrote_abs_path); !ok) {
      return ok;
    }
  }
  if (prior) {
    // The folder may have been removed since the change was made.
    if (auto ok = store::create_folders(ctx.project.dir, prior->parent_path()); !ok) return ok;
    // A view of the decoded bytes in the type the writer takes; `prior_bytes` has to stay alive
    // until the write is done.
    const std::string_view bytes(reinterpret_cast<const char*>(prior_bytes.data()),
                                 prior_bytes.size());
    if (auto ok = store::atomic_write(ctx.project.dir, *prior, bytes); !ok) return ok;
  }
  auto update = ProjectUpdate::begin(ctx.project);
  if (!update) return std::unexpected(std::move(update.error()));
  // Comes after the files, so project.json names the old picture only once it is back on disk. An
  // unset `prior_field` clears the image.
  return update->project().set_image(std::move(rec->prior_field));
}

}  // namespace corvane
