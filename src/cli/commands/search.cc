/*
 * Runs the reads that span the project, search and graph, and prints their results. Both commands
 * build an input object and go through read_and_print, which opens the project and picks the path
 * by output mode. JSON output is written by print_read_output, while human output needs the
 * complete value, which a callback turns into text. print_search is also the way in for callers
 * that build their own search input.
 */
#include "cli/commands/search.h"

#include <fmt/format.h>

#include "cli/commands/project_call.h"
#include "cli/output.h"
#include "cli/style.h"

namespace corvane::cli::cmd {
namespace {

// Gives the array under the key, or a shared empty array when the value is no object, the key is
// missing or its value is no array. The empty one is static because a reference is returned;
// otherwise the reference points into obj, which must outlive it.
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
  // The counts are the lengths of the two arrays, so a graph without an "edges" array shows "0
  // edges".
  std::string out = fmt::format("{} {} nodes \u00b7 {} edges\n\n", style::bold("graph:"),
                                nodes.size(), edges.size());
  for (const json::Value& node : nodes) {
    // Kind and id fall back to "?" so that the columns keep their place, while a missing label
    // leaves the end of the line blank.
    out += fmt::format("  {} {}  {}\n", style::cyan(text_or(node, "kind", "?")),
                       style::dim(text_or(node, "id", "?")), text_or(node, "label", ""));
  }
  return out;
}

namespace {

// Opens the project and runs a read whose output can be large: as JSON it goes from the operation
// straight into the text, no value built; for a person the whole output goes to `human` (tables
// size their columns from all rows).
template <class Human>
CliStatus read_and_print(const std::optional<std::filesystem::path>& project,
                         std::string_view name, json::Value input, OutputMode mode,
                         Console& console, Human human) {
  auto opened = open_project(project);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const OpContext ctx = opened->context();
  const OperationRegistry registry = registry::build_registry();
  // The choice is made before the operation runs, because the two modes call the runner in
  // different ways and the read should happen once.
  if (mode == OutputMode::Json) {
    return print_read_output(ctx, registry, name, std::move(input), console);
  }
  auto output = read_call(ctx, registry, name, std::move(input),
                          std::string("expected read result from ") + std::string(name), as_op);
  if (!output) return std::unexpected(std::move(output.error()));
  // Human output is for a person watching; a terminal that went away fails nothing.
  (void)console.out.write(human(*output));
  return {};
}

}  // namespace

CliStatus print_search(const std::optional<std::filesystem::path>& project, json::Value input,
                       OutputMode mode, Console& console) {
  return read_and_print(project, "search", std::move(input), mode, console,
                        [&](const json::Value& hits) {
                          // The table layout is taken from the console when the hits are ready to
                          // print, and JSON mode never asks for it.
                          return print_task_table(hits, table_layout(console)) + "\n";
                        });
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
  // Focus and depth are put in the input when the user gave them; otherwise the keys are absent
  // and the operation decides what that means.
  if (args.focus) input["focus_id"] = *args.focus;
  if (args.depth) input["depth"] = *args.depth;
  return read_and_print(project, "graph.read", std::move(input), mode, console, graph_lines);
}

}  // namespace corvane::cli::cmd
