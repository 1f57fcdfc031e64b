#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"

namespace corvane {

// Undo record of a created file: remove it.
struct UndoCreate {
  std::string path;

  template <class V>
  static void describe(V& v) {
    v.record("UndoCreate");
    v.field("path", &UndoCreate::path);
  }
  friend bool operator==(const UndoCreate&, const UndoCreate&) = default;
};

// Undo record of a changed file: write the earlier text back.
struct UndoUpdate {
  std::string path;
  std::string before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoUpdate");
    v.field("path", &UndoUpdate::path);
    v.field("before", &UndoUpdate::before);
  }
  friend bool operator==(const UndoUpdate&, const UndoUpdate&) = default;
};

// Undo record of a removed file: write the removed text back.
struct UndoDelete {
  std::string path;
  std::string before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoDelete");
    v.field("path", &UndoDelete::path);
    v.field("before", &UndoDelete::before);
  }
  friend bool operator==(const UndoDelete&, const UndoDelete&) = default;
};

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
