/*
 * Checks the command-line grammar without starting the program: lists of words go to parse() and
 * come back as a Cli record or as a ParseExit with a kind, a message and the full text. Tables of
 * cases cover accepted lines, the position of global options, usage errors, and the stream and
 * exit code that parse_or_exit() picks. Other tests walk command_tree() to compare help pages, fix
 * two pages as whole texts, and give hand-made ArgMatches to Cli::read() to reach messages that
 * parse() would not let through. Small builders nest the expected records the way the commands
 * nest.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::cli {
namespace {

using Words = std::vector<std::string>;

// Parses the words as typed after the program name.
std::expected<Cli, ParseExit> run(const Words& words) {
  // parse() expects the program's name as the first word, as in argv, and takes the name in usage
  // lines from it. The fixed name here is the one the expected messages contain.
  Words args{"corvane-cli"};
  args.insert(args.end(), words.begin(), words.end());
  return parse(args);
}

// The words of a line split at single spaces, for lines without empty or spaced words.
Words split(std::string_view line) {
  // For "a b" the first space is at 1, giving "a"; the next search starts at 2, finds no space and
  // gives "b". Two spaces in a row would give an empty word between them.
  Words out;
  for (std::size_t start = 0;;) {
    const std::size_t end = line.find(' ', start);
    // When no space is left, end is npos and the count is far too large; substr cuts it to the
    // rest of the line.
    out.emplace_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Serves messages only: empty words and words with spaces cannot be told apart in the result.
std::string joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Wraps a command in a Cli whose global options keep their defaults. The three builders below each
// end here, adding one or two levels: checklist(x) is a Cli holding a TaskCommand that holds a
// ChecklistCommand that holds x.
template <class C>
Cli cli(C command) {
  return Cli{.command = Commands{std::move(command)}};
}
template <class C>
Cli task(C sub) {
  return cli(TaskCommand{std::move(sub)});
}
template <class C>
Cli checklist(C sub) {
  return task(ChecklistCommand{std::move(sub)});
}
template <class C>
Cli comment(C sub) {
  return task(CommentCommand{std::move(sub)});
}

struct RecordCase {
  const char* name;
  // The words as the program receives them, after any quoting by a shell, so one word may be empty
  // or contain spaces.
  Words words;
  // Names just the fields that the line sets. The others take the record's own defaults, so a
  // default in the grammar that differs from the record's makes the comparison fail. A field set
  // to "" differs from one left out, as with an empty --name.
  Cli want;
};

// Every command reads into its record, with the defaults of what was not given.
TEST(Grammar, CommandLinesReadIntoTheirRecords) {
  using Strings = std::vector<std::string>;
  // Assignees and dependencies are split at commas, tags are not: "--assignees a,b --assignees c"
  // gives three values, "--tag a,b --tag c" gives two. Pieces stay as typed, so "a, b" keeps the
  // space before b, "a,,b" has an empty middle piece and "x," an empty last one. Repeated values
  // are kept in order. A template variable is cut at its first "=" only: "a=b=c" gives the name a
  // with the value "b=c", and "a=" gives an empty value.
  const RecordCase cases[] = {
      // Top command.
      {"init with path and name",
       {"init", "./p", "--name", "N"},
       cli(Commands::Init{.path = "./p", .name = "N"})},
      {"init with starter and empty name",
       {"init", "--starter", "sample", "p", "--name="},
       cli(Commands::Init{.path = "p", .name = "", .starter = "sample"})},
      {"status", {"status"}, cli(Commands::Status{})},
      {"index-stats", {"index-stats"}, cli(Commands::IndexStats{})},
      {"plugin list", {"plugin", "list"}, cli(PluginCommand{PluginCommand::List{}})},
      {"globals at every depth",
       {"-v", "task", "--json", "checklist", "--project", "p", "toggle", "T-1", "i"},
       Cli{.project = "p",
           .json = true,
           .verbose = true,
           .command = {TaskCommand{ChecklistCommand{ChecklistToggleArgs{"T-1", "i"}}}}}},

      // task list, show, create, delete.
      {"task list defaults", {"task", "list"}, task(TaskListArgs{})},
      {"task list filters",
       {"task", "list", "--tag", "a", "--query", "q", "--tag", "b", "--status=", "--limit", "0"},
       task(TaskListArgs{.query = "q", .status = "", .tag = {"a", "b"}, .limit = 0})},
      {"task show", {"task", "show", "T-001"}, task(TaskCommand::Show{"T-001"})},
      {"task show after --", {"task", "show", "--", "-1"}, task(TaskCommand::Show{"-1"})},
      {"task create title only",
       {"task", "create", "--title", "Fix"},
       task(TaskCreateArgs{.title = "Fix"})},
      {"task create every field",
       split("task create --title=Fix --description d --status doing --priority high "
             "--story-points 4294967295 --parent-id T-1 --due tomorrow --start s --estimate e "
             "--tag a,b --tag c --assignees a,b --assignees c --assign-me "
             "--depends-on T-002,T-003 --body B --preview --idempotency-key k"),
       task(TaskCreateArgs{.title = "Fix",
                           .description = "d",
                           .status = "doing",
                           .priority = "high",
                           .story_points = 4294967295U,
                           .parent_id = "T-1",
                           .due = "tomorrow",
                           .start = "s",
                           .estimate = "e",
                           .tags = {"a,b", "c"},
                           .assignees = {"a", "b", "c"},
                           .assign_me = true,
                           .depends_on = {"T-002", "T-003"},
                           .body = "B",
                           .preview = true,
                           .idempotency_key = "k"})},
      {"comma pieces are not trimmed",
       {"task", "create", "--title", "t", "--assignees", "a, b"},
       task(TaskCreateArgs{.title = "t", .assignees = {"a", " b"}})},
      {"empty comma pieces are kept",
       {"task", "create", "--title", "t", "--assignees", "a,,b", "--depends-on", "x,"},
       task(TaskCreateArgs{.title = "t", .assignees = {"a", "", "b"}, .depends_on = {"x", ""}})},
      {"empty title and joined dash value",
       {"task", "create", "--title=", "--body=-1"},
       task(TaskCreateArgs{.title = "", .body = "-1"})},
      {"story points zero",
       {"task", "create", "--title", "t", "--story-points", "0"},
       task(TaskCreateArgs{.title = "t", .story_points = 0})},
      {"task delete preview first",
       {"task", "delete", "--preview", "T-1"},
       task(TaskDeleteArgs{.id = "T-1", .preview = true})},
      {"task delete preview last",
       {"task", "delete", "T-1", "--preview"},
       task(TaskDeleteArgs{.id = "T-1", .preview = true})},

      // task update.
      {"task update id only", {"task", "update", "T-1"}, task(TaskUpdateArgs{.id = "T-1"})},
      {"task update mixed",
       split("task update --clear-due --due tomorrow T-1 --title= --story-points +7 "
             "--tag-add a,b --tag-add a,b --tag-remove a,b --assignees a,b --assignees c "
             "--depends-on T-002 --assign-me --clear-estimate"),
       task(TaskUpdateArgs{.id = "T-1",
                           .title = "",
                           .story_points = 7,
                           .due = "tomorrow",
                           .clear_due = true,
                           .clear_estimate = true,
                           .tag_add = {"a,b", "a,b"},
                           .tag_remove = {"a,b"},
                           .assignees = Strings{"a", "b", "c"},
                           .assign_me = true,
                           .depends_on = Strings{"T-002"}})},
      {"task update empty assignees is one empty piece",
       {"task", "update", "T-1", "--assignees", ""},
       task(TaskUpdateArgs{.id = "T-1", .assignees = Strings{""}})},

      // task checklist and comment.
      {"checklist add",
       {"task", "checklist", "add", "T-1", "--text", "Buy"},
       checklist(ChecklistAddArgs{"T-1", "Buy"})},
      {"checklist edit text first",
       {"task", "checklist", "edit", "--text", "x", "T-1", "i"},
       checklist(ChecklistEditArgs{"T-1", "i", "x"})},
      {"checklist edit text last",
       {"task", "checklist", "edit", "T-1", "i", "--text", "x"},
       checklist(ChecklistEditArgs{"T-1", "i", "x"})},
      {"checklist toggle flips",
       {"task", "checklist", "toggle", "T-1", "i"},
       checklist(ChecklistToggleArgs{"T-1", "i"})},
      {"checklist toggle sets",
       {"task", "checklist", "toggle", "T-1", "i", "--done", "true"},
       checklist(ChecklistToggleArgs{"T-1", "i", true})},
      {"checklist toggle joined false",
       {"task", "checklist", "toggle", "T-1", "i", "--done=false"},
       checklist(ChecklistToggleArgs{"T-1", "i", false})},
      {"checklist delete takes any identifiers",
       {"task", "checklist", "delete", "not an id", "not a uuid", "--idempotency-key", "k"},
       checklist(ChecklistDeleteArgs{"not an id", "not a uuid", "k"})},
      {"comment add",
       {"task", "comment", "add", "T-1", "--body", "hi"},
       comment(CommentAddArgs{.task_id = "T-1", .body = "hi"})},
      {"comment add with a lone dash and a negative number",
       {"task", "comment", "add", "T-1", "--body", "-", "--author", "-7"},
       comment(CommentAddArgs{.task_id = "T-1", .body = "-", .author = "-7"})},
      {"comment add empty author",
       {"task", "comment", "add", "T-1", "--body", "", "--author="},
       comment(CommentAddArgs{.task_id = "T-1", .body = "", .author = ""})},
      {"comment edit",
       {"task", "comment", "edit", "T-1", "c", "--body", "b"},
       comment(CommentEditArgs{"T-1", "c", "b"})},
      {"comment delete",
       {"task", "comment", "delete", "T-1", "c"},
       comment(CommentDeleteArgs{"T-1", "c"})},
      {"comment list", {"task", "comment", "list", "T-1"}, comment(CommentListArgs{"T-1"})},

      // doc, search, graph.
      {"doc show",
       {"doc", "show", "notes/intro.md"},
       cli(DocCommand{DocCommand::Show{"notes/intro.md"}})},
      {"doc update preview first",
       {"doc", "update", "--preview", "a.md", "--body", ""},
       cli(DocCommand{DocUpdateArgs{.rel_path = "a.md", .body = "", .preview = true}})},
      {"doc update preview last",
       {"doc", "update", "a.md", "--body", "", "--preview"},
       cli(DocCommand{DocUpdateArgs{.rel_path = "a.md", .body = "", .preview = true}})},
      {"doc delete",
       {"doc", "delete", "a.md", "--idempotency-key", "k"},
       cli(DocCommand{DocDeleteArgs{.rel_path = "a.md", .idempotency_key = "k"}})},
      {"search defaults", {"search", "login"}, cli(SearchArgs{.query = "login"})},
      {"search empty query", {"search", ""}, cli(SearchArgs{.query = ""})},
      {"search options",
       {"search", "--include-docs", "false", "q", "--limit=5000"},
       cli(SearchArgs{.query = "q", .limit = 5000, .include_docs = false})},
      {"search dash query after --",
       {"search", "--", "-draft"},
       cli(SearchArgs{.query = "-draft"})},
      {"graph defaults", {"graph"}, cli(GraphArgs{})},
      {"graph options",
       {"graph", "--depth", "0", "--focus", "T-1"},
       cli(GraphArgs{.focus = "T-1", .depth = 0})},

      // template, theme.
      {"template list", {"template", "list"}, cli(TemplateCommand{TemplateCommand::List{}})},
      {"template list any kind",
       {"template", "list", "--kind", "nonsense"},
       cli(TemplateCommand{TemplateCommand::List{"nonsense"}})},
      {"template new-task",
       {"template", "new-task", "--template-id", "bug", "--title", "T", "--var", "a=b=c",  //
        "--var", "a=", "--var", " k = v ", "--var", "a=2", "--preview"},
       cli(TemplateCommand{
           TemplateNewTaskArgs{.template_id = "bug",
                               .title = "T",
                               .vars = {{"a", "b=c"}, {"a", ""}, {" k ", " v "}, {"a", "2"}},
                               .preview = true}})},
      {"template new-doc",
       {"template", "new-doc", "--template-id", "d", "--rel-path", "x/../y.md", "--title", "T"},
       cli(TemplateCommand{
           TemplateNewDocArgs{.template_id = "d", .rel_path = "x/../y.md", .title = "T"}})},
      {"theme list", {"theme", "list"}, cli(ThemeCommand{ThemeCommand::List{}})},
      {"theme show", {"theme", "show", "dark"}, cli(ThemeCommand{ThemeCommand::Show{"dark"}})},

      // update-fields, export, serve, me.
      {"update-fields",
       {"update-fields", "--file", "missing.json"},
       cli(UpdateFieldsArgs{.file = "missing.json"})},
      {"update-fields preview and key",
       {"update-fields", "--preview", "--file=f.json", "--idempotency-key", ""},
       cli(UpdateFieldsArgs{.file = "f.json", .preview = true, .idempotency_key = ""})},
      {"export defaults", {"export"}, cli(ExportArgs{})},
      {"export options",
       {"export", "--format", "JSON", "--out", "o.json"},
       cli(ExportArgs{.format = "JSON", .out = "o.json"})},
      {"serve defaults", {"serve"}, cli(ServeArgs{})},
      {"serve empty client name", {"serve", "--client-name="}, cli(ServeArgs{.client_name = ""})},
      {"me show", {"me", "show"}, cli(MeCommand{MeCommand::Show{}})},
      {"me set keeps spaces",
       {"me", "set", "--id", "  ", "--display-name", "Ann"},
       cli(MeCommand{MeCommand::Set{"  ", "Ann"}})},
      {"me clear", {"me", "clear"}, cli(MeCommand{MeCommand::Clear{}})},
  };
  // The table fixes form, not meaning. Unknown template kinds, missing files, paths with ".." and
  // identifiers that are no UUID are read without complaint, and --due together with --clear-due
  // sets both fields. Judging such values is left to whoever uses the record.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.words);
    // Has to be an ASSERT, because reading the value of a result that holds an error is undefined.
    // The error's text is evaluated only when the check fails.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Compares with the record's own ==, so a failure does not show the two records; the joined
    // words say which line was read.
    EXPECT_TRUE(*got == c.want) << joined(c.words);
  }
}

// A global option yields the same record wherever it stands, at any depth.
TEST(Grammar, GlobalOptionsAnywhere) {
  // Options with a value are written as one word with "=". A global option is inserted at every
  // position below, and with "--tag" and "a" as two words it would land between the option and its
  // value.
  const Words bases[] = {
      {"status"},
      {"task", "list", "--tag=a"},
      {"task", "checklist", "toggle", "T-1", "i", "--done=true"},
      {"template", "new-doc", "--template-id=d", "--rel-path=r", "--title=t"},
  };
  // Each entry pairs the inserted words with a Cli in which only that option is set. The two words
  // of "--project p" go in together, so they stay next to each other.
  const std::pair<Words, Cli> globals[] = {
      {{"--json"}, Cli{.json = true}},        {{"-v"}, Cli{.verbose = true}},
      {{"--verbose"}, Cli{.verbose = true}},  {{"--project", "p"}, Cli{.project = "p"}},
      {{"--project=p"}, Cli{.project = "p"}},
  };
  for (const Words& base : bases) {
    // The line without a global option supplies the expected command, so this test needs no
    // hand-written records for the bases.
    auto plain = run(base);
    ASSERT_TRUE(plain.has_value()) << joined(base);
    for (const auto& [global, flags] : globals) {
      // The expected record takes its global options from the table and its command from the plain
      // line.
      Cli want = flags;
      want.command = plain->command;
      // The bound includes the position after the last word. "status" has two positions, before
      // and after it; the toggle line with its six words has seven.
      for (std::size_t at = 0; at <= base.size(); ++at) {
        // Each position starts from a fresh copy, since the insertion changes the list.
        Words words = base;
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), global.begin(), global.end());
        SCOPED_TRACE(joined(words));
        auto got = run(words);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_TRUE(*got == want);
      }
    }
  }
}

struct ErrorCase {
  Words words;
  // The message alone, without the "error: " in front and the usage line after it. A byte that is
  // not valid UTF-8 appears in it as the replacement character, EF BF BD.
  std::string message;
};

// Every usage-error frame, with the argument as the usage line shows it.
TEST(Grammar, UsageErrorMessages) {
  // Story points and depth are read as signed numbers and then checked against their range, so -1
  // is "not in 0..=4294967295", while -9223372036854775809, one below the smallest signed 64-bit
  // number, is refused before the range matters. A limit is unsigned: there the minus sign itself
  // is an invalid digit, and 18446744073709551616, which is 2 to the power 64, is too large. After
  // an option, "-1" and "-2.5" count as values because they are numbers; "-1x" and "-1." are not,
  // so they are taken for options and the value is missing.
  const ErrorCase cases[] = {
      // Words that are no option, subcommand or expected positional.
      {{"status", "extra"}, "unexpected argument 'extra' found"},
      {{"task", "list", "word"}, "unexpected argument 'word' found"},
      {{"task", "create", "--title", "t", "word"}, "unexpected argument 'word' found"},
      {{"task", "show", "T-1", "T-2"}, "unexpected argument 'T-2' found"},
      {{"search", "two", "words"}, "unexpected argument 'words' found"},
      {{"graph", "T-1"}, "unexpected argument 'T-1' found"},
      {{"index-stats", "--limit", "1"}, "unexpected argument '--limit' found"},
      {{"--bogus=1", "status"}, "unexpected argument '--bogus=1' found"},
      {{"status", "-V"}, "unexpected argument '-V' found"},
      {{"status", "--version"}, "unexpected argument '--version' found"},
      {{"-vv", "status"}, "unexpected argument '-vv' found"},
      {{"task", "checklist", "add", "T-1", "--text", "t", "--preview"},
       "unexpected argument '--preview' found"},
      {{"task", "comment", "list", "T-1", "--idempotency-key", "k"},
       "unexpected argument '--idempotency-key' found"},
      {{"me", "show", "--id", "x"}, "unexpected argument '--id' found"},
      {{"task", "bad\xff"}, "unrecognized subcommand 'bad\xEF\xBF\xBD'"},
      // Subcommands the command does not define.
      {{"tasks"}, "unrecognized subcommand 'tasks'"},
      {{"plugin", "show"}, "unrecognized subcommand 'show'"},
      {{"me", "whoami"}, "unrecognized subcommand 'whoami'"},
      {{"help", "task", "bogus"}, "unrecognized subcommand 'bogus'"},
      // Options without their value; a following option is never the value, even one the
      // command does not define.
      {{"task", "create", "--title"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"task", "create", "--title", "--json"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"task", "create", "--title", "-v"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"task", "create", "--title", "-x"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"task", "create", "--title", "-1x"},
       "a value is required for '--title <TITLE>' but none was supplied"},
      {{"task", "create", "--title", "-1."},
       "a value is required for '--title <TITLE>' but none was supplied"},
      // A negative number as the next word is the value, and its rule refuses it.
      {{"task", "create", "--title", "t", "--story-points", "-1"},
       "invalid value '-1' for '--story-points <STORY_POINTS>': -1 is not in 0..=4294967295"},
      {{"graph", "--depth", "-1"},
       "invalid value '-1' for '--depth <DEPTH>': -1 is not in 0..=4294967295"},
      {{"search", "x", "--limit", "-1"},
       "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
      {{"task", "list", "--limit", "-2.5"},
       "invalid value '-2.5' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "x", "--limit", "-"},
       "invalid value '-' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "q", "--include-docs"},
       "a value is required for '--include-docs <INCLUDE_DOCS>' but none was supplied"},
      // Empty paths count as missing values; empty texts do not.
      {{"update-fields", "--file", ""},
       "a value is required for '--file <FILE>' but none was supplied"},
      {{"export", "--out="}, "a value is required for '--out <OUT>' but none was supplied"},
      {{"--project=", "status"},
       "a value is required for '--project <PATH>' but none was supplied"},
      {{"init", "", "--name", "n"}, "a value is required for '<PATH>' but none was supplied"},
      // Values their rule refuses.
      {{"task", "list", "--limit", "abc"},
       "invalid value 'abc' for '--limit <LIMIT>': invalid digit found in string"},
      {{"task", "list", "--limit=-1"},
       "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
      {{"search", "q", "--limit=18446744073709551616"},
       "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in "
       "target type"},
      {{"search", "q", "--limit="},
       "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
      {{"task", "create", "--title", "t", "--story-points", "4294967296"},
       "invalid value '4294967296' for '--story-points <STORY_POINTS>': 4294967296 is not in "
       "0..=4294967295"},
      {{"task", "update", "T-1", "--story-points=-1"},
       "invalid value '-1' for '--story-points <STORY_POINTS>': -1 is not in 0..=4294967295"},
      {{"task", "update", "T-1", "--story-points", "1.5"},
       "invalid value '1.5' for '--story-points <STORY_POINTS>': invalid digit found in string"},
      {{"task", "update", "T-1", "--story-points=-9223372036854775809"},
       "invalid value '-9223372036854775809' for '--story-points <STORY_POINTS>': number too "
       "small to fit in target type"},
      {{"graph", "--depth", "4294967296"},
       "invalid value '4294967296' for '--depth <DEPTH>': 4294967296 is not in 0..=4294967295"},
      {{"task", "checklist", "toggle", "T-1", "i", "--done", "yes"},
       "invalid value 'yes' for '--done <DONE>'\n  [possible values: true, false]"},
      {{"task", "checklist", "toggle", "T-1", "i", "--done="},
       "invalid value '' for '--done <DONE>'\n  [possible values: true, false]"},
      {{"search", "q", "--include-docs", "FALSE"},
       "invalid value 'FALSE' for '--include-docs <INCLUDE_DOCS>'\n  [possible values: true, "
       "false]"},
      {{"template", "new-task", "--template-id", "a", "--title", "t", "--var", "ab"},
       "invalid value 'ab' for '--var <VARS>': expected `key=value`, got `ab`"},
      {{"template", "new-doc", "--var", "=b"},
       "invalid value '=b' for '--var <VARS>': variable name must be non-empty"},
      {{"template", "new-task", "--var", ""},
       "invalid value '' for '--var <VARS>': expected `key=value`, got ``"},
      {{"template", "new-task", "--var", "k=\xff"},
       "invalid value 'k=\xEF\xBF\xBD' for '--var <VARS>': invalid UTF-8 was detected"},
      {{"task", "show", "T\xff"},
       "invalid value 'T\xEF\xBF\xBD' for '<ID>': invalid UTF-8 was detected"},
      // Values given to flags.
      {{"task", "create", "--title", "t", "--preview=true"},
       "unexpected value 'true' for '--preview' found; no more were expected"},
      {{"--json=", "status"}, "unexpected value '' for '--json' found; no more were expected"},
      {{"status", "--help=x"}, "unexpected value 'x' for '--help' found; no more were expected"},
      // Single-value options and flags given twice, also across depths.
      {{"task", "create", "--title", "a", "--title", "b"},
       "the argument '--title <TITLE>' cannot be used multiple times"},
      {{"task", "delete", "T-1", "--preview", "--preview"},
       "the argument '--preview' cannot be used multiple times"},
      {{"doc", "delete", "a", "--idempotency-key", "k", "--idempotency-key=k"},
       "the argument '--idempotency-key <IDEMPOTENCY_KEY>' cannot be used multiple times"},
      {{"--json", "task", "--json", "list"}, "the argument '--json' cannot be used multiple times"},
      {{"-v", "status", "--verbose"}, "the argument '--verbose' cannot be used multiple times"},
      {{"--project", "a", "status", "--project", "a"},
       "the argument '--project <PATH>' cannot be used multiple times"},
      {{"task", "checklist", "add", "T-1", "--text", "a", "--text", "b"},
       "the argument '--text <TEXT>' cannot be used multiple times"},
      {{"export", "--format", "json", "--format", "json"},
       "the argument '--format <FORMAT>' cannot be used multiple times"},
      // Required arguments missing, in declared order.
      {{"task", "create"},
       "the following required arguments were not provided:\n  --title <TITLE>"},
      {{"task", "show"}, "the following required arguments were not provided:\n  <ID>"},
      {{"task", "update", "--title", "x"},
       "the following required arguments were not provided:\n  <ID>"},
      {{"task", "checklist", "edit", "T-1", "--text", "t"},
       "the following required arguments were not provided:\n  <ITEM_ID>"},
      {{"task", "checklist", "add", "T-1"},
       "the following required arguments were not provided:\n  --text <TEXT>"},
      {{"task", "comment", "add", "T-1"},
       "the following required arguments were not provided:\n  --body <BODY>"},
      {{"init", "--json"},
       "the following required arguments were not provided:\n  <PATH>\n  --name <NAME>"},
      {{"doc", "update", "a.md"},
       "the following required arguments were not provided:\n  --body <BODY>"},
      {{"search"}, "the following required arguments were not provided:\n  <QUERY>"},
      {{"theme", "show"}, "the following required arguments were not provided:\n  <ID>"},
      {{"template", "new-doc", "--template-id", "a", "--title", "t"},
       "the following required arguments were not provided:\n  --rel-path <REL_PATH>"},
      {{"update-fields"}, "the following required arguments were not provided:\n  --file <FILE>"},
      {{"me", "set", "--display-name", "x"},
       "the following required arguments were not provided:\n  --id <ID>"},
      {{"me", "set"},
       "the following required arguments were not provided:\n  --id <ID>\n"
       "  --display-name <DISPLAY_NAME>"},
      // A subcommand is needed but only options followed.
      {{"--json"},
       "'corvane-cli' requires a subcommand but one was not provided\n  [subcommands: init, "
       "status, task, doc, search, template, theme, graph, update-fields, export, serve, plugin, "
       "me, index-stats, help]"},
      {{"task", "--json"},
       "'corvane-cli task' requires a subcommand but one was not provided\n  [subcommands: list, "
       "show, create, update, delete, checklist, comment, help]"},
      {{"task", "comment", "-v"},
       "'corvane-cli task comment' requires a subcommand but one was not provided\n"
       "  [subcommands: add, edit, delete, list, help]"},
      {{"me", "--project", "p"},
       "'corvane-cli me' requires a subcommand but one was not provided\n"
       "  [subcommands: show, set, clear, help]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    auto got = run(c.words);
    // Stops this test at the first line that is accepted, because there would be no error to look
    // at below.
    ASSERT_FALSE(got.has_value());
    // Help and version requests also come back without a record, so the kind is needed to tell a
    // usage error from them.
    EXPECT_EQ(got.error().kind, ParseExit::Kind::UsageError) << got.error().text;
    // Some lines have two faults, and the exact message fixes which one is reported. "template
    // new-doc --var =b" also lacks its required options, yet the refused value is the one named.
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().exit_code(), 2);
  }
}

TEST(Grammar, UsageErrorFrame) {
  // One refused value is enough here: the messages have their own table, and this test fixes what
  // is put around them.
  auto got = run({"task", "create", "--title", "t", "--story-points", "x"});
  ASSERT_FALSE(got.has_value());
  // The frame is "error: " and the message, then the usage line, then the hint, with an empty line
  // between the parts. The usage line belongs to the command that was reached. It spells out the
  // required --title and folds the optional arguments into [OPTIONS], including the --story-points
  // that caused the error.
  EXPECT_EQ(got.error().text,
            "error: invalid value 'x' for '--story-points <STORY_POINTS>': invalid digit found in "
            "string\n"
            "\n"
            "Usage: corvane-cli task create [OPTIONS] --title <TITLE>\n"
            "\n"
            "For more information, try '--help'.\n");
}

struct ExitCase {
  Words words;
  std::uint8_t exit_code;
  // True when the text belongs on standard output; the other stream must then stay empty.
  bool on_stdout;
  // A prefix is enough to tell the pages apart; whole pages are compared in the help tests.
  std::string starts_with;
};

// Help, version and usage errors: which stream, which exit code.
TEST(Grammar, ParseOrExitPicksStreamAndExitCode) {
  // The first line of the top help page, shared by the cases that end up on that page.
  const std::string top_about =
      "Corvane — local-first project management. Plain files. Real projects.\n";
  // Help that was asked for goes to standard output with code 0. The same page shown because a
  // subcommand is missing goes to standard error with code 2. A global option before the command
  // changes nothing, so "--json task" still shows the page, but "task --json" is an error because
  // an option follows the command. In "--json -h --bogus" the help option acts before the unknown
  // one is reached. -V is known at the top only, so "status -V" is refused.
  const ExitCase cases[] = {
      {{}, 2, false, top_about},
      {{"-h"}, 0, true, top_about},
      {{"--help"}, 0, true, top_about},
      {{"help"}, 0, true, top_about},
      {{"--json", "-h", "--bogus"}, 0, true, top_about},
      {{"-V"}, 0, true, "corvane-cli 0.5.0\n"},
      {{"--json", "--version"}, 0, true, "corvane-cli 0.5.0\n"},
      {{"task"}, 2, false, "Task operations\n"},
      {{"--json", "task"}, 2, false, "Task operations\n"},
      {{"task", "-h"}, 0, true, "Task operations\n"},
      {{"help", "task", "-h"}, 0, true, "Task operations\n"},
      {{"task", "checklist"}, 2, false, "Per-task checklist mutations\n"},
      {{"plugin"}, 2, false, "Plugin manifest listing"},
      {{"task", "create", "--help"}, 0, true, "Create a new task\n"},
      {{"task", "--json"}, 2, false, "error: 'corvane-cli task' requires a subcommand"},
      {{"status", "-V"}, 2, false, "error: unexpected argument '-V' found\n"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(joined(c.words));
    Words args{"corvane-cli"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::ostringstream out, err;
    // Despite its name the function returns the exit code instead of ending the process, and it
    // writes to the streams it is given. That lets one test go through the whole table.
    auto got = parse_or_exit(args, out, err);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.exit_code);
    // str() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the loop body.
    const std::string& written = c.on_stdout ? out.str() : err.str();
    const std::string& silent = c.on_stdout ? err.str() : out.str();
    EXPECT_TRUE(written.starts_with(c.starts_with)) << written;
    EXPECT_EQ(silent, "");
  }

  // An accepted line is the opposite case: the record comes back and nothing is printed.
  std::ostringstream out, err;
  const Words args{"corvane-cli", "status"};
  auto got = parse_or_exit(args, out, err);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == cli(Commands::Status{}));
  // Joining both texts checks with one comparison that each stream is empty.
  EXPECT_EQ(out.str() + err.str(), "");
}

// Every command in the tree: -h and the help subcommand show the same page, global options
// included; a command needing a subcommand shows that page as an error when given alone.
TEST(Grammar, EveryCommandHasHelp) {
  // Walking the tree covers a newly added command without a new case here; only the total at the
  // end has to be raised.
  const Command tree = command_tree();
  std::size_t visited = 0;
  // The lambda receives itself as an argument because it cannot use its own name while its type is
  // still being deduced. The return type is written out since the body calls itself before a type
  // could be deduced, and the ASSERT macros need a function returning void. The names are the
  // words that lead to the command, without the program's name, and are empty for the top command.
  auto visit = [&](auto& self, const Command& cmd, const Words& names) -> void {
    ++visited;
    SCOPED_TRACE(joined(names));
    Words with_h = names;
    with_h.push_back("-h");
    auto by_flag = run(with_h);
    // A failed ASSERT leaves only this call of the lambda, so the commands next to this one are
    // still visited.
    ASSERT_FALSE(by_flag.has_value());
    EXPECT_EQ(by_flag.error().kind, ParseExit::Kind::Help);
    const std::string& page = by_flag.error().text;
    // The spaces are part of the check: an option with a short form starts after two spaces, one
    // with only a long form after six, so that the long names line up.
    EXPECT_NE(page.find("  -h, --help"), std::string::npos);
    EXPECT_NE(page.find("      --project <PATH>"), std::string::npos);
    EXPECT_NE(page.find("      --json"), std::string::npos);
    EXPECT_NE(page.find("  -v, --verbose"), std::string::npos);
    // Both sides are truth values: the version option must be on the top page and must be absent
    // from the pages below it.
    EXPECT_EQ(page.find("--version") != std::string::npos, names.empty());

    // For "task create" this builds "help task create"; for the top command it is "help" alone.
    Words by_help_words{"help"};
    by_help_words.insert(by_help_words.end(), names.begin(), names.end());
    auto by_help = run(by_help_words);
    ASSERT_FALSE(by_help.has_value());
    EXPECT_EQ(by_help.error().kind, ParseExit::Kind::Help);
    // The whole page is compared, so the usage line must also name the same command in both forms.
    EXPECT_EQ(by_help.error().text, page);

    // Given alone, such a command returns the same page under another kind. The kind is what
    // separates it from requested help, as it leads to code 2 and standard error instead of code 0
    // and standard output.
    if (cmd.subcommand_required) {
      auto alone = run(names);
      ASSERT_FALSE(alone.has_value());
      EXPECT_EQ(alone.error().kind, ParseExit::Kind::MissingSubcommandHelp);
      EXPECT_EQ(alone.error().text, page);
    }
    // The help entry that pages list among the subcommands is not in this list: the top page names
    // fifteen, while the total below counts fourteen.
    for (const Command& sub : cmd.subcommands) {
      // Copies the path for each child, so that one child's name does not remain in front of the
      // next.
      Words deeper = names;
      deeper.push_back(sub.name);
      self(self, sub, deeper);
    }
  };
  // The total is 42. The nineteen are seven below task, three each below doc, template and me, two
  // below theme and one below plugin; checklist and comment have four each.
  visit(visit, tree, {});
  // The top command, its fourteen subcommands, their nineteen and the eight of checklist and
  // comment.
  EXPECT_EQ(visited, 1U + 14U + 19U + 8U);
}

TEST(Grammar, TopHelpPage) {
  auto got = run({"-h"});
  ASSERT_FALSE(got.has_value());
  // Descriptions start two spaces after the widest left cell, and commands and options share that
  // column. Here the widest is "--project <PATH>" with its indent: 6 + 16 + 2 puts the text after
  // 24 characters. A description that would pass 100 characters continues on the next line at the
  // same column. The global options stand under the plain "Options" heading because they are the
  // top command's own.
  EXPECT_EQ(got.error().text,
            R"(Corvane — local-first project management. Plain files. Real projects.

Usage: corvane-cli [OPTIONS] <COMMAND>

Commands:
  init                  Initialize a new project at the given path
  status                Show project info + task counts
  task                  Task operations
  doc                   Doc operations
  search                FTS5 search across tasks (and optionally docs)
  template              Template listing + instantiation
  theme                 Theme listing + manifest read
  graph                 Knowledge-graph snapshot
  update-fields         Update the project's custom-field schema
  export                Export the entire project as JSON or NDJSON
  serve                 Run an MCP server over stdio. Bridges the ops layer to any MCP client
                        (Claude Desktop, Claude Code, Cursor, Zed, Continue)
  plugin                Plugin manifest listing (T-032 v1 — runner ships in v2)
  me                    Manage the per-machine app identity used by "Assign to me"
  index-stats           Show index health statistics vs. the on-disk Markdown corpus
  help                  Print this message or the help of the given subcommand(s)

Options:
      --project <PATH>  Project root. Defaults to walking up from CWD looking for
                        `.corvane/project.json`
      --json            Emit JSON instead of pretty output. Auto-engages when stdout is a pipe
  -v, --verbose         Verbose logging to stderr
  -h, --help            Print help
  -V, --version         Print version
)");
}

TEST(Grammar, LeafHelpPage) {
  auto got = run({"task", "checklist", "toggle", "--help"});
  ASSERT_FALSE(got.has_value());
  // The widest cell is now the idempotency key, 6 + 35 + 2, so the text starts after 43
  // characters. The first line for --project has 57 more and ends exactly at 100, the longest a
  // line may be. A row without a description ends right after its name, with no spaces behind it.
  // Below the top command the global options move under their own heading, and -V is gone.
  EXPECT_EQ(got.error().text,
            R"(Toggle (or set) a checklist item's done state

Usage: corvane-cli task checklist toggle [OPTIONS] <TASK_ID> <ITEM_ID>

Arguments:
  <TASK_ID>
  <ITEM_ID>

Options:
      --done <DONE>                        Explicit `done` value. Omit to flip [possible values:
                                           true, false]
      --idempotency-key <IDEMPOTENCY_KEY>
  -h, --help                               Print help

Global options:
      --project <PATH>                     Project root. Defaults to walking up from CWD looking for
                                           `.corvane/project.json`
      --json                               Emit JSON instead of pretty output. Auto-engages when
                                           stdout is a pipe
  -v, --verbose                            Verbose logging to stderr
)");
}

// The help texts and defaults that only some arguments carry.
TEST(Grammar, HelpRowsOfSingleArguments) {
  struct Case {
    Words command;
    std::string row;  // the whole line, as printed
  };
  // The same --var has a description for new-task and none for new-doc, so texts belong to the
  // single command and not to the option's name. A default comes before the possible values. The
  // row for serve is the second line of a wrapped description, which shows that the default is
  // added at the end of the text and wraps with it.
  const Case cases[] = {
      {{"template", "new-task"},
       "      --var <VARS>                         Repeat `--var key=value` for each variable\n"},
      {{"template", "new-doc"}, "      --var <VARS>\n"},
      {{"task", "list"}, "      --limit <LIMIT>        [default: 200]\n"},
      {{"search"},
       "      --include-docs <INCLUDE_DOCS>  [default: true] [possible values: true, false]\n"},
      {{"serve"},
       "                                   when the client supplies one [default: unknown]\n"},
      {{"me", "set"}, "      --display-name <DISPLAY_NAME>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.command));
    Words words = c.command;
    // Help wins over missing arguments: new-task, search and "me set" lack required ones here and
    // still give their page.
    words.push_back("-h");
    auto got = run(words);
    ASSERT_FALSE(got.has_value());
    // The line break in front and the one ending the row tie the match to a whole line, so extra
    // text on either side of the row would be noticed.
    EXPECT_NE(got.error().text.find("\n" + c.row), std::string::npos) << got.error().text;
  }
}

TEST(Grammar, UsageLinesNameTheProgramFile) {
  // Only the last part of the path is used for the usage line, so a renamed program shows its own
  // name there.
  const Words args{"/opt/tools/cv", "task", "create"};
  auto got = parse(args);
  ASSERT_FALSE(got.has_value());
  // The text is searched, not compared whole, because the error message stands before the usage
  // line.
  EXPECT_NE(got.error().text.find("\nUsage: cv task create [OPTIONS] --title <TITLE>\n"),
            std::string::npos);

  // The version line names the command, whatever the file is called.
  const Words version{"/opt/tools/cv", "-V"};
  got = parse(version);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "corvane-cli 0.5.0\n");
}

// The readers' own messages show only when the table and a reader disagree.
TEST(Grammar, ReadersReportWhatTheTableLeftOut) {
  // The two global flags need an entry even when they are off: reading a record takes an absent
  // entry for an error, not for false. The cases add to this base what they need.
  auto root = [] {
    ArgMatches m;
    m.add_value("json", false, false);
    m.add_value("verbose", false, false);
    return m;
  };
  struct Case {
    const char* name;
    ArgMatches matches;
    std::string message;
  };
  // The no-subcommand case has to stay first, because the end of the test takes the front element
  // for the frame.
  std::vector<Case> cases;
  cases.push_back({"no subcommand", root(), "a subcommand is required but one was not provided"});
  {
    // Each case has its own block because m is moved into the list and must not be used
    // afterwards.
    ArgMatches m = root();
    m.set_subcommand("bogus");
    cases.push_back(
        {"unknown subcommand", std::move(m), "the subcommand 'bogus' wasn't recognized"});
  }
  {
    ArgMatches m = root();
    // set_subcommand returns the matches of the subcommand, so the name is stored for init and not
    // at the top. The path is left out on purpose and is what the reader reports.
    m.set_subcommand("init").add_value("name", std::string("n"), true);
    cases.push_back(
        {"init path", std::move(m), "the following required argument was not provided: path"});
  }
  {
    ArgMatches m = root();
    // Chained calls go down one level each: the id belongs to update below task. Values such as
    // the title may be absent without complaint, but a flag must have an entry, and
    // clear_description is the first flag to be missed.
    m.set_subcommand("task").set_subcommand("update").add_value("id", std::string("T-1"), true);
    cases.push_back({"first flag of update", std::move(m),
                     "the following required argument was not provided: clear_description"});
  }
  {
    ArgMatches m;
    // Built without the common base so that verbose is absent. A subcommand is missing as well,
    // yet the flag is reported, which shows that the global options are read before the command.
    // The message uses the entry's name, without dashes.
    m.add_value("json", false, false);
    cases.push_back(
        {"global flag", std::move(m), "the following required argument was not provided: verbose"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the reader directly; parse() would have refused such input earlier with a message of
    // its own.
    auto got = Cli::read(c.matches);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }

  // A reader's message is put into the same frame as any other usage error, with the top command's
  // usage line, and also gives exit code 2.
  const ParseExit exit = usage_error(command_tree(), "corvane-cli", cases.front().message);
  EXPECT_EQ(exit.exit_code(), 2);
  EXPECT_EQ(exit.text,
            "error: a subcommand is required but one was not provided\n\n"
            "Usage: corvane-cli [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace corvane::cli
