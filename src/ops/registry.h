#pragma once

#include "ops/operation.h"

namespace corvane::registry {

// The registry of every operation of the system, in the order of the operation table.
OperationRegistry build_registry();

}  // namespace corvane::registry
