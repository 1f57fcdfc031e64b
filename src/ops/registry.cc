#include "ops/registry.h"

namespace corvane::registry {

OperationRegistry build_registry() {
  OperationRegistry reg;
  return reg;
}

}  // namespace corvane::registry
