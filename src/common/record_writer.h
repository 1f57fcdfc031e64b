#pragma once

// Writes records straight as JSON text, from their one description, without building a dynamic
// value: the bytes are those of json::to_pretty(record::to_value(x)) through a json::PrettyWriter,
// of json::to_compact(...) through a json::CompactWriter. Members come in ascending key order, as
// the dynamic value holds them. Texts, numbers, flags, dates, lists,
// optional values, enumerations and nested records are written directly; types with a codec of
// their own are encoded by it and written from the value it gives.

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json_writer.h"
#include "common/record.h"
#include "common/time_text.h"

namespace corvane::record {

template <class W, class T>
void write_record(W& w, const T& value);

namespace detail {

// Whether the type's codec is the one its description gives.
template <class M>
concept DescriptionCodec = requires { Codec<M>::from_description; };

// Writes one member value as the codec C would encode it.
template <class M, class C, class W>
void write_member(W& w, const M& m) {
  if constexpr (!std::is_same_v<C, Codec<M>> && !std::is_same_v<C, Usize>) {
    w.value(C::template encode<json::Value>(m));
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.string(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.boolean(m);
  } else if constexpr (std::is_same_v<M, std::uint8_t> || std::is_same_v<M, std::uint32_t> ||
                       std::is_same_v<M, std::uint64_t>) {
    w.number(static_cast<std::uint64_t>(m));
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    w.number(m);
  } else if constexpr (std::is_same_v<M, double>) {
    w.number(m);
  } else if constexpr (std::is_same_v<M, Date>) {
    w.string(date_text(m).view());
  } else if constexpr (std::is_same_v<M, Uuid>) {
    w.string(m.to_string());
  } else if constexpr (std::is_same_v<M, Instant>) {
    w.string(z_text(m).view());
  } else if constexpr (std::is_same_v<M, json::Value>) {
    w.value(m);
  } else if constexpr (DescribedEnum<M> && DescriptionCodec<M>) {
    w.string(enum_name(m));
  } else if constexpr (Described<M> && DescriptionCodec<M>) {
    write_record(w, m);
  } else if constexpr (requires { typename M::value_type; m.has_value(); }) {
    using V = typename M::value_type;
    if constexpr (std::is_same_v<M, std::optional<V>>) {
      if (!m) {
        w.null();
      } else if constexpr (std::is_same_v<V, json::Value>) {
        w.value(*m);
      } else {
        write_member<V, Codec<V>>(w, *m);
      }
    } else {
      w.value(C::template encode<json::Value>(m));
    }
  } else if constexpr (requires { typename M::value_type; m.begin(); m.end(); }) {
    using V = typename M::value_type;
    if constexpr (std::is_same_v<M, std::vector<V>>) {
      w.begin_array();
      for (const auto& item : m) write_member<V, Codec<V>>(w, item);
      w.end_array();
    } else if constexpr (std::is_same_v<M, std::map<std::string, json::Value>>) {
      w.begin_object();
      for (const auto& [k, v] : m) {
        w.key(k);
        w.value(v);
      }
      w.end_object();
    } else {
      w.value(C::template encode<json::Value>(m));
    }
  } else {
    w.value(C::template encode<json::Value>(m));
  }
}

// Whether the member is a time, present or not.
template <class M>
constexpr bool is_instant = std::is_same_v<M, Instant> || std::is_same_v<M, std::optional<Instant>>;

// Writes a time as RFC 3339 with a "+00:00" offset, or null.
template <class W>
void write_offset_time(W& w, const Instant& t) {
  w.string(offset_text(t).view());
}
template <class W>
void write_offset_time(W& w, const std::optional<Instant>& t) {
  if (t) {
    write_offset_time(w, *t);
  } else {
    w.null();
  }
}

// How a record's members are written: as its encoding gives them, or as its view (the record's
// own times with an offset).
enum class Form { Encoding, View };

// One member of the record being written: where it is and how to write it. Left without
// initial values: a record fills only the slots of its own fields, once per record written.
template <class W>
struct MemberSlot {
  const void* member;
  void (*write)(W&, const void*);
  bool left_out;
};

template <class T, class W, Form F = Form::Encoding>
struct SlotVisitor {
  const T& obj;
  MemberSlot<W>* slots;
  std::size_t at = 0;

  void record(std::string_view, std::string_view = {}) {}
  template <class M, class... Mods>
  void field(std::string_view, M T::*ptr, const Mods&... mods) {
    const M& m = obj.*ptr;
    bool out = skipped_by_predicate(m, mods...);
    if constexpr (has_mod<SkipIfNone, Mods...>) out = out || !m;
    if constexpr (has_mod<SkipIfEmpty, Mods...>) out = out || m.empty();
    slots[at++] = MemberSlot<W>{&m,
                                [](W& w, const void* p) {
                                  const M& member = *static_cast<const M*>(p);
                                  if constexpr (F == Form::View && is_instant<M>) {
                                    write_offset_time(w, member);
                                  } else {
                                    write_member<M, FieldCodec<M, Mods...>>(w, member);
                                  }
                                },
                                out};
  }
};

template <class T>
concept RecordList =
    requires { typename T::value_type; } && std::is_same_v<T, std::vector<typename T::value_type>>;

// The field indices of a record in ascending key order.
std::vector<std::size_t> key_order(const RecordMeta& m);
// The member key text of each field, in field order.
std::vector<std::string> member_key_texts(const RecordMeta& m);

// Records with more fields than this are written from their dynamic value.
inline constexpr std::size_t kMaxDirectFields = 64;

// Writes the record's members in ascending key order, in the form F, leaving out the fields
// named in `left_out` besides those the record's modifiers leave out.
template <Form F, class W, class T>
void write_members(W& w, const T& value, std::span<const std::string_view> left_out) {
  static const std::vector<std::size_t> order = key_order(meta<T>());
  static const std::vector<std::string> key_texts = member_key_texts(meta<T>());
  MemberSlot<W> slots[kMaxDirectFields];
  SlotVisitor<T, W, F> vis{value, slots};
  T::describe(vis);
  w.begin_object();
  for (std::size_t i : order) {
    if (slots[i].left_out) continue;
    if (!left_out.empty()) {
      const std::string_view key = meta<T>().fields[i].key;
      if (std::find(left_out.begin(), left_out.end(), key) != left_out.end()) continue;
    }
    if constexpr (std::is_same_v<W, json::PrettyWriter>) {
      w.key_text(key_texts[i]);
    } else {
      w.key(meta<T>().fields[i].key);
    }
    slots[i].write(w, slots[i].member);
  }
  w.end_object();
}

}  // namespace detail

// Writes a record, or a list of records, as JSON text in the writer's current place; W is a
// json::PrettyWriter or a json::CompactWriter. The record's codec must be the one its description
// gives (not a codec of its own).
template <class W, class T>
void write_record(W& w, const T& value) {
  if constexpr (detail::RecordList<T>) {
    w.begin_array();
    for (const auto& item : value) write_record(w, item);
    w.end_array();
  } else {
    if (detail::meta<T>().fields.size() > detail::kMaxDirectFields) {
      w.value(to_value(value));
      return;
    }
    detail::write_members<detail::Form::Encoding>(w, value, {});
  }
}

// Writes a record, or a list of records, as pretty JSON text in the writer's current place.
template <class T>
void write_pretty(json::PrettyWriter& w, const T& value) {
  write_record(w, value);
}

}  // namespace corvane::record
