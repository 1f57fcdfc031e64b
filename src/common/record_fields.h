#pragma once

// Lists read off a record's one description, so that code naming a record's fields one by one
// (reserved keys, the keys of a diff, the keys a template substitutes as text) follows the record
// when a field is added, renamed or removed.

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "common/uuid.h"

namespace corvane::record {

// Whether values of M are free text, or lists of it: texts, dates, times and identifiers. An
// enumeration's value is not: it is one of a few fixed names. Types with a codec of their own
// that write a text specialize it.
template <class M>
struct TextValued
    : std::bool_constant<std::is_same_v<M, std::string> || std::is_same_v<M, Date> ||
                         std::is_same_v<M, Instant> || std::is_same_v<M, Uuid>> {};
template <class M>
struct TextValued<std::optional<M>> : TextValued<M> {};
template <class M>
struct TextValued<std::vector<M>> : TextValued<M> {};

// Whether a member of type M may hold no value.
template <class M>
struct OptionalValued : std::bool_constant<Codec<M>::is_optional> {};

namespace detail {

template <class T, template <class> class Pred>
struct KeysWhereVisitor {
  std::vector<std::string_view> keys;
  template <class... A>
  void record(const A&...) {}
  template <class M, class... Mods>
  void field(std::string_view key, M T::*, const Mods&...) {
    if constexpr (Pred<M>::value) keys.push_back(key);
  }
};

template <class T>
struct FieldValueVisitor {
  const T& obj;
  std::string_view key;
  std::optional<json::Value>& out;
  template <class... A>
  void record(const A&...) {}
  template <class M, class... Mods>
  void field(std::string_view k, M T::*ptr, const Mods&...) {
    if (out || k != key) return;
    out = FieldCodec<M, Mods...>::template encode<json::Value>(obj.*ptr);
  }
};

}  // namespace detail

// The JSON names of a record's fields, in declared order; collected once.
template <Described T>
std::span<const std::string_view> field_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const detail::FieldMeta& f : detail::meta<T>().fields) out.push_back(f.key);
    return out;
  }();
  return keys;
}

// The names of the fields whose member type M has Pred<M>::value, in declared order; collected
// once.
template <Described T, template <class> class Pred>
std::span<const std::string_view> field_keys_where() {
  static const std::vector<std::string_view> keys = [] {
    detail::KeysWhereVisitor<T, Pred> v;
    T::describe(v);
    return std::move(v.keys);
  }();
  return keys;
}

// Whether a field of the record has the name `key`.
template <Described T>
bool has_field(std::string_view key) {
  return detail::find_field(detail::meta<T>(), key) >= 0;
}

// One field's value as the record's encoding gives it (an absent value as null, even where the
// encoding leaves the member out), or nothing when no field has the name `key`.
template <Described T>
std::optional<json::Value> field_value(const T& record, std::string_view key) {
  std::optional<json::Value> out;
  detail::FieldValueVisitor<T> v{record, key, out};
  T::describe(v);
  return out;
}

}  // namespace corvane::record
