#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"

namespace corvane::json {

// Appends the text as a quoted JSON string, spelled as to_compact and to_pretty spell it: the
// short escapes, \u00xx for other control characters, UTF-8 as it is and U+FFFD for invalid UTF-8.
void append_string(std::string& out, std::string_view s);

// A member key as PrettyWriter::key writes it (quoted and escaped, then ": "), for key_text.
std::string member_key_text(std::string_view key);

// Appends the text as the inside of a JSON string, without the quotes: what append_string writes
// between them.
void append_string_content(std::string& out, std::string_view s);

// Hands the compact JSON text of the value, byte for byte what to_compact gives, to `out` in
// pieces, so that a consumer such as a hasher never needs the whole text at once. A large string
// arrives as one piece viewing the value's own bytes.
void write_compact(const Value& v, const std::function<void(std::string_view)>& out);

// Appends pretty JSON text to a string piece by piece, without building a value first. The text
// is byte for byte what to_pretty gives for the same value: two-space indent, "{}" and "[]" for
// empty containers, the same escapes, U+FFFD for invalid UTF-8 and null for a NaN or infinite
// number. Object keys are written in the order they are given; callers give them in ascending
// byte order, as a dynamic value holds them.
class PrettyWriter {
 public:
  // How the text goes into the string: as it is, or as the inside of a JSON string that holds
  // it (quotes, backslashes and line ends escaped once more), so that a text meant to be a
  // string member of a larger JSON text is written there in one pass, never held apart.
  enum class Form { Text, StringContent };

  explicit PrettyWriter(std::string& out, Form form = Form::Text) : out_(out), form_(form) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view k);
  // The same, from member_key_text of the key: for keys written many times.
  void key_text(std::string_view text);

  void string(std::string_view s);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);
  void boolean(bool b);
  void null();
  // A whole dynamic value in this place.
  void value(const Value& v);

  // The text written to, for callers that make room in it ahead.
  std::string& text() { return out_; }

  // Where the writer stands, for going back there when what was written after must be written
  // again (a read tried once more).
  struct Mark {
    std::size_t size = 0;
    std::vector<std::size_t> open;
    bool after_key = false;
  };
  Mark mark() const { return Mark{out_.size(), open_, after_key_}; }
  void rewind(const Mark& m) {
    out_.resize(m.size);
    open_ = m.open;
    after_key_ = m.after_key;
  }

 private:
  // Starts a value: inside an array, the separator and indent of a new item.
  void before_value();
  // The separator and indent of a new object member, whose value follows its key.
  void start_member();
  // A line end and the indent of `depth`, after a comma when `comma`.
  void newline_indent(std::size_t depth, bool comma = false);
  // A quoted JSON string in the writer's form.
  void quoted(std::string_view s);

  std::string& out_;
  Form form_;
  // Per open container: how many items or members it holds so far.
  std::vector<std::size_t> open_;
  // Set by key(): the next value completes a member and needs no separator of its own.
  bool after_key_ = false;
};

// Appends compact JSON text to a string with the calls of PrettyWriter, without building a value
// first: separators come by themselves. The text is byte for byte what to_compact gives for the
// same value.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view k);

  void string(std::string_view s);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);
  void boolean(bool b);
  void null();
  // A whole dynamic value in this place.
  void value(const Value& v);

 private:
  friend void write_compact(const Value& v, const std::function<void(std::string_view)>& out);

  // Gathers the text in `out` and hands it to `sink` in larger pieces, a long piece as it is.
  CompactWriter(std::string& out, const std::function<void(std::string_view)>& sink)
      : out_(out), sink_(&sink) {}

  void put(std::string_view piece);
  void flush();
  // Starts a value: inside an array, the comma before every item but the first.
  void before_value();
  // The comma before every member or item of the open container but the first.
  void separate();
  // A quoted JSON string.
  void string_text(std::string_view s);

  std::string& out_;
  const std::function<void(std::string_view)>* sink_ = nullptr;
  // Per open container: whether nothing is in it yet.
  std::vector<bool> first_;
  // Set by key(): the next value completes a member and needs no separator of its own.
  bool after_key_ = false;
};

}  // namespace corvane::json
