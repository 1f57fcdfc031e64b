#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/error.h"
#include "common/json_fwd.h"
#include "ops/operation.h"

// The one way a changing command runs its operation and prints what came of it.
namespace corvane::cli::mutate {

// Runs the operation through the runner with the command's idempotency key and preview flag and
// prints the result: {"audit_id", "output"} or the preview as JSON, or an "ok (<audit id>)" line
// with the output, or the preview as a line diff.
[[nodiscard]] CliStatus run_mutation(const OpContext& ctx, const OperationRegistry& registry,
                                     std::string_view name, json::Value input,
                                     const std::optional<std::string>& idempotency_key,
                                     bool preview, OutputMode mode, Console& console);

// The preview as a line diff per changed file: "--- a/<path>", "+++ b/<path>", then every line of
// the old and new text with " ", "-" or "+" in front; "(no changes)" for an empty preview.
std::string render_preview_diff(const OperationPreview& preview);

}  // namespace corvane::cli::mutate
