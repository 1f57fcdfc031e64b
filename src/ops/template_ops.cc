#include "ops/template_ops.h"

#include <span>
#include <string_view>

#include "common/record_fields.h"
#include "ops/explorer_ops.h"
#include "ops/planning.h"
#include "ops/task_ops.h"
#include "ops/undo.h"
#include "parser/task_file.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"
#include "store/root_dir.h"
#include "templates/templates.h"

namespace corvane {
namespace {

using mutation::FileChange;
using mutation::IndexKind;
using mutation::Mode;
using mutation::Plan;

// Front-matter keys whose values the readers take only as text: a value substituted there stays
// text even when it looks like a number, a boolean or null. The priority is not among them: a
// value there is one of its names, substituted as it is.
std::span<const std::string_view> text_keys() {
  return record::field_keys_where<TaskMetadata, record::TextValued>();
}

templates::Vars template_vars(std::string_view title, std::string_view id,
                           const std::map<std::string, std::string>& vars) {
  templates::Vars out = template_builtin_vars(title, id);
  for (const auto& [name, value] : vars) out.insert_or_assign(name, value);
  return out;
}

}  // namespace

templates::Vars template_builtin_vars(std::string_view title, std::string_view id) {
  const Instant now = Instant::now();
  templates::Vars v;
  v.emplace("id", std::string(id));
  v.emplace("title", std::string(title));
  v.emplace("date", now.date().to_string());
  v.emplace("now", now.to_seconds_z());
  return v;
}

// ---- template.instantiate_task --------------------------------------------------------------

json::Value TemplateInstantiateTaskOp::input_schema() const {
  return schema::root_schema<TemplateInstantiateTaskInput>();
}

Result<Plan> TemplateInstantiateTaskOp::plan(const OpContext& ctx, const json::Value& input,
                                             Mode mode) const {
  auto in = decode_input<TemplateInstantiateTaskInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto tmpl =
      templates::load_template(ctx.project.dir, templates::TemplateKind::Task, in->template_id);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));

  // Executing, the number is taken as task.create takes it, under the same lock, held until the
  // new file is written: concurrent creators never share a number and no existing file is
  // replaced. A preview works out the same number and takes nothing.
  Plan plan;
  auto taken = planning::take_id(ctx, EntityKind::Task, mode, plan);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const EntityId& id = *taken;

  const std::string text = templates::render_template(
      tmpl->text, template_vars(in->title, id.str(), in->vars), text_keys());
  auto task = parser::parse_taskfile(text, "<template>");
  if (!task) return std::unexpected(std::move(task.error()));
  task->metadata.id = id;

  auto path = mutation::file_path(ctx, mode, std::filesystem::path("tasks") / (id.str() + ".md"));
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string path_str = path_text(*path);
  json::Value out = json::Value::object();
  out["id"] = id.str();
  out["path"] = path_str;
  plan.output = std::move(out);
  plan.undo = undo::encode_path(UndoCreate{path_str});
  plan.changes.push_back(FileChange{PreviewKind::Create, std::move(*path), std::nullopt,
                                    parser::serialize_taskfile(*task), IndexKind::Task});
  return plan;
}

Status TemplateInstantiateTaskOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  return undo::remove_created_file(ctx, undo_data);
}

// ---- template.instantiate_doc ---------------------------------------------------------------

json::Value TemplateInstantiateDocOp::input_schema() const {
  return schema::root_schema<TemplateInstantiateDocInput>();
}

Result<Plan> TemplateInstantiateDocOp::plan(const OpContext& ctx, const json::Value& input,
                                            Mode mode) const {
  auto in = decode_input<TemplateInstantiateDocInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  const std::filesystem::path& root = ctx.project.root;
  const store::RootDir& dir = ctx.project.dir;
  auto tmpl = templates::load_template(dir, templates::TemplateKind::Doc, in->template_id);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));

  // The id the next task would receive, by the creation rule, without taking it.
  auto project = ctx.project.reloaded();
  if (!project) return std::unexpected(std::move(project.error()));
  auto number = next_task_number(ctx.project.dir, project->file.counters.task);
  if (!number) return std::unexpected(std::move(number.error()));
  const EntityId id = format_entity_id(EntityKind::Task, *number);
  std::string text = templates::render_template(
      tmpl->text, template_vars(in->title, id.str(), in->vars), text_keys());

  auto path = store::doc_file_path(root, in->rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto ok = explorer_ops::check_doc_name(ctx.project, *path, in->rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A document already there is replaced; its text goes into the undo record, so it must be
  // text the record can carry unchanged.
  std::optional<std::string> before;
  if (store::entry_exists_in(dir, *path)) {
    auto existing = store::read_text(dir, *path);
    if (!existing) return std::unexpected(std::move(existing.error()));
    before = std::move(*existing);
  } else {
    auto ok = mode == Mode::Execute ? store::create_folders(dir, path->parent_path())
                                    : store::can_create_folders(dir, path->parent_path());
    if (!ok) return std::unexpected(std::move(ok.error()));
  }

  const std::string path_str = path_text(*path);
  Plan plan;
  json::Value out = json::Value::object();
  out["path"] = path_str;
  out["rel_path"] = in->rel_path;
  plan.output = std::move(out);
  plan.undo = undo::encode(UndoTemplateDoc{path_str, before});
  const PreviewKind kind = before ? PreviewKind::Update : PreviewKind::Create;
  plan.changes.push_back(
      FileChange{kind, std::move(*path), std::move(before), std::move(text), IndexKind::Doc});
  return plan;
}

Status TemplateInstantiateDocOp::undo(const OpContext& ctx, std::string_view undo_data) const {
  auto rec = undo::decode<UndoTemplateDoc>(undo_data);
  if (!rec) return std::unexpected(std::move(rec.error()));
  if (!rec->before) return undo::remove_created_file(ctx, undo_data);
  auto path = store::doc_file_path(ctx.project.root, rec->path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto ok = store::atomic_write(ctx.project.dir, *path, *rec->before); !ok) return ok;
  return mutation::reindex(ctx, IndexKind::Doc, *path);
}

}  // namespace corvane
