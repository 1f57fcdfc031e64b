#include "parser/frontmatter.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.h"
#include "parser/frontmatter_chars.h"

namespace corvane::frontmatter {

// ---- the mapping tree ----

const std::vector<YamlEntry>& YamlMapping::entries() const {
  compact();
  return entries_;
}

std::vector<YamlEntry>& YamlMapping::entries() {
  compact();
  return entries_;
}

void YamlMapping::compact() const {
  if (taken_count_ > 0) {
    std::size_t i = 0;
    std::erase_if(entries_, [&](const YamlEntry&) { return taken(i++); });
  }
  taken_.clear();
  taken_count_ = 0;
}

const YamlValue* YamlMapping::find(std::string_view key) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (!taken(i) && e.key.is_string() && e.key.text == key) return &e.value;
  }
  return nullptr;
}

std::optional<YamlValue> YamlMapping::take(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (!taken(i) && e.key.is_string() && e.key.text == key) {
      if (taken_.size() < entries_.size()) taken_.resize(entries_.size());
      taken_[i] = true;
      ++taken_count_;
      return std::move(e.value);
    }
  }
  return std::nullopt;
}

bool operator==(const YamlMapping& a, const YamlMapping& b) { return a.entries() == b.entries(); }

YamlValue YamlValue::string(std::string s) {
  YamlValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

const YamlValue& YamlValue::untagged() const {
  const YamlValue* v = this;
  while (v->kind == Kind::Tagged && !v->items.empty()) v = &v->items.front();
  return *v;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.boolean == b.boolean;
    case YamlValue::Kind::UInt: return a.uint == b.uint;
    case YamlValue::Kind::Int: return a.sint == b.sint;
    case YamlValue::Kind::Float:
      return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    case YamlValue::Kind::String: return a.text == b.text;
    case YamlValue::Kind::Sequence: return a.items == b.items;
    case YamlValue::Kind::Mapping: return a.mapping == b.mapping;
    case YamlValue::Kind::Tagged: return a.text == b.text && a.items == b.items;
  }
  return false;
}

bool operator==(const YamlEntry& a, const YamlEntry& b) {
  return a.key == b.key && a.value == b.value;
}

// ---- scalar resolution ----

namespace {

// [-+]?[0-9]+
bool is_int_text(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> special_float(std::string_view s) {
  double sign = 1;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

double to_double(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; YAML readers give the infinity.
    const bool neg = !s.empty() && s[0] == '-';
    std::size_t exp = s.find_first_of("eE");
    const bool tiny = exp != std::string_view::npos && s.find('-', exp) != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return d;
}

YamlValue make_float(double d) {
  YamlValue v;
  v.kind = YamlValue::Kind::Float;
  v.real = d;
  return v;
}

// An integer text that matched [-+]?[0-9]+; too large for 64 bits becomes a float.
YamlValue make_int(std::string_view s) {
  const bool neg = s[0] == '-';
  std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return make_float(to_double(s));
  YamlValue v;
  if (!neg || mag == 0) {
    v.kind = YamlValue::Kind::UInt;
    v.uint = mag;
    return v;
  }
  constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
  if (mag > kMinMag) return make_float(to_double(s));
  v.kind = YamlValue::Kind::Int;
  v.sint =
      mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return v;
}

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null"; }

}  // namespace

namespace {

// Makes the fresh value `v` what resolve_plain_scalar gives for the text, in place.
void resolve_plain_into(YamlValue& v, std::string_view text) {
  if (is_null_text(text)) return;
  if (text == "true" || text == "false") {
    v.kind = YamlValue::Kind::Bool;
    v.boolean = text == "true";
    return;
  }
  if (is_int_text(text)) {
    v = make_int(text);
  } else if (is_decimal_float_text(text)) {
    v = make_float(to_double(text));
  } else if (auto d = special_float(text)) {
    v = make_float(*d);
  } else {
    v.kind = YamlValue::Kind::String;
    v.text.assign(text);
  }
}

}  // namespace

YamlValue resolve_plain_scalar(std::string_view text) {
  YamlValue v;
  resolve_plain_into(v, text);
  return v;
}

// ---- debug notation and YAML texts of values ----

namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void append_debug_string(std::string& out, std::string_view s) { out += json::debug_quote(s); }

void append_debug(std::string& out, const YamlValue& v) {
  using K = YamlValue::Kind;
  switch (v.kind) {
    case K::Null: out += "Null"; return;
    case K::Bool: out += v.boolean ? "Bool(true)" : "Bool(false)"; return;
    case K::UInt: out += fmt::format("Number({})", v.uint); return;
    case K::Int: out += fmt::format("Number({})", v.sint); return;
    case K::Float: out += fmt::format("Number({})", float_text(v.real)); return;
    case K::String:
      out += "String(";
      append_debug_string(out, v.text);
      out += ')';
      return;
    case K::Sequence: {
      out += "Sequence [";
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      return;
    }
    case K::Mapping: {
      out += "Mapping {";
      bool first = true;
      for (const auto& e : v.mapping.entries()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, e.key);
        out += ": ";
        append_debug(out, e.value);
      }
      out += '}';
      return;
    }
    case K::Tagged:
      out += "TaggedValue(";
      out += v.text;
      out += ", ";
      if (!v.items.empty()) append_debug(out, v.items.front());
      out += ')';
      return;
  }
}

}  // namespace

