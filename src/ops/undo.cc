#include "ops/undo.h"

#include "common/blake3.h"
#include "common/json_writer.h"

namespace corvane::ops {

std::string params_digest(const json::Value& input) {
  // The text is hashed as it is written: a large input (an attachment's contents) is never copied
  // into one whole text first.
  blake3::Hasher hasher;
  json::write_compact(input, [&hasher](std::string_view piece) { hasher.update(piece); });
  return blake3::to_hex(hasher.finalize());
}

}  // namespace corvane::ops
