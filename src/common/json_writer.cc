#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A number as the library's serializer writes it: its shortest round-trip form, null when it is
// not finite.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// The compact writer that hands its text on gathers pieces up to this size, and hands on a piece
// this long as it is.
constexpr std::size_t kCompactBuffer = 4096;
constexpr std::size_t kCompactDirect = 1024;

// Makes room for `n` more bytes at the end of `s` and has `write` put every one of them there,
// given where they go. They are written inside the resize, since the text must hold every byte of
// its new size when that returns. The room is not filled first, so each byte of a piece is written
// once, and a piece of several parts grows the text once.
template <class Write>
inline void extend(std::string& s, std::size_t n, Write&& write) {
  const std::size_t at = s.size();
  const std::size_t size = at + n;
  // The size asked for, not the count handed to the callback: when the text has to grow, the
  // library may hand on its new capacity there.
  s.resize_and_overwrite(size, [at, size, &write](char* text, std::size_t) {
    write(text + at);
    return size;
  });
}

inline char* copy_to(char* p, std::string_view piece) {
  std::memcpy(p, piece.data(), piece.size());
  return p + piece.size();
}

// A separator, a line end and the indent of the usual depths: the tail of these pieces is
// copied in one step.
constexpr std::string_view kLineStart =
    ",\n                                                                ";
constexpr std::string_view kEscapedLineStart =
    ",\\n                                                                ";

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

// The length of the run at the start of `s` that is copied as it is; bytes are looked at in
// blocks while none of them needs a second look. The last block of a text may overlap the one
// before: the bytes it looks at again are known to be plain, so the first it finds is the first.
std::size_t plain_prefix(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time. As signed bytes, those from 0x80 up are below zero, so one
    // comparison finds them and the control characters.
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    auto first_in_block = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const __m128i hit = _mm_or_si128(
          _mm_cmplt_epi8(v, below),
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      return mask == 0 ? n : at + static_cast<std::size_t>(__builtin_ctz(mask));
    };
    for (; i + 16 <= n; i += 16) {
      if (const std::size_t at = first_in_block(i); at != n) return at;
    }
    return i == n ? n : first_in_block(n - 16);
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  auto plain_word = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    // Bytes from 0x80 up, below 0x20 (the bytes of w & 0xe0.. are zero), '"' and '\\'.
    return (w & kHigh) == 0 && !has_zero_byte(w & (kOnes * 0xe0)) &&
           !has_zero_byte(w ^ (kOnes * '"')) && !has_zero_byte(w ^ (kOnes * '\\'));
  };
  for (; i + 8 <= n; i += 8) {
    if (!plain_word(i)) break;
  }
  if (i == n || (n >= 8 && i + 8 > n && plain_word(n - 8))) return n;
  while (i < n && kByteClass[static_cast<unsigned char>(s[i])] == 0) ++i;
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

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // Most texts need no escape and no check: one copy between the quotes, the text grown once.
  if (plain_prefix(s) == s.size()) {
    extend(out, s.size() + 2, [s](char* p) {
      *p = '"';
      p = copy_to(p + 1, s);
      *p = '"';
    });
    return;
  }
  emit_string(s, [&out](std::string_view piece) { out.append(piece); });
}

void append_string_content(std::string& out, std::string_view s) {
  emit_content(s, [&out](std::string_view piece) { out.append(piece); });
}

void write_compact(const Value& v, const std::function<void(std::string_view)>& out) {
  std::string buffer;
  buffer.reserve(kCompactBuffer);
  CompactWriter w(buffer, out);
  w.value(v);
  w.flush();
}

void CompactWriter::put(std::string_view piece) {
  if (sink_ == nullptr) {
    out_.append(piece);
    return;
  }
  // A long piece (the body of a large string) goes on as it is, never copied.
  if (piece.size() >= kCompactDirect) {
    flush();
    (*sink_)(piece);
    return;
  }
  out_.append(piece);
  if (out_.size() >= kCompactBuffer) flush();
}

void CompactWriter::flush() {
  if (sink_ == nullptr || out_.empty()) return;
  (*sink_)(out_);
  out_.clear();
}

