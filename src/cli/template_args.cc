/*
 * Declares and reads the options of the `template` and `theme` subcommands, including the
 * `key=value` variables handed to templates. Options are registered under string ids and read back
 * by the same ids, and each command's read picks a reader by subcommand name. Variables are split
 * while the options are being parsed, through a custom value rule, so the readers receive finished
 * VarPair values instead of raw text.
 */
#include "common/unicode.h"
#include "cli/template_args.h"

#include <fmt/format.h>

namespace corvane::cli {
namespace {

// Text that is not valid UTF-8 goes to the common text rule first, because parse_var quotes its
// input in an error message and would carry the broken bytes into it. A failed split becomes an
// Invalid error with parse_var's message.
std::expected<Value, ValueError> parse_var_value(std::string_view word) {
  if (!unicode::is_valid_utf8(word)) return rules::parse_text(word);
  auto pair = parse_var(word);
  if (!pair) return std::unexpected(ValueError{ValueError::Kind::Invalid, pair.error(), {}});
  return std::move(*pair);
}

constexpr ValueRule kVarRule{&parse_var_value, {}};

// Shared by new-task and new-doc so that both take variables alike: typed as `var`, once per
// variable, and read back under the id `vars`.
Arg vars_arg(std::string help) {
  return {.id = "vars",
          .long_name = "var",
          .repeatable = true,
          .rule = kVarRule,
          .help = std::move(help)};
}

}  // namespace

// `a=b=c` gives the key `a` and the value `b=c`, and `a=` gives an empty value. `a` alone and `=b`
// are errors.
std::expected<VarPair, std::string> parse_var(std::string_view raw) {
  const std::size_t eq = raw.find('=');
  if (eq == std::string_view::npos)
    return std::unexpected(fmt::format("expected `key=value`, got `{}`", raw));
  if (eq == 0) return std::unexpected(std::string("variable name must be non-empty"));
  return VarPair{std::string(raw.substr(0, eq)), std::string(raw.substr(eq + 1))};
}

Command TemplateNewTaskArgs::add_arguments(Command cmd) {
  cmd.group("TemplateNewTaskArgs")
      .arg({.id = "template_id", .required = true})
      .arg({.id = "title", .required = true})
      .arg(vars_arg("Repeat `--var key=value` for each variable"))
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

// `vars` must be read as VarPair, the type that kVarRule stores for each use.
ReadResult<TemplateNewTaskArgs> TemplateNewTaskArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  TemplateNewTaskArgs a{
      .template_id = r.required<std::string>("template_id"),
      .title = r.required<std::string>("title"),
      .vars = r.list<VarPair>("vars"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

Command TemplateNewDocArgs::add_arguments(Command cmd) {
  cmd.group("TemplateNewDocArgs")
      .arg({.id = "template_id", .required = true})
      .arg({.id = "rel_path", .required = true})
      .arg({.id = "title", .required = true})
      .arg(vars_arg(""))
      .arg({.id = "preview", .kind = ArgKind::Flag})
      .arg({.id = "idempotency_key"});
  return cmd;
}

ReadResult<TemplateNewDocArgs> TemplateNewDocArgs::read(const ArgMatches& m) {
  FieldReader r(m);
  TemplateNewDocArgs a{
      .template_id = r.required<std::string>("template_id"),
      .rel_path = r.required<std::string>("rel_path"),
      .title = r.required<std::string>("title"),
      .vars = r.list<VarPair>("vars"),
      .preview = r.required<bool>("preview"),
      .idempotency_key = r.optional<std::string>("idempotency_key"),
  };
  return r.finish(std::move(a));
}

// `kind` has no value rule or default, so an omitted one stays absent and can be told from a typed
// one.
ReadResult<TemplateCommand::List> TemplateCommand::List::read(const ArgMatches& m) {
  FieldReader r(m);
  List list{.kind = r.optional<std::string>("kind")};
  return r.finish(std::move(list));
}

Command TemplateCommand::add_subcommands(Command cmd) {
  cmd.subcommand(Command{"list", "List templates"}.group("List").arg(
                     {.id = "kind",
                      .help = "Restrict to a specific kind. Defaults to both (separate sections)"}))
      .subcommand(TemplateNewTaskArgs::add_arguments({"new-task", "Instantiate a task template"}))
      .subcommand(TemplateNewDocArgs::add_arguments({"new-doc", "Instantiate a doc template"}));
  return cmd;
}

// The names must match those in add_subcommands, and each type must be an alternative of `choice`.
ReadResult<TemplateCommand> TemplateCommand::read(const ArgMatches& m) {
  using C = TemplateCommand;
  return read_choice<C>(
      m, {
             {"list", &read_as<C, List, &List::read>},
             {"new-task", &read_as<C, TemplateNewTaskArgs, &TemplateNewTaskArgs::read>},
             {"new-doc", &read_as<C, TemplateNewDocArgs, &TemplateNewDocArgs::read>},
         });
}

ReadResult<ThemeCommand::Show> ThemeCommand::Show::read(const ArgMatches& m) {
  FieldReader r(m);
  Show show{.id = r.required<std::string>("id")};
  return r.finish(std::move(show));
}

Command ThemeCommand::add_subcommands(Command cmd) {
  cmd.subcommand({"list", "List themes (built-in + custom)"})
      .subcommand(Command{"show", "Print a theme's full manifest"}.group("Show").arg(
          {.id = "id", .kind = ArgKind::Positional, .required = true}));
  return cmd;
}

// `list` takes no arguments and its List has no fields and no read, so it goes through read_unit
// instead of read_as.
ReadResult<ThemeCommand> ThemeCommand::read(const ArgMatches& m) {
  using C = ThemeCommand;
  return read_choice<C>(m, {
                               {"list", &read_unit<C, List>},
                               {"show", &read_as<C, Show, &Show::read>},
                           });
}

}  // namespace corvane::cli
