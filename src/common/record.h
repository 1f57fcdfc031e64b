#pragma once

// One description per record drives its JSON encoding, its decoding and its JSON Schema.
//
// A record describes itself once:
//
//   struct ChecklistItem {
//     Uuid id;
//     std::string text;
//     bool done = false;
//     std::optional<Instant> completed_at;
//
//     template <class V> static void describe(V& v) {
//       v.record("ChecklistItem", kChecklistItemDoc);
//       v.field("id", &ChecklistItem::id);
//       v.field("text", &ChecklistItem::text);
//       v.field("done", &ChecklistItem::done, record::Default{false});
//       v.field("completed_at", &ChecklistItem::completed_at, record::SkipIfNone{});
//     }
//   };
//
// A field is required (in the decoder's "missing field" check, in the array form and in the
// schema's "required") exactly when its type is not optional and it has neither Default nor
// NotRequired. Values of other types get their behaviour from a Codec specialization.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/schema.h"
#include "common/time.h"
#include "common/uuid.h"

namespace corvane::record {

using json::DecodeError;
using json::Node;

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Whether the value being decoded was read from text (positions known) or from a dynamic value.
struct DecodeCtx {
  bool from_text = false;
};

// The reader's message frames.
DecodeError invalid_type(const Node& n, std::string_view expected);
DecodeError invalid_value(const Node& n, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected, const Node& at);
DecodeError missing_field(std::string_view key, const Node& at);
DecodeError duplicate_field(std::string_view key, const Node& at);
DecodeError unknown_variant(std::string_view value, std::span<const std::string_view> names,
                            const Node& at);
DecodeError custom(std::string message, const Node& at);

// ---- Field modifiers ------------------------------------------------------------------------

// The field's description in the schema.
struct Doc {
  std::string_view text;
};

struct EmptyArray {};
struct EmptyObject {};
struct Null {};

// The field may be missing (the member keeps its initial value); the schema shows this default.
template <class D>
struct Default {
  D value;
};
// Spelled out for compilers without deduction for aggregates.
template <class D>
Default(D) -> Default<D>;

// The field may be missing (the member keeps its initial value); the schema shows no default.
struct NotRequired {};

// Encoding leaves the member out when it holds no value.
struct SkipIfNone {};

// An optional field that the array form must still give (as null when absent).
struct RequiredInArray {};

// Encoding leaves the member out when the container is empty.
struct SkipIfEmpty {};

// Encoding leaves the member out when the predicate holds for it.
template <class F>
struct SkipIf {
  F pred;
};
template <class F>
SkipIf(F) -> SkipIf<F>;

// Encodes, decodes and describes the member with the codec C instead of the type's own.
template <class C>
struct As {};

// ---- Codecs ---------------------------------------------------------------------------------

// Codec<T> gives, for one value type: encode<J>(const T&) -> J, decode(const Node&, const
// DecodeCtx&) -> Decoded<T>, schema(Generator&) -> property schema, and is_optional.
// Named types also give schema_name() and schema_body(Generator&), and schema() returns a
// reference.
template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class J>
J from_dynamic(const json::Value& v) {
  if constexpr (std::is_same_v<J, json::Value>) {
    return v;
  } else {
    return json::to_ordered(v);
  }
}

inline json::Value schema_of(std::string_view type) {
  json::Value s = json::Value::object();
  s["type"] = std::string(type);
  return s;
}

inline json::Value schema_of(std::string_view type, std::string_view format) {
  json::Value s = schema_of(type);
  s["format"] = std::string(format);
  return s;
}

// Whether a number read as floating point has no fraction (2.0, 1e3): JSON Schema counts it as an
// integer, so wherever the contract says integer it is taken as one.
inline bool is_whole_float(const Node& n) {
  return n.type == Node::Type::Float && std::isfinite(n.real) && std::trunc(n.real) == n.real;
}

// Whether a whole float lies in [low, high), the bounds as doubles: 2^64 and 2^63, the first values
// past the largest integers, are exact where those integers are not.
inline bool float_in(const Node& n, double low, double high) {
  return n.real >= low && n.real < high;
}

// The first value past the largest U, as a double.
template <class U>
constexpr double float_past_max() {
  return static_cast<double>(std::numeric_limits<U>::max() / 2 + 1) * 2.0;
}

template <class U>
Decoded<U> decode_unsigned(const Node& n, std::string_view expected) {
  if (n.type == Node::Type::UInt) {
    if (n.uint > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(n, expected));
    return static_cast<U>(n.uint);
  }
  if (n.type == Node::Type::Int) return std::unexpected(invalid_value(n, expected));
  if (is_whole_float(n)) {
    if (!float_in(n, 0.0, float_past_max<U>())) return std::unexpected(invalid_value(n, expected));
    return static_cast<U>(n.real);
  }
  return std::unexpected(invalid_type(n, expected));
}

template <class J, class D>
json::Value default_to_json(const D& d) {
  if constexpr (std::is_same_v<D, EmptyArray>) {
    return json::Value::array();
  } else if constexpr (std::is_same_v<D, EmptyObject>) {
    return json::Value::object();
  } else if constexpr (std::is_same_v<D, Null>) {
    return json::Value(nullptr);
  } else {
    return json::Value(d);
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const std::string& v) {
    return J(v);
  }
  static Decoded<std::string> decode(const Node& n, const DecodeCtx&) {
    if (n.type != Node::Type::String) return std::unexpected(invalid_type(n, "a string"));
    return n.str;
  }
  static json::Value schema(schema::Generator&) { return detail::schema_of("string"); }
};

template <>
struct Codec<bool> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(bool v) {
    return J(v);
  }
  static Decoded<bool> decode(const Node& n, const DecodeCtx&) {
    if (n.type != Node::Type::Bool) return std::unexpected(invalid_type(n, "a boolean"));
    return n.boolean;
  }
  static json::Value schema(schema::Generator&) { return detail::schema_of("boolean"); }
};