std::string debug_text(const YamlValue& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// ---- the tree builder over libyaml's events ----

namespace {

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// Up to this many keys, a new key is compared with each earlier one; past it, through a set.
constexpr std::size_t kLinearKeyScan = 32;

std::string display_tag(std::string_view tag) {
  if (tag.starts_with(kYamlTagPrefix)) return "!!" + std::string(tag.substr(kYamlTagPrefix.size()));
  return std::string(tag);
}

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// The children of the open collections. One reader runs at a time per thread and leaves it
// empty, so its room is kept from one front matter to the next.
std::vector<YamlValue>& scratch_values() {
  thread_local std::vector<YamlValue> values;
  return values;
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::size_t line_offset)
      : text_(text), line_offset_(line_offset) {
    values_.clear();
  }
  ~TreeBuilder() { values_.clear(); }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  std::expected<YamlMapping, std::string> run();

 private:
  // An open collection; its finished children wait on `values_` from `first` on (a mapping's
  // as key, value, key, value ...), and move into the collection once, when it closes.
  struct Frame {
    YamlValue::Kind kind = YamlValue::Kind::Sequence;
    std::size_t first = 0;
    std::string node_tag;                       // the explicit tag as written
    std::string anchor;
    std::string tag;                            // a custom tag to wrap the finished collection in
    bool awaiting_value = false;                // the last entry of a mapping has its key only
    std::unordered_set<std::string> seen_keys;  // debug texts, once the mapping is large
    std::size_t count = 1;
  };
  struct Anchored {
    YamlValue node;
    std::size_t count = 0;
  };

  std::string at(const yaml_mark_t& mark) const {
    return fmt::format("line {} column {}", mark.line + 1 + line_offset_, mark.column + 1);
  }
  std::string parser_error(const yaml_parser_t& p) const;
  std::expected<YamlValue, std::string> scalar(const yaml_event_t& e) const;
  std::expected<void, std::string> add(YamlValue&& v, std::size_t count, const std::string& anchor,
                                       const yaml_mark_t& mark);
  std::expected<void, std::string> open(YamlValue::Kind kind, const yaml_char_t* anchor,
                                        const yaml_char_t* tag, std::string_view standard,
                                        const yaml_mark_t& mark);
  std::expected<void, std::string> close(const yaml_mark_t& mark);

  std::string_view text_;
  std::size_t line_offset_;
  std::vector<Frame> stack_;
  std::vector<YamlValue>& values_ = scratch_values();
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::size_t alias_nodes_ = 0;
  std::optional<YamlValue> root_;
  int documents_ = 0;
};

std::string TreeBuilder::parser_error(const yaml_parser_t& p) const {
  const char* problem = p.problem != nullptr ? p.problem : "invalid YAML";
  if (p.error == YAML_READER_ERROR) {
    yaml_mark_t mark{};
    for (std::size_t i = 0; i < p.problem_offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++mark.line;
        mark.column = 0;
      } else {
        ++mark.column;
      }
    }
    return fmt::format("{} at {}", problem, at(mark));
  }
  std::string msg = fmt::format("{} at {}", problem, at(p.problem_mark));
  if (p.context != nullptr) msg += fmt::format(" ({} at {})", p.context, at(p.context_mark));
  return msg;
}

