#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json.h"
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

// What a byte of a string asks of the writer: 0 to be copied as it is, 1 an escape, 2 part of a
// UTF-8 sequence, which is checked before the string is written.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

namespace {

// The length of the run at the start of `s` that is copied as it is; eight bytes are looked at
// together while none of them needs a second look.
std::size_t plain_prefix(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Bytes from 0x80 up, below 0x20 (the bytes of w & 0xe0.. are zero), '"' and '\\'.
    if ((w & kHigh) != 0 || has_zero_byte(w & (kOnes * 0xe0)) || has_zero_byte(w ^ (kOnes * '"')) ||
        has_zero_byte(w ^ (kOnes * '\\'))) {
      break;
    }
  }
  while (i < s.size() && kByteClass[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// Hands the JSON-escaped text of `s`, without its quotes, to `emit` in pieces: runs of bytes that
// go out as they are, and escapes. A text that needs no escape is one piece.
template <class Emit>
void emit_content(std::string_view s, Emit&& emit) {
  const std::size_t n = s.size();
  std::size_t i = plain_prefix(s);
  if (i == n) {
    if (n > 0) emit(s);
    return;
  }
  if (!unicode::is_valid_utf8(s.substr(i))) {
    // Invalid UTF-8: the serializer's own replacement rules give the text.
    std::string text;
    library_dump(text, Value(std::string(s)), 0);
    emit(std::string_view(text).substr(1, text.size() - 2));
    return;
  }
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (;;) {
    // The UTF-8 sequences are valid: only escapes stop a run.
    while (i < n && kByteClass[static_cast<unsigned char>(s[i])] != 1) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (i > plain) emit(s.substr(plain, i - plain));
    switch (c) {
      case '"': emit(std::string_view("\\\"")); break;
      case '\\': emit(std::string_view("\\\\")); break;
      case '\b': emit(std::string_view("\\b")); break;
      case '\t': emit(std::string_view("\\t")); break;
      case '\n': emit(std::string_view("\\n")); break;
      case '\f': emit(std::string_view("\\f")); break;
      case '\r': emit(std::string_view("\\r")); break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        emit(std::string_view(esc, sizeof esc));
      }
    }
    plain = ++i;
  }
  if (n > plain) emit(s.substr(plain, n - plain));
}

// Hands the quoted JSON text of `s` to `emit` in pieces.
template <class Emit>
void emit_string(std::string_view s, Emit&& emit) {
  emit(std::string_view("\""));
  emit_content(s, emit);
  emit(std::string_view("\""));
}

// Gathers the small pieces of compact text and hands them on in larger ones; a long piece (the
// body of a large string) goes on as it is, never copied.
class CompactWriter {
 public:
  explicit CompactWriter(const std::function<void(std::string_view)>& out) : out_(out) {
    buffer_.reserve(kBuffer);
  }
  ~CompactWriter() { flush(); }
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  void put(std::string_view piece) {
    if (piece.size() >= kDirect) {
      flush();
      out_(piece);
      return;
    }
    buffer_.append(piece);
    if (buffer_.size() >= kBuffer) flush();
  }

  void value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::object: {
        put("{");
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) put(",");
          first = false;
          emit_string(it.key(), [this](std::string_view p) { put(p); });
          put(":");
          value(it.value());
        }
        put("}");
        return;
      }
      case Value::value_t::array: {
        put("[");
        bool first = true;
        for (const Value& item : v) {
          if (!first) put(",");
          first = false;
          value(item);
        }
        put("]");
        return;
      }
      case Value::value_t::string:
        emit_string(v.get_ref<const std::string&>(), [this](std::string_view p) { put(p); });
        return;
      default: {
        // A scalar alone has no indent: the pretty form is the compact one.
        std::string text;
        PrettyWriter(text).value(v);
        put(text);
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kBuffer = 4096;
  static constexpr std::size_t kDirect = 1024;

  void flush() {
    if (buffer_.empty()) return;
    out_(buffer_);
    buffer_.clear();
  }

  const std::function<void(std::string_view)>& out_;
  std::string buffer_;
};

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // Most texts need no escape and no check: one copy between the quotes, the text grown once.
  if (plain_prefix(s) == s.size()) {
    const std::size_t at = out.size();
    out.append(s.size() + 2, '"');
    std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  emit_string(s, [&out](std::string_view piece) { out.append(piece); });
}

void append_string_content(std::string& out, std::string_view s) {
  emit_content(s, [&out](std::string_view piece) { out.append(piece); });
}

void write_compact(const Value& v, const std::function<void(std::string_view)>& out) {
  CompactWriter(out).value(v);
}

void PrettyWriter::newline_indent(std::size_t depth, bool comma) {
  // The separator, a line end and the indent of the usual depths, appended in one piece.
  static constexpr std::string_view kLineStart =
      ",\n                                                                ";
  static constexpr std::string_view kEscapedLineStart =
      ",\\n                                                                ";
  const std::string_view line_start = form_ == Form::Text ? kLineStart : kEscapedLineStart;
  const std::size_t line_end = form_ == Form::Text ? 1 : 2;
  const std::size_t width = depth * kIndentStep;
  if (width + 1 + line_end < line_start.size()) {
    out_.append(line_start.data() + (comma ? 0 : 1), width + line_end + (comma ? 1 : 0));
    return;
  }
  if (comma) out_.push_back(',');
  out_.append(line_start.substr(1, line_end));
  out_.append(width, ' ');
}

// A quote as it stands inside a JSON string.
constexpr std::string_view kEscapedQuote = "\\\"";

void PrettyWriter::quoted(std::string_view s) {
  if (form_ == Form::Text) {
    append_string(out_, s);
    return;
  }
  // The quotes and the escapes of the JSON string, each escaped once more. Most texts need no
  // escape: they go between their quotes with the text grown once.
  if (plain_prefix(s) == s.size()) {
    const std::size_t at = out_.size();
    out_.append(s.size() + 2 * kEscapedQuote.size(), '"');
    char* p = out_.data() + at;
    std::memcpy(p, kEscapedQuote.data(), kEscapedQuote.size());
    std::memcpy(p + kEscapedQuote.size(), s.data(), s.size());
    std::memcpy(p + kEscapedQuote.size() + s.size(), kEscapedQuote.data(), kEscapedQuote.size());
    return;
  }
  out_.append(kEscapedQuote);
  emit_content(s, [this](std::string_view piece) { append_string_content(out_, piece); });
  out_.append(kEscapedQuote);
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  newline_indent(open_.size(), open_.back()++ > 0);
}

std::string member_key_text(std::string_view key) {
  std::string text;
  append_string(text, key);
  text.append(": ");
  return text;
}

void PrettyWriter::start_member() {
  newline_indent(open_.size(), open_.back()++ > 0);
  after_key_ = true;
}

void PrettyWriter::key(std::string_view k) {
  // A key that needs no escape goes out with the separator and indent before it in one piece.
  constexpr std::size_t kWidestQuick = 64;
  const std::size_t width = open_.size() * kIndentStep;
  if (width <= kWidestQuick && k.size() <= kWidestQuick && plain_prefix(k) == k.size()) {
    const bool comma = open_.back()++ > 0;
    after_key_ = true;
    const std::string_view line_end = form_ == Form::Text ? "\n" : "\\n";
    const std::string_view quote = form_ == Form::Text ? "\"" : kEscapedQuote;
    const std::size_t at = out_.size();
    // Spaces for the indent and after the colon; the rest is copied over them.
    out_.append((comma ? 1 : 0) + line_end.size() + width + 2 * quote.size() + k.size() + 2, ' ');
    char* p = out_.data() + at;
    if (comma) *p++ = ',';
    std::memcpy(p, line_end.data(), line_end.size());
    p += line_end.size() + width;
    std::memcpy(p, quote.data(), quote.size());
    p += quote.size();
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    std::memcpy(p, quote.data(), quote.size());
    p[quote.size()] = ':';
    return;
  }
  start_member();
  quoted(k);
  out_.append(std::string_view(": "));
}

void PrettyWriter::key_text(std::string_view text) {
  start_member();
  if (form_ == Form::Text) {
    out_.append(text);
    return;
  }
  // The text is a quoted key and ": "; most keys need no escape inside their quotes.
  constexpr std::string_view kEnd = "\": ";
  if (text.size() > kEnd.size() && text.front() == '"' && text.ends_with(kEnd)) {
    const std::string_view inside = text.substr(1, text.size() - 1 - kEnd.size());
    if (plain_prefix(inside) == inside.size()) {
      out_.append(kEscapedQuote);
      out_.append(inside);
      out_.append(kEscapedQuote);
      out_.append(std::string_view(": "));
      return;
    }
  }
  append_string_content(out_, text);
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
  quoted(s);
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
    case Value::value_t::discarded: {
      before_value();
      if (form_ == Form::Text) {
        library_dump(out_, v, open_.size());
        return;
      }
      std::string text;
      library_dump(text, v, open_.size());
      append_string_content(out_, text);
      return;
    }
  }
}

}  // namespace corvane::json
