/*
 * Builds the table of commands and arguments and reads a command line against it. The `Command`
 * methods fill the table, then `parse_args` runs a one-use `Parser` over the words after the
 * program name. Each subcommand met pushes one entry on the path of commands and one on the path
 * of their matches, so an option is stored at the level that declares it. Help, version and usage
 * problems all come back as the error side, which stops the pass. Required arguments, a missing
 * subcommand and defaults are settled only after the last word.
 */
#include "common/unicode.h"
#include "cli/arg_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "cli/help_format.h"

namespace corvane::cli {

Command& Command::arg(Arg a) & {
  // A positional keeps an empty long name. For the others the id serves, with underscores turned
  // into dashes: `dry_run` is typed as `--dry-run`.
  if (a.long_name.empty() && a.kind != ArgKind::Positional) {
    a.long_name = a.id;
    std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
  }
  if (a.value_name.empty()) {
    a.value_name = a.id;
    for (char& c : a.value_name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // An argument joins the group opened last, so the order of `group` and `arg` calls decides
  // membership; arguments added before the first group belong to none.
  if (!groups.empty()) groups.back().args.push_back(a.id);
  args.push_back(std::move(a));
  return *this;
}

Command& Command::group(std::string id) & {
  groups.push_back({std::move(id), {}});
  return *this;
}

Command& Command::subcommand(Command sub) & {
  subcommands.push_back(std::move(sub));
  return *this;
}

Command& Command::requires_subcommand() & {
  subcommand_required = true;
  return *this;
}

// The pointer leads into the `subcommands` vector, so adding another subcommand to this command
// afterwards can leave it dangling.
const Command* Command::find_subcommand(std::string_view sub_name) const {
  for (const Command& c : subcommands) {
    if (c.name == sub_name) return &c;
  }
  return nullptr;
}

// False for a slot that holds just a default, which lets callers tell a typed value from a
// filled-in one.
bool ArgMatches::given(std::string_view id) const {
  auto it = slots_.find(id);
  return it != slots_.end() && it->second.given;
}

// Null means that no value was stored at all, neither typed nor by default.
const std::vector<Value>* ArgMatches::values(std::string_view id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second.values;
}

void ArgMatches::add_value(const std::string& id, Value v, bool given) {
  Slot& slot = slots_[id];
  slot.values.push_back(std::move(v));
  // Once a slot counts as given, a later default cannot undo that.
  slot.given = slot.given || given;
}

ArgMatches& ArgMatches::set_subcommand(std::string name) {
  subcommand_name_ = std::move(name);
  // The nested matches live on the heap, so the returned reference stays good when the outer
  // object is moved. A second call replaces the first subcommand's matches.
  subcommand_ = std::make_unique<ArgMatches>();
  return *subcommand_;
}

ReadError ReadError::missing_subcommand() {
  return {"a subcommand is required but one was not provided"};
}

ReadError ReadError::unknown_subcommand(std::string_view name) {
  return {fmt::format("the subcommand '{}' wasn't recognized", name)};
}

ReadError ReadError::missing_argument(std::string_view id) {
  return {fmt::format("the following required argument was not provided: {}", id)};
}

namespace {

using Step = std::expected<void, ParseExit>;

// Whether the word after an option that takes a value is that value. A word that starts with "-"
// is an option, except a lone "-" (standard input, by convention) and a negative number such as
// "-1" or "-2.5": short options are letters, so neither can be one, and the value's own rule
// then says what is wrong with it.
bool is_value_word(std::string_view word) {
  if (!word.starts_with('-') || word == "-") return true;
  const auto digits = [](std::string_view s) {
    // The empty check refuses a number with nothing on one side of the dot, such as "-.5" or
    // "-5.". "-1.2.3" fails too, as the part after its first dot is "2.3", which is not all
    // digits.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view number = word.substr(1);
  const std::size_t dot = number.find('.');
  if (dot == std::string_view::npos) return digits(number);
  return digits(number.substr(0, dot)) && digits(number.substr(dot + 1));
}

// One left-to-right pass over the words; the first problem ends it.
class Parser {
 public:
  // The first word is the program's name and is skipped; an empty span is kept as it is, because
  // `subspan(1)` on it would be undefined. `matches_path_` points at this object's own `matches_`,
  // so a copied or moved parser would still write to the old one.
  Parser(const Command& root, std::span<const std::string> args)
      : words_(args.empty() ? args : args.subspan(1)), bin_(display_name(root, args)) {
    path_.push_back(&root);
    matches_path_.push_back(&matches_);
  }

  std::expected<ArgMatches, ParseExit> run() {
    while (pos_ < words_.size()) {
      const std::string& word = words_[pos_++];
      // Set before the word is handled, because `bare_word` clears it again when the word enters a
      // subcommand.
      words_after_current_ = true;
      if (Step step = one_word(word); !step) return std::unexpected(std::move(step.error()));
    }
    if (Step step = finish(); !step) return std::unexpected(std::move(step.error()));
    // This empties the parser's own matches, so `run` serves for one call.
    return std::move(matches_);
  }

 private:
  struct Found {
    // A null `arg` means no match. `matches` belongs to the level that declares the argument,
    // which for a global option may lie above the current command.
    const Arg* arg = nullptr;
    ArgMatches* matches = nullptr;
  };

  const Command& current() const { return *path_.back(); }

  // The command's own options first, then the global options of the commands above it.
  template <class Pred>
  Found find_option(Pred matches_name) {
    for (std::size_t level = path_.size(); level-- > 0;) {
      const bool own = level + 1 == path_.size();
      for (const Arg& a : path_[level]->args) {
        // Positionals are passed over because their long name may be empty, and a word like "--=x"
        // would otherwise match one.
        if (a.kind == ArgKind::Positional || (!own && !a.global)) continue;
        if (matches_name(a)) return {&a, matches_path_[level]};
      }
    }
    return {};
  }

  ParseExit error(std::string message) const {
    // The text is rendered first, since the message is moved away in the return.
    std::string text = render_usage_error(path_, bin_, message);
    return {ParseExit::Kind::UsageError, std::move(text), std::move(message)};
  }

  // After the help subcommand, -h shows the page that subcommand was asked for.
  CommandPath help_target() const { return help_path_ ? CommandPath(*help_path_) : path_; }

  ParseExit help(CommandPath path) const {
    return {ParseExit::Kind::Help, render_help(path, bin_), {}};
  }

  ParseExit unexpected_argument(std::string_view word) const {
    return error(fmt::format("unexpected argument '{}' found", unicode::lossy_utf8(word)));
  }

  ParseExit unexpected_value(std::string_view value, std::string_view shown) const {
    return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                             unicode::lossy_utf8(value), shown));
  }

  Step one_word(const std::string& word) {
    // After "--" every word is a plain one, even "-x" or a second "--".
    if (only_positionals_) return bare_word(word);
    if (word == "--") {
      only_positionals_ = true;
      return {};
    }
    if (word.starts_with("--")) return long_option(word);
    // A lone "-" is a plain word, as it conventionally names standard input.
    if (word.size() > 1 && word[0] == '-') return short_option(word);
    return bare_word(word);
  }

  Step long_option(std::string_view word) {
    const std::string_view body = word.substr(2);
    // The first "=" splits the word: "--set=a=b" gives the name "set" and the value "a=b".
    // "--set=" attaches an empty value, which is not the same as none.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);

    // Help and version are answered before the table is searched. For a command without a version
    // text, "--version" is looked up like other options.
    if (name == "help" || (name == "version" && !current().version.empty())) {
      if (attached) return std::unexpected(unexpected_value(*attached, fmt::format("--{}", name)));
      return std::unexpected(name == "help" ? help(help_target()) : version());
    }
    const Found found = find_option([&](const Arg& a) { return a.long_name == name; });
    if (found.arg == nullptr) return std::unexpected(unexpected_argument(word));
    if (found.arg->kind == ArgKind::Flag) {
      if (attached) return std::unexpected(unexpected_value(*attached, arg_display(*found.arg)));
      return store_flag(*found.arg, *found.matches);
    }
    // The next word is taken only if it can be a value, so "--out --force" reports a missing value
    // instead of swallowing the option. An attached value skips this test: "--out=-x" passes "-x"
    // on.
    if (!attached && pos_ < words_.size() && is_value_word(words_[pos_])) {
      attached = words_[pos_++];
    }
    if (!attached) return std::unexpected(missing_value(*found.arg));
    return store_value(*found.arg, *found.matches, *attached);
  }

  // Only single letters: the table has no short options that take a value.
  Step short_option(std::string_view word) {
    // Longer words such as "-ab" are refused, not split into letters. A bare "-2.5" ends up here
    // too, so as a positional it must come after "--".
    if (word.size() == 2) {
      const char letter = word[1];
      if (letter == 'h') return std::unexpected(help(help_target()));
      if (letter == 'V' && !current().version.empty()) return std::unexpected(version());
      const Found found = find_option([&](const Arg& a) { return a.short_name == letter; });
      if (found.arg != nullptr && found.arg->kind == ArgKind::Flag) {
        return store_flag(*found.arg, *found.matches);
      }
    }
    return std::unexpected(unexpected_argument(word));
  }

  Step bare_word(const std::string& word) {
    // Once the help subcommand was seen, each plain word goes one command deeper: "help task add"
    // asks for the page of `add` under `task`. `path_` itself does not move.
    if (help_path_) {
      const Command* sub = help_path_->back()->find_subcommand(word);
      if (sub == nullptr) return std::unexpected(unrecognized_subcommand(word));
      help_path_->push_back(sub);
      return {};
    }
    const Command& cmd = current();
    // A command with subcommands reads a plain word as a subcommand's name; only after "--" can
    // such a word fill one of its positionals.
    if (!only_positionals_ && !cmd.subcommands.empty()) {
      if (word == "help") {
        help_path_ = path_;
        return {};
      }
      const Command* sub = cmd.find_subcommand(word);
      if (sub == nullptr) return std::unexpected(unrecognized_subcommand(word));
      // Both paths must grow together, as the same index is used for a command and its matches.
      // The positional count starts anew, since it belongs to one command.
      matches_path_.push_back(&matches_path_.back()->set_subcommand(sub->name));
      path_.push_back(sub);
      next_positional_ = 0;
      words_after_current_ = false;
      return {};
    }
    for (std::size_t seen = 0; const Arg& a : cmd.args) {
      if (a.kind != ArgKind::Positional) continue;
      // `seen` counts the positionals passed so far: with `next_positional_` at 1, the first is
      // skipped and the second takes the word. Each positional takes one word.
      if (seen++ == next_positional_) {
        ++next_positional_;
        return store_value(a, *matches_path_.back(), word);
      }
    }
    return std::unexpected(unexpected_argument(word));
  }

  ParseExit unrecognized_subcommand(std::string_view word) const {
    return error(fmt::format("unrecognized subcommand '{}'", unicode::lossy_utf8(word)));
  }

  ParseExit version() const {
    return {
        ParseExit::Kind::Version, fmt::format("{} {}\n", current().name, current().version), {}};
  }

  ParseExit missing_value(const Arg& a) const {
    return error(fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
  }

  ParseExit used_twice(const Arg& a) const {
    return error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
  }

  Step store_flag(const Arg& a, ArgMatches& m) {
    // A global flag shares one slot across levels, so giving it both before and after a
    // subcommand's name counts as twice, unless that subcommand declares its own option of that
    // name.
    if (m.given(a.id)) return std::unexpected(used_twice(a));
    m.add_value(a.id, true, true);
    return {};
  }

  Step store_value(const Arg& a, ArgMatches& m, std::string_view raw) {
    // Checked once per word, before splitting, so the pieces of one delimited word do not count as
    // repeats.
    if (!a.repeatable && m.given(a.id)) return std::unexpected(used_twice(a));
    std::vector<std::string_view> pieces;
    if (a.delimiter != 0) {
      for (std::size_t start = 0;;) {
        const std::size_t end = raw.find(a.delimiter, start);
        // With "," as the delimiter, "a,,b" gives "a", "" and "b", and each piece, empty ones
        // included, goes to the rule. On the last piece `end` is `npos`, and `substr` cuts the
        // oversized length at the end of the word.
        pieces.push_back(raw.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    } else {
      pieces.push_back(raw);
    }
    for (std::string_view piece : pieces) {
      auto value = a.rule.parse(piece);
      if (!value) return std::unexpected(invalid_value(a, piece, value.error()));
      m.add_value(a.id, std::move(*value), true);
    }
    return {};
  }

  ParseExit invalid_value(const Arg& a, std::string_view piece, const ValueError& e) const {
    if (e.kind == ValueError::Kind::Missing) return missing_value(a);
    std::string message =
        fmt::format("invalid value '{}' for '{}'", unicode::lossy_utf8(piece), arg_display(a));
    // A list of possible values takes precedence over the rule's reason; the two are not shown
    // together.
    if (!e.possible_values.empty()) {
      message += fmt::format("\n  [possible values: {}]", fmt::join(e.possible_values, ", "));
    } else if (!e.reason.empty()) {
      message += fmt::format(": {}", e.reason);
    }
    return error(std::move(message));
  }

  Step finish() {
    // Help comes before the checks below, so asking for it does not fail over required arguments
    // left out.
    if (help_path_) return std::unexpected(help(*help_path_));
    std::vector<std::string> missing;
    for (std::size_t level = 0; level < path_.size(); ++level) {
      for (const Arg& a : path_[level]->args) {
        // Defaults are not stored yet and would not count as given anyway, so a required argument
        // must be typed even if it has one. All levels are gathered into a single message.
        if (a.required && !matches_path_[level]->given(a.id)) missing.push_back(arg_display(a));
      }
    }
    if (!missing.empty()) {
      return std::unexpected(
          error(fmt::format("the following required arguments were not provided:\n  {}",
                            fmt::join(missing, "\n  "))));
    }
    const Command& cmd = current();
    if (cmd.subcommand_required && !cmd.subcommands.empty()) {
      // A command named with nothing after it gets its help page; one followed by other words,
      // such as an option, gets a usage error listing the subcommands.
      if (!words_after_current_) {
        return std::unexpected(
            ParseExit{ParseExit::Kind::MissingSubcommandHelp, render_help(path_, bin_), {}});
      }
      std::vector<std::string_view> names;
      for (const Command& sub : cmd.subcommands) names.push_back(sub.name);
      // The parser handles this name itself, so it is added to the ones from the table.
      names.push_back("help");
      return std::unexpected(
          error(fmt::format("'{}' requires a subcommand but one was not provided\n"
                            "  [subcommands: {}]",
                            command_display(path_, bin_), fmt::join(names, ", "))));
    }
    // Defaults go in last, marked as not given, so the checks above see typed arguments only.
    // Every flag ends up with a value, false if it was not typed.
    for (std::size_t level = 0; level < path_.size(); ++level) {
      ArgMatches& m = *matches_path_[level];
      for (const Arg& a : path_[level]->args) {
        if (m.given(a.id)) continue;
        if (a.kind == ArgKind::Flag) {
          m.add_value(a.id, false, false);
        } else if (a.default_value) {
          // A default the rule refuses is a fault of the table; the reader then reports the value
          // as missing.
          if (auto value = a.rule.parse(*a.default_value)) m.add_value(a.id, *value, false);
        }
      }
    }
    return {};
  }

  // A view of the caller's words, which must outlive the parser.
  std::span<const std::string> words_;
  std::string bin_;
  // Index of the next unread word, already past the one being handled; `long_option` moves it once
  // more when it takes a value from there.
  std::size_t pos_ = 0;
  ArgMatches matches_;
  std::vector<const Command*> path_;
  std::vector<ArgMatches*> matches_path_;
  std::size_t next_positional_ = 0;
  // Whether any word followed the name of the current command.
  bool words_after_current_ = false;
  bool only_positionals_ = false;
  // Set by the help subcommand: the commands named after it so far.
  std::optional<std::vector<const Command*>> help_path_;
};

}  // namespace

std::expected<ArgMatches, ParseExit> parse_args(const Command& root,
                                                std::span<const std::string> args) {
  return Parser(root, args).run();
}

std::string display_name(const Command& root, std::span<const std::string> args) {
  if (args.empty()) return root.name;
  const std::string name = std::filesystem::path(args.front()).filename().string();
  // A first word that ends in a slash has an empty file name, so the root command's name stands in
  // for it.
  return name.empty() ? root.name : unicode::lossy_utf8(name);
}

ParseExit usage_error(const Command& root, std::string_view bin, std::string message) {
  // The path holds the root alone, so the usage text is rendered for the root command even if a
  // subcommand was chosen.
  const Command* path[] = {&root};
  std::string text = render_usage_error(path, bin, message);
  return {ParseExit::Kind::UsageError, std::move(text), std::move(message)};
}

}  // namespace corvane::cli