std::expected<YamlValue, std::string> TreeBuilder::scalar(const yaml_event_t& e) const {
  std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  YamlValue::Style style = YamlValue::Style::Plain;
  switch (e.data.scalar.style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: style = YamlValue::Style::SingleQuoted; break;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: style = YamlValue::Style::DoubleQuoted; break;
    case YAML_LITERAL_SCALAR_STYLE: style = YamlValue::Style::Literal; break;
    case YAML_FOLDED_SCALAR_STYLE: style = YamlValue::Style::Folded; break;
    default: break;
  }
  const bool plain = style == YamlValue::Style::Plain;
  auto untagged = [&] {
    return plain ? resolve_plain_scalar(text) : YamlValue::string(std::string(text));
  };

  std::string_view tag;
  if (e.data.scalar.tag != nullptr) tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  if (tag.empty()) {
    YamlValue v = untagged();
    v.style = style;
    return v;
  }
  YamlValue v;
  if (tag == "!") {
    v = YamlValue::string(std::string(text));
  } else if (tag == "tag:yaml.org,2002:str") {
    v = YamlValue::string(std::string(text));
  } else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
             tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    const std::string_view type = tag.substr(kYamlTagPrefix.size());
    bool ok = false;
    if (type == "int" && is_int_text(text)) {
      v = make_int(text);
      ok = true;
    } else if (type == "float" && (is_int_text(text) || is_decimal_float_text(text))) {
      v = make_float(to_double(text));
      ok = true;
    } else if (type == "float" && special_float(text)) {
      v = make_float(*special_float(text));
      ok = true;
    } else if (type == "bool" && (text == "true" || text == "false")) {
      v = resolve_plain_scalar(text);
      ok = true;
    } else if (type == "null" && is_null_text(text)) {
      ok = true;
    }
    if (!ok) {
      return std::unexpected(
          fmt::format("invalid value \"{}\" for tag !!{} at {}", text, type, at(e.start_mark)));
    }
  } else {
    v.kind = YamlValue::Kind::Tagged;
    v.text = display_tag(tag);
    v.items.push_back(untagged());
    v.items.front().style = style;
  }
  v.style = style;
  if (!tag.empty()) v.tag = display_tag(tag);
  return v;
}

std::expected<void, std::string> TreeBuilder::add(YamlValue&& v, std::size_t count,
                                                  const std::string& anchor,
                                                  const yaml_mark_t& mark) {
  if (!anchor.empty()) anchors_.insert_or_assign(anchor, Anchored{v, count});
  if (stack_.empty()) {
    root_ = std::move(v);
    return {};
  }
  Frame& top = stack_.back();
  top.count += count;
  if (top.kind == YamlValue::Kind::Sequence || top.awaiting_value) {
    values_.push_back(std::move(v));
    top.awaiting_value = false;
    return {};
  }
  // Keys are equal when they resolve to the same value; their debug texts are then equal too.
  const std::size_t keys = (values_.size() - top.first) / 2;
  bool duplicate = false;
  if (keys < kLinearKeyScan) {
    for (std::size_t i = top.first; i < values_.size() && !duplicate; i += 2) {
      duplicate = values_[i] == v;
    }
  } else {
    if (top.seen_keys.empty()) {
      for (std::size_t i = top.first; i < values_.size(); i += 2) {
        top.seen_keys.insert(debug_text(values_[i]));
      }
    }
    duplicate = !top.seen_keys.insert(debug_text(v)).second;
  }
  if (duplicate) {
    return std::unexpected(fmt::format("duplicate key {} at {}", debug_text(v), at(mark)));
  }
  values_.push_back(std::move(v));
  top.awaiting_value = true;
  return {};
}

std::expected<void, std::string> TreeBuilder::open(YamlValue::Kind kind, const yaml_char_t* anchor,
                                                   const yaml_char_t* tag,
                                                   std::string_view standard,
                                                   const yaml_mark_t& mark) {
  if (stack_.size() >= kMaxYamlDepth) {
    return std::unexpected(
        fmt::format("collections nested deeper than {} levels at {}", kMaxYamlDepth, at(mark)));
  }
  Frame& f = stack_.emplace_back();
  f.kind = kind;
  f.first = values_.size();
  if (anchor != nullptr) f.anchor = reinterpret_cast<const char*>(anchor);
  if (tag != nullptr) {
    std::string_view t = reinterpret_cast<const char*>(tag);
    f.node_tag = display_tag(t);
    if (t != "!" && t != standard) f.tag = display_tag(t);
  }
  return {};
}

std::expected<void, std::string> TreeBuilder::close(const yaml_mark_t& mark) {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  YamlValue v;
  v.kind = f.kind;
  v.tag = std::move(f.node_tag);
  auto children = std::span(values_).subspan(f.first);
  if (f.kind == YamlValue::Kind::Sequence) {
    v.items.reserve(children.size());
    for (YamlValue& child : children) v.items.push_back(std::move(child));
  } else {
    auto& entries = v.mapping.entries();
    entries.reserve((children.size() + 1) / 2);
    for (std::size_t i = 0; i < children.size(); i += 2) {
      entries.emplace_back(std::move(children[i]),
                           i + 1 < children.size() ? std::move(children[i + 1]) : YamlValue{});
    }
  }
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(f.first), values_.end());
  if (!f.tag.empty()) {
    YamlValue wrapped;
    wrapped.kind = YamlValue::Kind::Tagged;
    wrapped.text = f.tag;
    wrapped.tag = f.tag;
    v.tag.clear();
    wrapped.items.push_back(std::move(v));
    v = std::move(wrapped);
  }
  return add(std::move(v), f.count, f.anchor, mark);
}