template <>
struct Codec<std::uint8_t> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(std::uint8_t v) {
    return J(static_cast<std::uint64_t>(v));
  }
  static Decoded<std::uint8_t> decode(const Node& n, const DecodeCtx&) {
    return detail::decode_unsigned<std::uint8_t>(n, "u8");
  }
  static json::Value schema(schema::Generator&) {
    json::Value s = detail::schema_of("integer", "uint8");
    s["minimum"] = 0;
    s["maximum"] = 255;
    return s;
  }
};

template <>
struct Codec<std::uint32_t> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(std::uint32_t v) {
    return J(static_cast<std::uint64_t>(v));
  }
  static Decoded<std::uint32_t> decode(const Node& n, const DecodeCtx&) {
    return detail::decode_unsigned<std::uint32_t>(n, "u32");
  }
  static json::Value schema(schema::Generator&) {
    json::Value s = detail::schema_of("integer", "uint32");
    s["minimum"] = 0;
    return s;
  }
};

template <>
struct Codec<std::uint64_t> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(std::uint64_t v) {
    return J(v);
  }
  static Decoded<std::uint64_t> decode(const Node& n, const DecodeCtx&) {
    return detail::decode_unsigned<std::uint64_t>(n, "u64");
  }
  static json::Value schema(schema::Generator&) {
    json::Value s = detail::schema_of("integer", "uint64");
    s["minimum"] = 0;
    return s;
  }
};

// An unsigned machine-size count: a uint64_t member published with the format "uint".
struct Usize {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(std::uint64_t v) {
    return J(v);
  }
  static Decoded<std::uint64_t> decode(const Node& n, const DecodeCtx&) {
    return detail::decode_unsigned<std::uint64_t>(n, "usize");
  }
  static json::Value schema(schema::Generator&) {
    json::Value s = detail::schema_of("integer", "uint");
    s["minimum"] = 0;
    return s;
  }
};

