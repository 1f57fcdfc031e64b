#include "ops/undo.h"

#include "common/blake3.h"

namespace corvane::ops {

std::string params_digest(const json::Value& input) { return blake3::hash_hex(json::to_compact(input)); }

}  // namespace corvane::ops
