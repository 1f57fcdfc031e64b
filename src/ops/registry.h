#pragma once

#include <vector>

#include "ops/operation.h"
#include "plugins/plugins.h"

namespace corvane::registry {

// The registry of every operation of the system, in the order of the operation table.
OperationRegistry build_registry();

// Every operation name of `registry` in ascending byte order, with whether it mutates: what plugin
// validation checks a manifest's permissions against.
std::vector<plugins::KnownOperation> plugin_operation_names(const OperationRegistry& registry);

}  // namespace corvane::registry
