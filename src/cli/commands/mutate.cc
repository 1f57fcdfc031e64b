/*
 * Runs one changing operation through the runner and prints its outcome as JSON or as text for a
 * person. run_mutation accepts the result kind that matches its preview flag and reports any other
 * as an error. The text form of a preview comes from render_preview_diff, which cuts the old and
 * new text of each changed file into lines and passes them through the dtl diff. The whole diff is
 * built before terminal_text cleans it and it is written.
 */
#include "cli/commands/mutate.h"

#include <fmt/format.h>

#include <dtl/dtl.hpp>
#include <vector>

#include "cli/output.h"
#include "cli/style.h"
#include "ops/runner.h"

namespace corvane::cli::mutate {
namespace {

// The text cut after every "\n", "\r\n" and lone "\r"; each line keeps its ending and a last line
// without one is a line too.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stepping onto the "\n" of a "\r\n" pair makes the pair end one line instead of two: "a\r\nb"
    // gives "a\r\n" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

void emit(std::string& out, char prefix, const std::string& line) {
  out.push_back(prefix);
  out.append(line);
  // A last line without an ending, or one ending in a lone "\r", still needs a "\n" here, or the
  // next prefix would land on the same output line.
  if (!line.ends_with('\n')) out.push_back('\n');
}

void append_line_diff(std::string& out, std::string_view before, std::string_view after) {
  const std::vector<std::string> a = split_lines(before);
  const std::vector<std::string> b = split_lines(after);
  // With one side empty there is nothing to compare, so the other side is printed whole as removed
  // or added; two empty texts print nothing.
  if (a.empty() || b.empty()) {
    for (const auto& line : a) emit(out, '-', line);
    for (const auto& line : b) emit(out, '+', line);
    return;
  }
  dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
  diff.compose();
  // Within each run of changed lines the removed ones are shown before the added ones.
  std::vector<const std::string*> removed;
  std::vector<const std::string*> added;
  // Prints the pending run and empties it. For the sequence -a +b -c followed by an unchanged
  // line, the output is -a, -c, +b.
  auto flush = [&] {
    for (const std::string* line : removed) emit(out, '-', *line);
    for (const std::string* line : added) emit(out, '+', *line);
    removed.clear();
    added.clear();
  };
  // The pending lists hold pointers to lines inside this sequence, so it has to stay alive until
  // the last flush.
  const auto& seq = diff.getSes().getSequence();
  for (const auto& [line, info] : seq) {
    switch (info.type) {
      case dtl::SES_DELETE:
        removed.push_back(&line);
        break;
      case dtl::SES_ADD:
        added.push_back(&line);
        break;
      default:
        flush();
        emit(out, ' ', line);
        break;
    }
  }
  // A run at the very end has no unchanged line after it to trigger the flush.
  flush();
}

}  // namespace

std::string render_preview_diff(const OperationPreview& preview) {
  if (preview.changes.empty()) return "(no changes)\n";
  std::string out;
  for (const PreviewChange& change : preview.changes) {
    out += fmt::format("--- a/{}\n+++ b/{}\n", change.path, change.path);
    // A side with no text counts as empty, so a change without a before text shows all its lines
    // with "+".
    append_line_diff(out, change.before.value_or(""), change.after.value_or(""));
  }
  return out;
}

CliStatus run_mutation(const OpContext& ctx, const OperationRegistry& registry,
                       std::string_view name, json::Value input,
                       const std::optional<std::string>& idempotency_key, bool preview,
                       OutputMode mode, Console& console) {
  RunOptions options{idempotency_key, preview};
  auto result = runner::run_operation(ctx, registry, name, std::move(input), std::move(options));
  if (!result) return std::unexpected(CliError::op(std::move(result.error())));

  if (auto* m = result->mutating(); m != nullptr && !preview) {
    if (mode == OutputMode::Json) {
      json::Value obj = json::Value::object();
      obj["audit_id"] = m->audit_id;
      obj["output"] = std::move(m->output);
      // The operation has already run at this point; an error here means its result could not be
      // printed.
      if (auto ok = print_json(console.out, obj); !ok) {
        return std::unexpected(CliError::io(std::move(ok.error())));
      }
      return {};
    }
    // Human output is for a person watching; a terminal that went away fails nothing.
    (void)console.out.write(fmt::format("ok ({})\n", terminal_text(m->audit_id)));
    if (!m->output.is_null()) {
      (void)console.out.write(terminal_text(json::to_pretty(m->output)) + "\n");
    }
    return {};
  }
  if (const auto* p = result->preview(); p != nullptr && preview) {
    if (mode == OutputMode::Json) {
      if (auto ok = print_json(console.out, p->to_json_value()); !ok) {
        return std::unexpected(CliError::io(std::move(ok.error())));
      }
      return {};
    }
    (void)console.out.write(terminal_text(render_preview_diff(*p)));
    return {};
  }
  // Reached when the result kind and the preview flag disagree, such as a preview returned for a
  // call that did not ask for one.
  return std::unexpected(CliError::message(
      fmt::format("unexpected operation result for `{}`: {}", name, result->fmt_debug())));
}

}  // namespace corvane::cli::mutate
