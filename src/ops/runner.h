#pragma once

#include <string_view>

#include "common/json.h"
#include "ops/operation.h"
#include "ops/result.h"
#include "store/error.h"

namespace corvane::runner {

// Runs one operation by name: a preview without touching anything, or an execution with its one
// audit entry stored in its own transaction, made idempotent under the options' key. An execution
// of a mutating operation holds the project lock throughout (re-entrant, so a caller may already
// hold it around work of its own that belongs to the same change); reads and previews take none.
[[nodiscard]] Result<OperationResult> run_operation(const OpContext& ctx,
                                                    const OperationRegistry& registry,
                                                    std::string_view name, json::Value input,
                                                    RunOptions options);

}  // namespace corvane::runner
