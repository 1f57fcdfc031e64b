#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/value_rules.h"

namespace corvane::cli {

enum class ArgKind {
  // Takes one value per occurrence: `--name <VALUE>` or `--name=VALUE`.
  Option,
  // Takes no value; stored as true when given and false otherwise.
  Flag,
  // A bare word, filled in declared order.
  Positional,
};

// One argument of a command: a row of the command table.
struct Arg {
  // Key of the value in the parse result: the record's field name.
  std::string id;
  ArgKind kind = ArgKind::Option;
  // Without the leading "--"; empty means the id with every "_" turned into "-".
  std::string long_name;
  char short_name = 0;
  // Shown as <VALUE_NAME>; empty means the id in upper case.
  std::string value_name;
  bool required = false;
  // May be given more than once; every occurrence appends its values.
  bool repeatable = false;
  // When set, each occurrence's value is split at every such character, keeping empty pieces.
  char delimiter = 0;
  // Text read through the rule when the argument is not given.
  std::optional<std::string> default_value;
  ValueRule rule = rules::text;
  std::string help;
  // Accepted on this command and every command below it, at any position.
  bool global = false;
};

// A named set of argument ids; it puts no rule of its own on the command line.
struct ArgGroup {
  std::string id;
  std::vector<std::string> args;
};

// A node of the command table: a command with its arguments and subcommands.
struct Command {
  std::string name;
  std::string about;
  // Non-empty only on the top command, which then accepts -V/--version.
  std::string version;
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  // Ends in a usage error without a subcommand; given alone it shows its help as one.
  bool subcommand_required = false;

  Command() = default;
  Command(std::string name_, std::string about_)
      : name(std::move(name_)), about(std::move(about_)) {}

  // Adds an argument, filling in the long name and value name derived from its id; the argument
  // joins the group opened last, if any.
  Command& arg(Arg a) &;
  Command&& arg(Arg a) && { return std::move(arg(std::move(a))); }
  // Opens a group that every argument added after it joins.
  Command& group(std::string id) &;
  Command&& group(std::string id) && { return std::move(group(std::move(id))); }
  // Adds a subcommand after the existing ones.
  Command& subcommand(Command sub) &;
  Command&& subcommand(Command sub) && { return std::move(subcommand(std::move(sub))); }
  // Marks the command as needing one of its subcommands.
  Command& requires_subcommand() &;
  Command&& requires_subcommand() && { return std::move(requires_subcommand()); }

  const Command* find_subcommand(std::string_view name) const;
};

// What the parser collected for one command of the parsed path.
class ArgMatches {
 public:
  // Whether the argument appeared on the command line; a default or a flag's false does not count.
  bool given(std::string_view id) const;
  // The values stored under id, given ones in command-line order or else the default;
  // nullptr when there are none.
  const std::vector<Value>* values(std::string_view id) const;
  // Name of the given subcommand; empty when none was given.
  const std::string& subcommand_name() const { return subcommand_name_; }
  // Matches of the given subcommand; nullptr when none was given.
  const ArgMatches* subcommand() const { return subcommand_.get(); }

  // The first value stored under id when it has type T.
  template <class T>
  const T* first(std::string_view id) const {
    const auto* vs = values(id);
    return vs && !vs->empty() ? std::get_if<T>(&vs->front()) : nullptr;
  }
  // Every value of type T stored under id, in order.
  template <class T>
  std::vector<T> all(std::string_view id) const {
    std::vector<T> out;
    if (const auto* vs = values(id)) {
      for (const Value& v : *vs) {
        if (const T* t = std::get_if<T>(&v)) out.push_back(*t);
      }
    }
    return out;
  }

  // Parser side: records one value, a flag's state or the chosen subcommand.
  void add_value(const std::string& id, Value v, bool given);
  ArgMatches& set_subcommand(std::string name);

 private:
  struct Slot {
    std::vector<Value> values;
    bool given = false;
  };
  std::map<std::string, Slot, std::less<>> slots_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

// Why reading a parse result into a record failed; only when the table and the reader disagree.
struct ReadError {
  std::string message;

