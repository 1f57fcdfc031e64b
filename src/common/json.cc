/*
 * Reads JSON text strictly and converts, prints and describes the resulting values. One parser
 * serves three result types: it walks the text once and hands each finished piece to a builder,
 * which makes either a dynamic value or a Node that also records where it ended. The parsing
 * methods share one cursor and one error slot: each returns false after filling the slot, and its
 * callers return at once, so the first failure is the one reported. The conversions and printers
 * below work on finished values and recurse into arrays and objects.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "common/unicode.h"

namespace corvane::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds dynamic values (nlohmann::json or ordered_json) from the parser's events.
template <class J>
struct ValueBuilder {
  using Value = J;
  static J make_null() { return J(nullptr); }
  static J make_bool(bool b) { return J(b); }
  static J make_uint(std::uint64_t u) { return J(u); }
  static J make_int(std::int64_t i) { return J(i); }
  static J make_float(double d) { return J(d); }
  static J make_string(std::string&& s) { return J(std::move(s)); }
  static J make_array() { return J::array(); }
  static J make_object() { return J::object(); }
  static void push(J& arr, J&& item) { arr.push_back(std::move(item)); }
  // A repeated key overwrites the earlier value, so {"a":1,"a":2} ends with a as 2.
  static void add(J& obj, std::string&& key, J&& val) { obj[std::move(key)] = std::move(val); }
  // Dynamic values have no place for a position, so it is dropped; the method exists because the
  // parser calls it for every builder.
  static void set_end(J&, Position) {}
};

// Builds Nodes, setting the type tag and just the field that goes with it. Unlike the dynamic
// values, objects keep repeated keys as separate members, in the order of the text, so a reader of
// the Node can still see duplicates.
struct NodeBuilder {
  using Value = Node;
  static Node make_null() { return Node{}; }
  static Node make_bool(bool b) {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = b;
    return n;
  }
  static Node make_uint(std::uint64_t u) {
    Node n;
    n.type = Node::Type::UInt;
    n.uint = u;
    return n;
  }
  static Node make_int(std::int64_t i) {
    Node n;
    n.type = Node::Type::Int;
    n.sint = i;
    return n;
  }
  static Node make_float(double d) {
    Node n;
    n.type = Node::Type::Float;
    n.real = d;
    return n;
  }
  static Node make_string(std::string&& s) {
    Node n;
    n.type = Node::Type::String;
    n.str = std::move(s);
    return n;
  }
  static Node make_array() {
    Node n;
    n.type = Node::Type::Array;
    return n;
  }
  static Node make_object() {
    Node n;
    n.type = Node::Type::Object;
    return n;
  }
  static void push(Node& arr, Node&& item) { arr.items.push_back(std::move(item)); }
  static void add(Node& obj, std::string&& key, Node&& val) {
    obj.members.emplace_back(std::move(key), std::move(val));
  }
  static void set_end(Node& n, Position p) { n.end = p; }
};

// A strict recursive-descent JSON reader. Errors name the position of the offending character
// (or of the last character at the end of the text).
template <class B>
class Parser {
 public:
  using V = typename B::Value;

  // Only a view of the text is held, so the text must outlive the parser. Results do not depend on
  // it, as strings are copied out.
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<V, DecodeError> parse_document() {
    V out;
    skip_ws();
    if (!value(out)) return std::unexpected(std::move(err_));
    skip_ws();
    if (i_ < s_.size()) {
      fail_here("trailing characters");
      return std::unexpected(std::move(err_));
    }
    return out;
  }

 private:
  // For example, the bracket that ends "[1,]" is at index 3 and gives column 4, while "[1," ends
  // at index 3 and gives column 3, that of its comma.
  Position pos_at(std::size_t i) const {
    // Columns count bytes from 1; at the end of the text, the last character's column.
    std::uint32_t col = static_cast<std::uint32_t>(i - line_start_);
    if (i < s_.size()) col += 1;
    return Position{line_, col};
  }

  bool fail_here(const char* msg) {
    err_ = DecodeError{msg, pos_at(i_)};
    return false;
  }

  bool fail_eof(const char* msg) {
    err_ = DecodeError{msg, pos_at(s_.size())};
    return false;
  }

  // This is the only place that counts lines. That is enough because no token can contain a raw
  // line feed: strings refuse control characters. A carriage return alone does not start a new
  // line.
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) {
      if (s_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  // The cursor is one past the last character, which cancels out the counting from 1: after "true"
  // at the start of a line it is 4, the column of the final e.
  Position end_pos() const {
    // Position of the last character consumed.
    return Position{line_, static_cast<std::uint32_t>(i_ - line_start_)};
  }

  // Picks the reader from the first byte, so whitespace must have been skipped already. On success
  // the cursor is just past the value; on failure the error is set and out must not be used.
  bool value(V& out) {
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n': return literal("null", out, B::make_null());
      case 't': return literal("true", out, B::make_bool(true));
      case 'f': return literal("false", out, B::make_bool(false));
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = B::make_string(std::move(str));
        B::set_end(out, end_pos());
        return true;
      }
      case '[': return array(out);
      case '{': return object(out);
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number(out);
        return fail_here("expected value");
    }
  }

  // Does not look at what follows the word: "nullx" reads as null here, and the x is then refused
  // by whoever asked for the value. A wrong letter is reported at its own position.
  bool literal(std::string_view word, V& out, V&& made) {
    for (char c : word) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[i_] != c) return fail_here("expected ident");
      ++i_;
    }
    out = std::move(made);
    B::set_end(out, end_pos());
    return true;
  }

  // Checks the JSON grammar by hand before converting, because from_chars is laxer and would take
  // "01" or "1." as numbers. The conversion then gets exactly the characters accepted here. Whole
  // numbers are tried as 64-bit integers first, so that large ones keep all their digits.
  bool number(V& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the 1.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail_here("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail_here("invalid number");
    }
    bool is_float = false;
    bool neg_exp = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        // Kept for the range check below, which needs to know in which direction a number left the
        // range of a double.
        neg_exp = s_[i_] == '-';
        ++i_;
      }
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_here("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) {
          // A negative zero without fraction or exponent becomes the unsigned 0, so Int is left
          // for numbers below zero. "-0.0" does not come here and stays floating point.
          out = v == 0 ? B::make_uint(0) : B::make_int(v);
          B::set_end(out, end_pos());
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        // 18446744073709551615 still fits; one more overflows, fails this test and is converted as
        // a double below.
        if (ec == std::errc() && p == last) {
          out = B::make_uint(v);
          B::set_end(out, end_pos());
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, like most JSON readers do.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars gives this same code for too large and too small and leaves d unchanged, so the
    // text has to tell which it was. "1e400" has no minus in its exponent and is refused; "1e-400"
    // has one and becomes zero.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is refused.
      bool has_exp = false;
      for (const char* c = first; c != last; ++c) has_exp |= (*c == 'e' || *c == 'E');
      bool tiny = neg_exp;
      if (!has_exp) {
        // Without an exponent only a long run of zeros after the point can underflow.
        tiny = true;
        // Looks at the digits before the point, past any sign. If one is not zero, as in an
        // integer of 400 digits, the number was too large rather than too small.
        for (const char* c = first + (negative ? 1 : 0); c != last && *c != '.'; ++c) {
          tiny &= (*c == '0');
        }
      }
      if (!tiny) {
        // Goes back so that the error names the first character of the number, not the one after
        // it.
        i_ = start;
        return fail_here("number out of range");
      }
      // Keeps the sign of the number that vanished, as floating point tells -0.0 from 0.0.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      i_ = start;
      return fail_here("invalid number");
    }
    out = B::make_float(d);
    B::set_end(out, end_pos());
    return true;
  }

  // Reads exactly four hexadecimal digits of either case and leaves the cursor after them. For
  // "00e9" the value goes 0, 0, 14 and then 14 * 16 + 9 = 233.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      int h = hex_value(s_[i_]);
      if (h < 0) return fail_here("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return true;
  }

  // Reads a string or an object key, starting with the cursor on the opening quote and ending just
  // past the closing one. Stretches without escapes are checked byte by byte but appended in one
  // go; each escape is decoded on its own between them.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++i_;
          continue;
        }
        // Bytes from 0x80 up must form a valid UTF-8 sequence, which is stepped over whole. A
        // length of 0 means that none starts here.
        const std::size_t n = unicode::valid_sequence_length(s_, i_);
        if (n == 0) return fail_here("invalid unicode code point");
        i_ += n;
      }
      // The run is empty when a string starts with an escape or two escapes follow each other, and
      // then nothing is added.
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // The second half of a surrogate pair cannot come first. Refusing it here leaves only
          // first halves for the next test, and no surrogate reaches append_utf8.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
              return fail_here("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default:
          // The escape letter was already consumed, so step back for the error to name it.
          --i_;
          return fail_here("invalid escape");
      }
    }
  }

  // Bounds the recursion through value, array and object, so that deeply nested text ends in an
  // error instead of exhausting the stack. It runs before the bracket is consumed, so the error
  // names that bracket. Failing paths leave depth_ raised, which does no harm since the parse ends
  // there.
  bool enter() {
    if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
    return true;
  }

  // Reads the items by calling value again, with the cursor on the opening bracket at entry. The
  // empty list returns early, so the loop can demand a value at the start of each round.
  bool array(V& out) {
    if (!enter()) return false;
    ++i_;
    out = B::make_array();
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      --depth_;
      B::set_end(out, end_pos());
      return true;
    }
    for (;;) {
      V item;
      if (!value(item)) return false;
      B::push(out, std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return fail_here("expected `,` or `]`");
      ++i_;
      skip_ws();
      // Tested here because value would otherwise report the bracket in "[1,]" as a missing value.
      if (i_ < s_.size() && s_[i_] == ']') return fail_here("trailing comma");
    }
    --depth_;
    B::set_end(out, end_pos());
    return true;
  }

  // Reads members as key, colon and value, each with optional whitespace between. What happens to
  // a repeated key is up to the builder's add; the parser does not refuse it.
  bool object(V& out) {
    if (!enter()) return false;
    ++i_;
    out = B::make_object();
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      --depth_;
      B::set_end(out, end_pos());
      return true;
    }
    for (;;) {
      // Reached when the text ends right after a comma; the indexing in the next test relies on
      // it.
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != '"') return fail_here("key must be a string");
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail_here("expected `:`");
      ++i_;
      skip_ws();
      V val;
      if (!value(val)) return false;
      B::add(out, std::move(key), std::move(val));
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      if (s_[i_] != ',') return fail_here("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') return fail_here("trailing comma");
    }
    --depth_;
    B::set_end(out, end_pos());
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  DecodeError err_;
};

// Copies a dynamic value into a Node, keeping the order in which the object iterates. No end
// position is set, as there is no text behind it. Binary and discarded values come out as Null.
template <class J>
Node to_node_impl(const J& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    case nlohmann::json::value_t::boolean:
      n.type = Node::Type::Bool;
      n.boolean = v.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = Node::Type::UInt;
      n.uint = v.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.template get<std::int64_t>();
      // A signed number that is not negative becomes UInt, as the parser would have made it, so 5
      // gives the same Node type whichever way it was stored.
      if (i >= 0) {
        n.type = Node::Type::UInt;
        n.uint = static_cast<std::uint64_t>(i);
      } else {
        n.type = Node::Type::Int;
        n.sint = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.type = Node::Type::Float;
      n.real = v.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.type = Node::Type::String;
      n.str = v.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      n.type = Node::Type::Array;
      n.items.reserve(v.size());
      for (const auto& item : v) n.items.push_back(to_node_impl(item));
      break;
    case nlohmann::json::value_t::object:
      n.type = Node::Type::Object;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.members.emplace_back(it.key(), to_node_impl(it.value()));
      }
      break;
    case nlohmann::json::value_t::binary: break;
  }
  return n;
}

// Rebuilds the value piece by piece in the other type. Members are inserted in the order of the
// source, and the target type decides whether that order stays. Kinds without a case of their own
// become null.
template <class To, class From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& item : v) out.push_back(convert<To>(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::boolean: return To(v.template get<bool>());
    case nlohmann::json::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return To(v.template get<double>());
    case nlohmann::json::value_t::string: return To(v.template get_ref<const std::string&>());
    default: return To(nullptr);
  }
}

// Keeps floating-point numbers recognizable as such: 1.0 formats as "1" and gets ".0" added, while
// 0.5 and 1e+20 already show a point or an exponent. NaN and the infinities go first, since "inf"
// would otherwise turn into "inf.0".
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string DecodeError::to_string() const {
  if (!pos) return message;
  return fmt::format("{} at line {} column {}", message, pos->line, pos->column);
}

std::expected<Node, DecodeError> parse_node(std::string_view text) {
  return Parser<NodeBuilder>(text).parse_document();
}

std::expected<Value, DecodeError> parse(std::string_view text) {
  return Parser<ValueBuilder<Value>>(text).parse_document();
}

std::expected<Ordered, DecodeError> parse_ordered(std::string_view text) {
  return Parser<ValueBuilder<Ordered>>(text).parse_document();
}

Node to_node(const Value& v) { return to_node_impl(v); }
Node to_node(const Ordered& v) { return to_node_impl(v); }

// Turns a Node into a dynamic value, losing the end positions. Where a key is repeated, the last
// member wins, as when the text is parsed directly.
Value to_value(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return Value(nullptr);
    case Node::Type::Bool: return Value(n.boolean);
    case Node::Type::UInt: return Value(n.uint);
    case Node::Type::Int: return Value(n.sint);
    case Node::Type::Float: return Value(n.real);
    case Node::Type::String: return Value(n.str);
    case Node::Type::Array: {
      Value out = Value::array();
      for (const auto& item : n.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Type::Object: {
      Value out = Value::object();
      for (const auto& [k, v] : n.members) out[k] = to_value(v);
      return out;
    }
  }
  return Value(nullptr);
}

// An indent of -1 puts everything on one line. The replace handler puts U+FFFD where a string
// holds invalid UTF-8; the default handler would throw. Text outside ASCII is written as it is,
// not escaped.
std::string to_compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}
std::string to_compact(const Ordered& v) {
  return v.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}
std::string to_pretty(const Value& v) {
  return v.dump(2, ' ', false, Value::error_handler_t::replace);
}
std::string to_pretty(const Ordered& v) {
  return v.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

Value to_sorted(const Ordered& v) { return convert<Value>(v); }
Ordered to_ordered(const Value& v) { return convert<Ordered>(v); }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

// Writes a value with the name of its type around it, recursively: {"a":[1,true]} gives Object
// {"a": Array [Number(1), Bool(true)]}.
std::string debug_text(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "Null";
    case Value::value_t::boolean: return fmt::format("Bool({})", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("Number({})", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("Number({})", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("Number({})", format_float(v.get<double>()));
    case Value::value_t::string: return fmt::format("String({})", debug_quote(v.get_ref<const std::string&>()));
    case Value::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += debug_text(item);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(it.key());
        out += ": ";
        out += debug_text(it.value());
      }
      return out + "}";
    }
    default: return "Null";
  }
}

// Names what was found, for messages about a value of the wrong type. Scalars show their content,
// while arrays and objects give only their kind, which keeps the message short. A float 1.0 reads
// "floating point `1.0`", distinct from "integer `1`".
std::string describe_unexpected(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Type::UInt: return fmt::format("integer `{}`", n.uint);
    case Node::Type::Int: return fmt::format("integer `{}`", n.sint);
    case Node::Type::Float: return fmt::format("floating point `{}`", format_float(n.real));
    case Node::Type::String: return "string " + debug_quote(n.str);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return {};
}

}  // namespace corvane::json
