/*
 * Declares and reads the arguments of the doc, search and graph commands. Arguments are declared
 * on a Command and later fetched from the matches under the same ids, so the two sides have to
 * change together, as do an argument's rule and the type its reader asks for. DocCommand joins
 * three argument sets under one parent and picks among them by subcommand name.
 */
#include "cli/doc_args.h"

namespace corvane::cli {
namespace {

Arg rel_path_arg() { return {.id = "rel_path", .kind = ArgKind::Positional, .required = true}; }

}  // namespace

Command DocUpdateArgs::add_arguments(Command cmd) {
  cmd.group("DocUpdateArgs")
      .arg(rel_path_arg())
      .arg({.id = "body", .required = true})
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

ReadResult<DocUpdateArgs> DocUpdateArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  // preview is fetched with required although the user may leave the flag out, so this relies on
  // an absent flag still having a value in the matches.
  DocUpdateArgs a{
      .rel_path = r.required<std::string>("rel_path"),
      .body = r.required<std::string>("body"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command DocDeleteArgs::add_arguments(Command cmd) {
  cmd.group("DocDeleteArgs")
      .arg(rel_path_arg())
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

ReadResult<DocDeleteArgs> DocDeleteArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  DocDeleteArgs a{
      .rel_path = r.required<std::string>("rel_path"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// Show has no add_arguments of its own: add_subcommands attaches its single path argument
// directly, through the same rel_path_arg the other doc commands use.
ReadResult<DocCommand::Show> DocCommand::Show::read(const ArgMatches& m) {
  FieldReader r(m);
  Show show{.rel_path = r.required<std::string>("rel_path")};
  return r.finish(std::move(show));
}

Command DocCommand::add_subcommands(Command cmd) {
  cmd.subcommand(Command{"show", "Show a doc's metadata + body"}.arg(rel_path_arg()))
      .subcommand(DocUpdateArgs::add_arguments({"update", "Update a doc's body"}))
      .subcommand(DocDeleteArgs::add_arguments({"delete", "Delete a doc"}));
  return cmd;
}

ReadResult<DocCommand> DocCommand::read(const ArgMatches& m) {
  using C = DocCommand;
  return read_choice<C>(m, {
                               {"show", &read_as<C, Show, &Show::read>},
                               {"update", &read_as<C, DocUpdateArgs, &DocUpdateArgs::read>},
                               {"delete", &read_as<C, DocDeleteArgs, &DocDeleteArgs::read>},
                           });
}

// Defaults are written as text beside the rule for their type. The values 200 and true also stand
// as member initialisers in SearchArgs, so a new default belongs in both places.
Command SearchArgs::add_arguments(Command cmd) {
  cmd.group("SearchArgs")
      .arg({.id = "query", .kind = ArgKind::Positional, .required = true})
      .arg({.id = "limit", .default_value = "200", .rule = rules::u64})
      .arg({.id = "include_docs", .default_value = "true", .rule = rules::boolean});
  return cmd;
}

ReadResult<SearchArgs> SearchArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  // The defaults let required serve all three fields: a search given just a query yields limit 200
  // and include_docs true.
  SearchArgs a{
      .query = r.required<std::string>("query"),
      .limit = r.required<std::uint64_t>("limit"),
      .include_docs = r.required<bool>("include_docs"),
  };
  return r.finish(std::move(a));
}

Command GraphArgs::add_arguments(Command cmd) {
  cmd.group("GraphArgs").arg({.id = "focus"}).arg({.id = "depth", .rule = rules::u32});
  return cmd;
}

ReadResult<GraphArgs> GraphArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  // Neither option has a default, so an omitted depth stays nullopt and remains distinct from a
  // given depth of 0.
  GraphArgs a{
      .focus = r.optional<std::string>("focus"),
      .depth = r.optional<std::uint32_t>("depth"),
  };
  return r.finish(std::move(a));
}

}  // namespace corvane::cli
