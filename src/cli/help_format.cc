/*
 * Builds help pages, usage lines and usage errors as plain strings and leaves the printing to the
 * caller. A path runs from the top command down to the one described; usage_line and render_help
 * read its last entry, so they need a path that is not empty. render_help first collects rows into
 * sections, then derives one help column from all of them, and only then lays out text. The usage
 * line in a page and in an error comes from the same function, so the two agree.
 */
#include "common/unicode.h"
#include "cli/help_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane::cli {
namespace {

// Help pages wrap at this many columns; the terminal's width is not asked for.
constexpr std::size_t kWidth = 100;
// Help texts start no further right than this; longer left cells put their help below them.
constexpr std::size_t kMaxHelpColumn = 44;

struct Row {
  std::string left;
  std::string help;
};

struct Section {
  std::string_view title;
  std::vector<Row> rows;
};

// Empty parts are skipped along with their separator, so an argument without help text but with a
// default shows "[default: x]" with no space in front.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Splits text into lines of at most `width` columns at spaces; a longer word keeps a line alone.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t cols = 0;
  std::size_t start = 0;
  // The `<=` allows a last pass with start at the end of the text, which handles empty text and a
  // trailing space; `start = end + 1` then ends the loop. Empty text gives no lines at all.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    const std::size_t wcols = unicode::scalar_count(word);
    // The 1 is the space before the word. With width 10, "alpha beta gamma" fits "alpha beta"
    // exactly (5 + 1 + 4), and "gamma" opens a new line. An empty line takes a word of any length,
    // so an overlong word cannot loop or leave a blank line.
    if (!line.empty() && cols + 1 + wcols > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no guaranteed content, so it is cleared before reuse.
      line.clear();
      cols = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++cols;
    }
    line += word;
    cols += wcols;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string arg_help(const Arg& a) {
  std::vector<std::string> parts{a.help};
  // A flag's default is left out even when one is set.
  if (a.default_value && a.kind != ArgKind::Flag) {
    parts.push_back(fmt::format("[default: {}]", *a.default_value));
  }
  if (!a.rule.possible_values.empty()) {
    parts.push_back(fmt::format("[possible values: {}]", fmt::join(a.rule.possible_values, ", ")));
  }
  return join(parts, " ");
}

// A zero short_name means there is none; six spaces then stand where "  -h, " would, which keeps
// the long names aligned.
std::string option_left(char short_name, std::string_view spec) {
  return short_name != 0 ? fmt::format("  -{}, {}", short_name, spec)
                         : fmt::format("      {}", spec);
}

std::vector<Row> option_rows(const Command& cmd, bool include_globals, bool include_locals) {
  std::vector<Row> rows;
  for (const Arg& a : cmd.args) {
    if (a.kind == ArgKind::Positional) continue;
    // Each argument is tested against one switch only: globals against include_globals, the rest
    // against include_locals.
    if (a.global ? !include_globals : !include_locals) continue;
    rows.push_back({option_left(a.short_name, arg_display(a)), arg_help(a)});
  }
  return rows;
}

void append_rows(std::string& out, const std::vector<Row>& rows, std::size_t column) {
  for (const Row& row : rows) {
    out += row.left;
    if (!row.help.empty()) {
      const std::size_t left_cols = unicode::scalar_count(row.left);
      // The subtraction is unsigned and relies on render_help capping column at 44, which leaves
      // at least 56 columns for help.
      const std::vector<std::string> lines = wrap(row.help, kWidth - column);
      std::size_t pad = column;
      // At least two spaces must separate the cells. With column 44, a left cell of 42 keeps its
      // help beside it, while one of 43 sends it to the next line.
      if (left_cols + 2 > column) {
        out += '\n';
      } else {
        pad = column - left_cols;
      }
      for (const std::string& line : lines) {
        out.append(pad, ' ');
        out += line;
        out += '\n';
        pad = column;
      }
    } else {
      out += '\n';
    }
  }
}

}  // namespace

