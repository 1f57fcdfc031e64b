#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "common/undo_records.h"

namespace corvane {

namespace ops {

// BLAKE3 of the value's compact JSON text, as 64 lowercase hexadecimal characters.
std::string params_digest(const json::Value& input);

}  // namespace ops

namespace undo {

// The compact JSON text of an undo record, members in declared order.
template <class R>
std::string encode(const R& record) {
  return json::to_compact(record::to_ordered(record));
}

inline std::string encode_path_before(const UndoUpdate& r) { return encode(r); }
inline std::string encode_path_before(const UndoDelete& r) { return encode(r); }
inline std::string encode_path(const UndoCreate& r) { return encode(r); }

// Reads stored undo bytes as the record R; a failure is a Serialization error.
template <class R>
[[nodiscard]] Result<R> decode(std::string_view bytes) {
  auto r = record::from_text<R>(bytes);
  if (!r) return std::unexpected(OpError::serialization(r.error()));
  return std::move(*r);
}

}  // namespace undo
}  // namespace corvane
