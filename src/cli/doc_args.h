#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/arg_parser.h"

namespace corvane::cli {

// doc update: replace a document's body.
struct DocUpdateArgs {
  std::string rel_path;
  std::string body;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<DocUpdateArgs> read(const ArgMatches& m);
  friend bool operator==(const DocUpdateArgs&, const DocUpdateArgs&) = default;
};

// doc delete.
struct DocDeleteArgs {
  std::string rel_path;
  bool preview = false;
  std::optional<std::string> idempotency_key;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<DocDeleteArgs> read(const ArgMatches& m);
  friend bool operator==(const DocDeleteArgs&, const DocDeleteArgs&) = default;
};

// The subcommands of `doc`, in help order: show, update, delete.
struct DocCommand {
  // doc show: one document by its path below docs/.
  struct Show {
    std::string rel_path;

    [[nodiscard]] static ReadResult<Show> read(const ArgMatches& m);
    friend bool operator==(const Show&, const Show&) = default;
  };

  std::variant<Show, DocUpdateArgs, DocDeleteArgs> choice;

  static Command add_subcommands(Command cmd);
  // Reads the subcommand given below `doc`, whose matches are `m`.
  [[nodiscard]] static ReadResult<DocCommand> read(const ArgMatches& m);
  friend bool operator==(const DocCommand&, const DocCommand&) = default;
};

// search: one query word over tasks and, unless turned off, documents.
struct SearchArgs {
  std::string query;
  std::uint64_t limit = 200;
  bool include_docs = true;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<SearchArgs> read(const ArgMatches& m);
  friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

// graph: the relation graph, optionally around one node.
struct GraphArgs {
  std::optional<std::string> focus;
  std::optional<std::uint32_t> depth;

  static Command add_arguments(Command cmd);
  [[nodiscard]] static ReadResult<GraphArgs> read(const ArgMatches& m);
  friend bool operator==(const GraphArgs&, const GraphArgs&) = default;
};

}  // namespace corvane::cli