std::string arg_display(const Arg& a) {
  switch (a.kind) {
    case ArgKind::Positional:
      return fmt::format("<{}>", a.value_name);
    case ArgKind::Flag:
      return fmt::format("--{}", a.long_name);
    case ArgKind::Option:
      break;
  }
  return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

std::string command_display(CommandPath path, std::string_view bin) {
  std::string out(bin);
  // Starts at 1 because `bin` already stands for the top command.
  for (std::size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    out += path[i]->name;
  }
  return out;
}

std::string usage_line(CommandPath path, std::string_view bin) {
  const Command& cmd = *path.back();
  std::vector<std::string> parts{command_display(path, bin), "[OPTIONS]"};
  // Two passes put required options before positionals, whatever their order in the table.
  // Optional options are covered by "[OPTIONS]".
  for (const Arg& a : cmd.args) {
    if (a.required && a.kind != ArgKind::Positional) parts.push_back(arg_display(a));
  }
  for (const Arg& a : cmd.args) {
    if (a.kind != ArgKind::Positional) continue;
    parts.push_back(a.required ? arg_display(a) : fmt::format("[{}]", a.value_name));
  }
  if (!cmd.subcommands.empty()) {
    parts.push_back(cmd.subcommand_required ? "<COMMAND>" : "[COMMAND]");
  }
  return join(parts, " ");
}

std::string render_help(CommandPath path, std::string_view bin) {
  const Command& cmd = *path.back();
  std::vector<Section> sections;

  if (!cmd.subcommands.empty()) {
    Section s{"Commands:", {}};
    for (const Command& sub : cmd.subcommands) s.rows.push_back({"  " + sub.name, sub.about});
    s.rows.push_back({"  help", std::string(kHelpCommandAbout)});
    sections.push_back(std::move(s));
  }

  Section positionals{"Arguments:", {}};
  for (const Arg& a : cmd.args) {
    if (a.kind != ArgKind::Positional) continue;
    const std::string shown = a.required ? arg_display(a) : fmt::format("[{}]", a.value_name);
    positionals.rows.push_back({"  " + shown, arg_help(a)});
  }
  if (!positionals.rows.empty()) sections.push_back(std::move(positionals));

  // A command's own global options are plain options of its page; those inherited from the
  // commands above get a section of their own after them.
  Section options{"Options:", option_rows(cmd, true, true)};
  // Help and version are not taken from cmd.args but added here, so this section always has a row
  // and needs no check for emptiness.
  options.rows.push_back({option_left('h', "--help"), "Print help"});
  if (!cmd.version.empty())
    options.rows.push_back({option_left('V', "--version"), "Print version"});
  sections.push_back(std::move(options));

  Section globals{"Global options:", {}};
  // Stops before the last command, whose own globals are already under "Options:". For the top
  // command nothing is collected and the section is dropped.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    for (Row& row : option_rows(*path[i], true, false)) globals.rows.push_back(std::move(row));
  }
  if (!globals.rows.empty()) sections.push_back(std::move(globals));

  std::size_t column = 0;
  for (const Section& s : sections) {
    // One column serves all sections. If "  -h, --help" (12 columns) is the widest cell, help
    // starts at column 14.
    for (const Row& row : s.rows) column = std::max(column, unicode::scalar_count(row.left) + 2);
  }
  column = std::min(column, kMaxHelpColumn);

  std::string out;
  if (!cmd.about.empty()) {
    for (const std::string& line : wrap(cmd.about, kWidth)) out += line + '\n';
    out += '\n';
  }
  out += fmt::format("Usage: {}\n", usage_line(path, bin));
  for (const Section& s : sections) {
    out += fmt::format("\n{}\n", s.title);
    append_rows(out, s.rows, column);
  }
  return out;
}

std::string render_usage_error(CommandPath path, std::string_view bin, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage_line(path, bin));
}

}  // namespace corvane::cli
