/*
 * Runs the template and theme commands by calling named operations on a project. The listing and
 * showing commands read a result, pass it to print_output in JSON mode and otherwise format it as
 * terminal text. The two instantiating commands just build an input object and hand it, with the
 * output mode and console, to mutate_in_project. Failures come back as the unexpected side of
 * CliStatus, and the reading commands write nothing until their reads have succeeded.
 */
#include "cli/commands/template.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/output.h"
#include "cli/style.h"

namespace corvane::cli {

// Assigning by key is what lets a repeated one overwrite: a=1 followed by a=2 gives {"a": "2"}.
// With no pairs the result is still an object, an empty one.
json::Value vars_to_json(const std::vector<VarPair>& vars) {
  json::Value out = json::Value::object();
  for (const VarPair& v : vars) out[v.key] = v.value;
  return out;
}

}  // namespace corvane::cli

namespace corvane::cli::cmd {

CliStatus template_list(const std::optional<std::filesystem::path>& project,
                        const std::optional<std::string>& kind, OutputMode mode,
                        Console& console) {
  // The project comes first: outside one, its error is what the user needs to see.
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Fixes the order of the text sections: the printing loop walks this list, not the result
  // object, so task stays ahead of doc whatever order the object keeps its keys in.
  std::vector<std::string> kinds;
  if (!kind) {
    kinds = {"task", "doc"};
  } else if (*kind == "task" || *kind == "doc") {
    kinds = {*kind};
  } else {
    return std::unexpected(
        CliError::invalid_input(fmt::format("--kind must be task or doc, got `{}`", *kind)));
  }
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  json::Value result = json::Value::object();
  // The reads share one context and registry. The first failure ends the command and drops what
  // was already read, so a listing is not half printed.
  for (const std::string& k : kinds) {
    auto listed = read_call(ctx, registry, "template.list", json::Value{{"kind", k}},
                            "expected read result from template.list", as_op);
    if (!listed) return std::unexpected(std::move(listed.error()));
    result[k] = *std::move(listed);
  }
  // The JSON is keyed by kind even for a single one: `--kind doc` gives an object whose sole key
  // is doc.
  if (mode == OutputMode::Json) return print_output(result, console);
  std::string text;
  for (const std::string& k : kinds) {
    text += style::bold_cyan(fmt::format("{} templates", k));
    text += "\n";
    text += print_template_table(result[k], table_layout(console));
    text += "\n\n";
  }
  (void)console.out.write(text);
  return {};
}

CliStatus template_new_task(const std::optional<std::filesystem::path>& project,
                            const TemplateNewTaskArgs& args, OutputMode mode, Console& console) {
  json::Value input = json::Value::object();
  input["template_id"] = args.template_id;
  input["title"] = args.title;
  input["vars"] = vars_to_json(args.vars);
  // The idempotency key and preview flag are passed beside the input, not as fields of it.
  return mutate_in_project(project, "template.instantiate_task", std::move(input),
                           args.idempotency_key, args.preview, mode, console);
}

CliStatus template_new_doc(const std::optional<std::filesystem::path>& project,
                           const TemplateNewDocArgs& args, OutputMode mode, Console& console) {
  json::Value input = json::Value::object();
  input["rel_path"] = args.rel_path;
  input["template_id"] = args.template_id;
  input["title"] = args.title;
  input["vars"] = vars_to_json(args.vars);
  return mutate_in_project(project, "template.instantiate_doc", std::move(input),
                           args.idempotency_key, args.preview, mode, console);
}

CliStatus theme_list(const std::optional<std::filesystem::path>& project, OutputMode mode,
                     Console& console) {
  auto themes = read_in_project(project, "theme.list", json::Value::object(), as_op);
  if (!themes) return std::unexpected(std::move(themes.error()));
  if (mode == OutputMode::Json) return print_output(*themes, console);
  (void)console.out.write(print_theme_table(*themes, table_layout(console)) + "\n");
  return {};
}

CliStatus theme_show(const std::optional<std::filesystem::path>& project, const std::string& id,
                     OutputMode mode, Console& console) {
  // The theme operation reports an unknown id as an internal error naming it "not found".
  auto not_found = [&](OpError e) {
    // Both tests are needed: an internal error with another message, or another kind of error that
    // happens to say "not found", stays an operation error.
    if (e.kind() == OpError::Kind::Internal && e.message().find("not found") != std::string::npos) {
      return CliError::not_found(fmt::format("theme {}", id));
    }
    return CliError::op(std::move(e));
  };
  auto manifest = read_in_project(project, "theme.read", json::Value{{"id", id}}, not_found);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (mode == OutputMode::Json) return print_output(*manifest, console);
  (void)console.out.write(terminal_text(json::to_pretty(*manifest)) + "\n");
  return {};
}

}  // namespace corvane::cli::cmd