// Makes a codec C optional: null or a missing member is absent.
template <class C>
struct Nullable {
  static constexpr bool is_optional = true;
  template <class J, class T>
  static J encode(const std::optional<T>& v) {
    if (!v) return J(nullptr);
    return C::template encode<J>(*v);
  }
  static auto decode(const Node& n, const DecodeCtx& ctx)
      -> Decoded<std::optional<typename decltype(C::decode(n, ctx))::value_type>> {
    using T = typename decltype(C::decode(n, ctx))::value_type;
    if (n.is_null()) return std::optional<T>{};
    auto v = C::decode(n, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static json::Value schema(schema::Generator& g) { return schema::nullable(C::schema(g)); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(std::int64_t v) {
    return J(v);
  }
  static Decoded<std::int64_t> decode(const Node& n, const DecodeCtx&) {
    if (n.type == Node::Type::Int) return n.sint;
    if (n.type == Node::Type::UInt) {
      if (n.uint > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(invalid_value(n, "i64"));
      }
      return static_cast<std::int64_t>(n.uint);
    }
    if (detail::is_whole_float(n)) {
      const double past = detail::float_past_max<std::int64_t>();
      if (!detail::float_in(n, -past, past)) return std::unexpected(invalid_value(n, "i64"));
      return static_cast<std::int64_t>(n.real);
    }
    return std::unexpected(invalid_type(n, "i64"));
  }
  static json::Value schema(schema::Generator&) { return detail::schema_of("integer", "int64"); }
};

template <>
struct Codec<double> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(double v) {
    return J(v);
  }
  static Decoded<double> decode(const Node& n, const DecodeCtx&) {
    switch (n.type) {
      case Node::Type::Float: return n.real;
      case Node::Type::UInt: return static_cast<double>(n.uint);
      case Node::Type::Int: return static_cast<double>(n.sint);
      default: return std::unexpected(invalid_type(n, "f64"));
    }
  }
  static json::Value schema(schema::Generator&) { return detail::schema_of("number", "double"); }
};

template <>
struct Codec<Uuid> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const Uuid& v) {
    return J(v.to_string());
  }
  static Decoded<Uuid> decode(const Node& n, const DecodeCtx&);
  static json::Value schema(schema::Generator&) { return detail::schema_of("string", "uuid"); }
};

template <>
struct Codec<Instant> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const Instant& v) {
    return J(v.to_z());
  }
  static Decoded<Instant> decode(const Node& n, const DecodeCtx&);
  static json::Value schema(schema::Generator&) {
    return detail::schema_of("string", "date-time");
  }
};

template <>
struct Codec<Date> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const Date& v) {
    return J(v.to_string());
  }
  static Decoded<Date> decode(const Node& n, const DecodeCtx&);
  static json::Value schema(schema::Generator&) { return detail::schema_of("string", "date"); }
};

// Any JSON value, published as the definition "AnyValue" (the schema true).
template <>
struct Codec<json::Value> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const json::Value& v) {
    return detail::from_dynamic<J>(v);
  }
  static Decoded<json::Value> decode(const Node& n, const DecodeCtx&) { return json::to_value(n); }
  static std::string_view schema_name() { return "AnyValue"; }
  static json::Value schema_body(schema::Generator&) { return json::Value(true); }
  static json::Value schema(schema::Generator& g) { return g.ref<json::Value>(); }
};

