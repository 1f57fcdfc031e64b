/*
 * Exposes a project's tasks and documents as Markdown resources addressed by URI. Listing reads
 * the files of both folders and gives each entry a URI built from the project id, the kind and an
 * id or path. Reading takes such a URI apart in the same order, checks the project and runs the
 * matching read operation, so the two sides must keep one URI layout. The templates describe that
 * layout to clients without reading any file.
 */
#include "mcp/resources.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "ops/registry.h"
#include "ops/runner.h"
#include "parser/doc_file.h"
#include "parser/task_file.h"
#include "store/fs.h"
#include "store/paths.h"

namespace corvane::mcp::resources {
namespace {

constexpr std::string_view kScheme = "corvane://";
constexpr std::string_view kMarkdown = "text/markdown";

// The part of `rest` before the first '/', and what follows it when there is one.
std::pair<std::string_view, std::optional<std::string_view>> split_first(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  // No slash and a slash with nothing after it differ: "tasks" gives no second part, while
  // "tasks/" gives an empty one.
  if (slash == std::string_view::npos) return {rest, std::nullopt};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

std::string project_id(const OpContext& ctx) { return ctx.project.file.id.to_string(); }

}  // namespace

std::expected<json::Value, McpError> read_resource(const OpContext& ctx, std::string_view uri) {
  if (!uri.starts_with(kScheme)) {
    return std::unexpected(
        McpError::invalid_params(fmt::format("URI must start with `corvane://`: {}", uri)));
  }
  const auto [pid, after_pid] = split_first(uri.substr(kScheme.size()));
  if (!after_pid) return std::unexpected(McpError::invalid_params("missing kind segment"));
  const auto [kind, rest] = split_first(*after_pid);
  if (!rest) return std::unexpected(McpError::invalid_params("missing id/path segment"));
  const std::string loaded = project_id(ctx);
  // The comparison is exact text against the id's printed form, and it comes before the kind is
  // looked at, so a URI for another project gets this error even when its kind is unknown too.
  if (pid != loaded) {
    return std::unexpected(McpError::invalid_params(fmt::format(
        "URI project id `{}` does not match the loaded project `{}`", pid, loaded)));
  }
  // Both kinds come down to an operation name and its input, so the run and the error handling
  // below are shared. The input key differs: "id" for a task, "path" for a document.
  std::string_view op;
  json::Value input;
  if (kind == "tasks") {
    op = "task.read";
    input = {{"id", std::string(*rest)}};
  } else if (kind == "docs") {
    op = "doc.read";
    input = {{"path", std::string(*rest)}};
  } else {
    return std::unexpected(McpError::invalid_params(
        fmt::format("unknown resource kind `{}` (expected `tasks` or `docs`)", kind)));
  }
  auto result =
      runner::run_operation(ctx, registry::build_registry(), op, std::move(input), RunOptions{});
  if (!result) return std::unexpected(McpError::ops(std::move(result.error())));
  const auto* read = result->read();
  // Success with some other sort of result is reported as an internal error, since the client's
  // request was not at fault.
  if (read == nullptr) {
    return std::unexpected(McpError::internal(fmt::format("expected read result from {}", op)));
  }
  std::string text;
  // A body that is absent or not a string gives an empty text, not an error.
  if (auto body = read->output.find("body"); body != read->output.end() && body->is_string()) {
    text = body->get<std::string>();
  }
  json::Value content = {
      {"mimeType", std::string(kMarkdown)}, {"text", std::move(text)}, {"uri", std::string(uri)}};
  return json::Value{{"contents", json::Value::array({std::move(content)})}};
}

std::expected<json::Value, McpError> list_resources(const OpContext& ctx) {
  const std::string pid = project_id(ctx);
  const std::filesystem::path& root = ctx.project.root;
  json::Value entries = json::Value::array();

  const store::RootDir& dir = ctx.project.dir;
  auto tasks = store::list_layout_files_if_present(dir, "tasks");
  if (!tasks) return std::unexpected(McpError::ops(std::move(tasks.error())));
  for (const auto& path : *tasks) {
    auto task = parser::read_taskfile(dir, path);
    // One file that cannot be read fails the whole listing; no partial list is returned. The
    // documents below follow the same rule.
    if (!task) return std::unexpected(McpError::ops(std::move(task.error())));
    const TaskMetadata& m = task->metadata;
    // The conditional yields a temporary string in both cases, and binding it to a const reference
    // keeps it alive to the end of the loop body.
    const std::string& status = m.status.str().empty() ? std::string("todo") : m.status.str();
    entries.push_back({
        {"description", fmt::format("{} \u00b7 {}", status, record::enum_name(m.priority))},
        {"mimeType", std::string(kMarkdown)},
        {"name", m.title},
        {"uri", fmt::format("corvane://{}/tasks/{}", pid, m.id.str())},
    });
  }

  const std::filesystem::path docs_dir = root / "docs";
  auto docs = store::list_layout_files_if_present(dir, "docs");
  if (!docs) return std::unexpected(McpError::ops(std::move(docs.error())));
  for (const auto& path : *docs) {
    auto doc = parser::read_docfile(dir, path);
    if (!doc) return std::unexpected(McpError::ops(std::move(doc.error())));
    // With the root "/p", the file "/p/docs/intro.md" becomes "intro.md". The step compares path
    // text without touching the disk, so the listed paths must begin with the same root. The
    // result also serves as the name of a document without a title.
    const std::string rel = path_text(path.lexically_relative(docs_dir));
    entries.push_back({
        {"description", "doc"},
        {"mimeType", std::string(kMarkdown)},
        {"name", doc->title ? *doc->title : rel},
        {"uri", fmt::format("corvane://{}/docs/{}", pid, rel)},
    });
  }
  return json::Value{{"resources", std::move(entries)}};
}

json::Value list_resource_templates(const OpContext& ctx) {
  const std::string pid = project_id(ctx);
  json::Value tasks = {
      {"description", "A single Corvane task by UUID."},
      {"mimeType", std::string(kMarkdown)},
      {"name", "Task"},
      {"uriTemplate", fmt::format("corvane://{}/tasks/{{id}}", pid)},
  };
  json::Value docs = {
      {"description", "A project-relative doc path under `<root>/docs/`."},
      {"mimeType", std::string(kMarkdown)},
      {"name", "Doc"},
      {"uriTemplate", fmt::format("corvane://{}/docs/{{path}}", pid)},
  };
  return {{"resourceTemplates", json::Value::array({std::move(tasks), std::move(docs)})}};
}

}  // namespace corvane::mcp::resources
