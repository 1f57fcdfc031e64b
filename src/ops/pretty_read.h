#pragma once

#include <string>

#include "common/json.h"
#include "ops/operation_context.h"
#include "store/error.h"

namespace corvane {

// A read-only operation that can write its output as pretty JSON while it reads it, without
// building the value first. Operations that return many rows implement it beside Operation.
class PrettyRead {
 public:
  virtual ~PrettyRead() = default;
  // Runs like `execute` and appends the output to `out`: the text json::to_pretty gives for what
  // `execute` returns, or the error `execute` gives.
  [[nodiscard]] virtual Status execute_pretty(const OpContext& ctx, json::Value input,
                                              std::string& out) const = 0;
};

}  // namespace corvane
