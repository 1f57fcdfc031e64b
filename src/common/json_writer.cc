#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/unicode.h"

namespace corvane::json {
namespace {

constexpr unsigned kIndentStep = 2;

// Writes a value with the library's own serializer at the given indent: the reference for the
// cases this writer does not spell out itself (invalid UTF-8, binary values).
void library_dump(std::string& out, const Value& v, std::size_t depth) {
  nlohmann::detail::serializer<Value> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                        Value::error_handler_t::replace);
  s.dump(v, true, false, kIndentStep, static_cast<unsigned>(depth * kIndentStep));
}

template <class N>
void append_integer(std::string& out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// What a byte of a string asks of the writer: 0 to be copied as it is, 1 an escape, 2 a check of
// the UTF-8 sequence it starts.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

namespace {

// Whether none of the eight bytes at `p` needs more than a copy: no control character, quote,
// backslash or byte of a multi-byte sequence. Runs of plain text are skipped a word at a time.
bool plain_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // Nonzero when some byte of v is below n (n at most 0x80); a byte of zero is below 1.
  const auto has_below = [](std::uint64_t v, std::uint64_t n) {
    return (v - kOnes * n) & ~v & kHighs;
  };
  return ((x & kHighs) | has_below(x, 0x20) | has_below(x ^ (kOnes * '"'), 1) |
          has_below(x ^ (kOnes * '\\'), 1)) == 0;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  const std::size_t n = s.size();
  for (std::size_t i = 0;;) {
    while (i + sizeof(std::uint64_t) <= n && plain_word(s.data() + i)) i += sizeof(std::uint64_t);
    while (i < n && kByteClass[static_cast<unsigned char>(s[i])] == 0) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (kByteClass[c] == 2) {
      const std::size_t len = unicode::valid_sequence_length(s, i);
      if (len == 0) {
        // Invalid UTF-8: the serializer's own replacement rules give the text.
        out.resize(start);
        library_dump(out, Value(std::string(s)), 0);
        return;
      }
      i += len;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
    plain = ++i;
  }
  out.append(s.data() + plain, n - plain);
  out.push_back('"');
}

void PrettyWriter::newline_indent(std::size_t depth) {
  // A line end and the indent of the usual depths, appended in one piece.
  static constexpr std::string_view kLineStart =
      "\n                                                                ";
  const std::size_t width = depth * kIndentStep;
  if (width < kLineStart.size()) {
    out_.append(kLineStart.data(), width + 1);
    return;
  }
  out_.push_back('\n');
  out_.append(width, ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()++ > 0) out_.push_back(',');
  newline_indent(open_.size());
}

std::string member_key_text(std::string_view key) {
  std::string text;
  append_string(text, key);
  text.append(": ");
  return text;
}

void PrettyWriter::start_member() {
  if (open_.back()++ > 0) out_.push_back(',');
  newline_indent(open_.size());
  after_key_ = true;
}

void PrettyWriter::key(std::string_view k) {
  start_member();
  append_string(out_, k);
  out_.append(": ");
}

void PrettyWriter::key_text(std::string_view text) {
  start_member();
  out_.append(text);
}

void PrettyWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(0);
}

void PrettyWriter::end_object() {
  const std::size_t members = open_.back();
  open_.pop_back();
  if (members > 0) newline_indent(open_.size());
  out_.push_back('}');
}

void PrettyWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(0);
}

void PrettyWriter::end_array() {
  const std::size_t items = open_.back();
  open_.pop_back();
  if (items > 0) newline_indent(open_.size());
  out_.push_back(']');
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void PrettyWriter::number(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
}

void PrettyWriter::number(std::int64_t n) {
  before_value();
  append_integer(out_, n);
}

void PrettyWriter::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_.append("null");
    return;
  }
  // The library's shortest round-trip form, so that the digits match its serializer's.
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void PrettyWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void PrettyWriter::null() {
  before_value();
  out_.append("null");
}

void PrettyWriter::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      return;
    case Value::value_t::array:
      begin_array();
      for (const Value& item : v) value(item);
      end_array();
      return;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_unsigned: number(v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: number(v.get<std::int64_t>()); return;
    case Value::value_t::number_float: number(v.get<double>()); return;
    case Value::value_t::null: null(); return;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      before_value();
      library_dump(out_, v, open_.size());
      return;
  }
}

}  // namespace corvane::json
