#pragma once

#include "common/error.h"
#include "common/json_fwd.h"
#include "common/json_writer.h"
#include "ops/operation_context.h"

namespace corvane {

// A read-only operation that can write its output as pretty JSON while it reads it, without
// building the value first. Operations that return many rows implement it beside Operation.
class PrettyRead {
 public:
  virtual ~PrettyRead() = default;
  // Runs like `execute` and writes the output in the writer's current place: the text
  // json::to_pretty gives for what `execute` returns, or the error `execute` gives. After an
  // error the caller drops what was written.
  [[nodiscard]] virtual Status execute_pretty(const OpContext& ctx, json::Value input,
                                              json::PrettyWriter& w) const = 0;
};

}  // namespace corvane