void CompactWriter::separate() {
  if (!first_.back()) put(",");
  first_.back() = false;
}

void CompactWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) separate();
}

void CompactWriter::begin_object() {
  before_value();
  put("{");
  first_.push_back(true);
}

void CompactWriter::end_object() {
  first_.pop_back();
  put("}");
}

void CompactWriter::begin_array() {
  before_value();
  put("[");
  first_.push_back(true);
}

void CompactWriter::end_array() {
  first_.pop_back();
  put("]");
}

void CompactWriter::key(std::string_view k) {
  separate();
  string_text(k);
  put(":");
  after_key_ = true;
}

void CompactWriter::string(std::string_view s) {
  before_value();
  string_text(s);
}

void CompactWriter::string_text(std::string_view s) {
  if (sink_ == nullptr) {
    append_string(out_, s);
    return;
  }
  emit_string(s, [this](std::string_view piece) { put(piece); });
}

void CompactWriter::number(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  if (sink_ != nullptr && out_.size() >= kCompactBuffer) flush();
}

void CompactWriter::number(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  if (sink_ != nullptr && out_.size() >= kCompactBuffer) flush();
}

void CompactWriter::number(double d) {
  before_value();
  append_double(out_, d);
  if (sink_ != nullptr && out_.size() >= kCompactBuffer) flush();
}

void CompactWriter::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
}

void CompactWriter::null() {
  before_value();
  put("null");
}

void CompactWriter::value(const Value& v) {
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
      // Alone, without an indent, the library's pretty form is its compact one.
      std::string text;
      library_dump(text, v, 0);
      put(text);
      return;
    }
  }
}

void PrettyWriter::newline_indent(std::size_t depth, bool comma) {
  const std::string_view line_start = form_ == Form::Text ? kLineStart : kEscapedLineStart;
  const std::size_t line_end = form_ == Form::Text ? 1 : 2;
  const std::size_t width = depth * kIndentStep;
  const std::size_t skip = comma ? 0 : 1;
  extend(out_, line_end + width + 1 - skip, [&](char* p) {
    if (width + 1 + line_end < line_start.size()) {
      std::memcpy(p, line_start.data() + skip, line_end + width + 1 - skip);
      return;
    }
    p = copy_to(p, line_start.substr(skip, line_end + 1 - skip));
    std::memset(p, ' ', width);
  });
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
    extend(out_, s.size() + 2 * kEscapedQuote.size(), [s](char* p) {
      p = copy_to(p, kEscapedQuote);
      p = copy_to(p, s);
      copy_to(p, kEscapedQuote);
    });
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
  const std::size_t width = open_.size() * kIndentStep;
  const std::string_view line_start = form_ == Form::Text ? kLineStart : kEscapedLineStart;
  const std::size_t line_end = form_ == Form::Text ? 1 : 2;
  if (width + 1 + line_end < line_start.size() && plain_prefix(k) == k.size()) {
    const std::size_t skip = open_.back()++ > 0 ? 0 : 1;
    after_key_ = true;
    const std::string_view quote = form_ == Form::Text ? "\"" : kEscapedQuote;
    const std::size_t lead = line_end + width + 1 - skip;
    extend(out_, lead + 2 * quote.size() + k.size() + 2, [&](char* p) {
      p = copy_to(p, line_start.substr(skip, lead));
      p = copy_to(p, quote);
      p = copy_to(p, k);
      p = copy_to(p, quote);
      p[0] = ':';
      p[1] = ' ';
    });
    return;
  }
  start_member();
  quoted(k);
  out_.append(std::string_view(": "));
}

void PrettyWriter::key_text(std::string_view text) {
  const std::size_t width = open_.size() * kIndentStep;
  if (form_ == Form::Text && width + 2 < kLineStart.size()) {
    // The separator, the indent and the key in one piece.
    const std::size_t skip = open_.back()++ > 0 ? 0 : 1;
    after_key_ = true;
    const std::size_t lead = width + 2 - skip;
    extend(out_, lead + text.size(),
           [&](char* p) { copy_to(copy_to(p, kLineStart.substr(skip, lead)), text); });
    return;
  }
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
  append_double(out_, d);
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