// A free object: text keys to any JSON values, ordered by key.
template <>
struct Codec<std::map<std::string, json::Value>> {
  using Map = std::map<std::string, json::Value>;
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const Map& v) {
    J out = J::object();
    for (const auto& [k, val] : v) out[k] = detail::from_dynamic<J>(val);
    return out;
  }
  static Decoded<Map> decode(const Node& n, const DecodeCtx&) {
    if (n.type != Node::Type::Object) return std::unexpected(invalid_type(n, "a map"));
    Map out;
    for (const auto& [k, v] : n.members) out[k] = json::to_value(v);
    return out;
  }
  static json::Value schema(schema::Generator&) {
    json::Value s = detail::schema_of("object");
    s["additionalProperties"] = true;
    return s;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool is_optional = true;
  template <class J>
  static J encode(const std::optional<T>& v) {
    if (!v) return J(nullptr);
    return Codec<T>::template encode<J>(*v);
  }
  static Decoded<std::optional<T>> decode(const Node& n, const DecodeCtx& ctx) {
    if (n.is_null()) return std::optional<T>{};
    auto v = Codec<T>::decode(n, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static json::Value schema(schema::Generator& g) { return schema::nullable(Codec<T>::schema(g)); }
};

// An optional any-value is written in place as the schema true (rule of optional values).
template <>
struct Codec<std::optional<json::Value>> {
  static constexpr bool is_optional = true;
  template <class J>
  static J encode(const std::optional<json::Value>& v) {
    if (!v) return J(nullptr);
    return detail::from_dynamic<J>(*v);
  }
  static Decoded<std::optional<json::Value>> decode(const Node& n, const DecodeCtx&) {
    if (n.is_null()) return std::optional<json::Value>{};
    return std::optional<json::Value>(json::to_value(n));
  }
  static json::Value schema(schema::Generator&) { return json::Value(true); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const std::vector<T>& v) {
    J out = J::array();
    for (const auto& item : v) out.push_back(Codec<T>::template encode<J>(item));
    return out;
  }
  static Decoded<std::vector<T>> decode(const Node& n, const DecodeCtx& ctx) {
    if (n.type != Node::Type::Array) return std::unexpected(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
      auto v = Codec<T>::decode(item, ctx);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
  static json::Value schema(schema::Generator& g) {
    json::Value s = detail::schema_of("array");
    s["items"] = Codec<T>::schema(g);
    return s;
  }
};

// ---- Enumerations ---------------------------------------------------------------------------

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
  std::string_view doc = {};
};

// Specialize with: static constexpr std::string_view name, doc; static constexpr std::array
// entries (one EnumEntry per value, in declared order). The table is the only place the wire
// texts live.
template <class E>
struct EnumInfo;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { EnumInfo<E>::entries; };

// The wire text of an enumerated value.
template <DescribedEnum E>
std::string_view enum_name(E value) {
  for (const auto& e : EnumInfo<E>::entries) {
    if (e.value == value) return e.name;
  }
  return {};
}

// The value of a wire text, matched exactly.
template <DescribedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& e : EnumInfo<E>::entries) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

template <DescribedEnum E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> out;
  for (const auto& e : EnumInfo<E>::entries) out.push_back(e.name);
  return out;
}

// Reads an enumerated value: its text, or an object whose only key is the text and whose value is
// null.
template <DescribedEnum E>
Decoded<E> decode_enum(const Node& n, bool unit_as_empty_object = false) {
  const std::vector<std::string_view> names = enum_names<E>();
  if (n.type == Node::Type::Object) {
    if (n.members.size() != 1) {
      return std::unexpected(invalid_value(n, "map with a single key"));
    }
    const auto& [key, val] = n.members.front();
    auto found = enum_from_name<E>(key);
    if (!found) return std::unexpected(unknown_variant(key, names, n));
    const bool empty_object = val.type == Node::Type::Object && val.members.empty();
    if (!val.is_null() && !(unit_as_empty_object && empty_object)) {
      return std::unexpected(invalid_type(val, "unit variant"));
    }
    return *found;
  }
  if (n.type != Node::Type::String) {
    return std::unexpected(invalid_type(n, "string or map"));
  }
  auto found = enum_from_name<E>(n.str);
  if (!found) return std::unexpected(unknown_variant(n.str, names, n));
  return *found;
}

// The schema of an enumeration: "enum" of its texts, or "oneOf" branches once values carry
// descriptions.
json::Value enum_schema(std::span<const std::string_view> names,
                        std::span<const std::string_view> docs, std::string_view description);

// The schema object of a described enumeration.
template <DescribedEnum E>
json::Value enum_schema_body() {
  std::vector<std::string_view> names, docs;
  for (const auto& e : EnumInfo<E>::entries) {
    names.push_back(e.name);
    docs.push_back(e.doc);
  }
  return enum_schema(names, docs, EnumInfo<E>::doc);
}

template <DescribedEnum E>
struct Codec<E> {
  static constexpr bool is_optional = false;
  // Marks the codec a description gives; a type with a codec of its own lacks it.
  static constexpr bool from_description = true;
  template <class J>
  static J encode(E v) {
    return J(std::string(enum_name(v)));
  }
  static Decoded<E> decode(const Node& n, const DecodeCtx&) { return decode_enum<E>(n); }
  static std::string_view schema_name() { return EnumInfo<E>::name; }
  static json::Value schema_body(schema::Generator&) { return enum_schema_body<E>(); }
  static json::Value schema(schema::Generator& g) { return g.ref<E>(); }
};

// ---- Records --------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_default : std::false_type {};
template <class D>
struct is_default<Default<D>> : std::true_type {};

template <class M, class... Mods>
struct field_codec {
  using type = Codec<M>;
};
template <class M, class C, class... Rest>
struct field_codec<M, As<C>, Rest...> {
  using type = C;
};
template <class M, class First, class... Rest>
struct field_codec<M, First, Rest...> {
  using type = typename field_codec<M, Rest...>::type;
};

template <class M, class... Mods>
using FieldCodec = typename field_codec<M, std::decay_t<Mods>...>::type;

template <class Want, class... Mods>
constexpr bool has_mod = (std::is_same_v<Want, std::decay_t<Mods>> || ...);

template <class... Mods>
constexpr bool has_default = (is_default<std::decay_t<Mods>>::value || ...);

template <class T>
struct is_skip_if : std::false_type {};
template <class F>
struct is_skip_if<SkipIf<F>> : std::true_type {};

// Whether a SkipIf modifier asks to leave the member out.
template <class M, class... Mods>
bool skipped_by_predicate(const M& m, const Mods&... mods) {
  bool skip = false;
  (
      [&](const auto& mod) {
        if constexpr (is_skip_if<std::decay_t<decltype(mod)>>::value) skip = skip || mod.pred(m);
      }(mods),
      ...);
  return skip;
}

template <class M, class... Mods>
constexpr bool is_required =
    !FieldCodec<M, Mods...>::is_optional && !has_default<Mods...> && !has_mod<NotRequired, Mods...>;

template <class... Mods>
std::string_view doc_of(const Mods&... mods) {
  std::string_view out;
  (
      [&](const auto& m) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Doc>) out = m.text;
      }(mods),
      ...);
  return out;
}

