#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json_fwd.h"
#include "ops/operation.h"
#include "ops/result.h"

namespace corvane::runner {

// Runs one operation by name: a preview without touching anything, or an execution with its one
// audit entry stored in its own transaction, made idempotent under the options' key. An execution
// of a mutating operation holds the project lock throughout (re-entrant, so a caller may already
// hold it around work of its own that belongs to the same change); reads and previews take none.
// A change whose audit entry cannot be stored stands: its error then names the changed files and
// says that no audit entry was recorded (unless the operation takes the change back itself). The
// key of a mutation is kept before anything changes, so such a change is never made a second time
// by a retry under the same key; a call that changed nothing gives the key back.
[[nodiscard]] Result<OperationResult> run_operation(const OpContext& ctx,
                                                    const OperationRegistry& registry,
                                                    std::string_view name, json::Value input,
                                                    RunOptions options);

// Runs one read-only operation by name, as run_operation does without options, and gives its
// output. A mutating operation is refused.
[[nodiscard]] Result<json::Value> run_read(const OpContext& ctx, const OperationRegistry& registry,
                                           std::string_view name, json::Value input);

// As run_read, writing the output as pretty JSON in the writer's current place: the text
// json::to_pretty gives for the output run_read returns. Operations that can write their rows as
// they read them do so. After an error the caller drops what was written.
[[nodiscard]] Status run_read_pretty(const OpContext& ctx, const OperationRegistry& registry,
                                     std::string_view name, json::Value input,
                                     json::PrettyWriter& w);

}  // namespace corvane::runner