std::expected<YamlMapping, std::string> TreeBuilder::run() {
  ParserHandle ph;
  yaml_parser_set_input_string(&ph.parser, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  yaml_parser_set_encoding(&ph.parser, YAML_UTF8_ENCODING);
  EventHandle eh;
  for (;;) {
    eh.reset();
    if (!yaml_parser_parse(&ph.parser, &eh.event)) return std::unexpected(parser_error(ph.parser));
    eh.live = true;
    const yaml_event_t& e = eh.event;
    std::expected<void, std::string> step;
    switch (e.type) {
      case YAML_STREAM_END_EVENT: {
        if (!root_) return YamlMapping{};
        if (root_->kind != YamlValue::Kind::Mapping) {
          return std::unexpected(
              fmt::format("front matter is not a YAML mapping, got: {}", debug_text(*root_)));
        }
        return std::move(root_->mapping);
      }
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) {
          return std::unexpected(fmt::format("front matter holds more than one YAML document at {}",
                                             at(e.start_mark)));
        }
        break;
      case YAML_ALIAS_EVENT: {
        std::string_view name = reinterpret_cast<const char*>(e.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return std::unexpected(fmt::format("unknown anchor `{}` at {}", name, at(e.start_mark)));
        }
        alias_nodes_ += it->second.count;
        if (alias_nodes_ > kMaxAliasNodes) {
          return std::unexpected(fmt::format("aliases expand to more than {} nodes at {}",
                                             kMaxAliasNodes, at(e.start_mark)));
        }
        YamlValue copy = it->second.node;
        step = add(std::move(copy), it->second.count, {}, e.start_mark);
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto v = scalar(e);
        if (!v) return std::unexpected(std::move(v.error()));
        std::string anchor;
        if (e.data.scalar.anchor != nullptr) {
          anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
        }
        step = add(std::move(*v), 1, anchor, e.start_mark);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        step = open(YamlValue::Kind::Sequence, e.data.sequence_start.anchor,
                    e.data.sequence_start.tag, "tag:yaml.org,2002:seq", e.start_mark);
        break;
      case YAML_MAPPING_START_EVENT:
        step = open(YamlValue::Kind::Mapping, e.data.mapping_start.anchor, e.data.mapping_start.tag,
                    "tag:yaml.org,2002:map", e.start_mark);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: step = close(e.start_mark); break;
      default: break;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
}

}  // namespace

// ---- the reader for plain front matter ----

namespace {

// What a byte of plain front matter asks of the character check: 0 nothing, 1 refusal (controls
// other than the line feed, and DEL), 2 a look at the UTF-8 sequence it starts.
constexpr std::array<std::uint8_t, 256> kPlainByte = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['\n'] = 0;
  t[0x7f] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The bytes of `x` that are zero, as the high bit of each such byte (exact: no carries).
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The number of line feeds when every character is one the plain reader takes: printable ASCII,
// line feeds, and characters from U+00A0 up other than surrogates, the line and paragraph
// separators, the byte order mark and the two non-characters at the end of the first plane.
// Nothing for any other text. Tabs, carriage returns and the next-line character are left to the
// general reader, which treats them specially.
std::optional<std::size_t> plain_reader_lines(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t lines = 0;
  std::size_t i = 0;
  // Eight ASCII bytes at a time: no control character but the line feed, and no DEL.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0) break;
    const std::uint64_t control = zero_bytes(w & (kOnes * 0xe0));
    const std::uint64_t line_feed = zero_bytes(w ^ (kOnes * '\n'));
    if (((control & ~line_feed) | zero_bytes(w ^ (kOnes * 0x7f))) != 0) return std::nullopt;
    lines += ((line_feed >> 7) * kOnes) >> 56;
  }
  while (i < s.size()) {
    const std::uint8_t kind = kPlainByte[static_cast<unsigned char>(s[i])];
    if (kind == 0) {
      lines += s[i] == '\n';
      ++i;
      continue;
    }
    if (kind == 1 || unicode::valid_sequence_length(s, i) == 0) return std::nullopt;
    const char32_t cp = unicode::next_code_point(s, i);
    if (cp < 0xa0 || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe ||
        cp == 0xffff) {
      return std::nullopt;
    }
  }
  return lines;
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_digit(c) || c == '-'; }

// Keys far shorter than the length at which a YAML reader stops looking for their ':'.
constexpr std::size_t kMaxPlainKey = 256;

// The key of a line "key:" or "key: value" (the line without its indent), and the rest after
// "key:"; nothing when the line does not start so.
std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view line) {
  if (line.empty() || !is_key_start(line[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < line.size() && is_key_char(line[i])) ++i;
  if (i > kMaxPlainKey || i == line.size() || line[i] != ':') return std::nullopt;
  std::string_view rest = line.substr(i + 1);
  if (!rest.empty() && rest[0] != ' ') return std::nullopt;
  return std::pair{line.substr(0, i), rest};
}

// Makes the fresh value `v` what resolve_plain_scalar gives for the text. Only texts that begin
// with a digit, a sign, a dot, '~', 'n', 't' or 'f' can stand for anything but a string.
void set_plain(YamlValue& v, std::string_view s) {
  const char c = s.empty() ? '~' : s[0];
  if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == '~' || c == 'n' || c == 't' ||
      c == 'f') {
    resolve_plain_into(v, s);
  } else {
    v.kind = YamlValue::Kind::String;
    v.text.assign(s);
  }
  v.style = YamlValue::Style::Plain;
}

// Makes `v` the quoted scalar that ends where the text ends: '...' with '' for a quote, or
// "..." with the escapes \" \\ \n \t \r. False for anything else.
bool set_quoted(YamlValue& v, std::string_view s) {
  const char quote = s[0];
  std::string& text = v.text;
  text.clear();
  std::size_t i = 1;
  for (;;) {
    const std::size_t stop = s.find_first_of(quote == '"' ? std::string_view("\"\\") : "'", i);
    if (stop == std::string_view::npos) return false;
    text.append(s.substr(i, stop - i));
    i = stop + 1;
    if (s[stop] == '\\') {
      if (i == s.size()) return false;
      switch (s[i]) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case 'n': text.push_back('\n'); break;
        case 't': text.push_back('\t'); break;
        case 'r': text.push_back('\r'); break;
        default: return false;
      }
      ++i;
    } else if (quote == '\'' && i < s.size() && s[i] == '\'') {
      text.push_back('\'');
      ++i;
    } else {
      if (i != s.size()) return false;
      break;
    }
  }
  v.kind = YamlValue::Kind::String;
  v.style = quote == '"' ? YamlValue::Style::DoubleQuoted : YamlValue::Style::SingleQuoted;
  return true;
}

// Makes `v` the value a one-line scalar text stands for, when it is written plainly in a way
// that leaves no doubt (no indicator first, no comment, no ": ", nothing trailing) or quoted on
// its own. False for anything else.
bool set_line_scalar(YamlValue& v, std::string_view s) {
  if (s.empty()) return false;
  const char first = s[0];
  if (first == '"' || first == '\'') return set_quoted(v, s);
  if (std::string_view(" ,[]{}#&*!|>%@`?:").find(first) != std::string_view::npos) return false;
  if (first == '-' && (s.size() == 1 || s[1] == ' ')) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find('#') != std::string_view::npos || s.find(": ") != std::string_view::npos) {
    return false;
  }
  set_plain(v, s);
  return true;
}

