#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/table.h"
#include "common/io_error.h"
#include "common/json_fwd.h"

namespace corvane::cli {

// Marks an absent value, an absent identifier and the end of a shortened cell.
inline constexpr std::string_view kAbsent = "—";
inline constexpr std::string_view kUnknownId = "?";
inline constexpr std::string_view kEllipsis = "…";

// Longest cell, in Unicode scalar values, that truncate_cell leaves whole.
inline constexpr std::size_t kMaxCellChars = 60;

// Writes the value as pretty JSON (two-space indent, object keys in ascending byte order) and a
// line end, in one write.
[[nodiscard]] std::expected<void, IoError> print_json(Writer& out, const json::Value& value);
// Writes pretty JSON text made elsewhere (as json::PrettyWriter makes it) and a line end, in one
// write: the bytes print_json writes for the same value.
[[nodiscard]] std::expected<void, IoError> print_json_text(Writer& out, std::string text);

// The member `key` of an object when it is a JSON string, else `fallback`, made safe for a
// terminal.
std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback);

// The text whole when it has at most 60 characters, else its first 59 and "…".
std::string truncate_cell(std::string_view text);

// The table of search hits: ID, Title, Status, Priority, Due.
std::string print_task_table(const json::Value& hits, const TableLayout& layout);
// The table of theme summaries: ID, Name, Base, Built-in.
std::string print_theme_table(const json::Value& themes, const TableLayout& layout);
// The table of templates: ID, Label, Description, Variables.
std::string print_template_table(const json::Value& templates, const TableLayout& layout);

// Writes the detail view of a task or document read: title, path, the metadata one key per line,
// and the body. A failed write is not reported.
void print_entity_detail(Writer& out, const json::Value& value);

// The table layout for the console's standard output.
inline TableLayout table_layout(const Console& console) {
  return TableLayout{console.width, !console.no_color};
}

}  // namespace corvane::cli
