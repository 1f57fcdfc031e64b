#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"

namespace corvane::cli {

// Splits one --var value at its first "=" into a key and a value, neither trimmed; the key must
// not be empty.
[[nodiscard]] std::expected<VarPair, std::string> parse_var(std::string_view raw);

// template new-task: a task from a task template.
struct TemplateNewTaskArgs {
  std::string template_id;
  std::string title;
  std::vector<VarPair> vars;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<TemplateNewTaskArgs> read(const ArgMatches& m);
  friend bool operator==(const TemplateNewTaskArgs&, const TemplateNewTaskArgs&) = default;
};

// template new-doc: a document from a doc template; `rel_path` is handed on as typed.
struct TemplateNewDocArgs {
  std::string template_id;
  std::string rel_path;
  std::string title;
  std::vector<VarPair> vars;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<TemplateNewDocArgs> read(const ArgMatches& m);
  friend bool operator==(const TemplateNewDocArgs&, const TemplateNewDocArgs&) = default;
};

// The subcommands of `template`, in help order: list, new-task, new-doc.
struct TemplateCommand {
  // template list: `kind` as typed; absent lists both kinds.
  struct List {
    std::optional<std::string> kind;

    [[nodiscard]] static ReadResult<List> read(const ArgMatches& m);
    friend bool operator==(const List&, const List&) = default;
  };

  std::variant<List, TemplateNewTaskArgs, TemplateNewDocArgs> choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `template`, whose matches are `m`.
  [[nodiscard]] static ReadResult<TemplateCommand> read(const ArgMatches& m);
  friend bool operator==(const TemplateCommand&, const TemplateCommand&) = default;
};

// The subcommands of `theme`, in help order: list, show.
struct ThemeCommand {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  // theme show: one theme's manifest by its identifier.
  struct Show {
    std::string id;

    [[nodiscard]] static ReadResult<Show> read(const ArgMatches& m);
    friend bool operator==(const Show&, const Show&) = default;
  };

  std::variant<List, Show> choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `theme`, whose matches are `m`.
  [[nodiscard]] static ReadResult<ThemeCommand> read(const ArgMatches& m);
  friend bool operator==(const ThemeCommand&, const ThemeCommand&) = default;
};

}  // namespace corvane::cli