// Reads front matter made only of the forms this system writes and people mostly type:
// "key: value" lines at the left edge, and under a "key:" line either nothing or a list of
// "  - value" items, each item a value or a small mapping whose keys line up after the "- ".
// Values are one-line plain or quoted scalars. Whatever else the text holds, it gives up, and
// the general reader reads the text. Values are built where they end up.
class PlainReader {
 public:
  // `line_feeds`: how many the text holds.
  PlainReader(std::string_view text, std::size_t line_feeds)
      : text_(text), line_feeds_(line_feeds) {}

  std::optional<YamlMapping> run() {
    YamlMapping out;
    auto& entries = out.entries();
    // No more entries than lines.
    entries.reserve(line_feeds_ + 1);
    top_words_.reserve(line_feeds_ + 1);
    while (!done()) {
      auto key = split_key(take());
      if (!key || !add_entry(entries, top_words_, key->first)) return std::nullopt;
      if (!entry_value(key->second, 0, entries.back().value)) return std::nullopt;
    }
    return out;
  }

 private:
  bool done() const { return pos_ >= text_.size(); }

  // The next line, without its line end; looked for once per line.
  std::string_view peek() const {
    if (peeked_at_ != pos_) {
      const std::size_t nl = text_.find('\n', pos_);
      peeked_ =
          text_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
      peeked_at_ = pos_;
    }
    return peeked_;
  }

