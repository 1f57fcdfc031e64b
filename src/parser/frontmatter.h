#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_fwd.h"
#include "common/time.h"
#include "parser/entity_id.h"
#include "parser/task_records.h"

namespace corvane::frontmatter {

struct YamlValue;
struct YamlEntry;

// The entries of a YAML mapping, in document order.
class YamlMapping {
 public:
  const std::vector<YamlEntry>& entries() const;
  std::vector<YamlEntry>& entries();
  bool empty() const;
  std::size_t size() const;

  // The value under the string key `key`, or nullptr.
  const YamlValue* find(std::string_view key) const;
  // Removes the entry under the string key `key` and returns its value.
  std::optional<YamlValue> take(std::string_view key);

  friend bool operator==(const YamlMapping&, const YamlMapping&);

 private:
  // Readers take keys one by one; taken entries are only marked, and dropped in one pass the
  // next time the entries are looked at as a whole.
  void compact() const;
  bool taken(std::size_t i) const { return i < taken_.size() && taken_[i]; }

  mutable std::vector<YamlEntry> entries_;
  mutable std::vector<bool> taken_;
  mutable std::size_t taken_count_ = 0;
};

// One node of parsed YAML, with its plain scalars already resolved to their type.
struct YamlValue {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    UInt,
    Int,
    Float,
    String,
    Sequence,
    Mapping,
    Tagged
  };
  // How a scalar was written; Any for collections and for values built in code.
  enum class Style : std::uint8_t { Any, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

  Kind kind = Kind::Null;
  Style style = Style::Any;
  bool boolean = false;
  std::uint64_t uint = 0;  // Kind::UInt: integers from 0 up
  std::int64_t sint = 0;   // Kind::Int: negative integers
  double real = 0;         // Kind::Float
  std::string text;        // Kind::String: the text; Kind::Tagged: the tag ("!foo")
  std::string tag;         // the explicit tag as written ("!!str", "!", "!foo"), empty when none
  std::vector<YamlValue> items;  // Kind::Sequence; Kind::Tagged: the one tagged value
  YamlMapping mapping;           // Kind::Mapping

  static YamlValue string(std::string s);
  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  // The value inside any number of custom tags.
  const YamlValue& untagged() const;

  friend bool operator==(const YamlValue&, const YamlValue&);
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;

  friend bool operator==(const YamlEntry&, const YamlEntry&);
};

// Defined once YamlEntry is complete.
inline std::size_t YamlMapping::size() const { return entries_.size() - taken_count_; }
inline bool YamlMapping::empty() const { return size() == 0; }

// Aliases may expand to at most this many nodes in one front matter.
inline constexpr std::size_t kMaxAliasNodes = 10'000;
// Collections nested deeper than this are refused.
inline constexpr std::size_t kMaxYamlDepth = 128;

// Reads one YAML document whose top level is a mapping. Text without a document is the empty
// mapping. The error is the reader's message; its line numbers count `line_offset` lines before
// the text, so that they name lines of the whole file.
[[nodiscard]] std::expected<YamlMapping, std::string> parse_yaml_mapping(
    std::string_view text, std::size_t line_offset = 0);

// What parse_yaml_mapping gives for front matter made only of the plainest forms ("key: value"
// lines of one-line plain or quoted scalars, and lists of such values or of small mappings of
// them under a "key:" line), read without the general reader; nothing for any other text.
std::optional<YamlMapping> parse_plain_mapping(std::string_view text);
// parse_yaml_mapping through the general reader alone, whatever the text.
[[nodiscard]] std::expected<YamlMapping, std::string> parse_general_yaml_mapping(
    std::string_view text, std::size_t line_offset = 0);

// The type a plain (unquoted, untagged) scalar resolves to: null for "", "~" and "null", booleans
// for "true" and "false", integers for [-+]?[0-9]+, floats for decimal forms and the .inf and .nan
// spellings, and a string for everything else.
YamlValue resolve_plain_scalar(std::string_view text);

// The reader's debug notation of a value, as in Null, Bool(true), Number(5), String("x").
std::string debug_text(const YamlValue& v);

// The front matter and body of a text. An absent front matter means the text has none.
struct Split {
  std::optional<std::string_view> front_matter;
  std::string_view body;
};

// Splits Markdown text into front matter and body; std::nullopt when the opening "---" line has
// no closing one.
std::optional<Split> split_front_matter(std::string_view text);

// The Parse error of a file.
OpError parse_error(const std::filesystem::path& path, std::string detail);

// Readers: each removes `key` from the mapping and returns its value, none when the key is
// absent (or null, except for identifiers), or a Parse error.
[[nodiscard]] Result<std::optional<std::string>> optional_string_field(
    YamlMapping& m, std::string_view key, const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<Instant>> optional_datetime_field(
    YamlMapping& m, std::string_view key, const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<Date>> optional_date_field(YamlMapping& m, std::string_view key,
                                                              const std::filesystem::path& path);
[[nodiscard]] Result<std::optional<EntityId>> optional_id_field(YamlMapping& m,
                                                                std::string_view key,
                                                                const std::filesystem::path& path);
// A list of strings; none for an absent or null key.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> string_list_field(
    YamlMapping& m, std::string_view key, const std::filesystem::path& path);

// The text of a mapping key that is left over for `extra`.
std::string yaml_key_text(const YamlValue& key);
// A left-over YAML value as JSON.
json::Value yaml_to_json(const YamlValue& v);
// The parsed JSON of yaml_to_json's value (json::to_node of it), made without that value.
json::Node yaml_to_node(const YamlValue& v);
// Moves every entry of the mapping into an extra map, the later of two equal key texts winning.
ExtraMap extra_from_mapping(YamlMapping&& m);

// One text value as YAML: plain when it reads back as the same string and no quoting rule
// applies, double-quoted otherwise.
std::string yaml_quote_scalar(std::string_view text);
// A value written raw (identifiers, status slugs): the text unchanged when its plain form reads
// back as the same string, double-quoted otherwise.
std::string yaml_raw_scalar(std::string_view text);
// A mapping key: raw when it reads back as the same key text, double-quoted otherwise.
std::string yaml_key(std::string_view text);
// The double-quoted form of a text.
std::string yaml_double_quoted(std::string_view text);

// Appends the "description" line or block of a front matter.
void write_description(std::string& out, std::string_view text);
// Appends one "key: value" line per extra entry, in key order.
void write_extra(std::string& out, const ExtraMap& extra);

}  // namespace corvane::frontmatter

namespace corvane::parser {

// The YAML form of one extra value; nested lists and objects start with a line break and carry
// lines indented by `indent` + 2 spaces.
std::string format_extra_value(const json::Value& value, std::size_t indent);

}  // namespace corvane::parser