template <class... Mods>
std::optional<json::Value> default_of(const Mods&... mods) {
  std::optional<json::Value> out;
  (
      [&](const auto& m) {
        if constexpr (is_default<std::decay_t<decltype(m)>>::value) {
          out = default_to_json<json::Value>(m.value);
        }
      }(mods),
      ...);
  return out;
}

struct FieldMeta {
  std::string_view key;
  bool required = false;
  bool required_in_array = false;
};

struct RecordMeta {
  std::string_view name;
  std::string_view doc;
  std::vector<FieldMeta> fields;
  std::string expecting;      // "struct Name"
  std::string expecting_len;  // "struct Name with N elements"
};

template <class T>
struct MetaVisitor {
  RecordMeta& meta;
  void record(std::string_view name, std::string_view doc = {}) {
    meta.name = name;
    meta.doc = doc;
  }
  template <class M, class... Mods>
  void field(std::string_view key, M T::*, const Mods&...) {
    meta.fields.push_back(FieldMeta{key, is_required<M, Mods...>,
                                    is_required<M, Mods...> || has_mod<RequiredInArray, Mods...>});
  }
};

RecordMeta finish_meta(RecordMeta meta);

template <class T>
const RecordMeta& meta() {
  static const RecordMeta m = [] {
    RecordMeta out;
    MetaVisitor<T> v{out};
    T::describe(v);
    return finish_meta(std::move(out));
  }();
  return m;
}

template <class T, class J>
struct EncodeVisitor {
  const T& obj;
  J& out;
  void record(std::string_view, std::string_view = {}) {}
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
    out[std::string(key)] = FieldCodec<M, Mods...>::template encode<J>(m);
  }
};

// Decodes the one field at `index` from `node` into the record.
template <class T>
struct DecodeFieldVisitor {
  T& obj;
  std::size_t index;
  const Node& node;
  const DecodeCtx& ctx;
  std::optional<DecodeError>& err;
  std::size_t at = 0;

  void record(std::string_view, std::string_view = {}) {}
  template <class M, class... Mods>
  void field(std::string_view, M T::*ptr, const Mods&...) {
    if (at++ != index) return;
    auto v = FieldCodec<M, Mods...>::decode(node, ctx);
    if (!v) {
      err = std::move(v.error());
      return;
    }
    obj.*ptr = std::move(*v);
  }
};

template <class T>
struct SchemaVisitor {
  schema::Generator& gen;
  json::Value properties = json::Value::object();
  json::Value required = json::Value::array();
  std::string_view doc;