  std::string_view take() {
    const std::string_view line = peek();
    pos_ += line.size() + 1;
    return line;
  }

  // Whether the next line (if any) starts at one of the indents that end a value here.
  bool next_indent_is(std::initializer_list<std::size_t> allowed) const {
    if (done()) return true;
    const std::size_t indent = indent_of(peek());
    for (std::size_t a : allowed) {
      if (indent == a) return true;
    }
    return false;
  }

  // The length and first bytes of a key's text. Plain keys are equal only when their texts are
  // ("null", "true" and "false" are the only texts of their values a key can have), so keys
  // whose words differ are different.
  static std::uint64_t key_word(std::string_view text) {
    std::uint64_t word = text.size() & 0xff;
    const std::size_t n = std::min<std::size_t>(text.size(), 7);
    for (std::size_t i = 0; i < n; ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i + 1));
    }
    return word;
  }

  // Appends an entry with this plain key and no value yet; false for a key the mapping holds
  // already. `words` holds the key word of each entry before it and takes the new one.
  static bool add_entry(std::vector<YamlEntry>& entries, std::vector<std::uint64_t>& words,
                        std::string_view key_text) {
    YamlValue& key = entries.emplace_back().key;
    // A key starts with a letter or '_': it stands for null, a boolean or itself.
    if (key_text == "null" || key_text == "true" || key_text == "false") {
      set_plain(key, key_text);
    } else {
      key.kind = YamlValue::Kind::String;
      key.style = YamlValue::Style::Plain;
      key.text.assign(key_text);
    }
    const bool text = key.is_string();
    const std::uint64_t word = key_word(key_text);
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      if (words[i] != word) continue;
      const YamlValue& other = entries[i].key;
      if (text ? other.is_string() && other.text == key.text : other == key) return false;
    }
    words.push_back(word);
    return true;
  }

  // Makes `v` the value after "key:" on a line of the top mapping (indent 0) or of a list item's
  // mapping (indent 4), with the list that may follow on the next lines.
  bool entry_value(std::string_view rest, std::size_t indent, YamlValue& v) {
    const bool ends = indent == 0 ? next_indent_is({0}) : next_indent_is({0, 2, 4});
    if (!rest.empty()) return set_line_scalar(v, rest.substr(1)) && ends;
    if (indent == 0 && !done() && peek().starts_with("  - ")) return list(v);
    if (!ends) return false;
    set_plain(v, {});
    return true;
  }

  // Makes `seq` the list of "  - " items from the next line on.
  bool list(YamlValue& seq) {
    seq.kind = YamlValue::Kind::Sequence;
    while (!done() && indent_of(peek()) != 0) {
      const std::string_view line = take();
      if (!line.starts_with("  - ")) return false;
      const std::string_view item = line.substr(4);
      YamlValue& v = seq.items.emplace_back();
      if (auto key = split_key(item)) {
        if (!item_mapping(*key, v)) return false;
        continue;
      }
      if (!set_line_scalar(v, item) || !next_indent_is({0, 2})) return false;
    }
    return true;
  }

  // Makes `map` a list item's mapping: the key after "- ", then the lines indented to line up
  // with it.
  bool item_mapping(std::pair<std::string_view, std::string_view> key, YamlValue& map) {
    map.kind = YamlValue::Kind::Mapping;
    auto& entries = map.mapping.entries();
    // Room for the usual few keys, so that the entries are seldom moved.
    entries.reserve(4);
    item_words_.clear();
    for (;;) {
      if (!add_entry(entries, item_words_, key.first)) return false;
      if (!entry_value(key.second, 4, entries.back().value)) return false;
      if (done() || indent_of(peek()) != 4) return true;
      auto next = split_key(take().substr(4));
      if (!next) return false;
      key = *next;
    }
  }

  std::string_view text_;
  std::size_t line_feeds_;
  std::size_t pos_ = 0;
  // The key words of the top mapping's entries, and of the list item mapping being read.
  std::vector<std::uint64_t> top_words_;
  std::vector<std::uint64_t> item_words_;
  mutable std::string_view peeked_;
  mutable std::size_t peeked_at_ = std::string_view::npos;
};

}  // namespace

std::optional<YamlMapping> parse_plain_mapping(std::string_view text) {
  const auto line_feeds = plain_reader_lines(text);
  if (!line_feeds) return std::nullopt;
  return PlainReader(text, *line_feeds).run();
}

