#include "cli/commands/search.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/output.h"
#include "cli/style.h"

namespace corvane::cli::cmd {
namespace {

const json::Value& array_member(const json::Value& obj, const char* key) {
  static const json::Value empty = json::Value::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

}  // namespace

std::string graph_lines(const json::Value& graph) {
  const json::Value& nodes = array_member(graph, "nodes");
  const json::Value& edges = array_member(graph, "edges");
  std::string out = fmt::format("{} {} nodes \u00b7 {} edges\n\n", style::bold("graph:"),
                                nodes.size(), edges.size());
  for (const json::Value& node : nodes) {
    out += fmt::format("  {} {}  {}\n", style::cyan(text_or(node, "kind", "?")),
                       style::dim(text_or(node, "id", "?")), text_or(node, "label", ""));
  }
  return out;
}

CliStatus print_search(const std::optional<std::filesystem::path>& project, json::Value input,
                       OutputMode mode, Console& console) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  // The hits go from the rows straight into the text; no value is built for them.
  if (mode == OutputMode::Json) {
    return print_read_output(ctx, registry, "search", std::move(input), console);
  }
  // A table sizes its columns from all rows, so the hits are read in full first.
  auto hits = read_call(ctx, registry, "search", std::move(input),
                        "expected read result from search", as_op);
  if (!hits) return std::unexpected(std::move(hits.error()));
  // Human output is for a person watching; a terminal that went away fails nothing.
  (void)console.out.write(print_task_table(*hits, table_layout(console)) + "\n");
  return {};
}

CliStatus search(const std::optional<std::filesystem::path>& project, const SearchArgs& args,
                 OutputMode mode, Console& console) {
  json::Value input = json::Value::object();
  input["query"] = args.query;
  input["include_docs"] = args.include_docs;
  input["limit"] = args.limit;
  return print_search(project, std::move(input), mode, console);
}

CliStatus graph(const std::optional<std::filesystem::path>& project, const GraphArgs& args,
                OutputMode mode, Console& console) {
  json::Value input = json::Value::object();
  if (args.focus) input["focus_id"] = *args.focus;
  if (args.depth) input["depth"] = *args.depth;
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  // A whole project's graph is large: the JSON text is written from the graph itself.
  if (mode == OutputMode::Json) {
    return print_read_output(ctx, registry, "graph.read", std::move(input), console);
  }
  auto result = read_call(ctx, registry, "graph.read", std::move(input),
                          "expected read result from graph.read", as_op);
  if (!result) return std::unexpected(std::move(result.error()));
  (void)console.out.write(graph_lines(*result));
  return {};
}

}  // namespace corvane::cli::cmd