  static ReadError missing_subcommand();
  static ReadError unknown_subcommand(std::string_view name);
  static ReadError missing_argument(std::string_view id);

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Reads the fields of one record in declared order; the first failure is kept and reported by
// finish, the fields read after it are placeholders that finish drops.
class FieldReader {
 public:
  explicit FieldReader(const ArgMatches& m) : m_(m) {}

  // The value of a required argument (flags and arguments with a default always have one).
  template <class T>
  T required(std::string_view id) {
    if (const T* v = m_.first<T>(id)) return *v;
    if (!error_) error_ = ReadError::missing_argument(id);
    return T{};
  }
  // The value of an optional argument, absent when it was not given.
  template <class T>
  std::optional<T> optional(std::string_view id) {
    if (const T* v = m_.first<T>(id)) return *v;
    return std::nullopt;
  }
  // Every value of a repeatable argument in command-line order; empty when it was not given.
  template <class T>
  std::vector<T> list(std::string_view id) {
    return m_.all<T>(id);
  }
  // Like list, but absent (not empty) when the argument did not appear at all.
  template <class T>
  std::optional<std::vector<T>> optional_list(std::string_view id) {
    if (!m_.given(id)) return std::nullopt;
    return m_.all<T>(id);
  }

  template <class R>
  [[nodiscard]] ReadResult<R> finish(R record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  const ArgMatches& m_;
  std::optional<ReadError> error_;
};

// Picks the reader of the given subcommand from a table of (name, reader) rows.
template <class Choice>
[[nodiscard]] ReadResult<Choice> read_choice(
    const ArgMatches& m,
    std::initializer_list<std::pair<std::string_view, ReadResult<Choice> (*)(const ArgMatches&)>>
        table) {
  const ArgMatches* sub = m.subcommand();
  if (sub == nullptr) return std::unexpected(ReadError::missing_subcommand());
  for (const auto& [name, reader] : table) {
    if (name == m.subcommand_name()) return reader(*sub);
  }
  return std::unexpected(ReadError::unknown_subcommand(m.subcommand_name()));
}

// A reader row that reads a record with Read and makes it the Choice's alternative.
template <class Choice, class T, ReadResult<T> (*Read)(const ArgMatches&)>
ReadResult<Choice> read_as(const ArgMatches& m) {
  auto r = Read(m);
  if (!r) return std::unexpected(std::move(r.error()));
  return Choice{std::move(*r)};
}

// A reader row for a subcommand that has no arguments.
template <class Choice, class T>
ReadResult<Choice> read_unit(const ArgMatches&) {
  return Choice{T{}};
}

// Why a parse ended without a command: what to print, where, and with which exit code.
struct ParseExit {
  enum class Kind {
    // -h, --help or the help subcommand: on standard output, exit 0.
    Help,
    // -V or --version: on standard output, exit 0.
    Version,
    // A command that needs a subcommand was given nothing after it: its help, on standard
    // error, exit 2.
    MissingSubcommandHelp,
    // Anything the command line got wrong: on standard error, exit 2.
    UsageError,
  };
  Kind kind = Kind::UsageError;
  // The complete output, ending with a line end.
  std::string text;
  // For usage errors, what follows "error: " (possibly several lines); empty otherwise.
  std::string message;

  bool to_stderr() const { return kind == Kind::MissingSubcommandHelp || kind == Kind::UsageError; }
  std::uint8_t exit_code() const { return to_stderr() ? 2 : 0; }
};

// Parses the process arguments (the program path first) against the command table.
[[nodiscard]] std::expected<ArgMatches, ParseExit> parse_args(const Command& root,
                                                              std::span<const std::string> args);

// The name usage lines show: the file-name part of the program path, else the top command's name.
std::string display_name(const Command& root, std::span<const std::string> args);

// A usage error reported against the top command, for reading failures after a successful parse.
ParseExit usage_error(const Command& root, std::string_view bin, std::string message);

}  // namespace corvane::cli