std::expected<YamlMapping, std::string> parse_general_yaml_mapping(std::string_view text,
                                                                   std::size_t line_offset) {
  return TreeBuilder(text, line_offset).run();
}

std::expected<YamlMapping, std::string> parse_yaml_mapping(std::string_view text,
                                                           std::size_t line_offset) {
  // Most front matter is plain; the general reader costs several times more per byte.
  if (auto plain = parse_plain_mapping(text)) return std::move(*plain);
  return parse_general_yaml_mapping(text, line_offset);
}

// ---- splitting ----

std::optional<Split> split_front_matter(std::string_view text) {
  std::string_view look = text;
  if (look.starts_with("\xEF\xBB\xBF")) look.remove_prefix(3);
  std::size_t pos = 0;
  if (look.starts_with("---\n")) {
    pos = 4;
  } else if (look.starts_with("---\r\n")) {
    pos = 5;
  } else if (look == "---") {
    return std::nullopt;
  } else {
    return Split{std::nullopt, text};
  }
  const std::size_t start = pos;
  while (pos < look.size()) {
    const std::size_t nl = look.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? look.size() : nl;
    std::size_t content_end = end;
    if (content_end > pos && look[content_end - 1] == '\r') --content_end;
    if (look.substr(pos, content_end - pos) == "---") {
      std::size_t b = pos + 3;
      if (b < look.size() && look[b] == '\r') ++b;
      if (look.substr(b).starts_with("\r\n")) {
        b += 2;
      } else if (b < look.size() && look[b] == '\n') {
        ++b;
      }
      return Split{look.substr(start, pos - start), look.substr(b)};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// ---- readers ----

OpError parse_error(const std::filesystem::path& path, std::string detail) {
  return OpError::parse(path, std::move(detail));
}

namespace {

OpError got_error(const std::filesystem::path& path, std::string_view expected,
                  std::string_view key, const YamlValue& v) {
  return parse_error(path,
                     fmt::format("expected {} for `{}`, got: {}", expected, key, debug_text(v)));
}

}  // namespace

Result<std::optional<std::string>> optional_string_field(YamlMapping& m, std::string_view key,
                                                         const std::filesystem::path& path) {
  auto v = m.take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(got_error(path, "string", key, *v));
  return std::move(v->text);
}

Result<std::optional<Instant>> optional_datetime_field(YamlMapping& m, std::string_view key,
                                                       const std::filesystem::path& path) {
  auto v = m.take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(got_error(path, "string", key, *v));
  if (auto t = Instant::parse_rfc3339(v->text)) return *t;
  if (auto d = Date::parse(v->text)) return Instant::from_date(*d);
  return std::unexpected(
      parse_error(path, fmt::format("invalid datetime in `{}`: {}", key, v->text)));
}

Result<std::optional<Date>> optional_date_field(YamlMapping& m, std::string_view key,
                                                const std::filesystem::path& path) {
  auto v = m.take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(got_error(path, "date", key, *v));
  auto d = Date::parse(v->text);
  if (!d) {
    return std::unexpected(
        parse_error(path, fmt::format("invalid date in `{}`: {}", key, d.error())));
  }
  return *d;
}

Result<std::optional<EntityId>> optional_id_field(YamlMapping& m, std::string_view key,
                                                  const std::filesystem::path& path) {
  auto v = m.take(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return std::unexpected(got_error(path, "string", key, *v));
  auto id = EntityId::parse(v->text);
  if (!id) {
    return std::unexpected(
        parse_error(path, fmt::format("invalid id in `{}`: {}", key, id.error().to_string())));
  }
  return std::move(*id);
}

Result<std::optional<std::vector<std::string>>> string_list_field(
    YamlMapping& m, std::string_view key, const std::filesystem::path& path) {
  auto v = m.take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->kind != YamlValue::Kind::Sequence)
    return std::unexpected(got_error(path, "list", key, *v));
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (auto& item : v->items) {
    if (!item.is_string()) {
      return std::unexpected(parse_error(
          path,
          fmt::format("expected list of strings for `{}`, got item: {}", key, debug_text(item))));
    }
    out.push_back(std::move(item.text));
  }
  return out;
}

// ---- keys and values left over for extra ----

namespace {

void render_yaml(const YamlValue& v, std::size_t indent, std::string& out) {
  using K = YamlValue::Kind;
  switch (v.kind) {
    case K::Null: out += "null"; return;
    case K::Bool: out += v.boolean ? "true" : "false"; return;
    case K::UInt: out += fmt::format("{}", v.uint); return;
    case K::Int: out += fmt::format("{}", v.sint); return;
    case K::Float: out += float_text(v.real); return;
    case K::String: out += yaml_quote_scalar(v.text); return;
    case K::Sequence:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      for (const auto& item : v.items) {
        out += '\n';
        out.append(indent, ' ');
        out += "- ";
        render_yaml(item, indent + 2, out);
      }
      return;
    case K::Mapping:
      if (v.mapping.empty()) {
        out += "{}";
        return;
      }
      for (const auto& e : v.mapping.entries()) {
        out += '\n';
        out.append(indent, ' ');
        out += yaml_key(yaml_key_text(e.key));
        out += ": ";
        render_yaml(e.value, indent + 2, out);
      }
      return;
    case K::Tagged:
      out += v.text;
      out += ' ';
      if (!v.items.empty()) render_yaml(v.items.front(), indent, out);
      return;
  }
}

}  // namespace

std::string yaml_key_text(const YamlValue& key) {
  using K = YamlValue::Kind;
  switch (key.kind) {
    case K::String: return key.text;
    case K::Null: return "null";
    case K::Bool: return key.boolean ? "true" : "false";
    case K::UInt: return fmt::format("{}", key.uint);
    case K::Int: return fmt::format("{}", key.sint);
    case K::Float: return float_text(key.real);
    case K::Sequence:
    case K::Mapping:
    case K::Tagged: {
      std::string out;
      render_yaml(key, 0, out);
      std::string_view s = out;
      if (s.starts_with('\n')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
        s.remove_suffix(1);
      }
      return std::string(s);
    }
  }
  return {};
}

json::Value yaml_to_json(const YamlValue& v) {
  using K = YamlValue::Kind;
  switch (v.kind) {
    case K::Null: return nullptr;
    case K::Bool: return v.boolean;
    case K::UInt: return v.uint;
    case K::Int: return v.sint;
    case K::Float:
      if (!std::isfinite(v.real)) return nullptr;
      return v.real;
    case K::String: return v.text;
    case K::Sequence: {
      json::Value arr = json::Value::array();
      for (const auto& item : v.items) arr.push_back(yaml_to_json(item));
      return arr;
    }
    case K::Mapping: {
      json::Value obj = json::Value::object();
      for (const auto& e : v.mapping.entries()) obj[yaml_key_text(e.key)] = yaml_to_json(e.value);
      return obj;
    }
    case K::Tagged: return v.items.empty() ? json::Value(nullptr) : yaml_to_json(v.items.front());
  }
  return nullptr;
}

json::Node yaml_to_node(const YamlValue& v) {
  using K = YamlValue::Kind;
  using T = json::Node::Type;
  json::Node n;
  switch (v.kind) {
    case K::Null: break;
    case K::Bool:
      n.type = T::Bool;
      n.boolean = v.boolean;
      break;
    case K::UInt:
      n.type = T::UInt;
      n.uint = v.uint;
      break;
    case K::Int:
      if (v.sint >= 0) {
        n.type = T::UInt;
        n.uint = static_cast<std::uint64_t>(v.sint);
      } else {
        n.type = T::Int;
        n.sint = v.sint;
      }
      break;
    case K::Float:
      if (std::isfinite(v.real)) {
        n.type = T::Float;
        n.real = v.real;
      }
      break;
    case K::String:
      n.type = T::String;
      n.str = v.text;
      break;
    case K::Sequence:
      n.type = T::Array;
      n.items.reserve(v.items.size());
      for (const auto& item : v.items) n.items.push_back(yaml_to_node(item));
      break;
    case K::Mapping: {
      // As a dynamic object holds them: in ascending key order, the later of equal keys winning.
      // The keys are put in order first, so that each member is made once, in its place.
      n.type = T::Object;
      const auto& entries = v.mapping.entries();
      std::vector<std::pair<std::string, std::size_t>> keys;
      keys.reserve(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        keys.emplace_back(yaml_key_text(entries[i].key), i);
      }
      std::sort(keys.begin(), keys.end());
      n.members.reserve(keys.size());
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first) continue;
        n.members.emplace_back(std::move(keys[k].first), yaml_to_node(entries[keys[k].second].value));
      }
      break;
    }
    case K::Tagged:
      if (!v.items.empty()) return yaml_to_node(v.items.front());
      break;
  }
  return n;
}

ExtraMap extra_from_mapping(YamlMapping&& m) {
  ExtraMap extra;
  for (auto& e : m.entries()) {
    std::string key = e.key.is_string() ? std::move(e.key.text) : yaml_key_text(e.key);
    extra.insert_or_assign(std::move(key), yaml_to_json(e.value));
  }
  m.entries().clear();
  return extra;
}

}  // namespace corvane::frontmatter
