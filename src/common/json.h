#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_fwd.h"

namespace corvane::json {

// Nesting deeper than this is refused by the reader.
inline constexpr int kMaxDepth = 128;

// Where the reader was when it detected a failure; line and column count from 1.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A failure of reading JSON text or decoding a typed record.
struct DecodeError {
  std::string message;
  std::optional<Position> pos;

  // The message, followed by " at line {} column {}" when it has a position.
  std::string to_string() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A parsed JSON value that keeps what a dynamic value loses: repeated object keys, member order
// and where each value ends in the text. Typed records are decoded from it.
struct Node {
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t uint = 0;  // Type::UInt
  std::int64_t sint = 0;   // Type::Int: negative integers only
  double real = 0;         // Type::Float
  std::string str;         // Type::String
  std::vector<Node> items;                            // Type::Array
  std::vector<std::pair<std::string, Node>> members;  // Type::Object, in text order
  std::optional<Position> end;                        // set when read from text

  // Declared here and defaulted below, once Node is complete: some compilers (clang with
  // libstdc++) would otherwise instantiate the members' destructors on an incomplete Node.
  Node();
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;

  bool is_null() const { return type == Type::Null; }
};

inline Node::Node() = default;
inline Node::~Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;

// Reads one JSON text strictly: only JSON white space around the value, nesting capped at
// kMaxDepth, every failure with its position.
std::expected<Node, DecodeError> parse_node(std::string_view text);
// Reads one JSON text into a dynamic value; of repeated keys the later value wins.
std::expected<Value, DecodeError> parse(std::string_view text);
// As parse, keeping object members in text order.
std::expected<Ordered, DecodeError> parse_ordered(std::string_view text);

// The node form of a dynamic value (no positions, members in the value's order).
Node to_node(const Value& v);
Node to_node(const Ordered& v);
// The dynamic value of a node; of repeated keys the later value wins.
Value to_value(const Node& n);

// Compact text: no white space, members in the value's order, lowercase \u00xx escapes, every
// other character as UTF-8. Invalid UTF-8 in strings is written as U+FFFD.
std::string to_compact(const Value& v);
std::string to_compact(const Ordered& v);
// Pretty text with a two-space indent and no final line feed.
std::string to_pretty(const Value& v);
std::string to_pretty(const Ordered& v);

// Converts between the two value forms; an ordered value becomes sorted.
Value to_sorted(const Ordered& v);
Ordered to_ordered(const Value& v);

// The debug notation of a value: Null, Bool(true), Number(5), String("x"), Array [...],
// Object {"k": ...}.
std::string debug_text(const Value& v);
// A text in debug notation: quoted, with escapes.
std::string debug_quote(std::string_view s);

// How the reader names a value it did not expect, as in "integer `-1`" or "string \"x\"".
std::string describe_unexpected(const Node& n);

}  // namespace corvane::json
