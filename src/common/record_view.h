#pragma once

// A stored record's view: the JSON object that read operations and exports give for it. It is the
// record's encoding (every field, null for an absent value, members in ascending key order),
// except that the record's own times are written as RFC 3339 with a "+00:00" offset; times inside
// nested records (a checklist item's completion) keep their encoding.

#include <span>
#include <string_view>

#include "common/json.h"
#include "common/record.h"
#include "common/record_writer.h"

namespace corvane::record {

namespace detail {

template <class T>
struct ViewVisitor {
  const T& obj;
  json::Value& out;
  template <class... A>
  void record(const A&...) {}
  template <class M, class... Mods>
  void field(std::string_view key, M T::*ptr, const Mods&... mods) {
    const M& m = obj.*ptr;
    if (skipped_by_predicate(m, mods...)) return;
    if constexpr (has_mod<SkipIfNone, Mods...>) {
      if (!m) return;
    }
    if constexpr (has_mod<SkipIfEmpty, Mods...>) {
      if (m.empty()) return;
    }
    json::Value& slot = out[std::string(key)];
    if constexpr (std::is_same_v<M, Instant>) {
      slot = m.to_offset();
    } else if constexpr (std::is_same_v<M, std::optional<Instant>>) {
      slot = m ? json::Value(m->to_offset()) : json::Value(nullptr);
    } else {
      slot = FieldCodec<M, Mods...>::template encode<json::Value>(m);
    }
  }
};

}  // namespace detail

// The record's view as a dynamic value.
template <Described T>
json::Value view_value(const T& record) {
  json::Value out = json::Value::object();
  detail::ViewVisitor<T> v{record, out};
  T::describe(v);
  return out;
}

// Writes the record's view in the writer's current place (W is a json::PrettyWriter or a
// json::CompactWriter), leaving out the fields named in `left_out`: the bytes of view_value
// without those members.
template <class W, Described T>
void write_view(W& w, const T& record, std::span<const std::string_view> left_out = {}) {
  if (detail::meta<T>().fields.size() > detail::kMaxDirectFields) {
    json::Value v = view_value(record);
    for (std::string_view key : left_out) v.erase(std::string(key));
    w.value(v);
    return;
  }
  detail::write_members<detail::Form::View>(w, record, left_out);
}

}  // namespace corvane::record