  void record(std::string_view, std::string_view d = {}) { doc = d; }
  template <class M, class... Mods>
  void field(std::string_view key, M T::*, const Mods&... mods) {
    json::Value s = FieldCodec<M, Mods...>::schema(gen);
    const std::optional<json::Value> def = default_of(mods...);
    s = schema::annotate(std::move(s), doc_of(mods...), def ? &*def : nullptr);
    properties[std::string(key)] = std::move(s);
    if (is_required<M, Mods...>) required.push_back(std::string(key));
  }
  json::Value finish() {
    json::Value s = json::Value::object();
    s["type"] = "object";
    if (!properties.empty()) s["properties"] = std::move(properties);
    if (!required.empty()) s["required"] = std::move(required);
    if (!doc.empty()) s["description"] = std::string(doc);
    return s;
  }
};

// The field index of a key, or -1.
int find_field(const RecordMeta& m, std::string_view key);

}  // namespace detail

template <class T>
concept Described = requires(detail::MetaVisitor<T>& v) { T::describe(v); };

template <Described T>
struct Codec<T> {
  static constexpr bool is_optional = false;
  static constexpr bool from_description = true;

  template <class J>
  static J encode(const T& v) {
    J out = J::object();
    detail::EncodeVisitor<T, J> vis{v, out};
    T::describe(vis);
    return out;
  }

  static Decoded<T> decode(const Node& n, const DecodeCtx& ctx) {
    const detail::RecordMeta& m = detail::meta<T>();
    T out{};
    std::optional<DecodeError> err;
    auto decode_field = [&](std::size_t index, const Node& value) {
      detail::DecodeFieldVisitor<T> vis{out, index, value, ctx, err};
      T::describe(vis);
    };
    if (n.type == Node::Type::Object) {
      std::vector<bool> seen(m.fields.size(), false);
      for (const auto& [key, value] : n.members) {
        const int k = detail::find_field(m, key);
        if (k < 0) continue;
        if (seen[static_cast<std::size_t>(k)]) return std::unexpected(duplicate_field(key, value));
        seen[static_cast<std::size_t>(k)] = true;
        decode_field(static_cast<std::size_t>(k), value);
        if (err) return std::unexpected(std::move(*err));
      }
      for (std::size_t k = 0; k < m.fields.size(); ++k) {
        if (!seen[k] && m.fields[k].required) {
          return std::unexpected(missing_field(m.fields[k].key, n));
        }
      }
      return out;
    }
    if (n.type == Node::Type::Array) {
      const std::size_t len = n.items.size();
      for (std::size_t k = 0; k < m.fields.size(); ++k) {
        if (k < len) {
          decode_field(k, n.items[k]);
          if (err) return std::unexpected(std::move(*err));
        } else if (m.fields[k].required_in_array) {
          return std::unexpected(invalid_length(len, m.expecting_len, n));
        }
      }
      if (len > m.fields.size()) {
        if (ctx.from_text) return std::unexpected(custom("trailing characters", n.items[m.fields.size()]));
        return std::unexpected(invalid_length(len, "fewer elements in array", n));
      }
      return out;
    }
    return std::unexpected(invalid_type(n, m.expecting));
  }

  static std::string_view schema_name() { return detail::meta<T>().name; }
  static json::Value schema_body(schema::Generator& g) {
    detail::SchemaVisitor<T> vis{g};
    T::describe(vis);
    return vis.finish();
  }
  static json::Value schema(schema::Generator& g) { return g.ref<T>(); }
};

// ---- Entry points ---------------------------------------------------------------------------

// The record as a dynamic value (members sorted by key).
template <class T>
json::Value to_value(const T& v) {
  return Codec<T>::template encode<json::Value>(v);
}

// The record with its members in declared order.
template <class T>
json::Ordered to_ordered(const T& v) {
  return Codec<T>::template encode<json::Ordered>(v);
}

// Decodes from a parsed node.
template <class T>
Decoded<T> from_node(const Node& n, bool from_text) {
  return Codec<T>::decode(n, DecodeCtx{from_text});
}

// Decodes from a dynamic value; errors carry no position.
template <class T>
Decoded<T> from_value(const json::Value& v) {
  return Codec<T>::decode(json::to_node(v), DecodeCtx{false});
}

// Reads JSON text strictly and decodes it; errors carry the position where they were detected.
template <class T>
Decoded<T> from_text(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return Codec<T>::decode(*node, DecodeCtx{true});
}

// The property schema of a value type inside a generator's root.
template <class T>
json::Value schema_of(schema::Generator& g) {
  return Codec<T>::schema(g);
}

}  // namespace corvane::record
