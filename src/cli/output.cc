/*
 * Turns JSON values into command output: pretty JSON, tables and a detail view. The table
 * functions return the rendered string and leave writing to the caller, while the JSON and detail
 * functions write to the Writer they are given. Fields are looked up leniently, so a missing
 * member or one of the wrong type becomes a placeholder instead of an exception. Strings from the
 * data pass through terminal_text on their way into a table or the detail view; the JSON functions
 * write their text without it.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include "cli/style.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/unicode.h"

namespace corvane::cli {
namespace {

// The member `key` when the value is an object holding a string there.
const std::string* text_member(const json::Value& v, std::string_view key) {
  // The type is checked before each access, so a caller needs only a null test. The pointer refers
  // into `v` and must not outlive it.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Unlike text_member this accepts a member of any type, JSON null included, so callers must still
// check the type. The pointer refers into `v`.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The match is exact and case-sensitive; unknown values and the kAbsent placeholder fall through
// to white.
int status_color(std::string_view status) {
  if (status == "todo") return color::kDarkGrey;
  if (status == "in-progress") return color::kBlue;
  if (status == "blocked") return color::kRed;
  if (status == "done") return color::kGreen;
  return color::kWhite;
}

int priority_color(std::string_view priority) {
  if (priority == "low") return color::kDarkGrey;
  if (priority == "medium") return color::kBlue;
  if (priority == "high") return color::kYellow;
  if (priority == "critical") return color::kRed;
  return color::kWhite;
}

// The key padded with spaces to `width` characters; longer keys stay whole.
std::string pad_chars(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counts characters rather than bytes, so a key with accented letters lines up with the others.
  // lossy_utf8 comes first because the key may hold invalid UTF-8.
  const std::size_t n = unicode::scalar_count(unicode::lossy_utf8(text));
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace

// A string that is present but empty is returned as it is; only a missing or non-string member
// gives the fallback, which passes through terminal_text too.
std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = text_member(v, key);
  return terminal_text(s != nullptr ? std::string_view(*s) : fallback);
}

std::expected<void, IoError> print_json(Writer& out, const json::Value& value) {
  std::string text;
  json::PrettyWriter(text).value(value);
  return print_json_text(out, std::move(text));
}

std::expected<void, IoError> print_json_text(Writer& out, std::string text) {
  // The line end joins the buffer before the write, so text and line end go out in one call, and
  // its failure is returned to the caller.
  text.push_back('\n');
  return out.write(text);
}

std::string truncate_cell(std::string_view text) {
  std::size_t i = 0;
  std::size_t count = 0;
  std::size_t cut = 0;
  while (i < text.size()) {
    // Remembers the byte offset after 59 characters, a boundary between code points, so the cut
    // never splits one. The cut is used only when a 61st character turns up: 60 characters stay
    // whole, while 61 become 59 plus the ellipsis, again 60.
    if (count == kMaxCellChars - 1) cut = i;
    (void)unicode::next_code_point(text, i);
    if (++count > kMaxCellChars) return std::string(text.substr(0, cut)) + std::string(kEllipsis);
  }
  return std::string(text);
}

std::string print_task_table(const json::Value& hits, const TableLayout& layout) {
  Table table({"ID", "Title", "Status", "Priority", "Due"});
  // Anything but a filled array gives a single row of placeholders, one for each of the five
  // headings; the other tables show no rows in that case.
  if (!hits.is_array() || hits.empty()) {
    std::vector<Cell> row;
    for (int i = 0; i < 5; ++i) row.push_back(Cell{std::string(kAbsent), std::nullopt, true});
    table.add_row(std::move(row));
    return table.render(layout);
  }
  for (const json::Value& hit : hits) {
    // The stored strings are needed beside text_or: colours are chosen from the raw value, and the
    // title is cut to length before terminal_text changes it.
    const std::string* status = text_member(hit, "status");
    const std::string* priority = text_member(hit, "priority");
    const std::string* title = text_member(hit, "title");
    table.add_row({
        // The whole identifier: every task id starts with the same prefix, so a shortened one
        // would tell the rows apart no more.
        Cell{text_or(hit, "id", kUnknownId), color::kDarkGrey},
        Cell{title != nullptr ? terminal_text(truncate_cell(*title)) : std::string(kAbsent)},
        Cell{text_or(hit, "status", kAbsent), status_color(status ? *status : kAbsent)},
        Cell{text_or(hit, "priority", kAbsent), priority_color(priority ? *priority : kAbsent)},
        Cell{text_or(hit, "due", kAbsent), color::kDarkGrey},
    });
  }
  return table.render(layout);
}

std::string print_theme_table(const json::Value& themes, const TableLayout& layout) {
  Table table({"ID", "Name", "Base", "Built-in"});
  if (themes.is_array()) {
    for (const json::Value& theme : themes) {
      const json::Value* builtin = member(theme, "builtin");
      // Only a JSON `true` counts as built in; a missing member or another type shows "no". The
      // type check must come before get<bool>, which throws on other types.
      const bool yes = builtin != nullptr && builtin->is_boolean() && builtin->get<bool>();
      table.add_row({
          Cell{text_or(theme, "id", kUnknownId), color::kCyan},
          Cell{text_or(theme, "name", kAbsent)},
          Cell{text_or(theme, "base", kAbsent)},
          Cell{yes ? "yes" : "no", yes ? color::kGreen : color::kYellow},
      });
    }
  }
  return table.render(layout);
}

std::string print_template_table(const json::Value& templates, const TableLayout& layout) {
  Table table({"ID", "Label", "Description", "Variables"});
  if (templates.is_array()) {
    for (const json::Value& tmpl : templates) {
      const std::string* description = text_member(tmpl, "description");
      const json::Value* variables = member(tmpl, "variables");
      // The dash stays only when there is no array. An empty array gives an empty cell, and ["a",
      // 3, "b"] gives "a, b", since entries that are not strings are skipped before the separator
      // is added.
      std::string vars(kAbsent);
      if (variables != nullptr && variables->is_array()) {
        vars.clear();
        for (const json::Value& v : *variables) {
          if (!v.is_string()) continue;
          if (!vars.empty()) vars.append(", ");
          vars.append(v.get_ref<const std::string&>());
        }
        vars = terminal_text(vars);
      }
      table.add_row({
          Cell{text_or(tmpl, "id", kUnknownId), color::kCyan},
          Cell{text_or(tmpl, "label", kAbsent)},
          Cell{description != nullptr ? terminal_text(truncate_cell(*description))
                                      : std::string(kAbsent)},
          Cell{std::move(vars), color::kDarkGrey},
      });
    }
  }
  return table.render(layout);
}

void print_entity_detail(Writer& out, const json::Value& value) {
  const json::Value* metadata = member(value, "metadata");
  // The whole view is collected here and goes out in one write at the end.
  std::string text;
  const std::string* title = metadata != nullptr ? text_member(*metadata, "title") : nullptr;
  text += style::bold(terminal_text(title != nullptr ? std::string_view(*title) : kAbsent)) + "\n";
  text += style::dim(text_or(value, "path", "")) + "\n";
  text += "\n";
  if (metadata != nullptr && metadata->is_object()) {
    for (const auto& [key, v] : metadata->items()) {
      // The title already heads the view, and null members are treated as not set.
      if (key == "title" || v.is_null()) continue;
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) at -O3 on "literal" + string.
      std::string label = "  ";
      // Padding comes before styling so that it counts only the key. With the indent of 2 and the
      // space after the label, values start at column 17 for keys of up to 14 characters; longer
      // keys push theirs right.
      label += pad_chars(key, 14);
      text += style::cyan(terminal_text(label));
      text += " ";
      // Compact JSON shows any type on the same path, so lists and nested objects need no case of
      // their own; strings keep their quotes.
      text += terminal_text(json::to_compact(v));
      text += "\n";
    }
  }
  const std::string* body = text_member(value, "body");
  // The separator appears only with a body, so an entity without one ends after its metadata.
  if (body != nullptr && !body->empty()) {
    text += "\n";
    text += style::dim("---");
    text += "\n";
    text += terminal_text(*body);
    text += "\n";
  }
  // The view is informational; a reader that went away is no failure of the command.
  (void)out.write(text);
}

}  // namespace corvane::cli
