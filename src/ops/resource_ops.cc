/*
 * Answers the calls that list or read themes, plugins and templates and that export the project.
 * An operation decodes its input where it has any, hands the work to the module concerned and
 * turns the result into JSON. A failure on the way is passed on unchanged as the call's error,
 * with no partial answer. None of these operations touches its audit sink.
 */
#include "ops/resource_ops.h"

#include "ops/registry.h"
#include "plugins/plugins.h"
#include "project/export.h"
#include "templates/templates.h"
#include "themes/themes.h"

namespace corvane {

// ---- theme.list -----------------------------------------------------------------------------

json::Value ThemeListOp::input_schema() const { return schema::root_schema<ThemeListInput>(); }

// The input is not decoded, so one of the wrong shape cannot fail the call.
Result<json::Value> ThemeListOp::execute(const OpContext& ctx, json::Value, AuditSink&) const {
  auto themes = themes::list_themes(ctx.project.dir);
  if (!themes) return std::unexpected(std::move(themes.error()));
  // Made an array before the loop, so that a project with nothing to list answers [] and not null.
  json::Value out = json::Value::array();
  for (const themes::ThemeSummary& s : *themes) out.push_back(s.to_value());
  return out;
}

// ---- theme.read -----------------------------------------------------------------------------

json::Value ThemeReadOp::input_schema() const { return schema::root_schema<ThemeReadInput>(); }

// Decoding comes first, so bad input is reported before any theme is looked up.
Result<json::Value> ThemeReadOp::execute(const OpContext& ctx, json::Value input,
                                         AuditSink&) const {
  auto in = decode_input<ThemeReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto theme = themes::read_theme(ctx.project.dir, in->id);
  if (!theme) return std::unexpected(std::move(theme.error()));
  return theme->to_value();
}

// ---- plugin.list ----------------------------------------------------------------------------

json::Value PluginListOp::input_schema() const { return schema::root_schema<PluginListInput>(); }

// Uses neither the context nor the input, so the answer does not depend on the open project. There
// is no error path either.
Result<json::Value> PluginListOp::execute(const OpContext&, json::Value, AuditSink&) const {
  // Manifests are checked against the whole operation table, as everywhere plugins are found.
  const OperationRegistry registry = registry::build_registry();
  json::Value out = json::Value::array();
  // The local variable does not hide the namespace of the same name: before :: the language looks
  // up namespaces, types and templates, not variables.
  for (const PluginStatus& p :
       plugins::discover_plugins(registry::plugin_operation_names(registry))) {
    out.push_back(record::to_value(p));
  }
  return out;
}

// ---- template.list --------------------------------------------------------------------------

json::Value TemplateListOp::input_schema() const {
  return schema::root_schema<TemplateListInput>();
}

// One call covers one kind, so a caller that wants templates of two kinds calls twice.
Result<json::Value> TemplateListOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink&) const {
  auto in = decode_input<TemplateListInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto list = templates::list_templates(ctx.project.dir, in->kind);
  if (!list) return std::unexpected(std::move(list.error()));
  json::Value out = json::Value::array();
  for (const templates::Template& t : *list) out.push_back(record::to_value(t));
  return out;
}

// ---- project.export -------------------------------------------------------------------------

json::Value ProjectExportOp::input_schema() const {
  return schema::root_schema<ProjectExportInput>();
}

// This type describes the answer, but execute builds its object by hand. A change to one needs the
// same change in the other.
json::Value ProjectExportOp::output_schema() const {
  return schema::root_schema<ProjectExportOutput>();
}

// Goes through three steps that can fail, in this order: decoding the options, reloading the
// project, producing the text. Bad options therefore cost no reload.
Result<json::Value> ProjectExportOp::execute(const OpContext& ctx, json::Value input,
                                             AuditSink&) const {
  auto in = decode_input<ProjectExportInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // Read afresh: a long-running server must not export the statuses, fields and counters it
  // loaded when it started.
  auto project = ctx.project.reloaded();
  if (!project) return std::unexpected(std::move(project.error()));
  // Works on the reloaded copy; passing ctx.project here would bring back the stale settings.
  auto body = project::export_project(*project, *in);
  if (!body) return std::unexpected(std::move(body.error()));
  // Moved, not copied: the text can be large.
  json::Value out = json::Value::object();
  out["body"] = std::move(*body);
  return out;
}

}  // namespace corvane
