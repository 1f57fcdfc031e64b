/*
 * Checks the search from its single steps up to whole runs on an index. Merging filters, bounding
 * the limit, building the match expression, the filter clauses, the LIKE pattern and the excerpt
 * are tested alone on small inputs; the fixture then writes tasks and documents to SQLite and
 * calls run_search. There the filters in the query text join the caller's, and task hits come
 * before document hits under one shared limit. Several index tests lean on the order in which rows
 * are written, since it breaks ties, so moving an add call can change a wanted list.
 */
#include "search/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "common/record_writer.h"
#include "index/index_db.h"
#include "index/indexer.h"
#include "support/derived_rows.h"
#include "support/locked_index.h"
#include "support/temp_dir.h"

namespace corvane::search {
namespace {

using testing::TempDir;
using Texts = std::vector<std::string>;

Date date(std::string_view text) { return Date::parse(text).value(); }
Instant instant(std::string_view text) { return Instant::parse_rfc3339(text).value(); }

// For status, project, parent, priority and the due bounds, a value already set stays: the
// caller's comes before the query's, and the first valid one in the query before later ones. Bare
// points differ, as the last valid one wins. Assignees and blocks are appended in order without
// duplicates, compared with case, so ann and Ann are two people; tags are lower-cased and sorted.
TEST(MergeFilters, AppliesTheQueryFiltersInOrder) {
  struct Case {
    std::string name;
    SearchFilters caller;
    std::string query;
    SearchFilters want;
  };
  // The signs mean different things for dates and points. A due bound is inclusive with or without
  // the equals sign, so due:>2024-01-01 starts at that very day. Points are strict and stored as
  // inclusive bounds: points:>3 becomes a minimum of 4 and points:<3 a maximum of 2. At the ends
  // of the unsigned 32-bit range the step is left out, since 4294967295 + 1 or 0 - 1 would wrap
  // round.
  const std::vector<Case> cases = {
      {"first status wins", {}, "status:a status:b", {.status = "a"}},
      {"caller's status wins", {.status = "x"}, "status:a", {.status = "x"}},
      {"project and parent",
       {},
       "project:P parent:T-1 parent:T-2",
       {.project = "P", .parent_id = "T-1"}},
      {"capitalised priority is ignored", {}, "priority:High", {}},
      {"later valid priority still sets",
       {},
       "priority:High priority:high",
       {.priority = TaskPriority::High}},
      {"caller's priority wins",
       {.priority = TaskPriority::Low},
       "priority:high",
       {.priority = TaskPriority::Low}},
      {"bare due sets both bounds, first wins",
       {},
       "due:2024-05-01 due:2024-06-01",
       {.due_from = date("2024-05-01"), .due_to = date("2024-05-01")}},
      {"due bounds are inclusive both ways",
       {},
       "due:>2024-01-01 due:<2024-02-01",
       {.due_from = date("2024-01-01"), .due_to = date("2024-02-01")}},
      {"due two-character prefixes",
       {},
       "due:>=2024-01-01 due:<=2024-02-01",
       {.due_from = date("2024-01-01"), .due_to = date("2024-02-01")}},
      {"due bound only where absent",
       {.due_to = date("2024-12-31")},
       "due:2024-05-01",
       {.due_from = date("2024-05-01"), .due_to = date("2024-12-31")}},
      {"invalid due leaves the bound open",
       {},
       "due:>soon due:>2024-02-30 due:>2024-03-01",
       {.due_from = date("2024-03-01")}},
      {"due with trailing text", {}, "due:2024-03-01x due:tomorrow", {}},
      {"bare points, last wins", {}, "points:3 points:5", {.points = 5}},
      {"points greater than is strict", {}, "points:>3", {.points_min = 4}},
      {"points at least", {}, "points:>=3", {.points_min = 3}},
      {"points less than is strict", {}, "points:<3", {.points_max = 2}},
      {"points at most", {}, "points:<=3", {.points_max = 3}},
      {"points bounds stop at the ends",
       {},
       "points:>4294967295 points:<0",
       {.points_min = 4294967295u, .points_max = 0}},
      {"points with a plus sign", {}, "points:+7 points:>=+2", {.points = 7, .points_min = 2}},
      {"invalid points change nothing",
       {.points = 1},
       "points:-1 points:+ points:> points:4294967296 points:3x points:=3 points:++3",
       {.points = 1}},
      {"assignees and blocks keep order without duplicates",
       {.assignees = {"ann"}},
       "assignee:bob assignee:ann assignee:Ann blocks:T-2 blocks:T-1 blocks:T-2",
       {.assignees = {"ann", "bob", "Ann"}, .blocks = {"T-2", "T-1"}}},
      {"tags merged, lower-cased, unique and sorted",
       {.tags = {"Zed", "WEB"}},
       "#urgent tag:Urgent #web #Ärger",
       {.tags = {"urgent", "web", "zed", "ärger"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole filter struct is compared, so a query filter that also touched a field not named
    // in the case would fail it.
    EXPECT_EQ(merge_filters(c.caller, parser::parse_query(c.query)), c.want);
  }
}

// No limit means 200, and a given one is brought into the range 1 to 1000. Zero therefore asks for
// one hit, not for none or for no limit.
TEST(EffectiveLimit, DefaultsAndBounds) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 200}, {0, 1}, {1, 1}, {999, 999}, {1000, 1000}, {1001, 1000}, {5000, 1000}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(effective_limit(limit), want);
}

// Words come first and phrases after them, whatever their order in the query: login "the page" T-1
// puts the phrase last. A word with a character such as a hyphen is quoted, because the full-text
// query syntax would not read it as one plain term; double quotes inside a word are dropped before
// that. AND passes unquoted and so reaches SQLite as an operator.
TEST(MatchExpression, QuotesWhatIsNotABareword) {
  const std::pair<std::string, std::string> cases[] = {
      {"login", "login"},
      {"foo_bar", "foo_bar"},
      {"T-001", "\"T-001\""},
      {"AND", "AND"},
      {"say\"hi\"", "\"sayhi\""},
      {"café", "\"café\""},
      {"login \"the page\" T-1", "login \"T-1\" \"the page\""},
      {"\"one\" \"two\"", "\"one\" \"two\""},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(match_expression(parser::parse_query(query)), want);
  }
}

// The placeholders are bare question marks, so a value belongs to its clause by position alone.
// The 15 clauses and 15 values must keep the same order; moving a clause without its value would
// compare the wrong column without an SQL error.
TEST(AppendFilterClauses, ClausesAndValuesInTheirFixedOrder) {
  const SearchFilters f{.status = "todo",
                        .priority = TaskPriority::Critical,
                        .project = "P",
                        .due_from = date("2024-01-01"),
                        .due_to = date("2024-02-01"),
                        .tags = {"A", "b"},
                        .assignees = {"ann", "bob"},
                        .parent_id = "T-9",
                        .points = 1,
                        .points_min = 2,
                        .points_max = 3,
                        .blocks = {"T-7", "T-8"}};
  std::string sql = "X";
  std::vector<BindValue> values;
  append_filter_clauses(sql, values, f);
  // One EXISTS per tag, joined with AND, asks for a task that has all the tags. A single "tag IN
  // (...)" would accept a task with just one of them.
  const std::string tag = " AND EXISTS (SELECT 1 FROM task_tags WHERE task_id = t.id AND tag = ?)";
  const std::string assignee =
      " AND EXISTS (SELECT 1 FROM task_assignees WHERE task_id = t.id AND assignee = ?)";
  // The bound value is on the other side here: it is the task that depends, and the row looked for
  // is the one it depends on. With T-7 and T-8 given, a row must block both.
  const std::string blocks =
      " AND EXISTS (SELECT 1 FROM dependencies WHERE task_id = ? AND depends_on = t.id)";
  // The unary plus changes no result; it keeps SQLite from using an index on that column for the
  // term, which leaves the planner free to choose another way in. Dropping it would keep the hits
  // the same but could change the plan.
  EXPECT_EQ(sql,
            "X AND +t.status = ? AND +t.priority = ? AND t.project = ? AND t.due >= ?"
            " AND t.due <= ?" +
                tag + tag + assignee + assignee +
                " AND t.parent_id = ? AND t.story_points = ? AND t.story_points >= ?"
                " AND t.story_points <= ?" +
                blocks + blocks);
  using S = std::string;
  using I = std::int64_t;
  // The tag A is bound as a, since tags are compared in lower case, while the other texts are
  // bound as given. Points go in as 64-bit integers, and the dates as year-month-day text.
  EXPECT_EQ(values, (std::vector<BindValue>{S("todo"), S("critical"), S("P"), S("2024-01-01"),
                                            S("2024-02-01"), S("a"), S("b"), S("ann"), S("bob"),
                                            S("T-9"), I(1), I(2), I(3), S("T-7"), S("T-8")}));

  // Empty filters must add nothing at all, not even a space or a leading AND, because the text is
  // appended to a statement that is complete without them.
  std::string empty = "X";
  values.clear();
  append_filter_clauses(empty, values, {});
  EXPECT_EQ(empty, "X");
  EXPECT_TRUE(values.empty());
}

// Percent sign and underscore are wildcards in LIKE, and the backslash that escapes them must be
// escaped as well. SQLite has no escape character by default, so a statement using this pattern
// has to name the backslash in an ESCAPE clause. For 50% the result is %50\%%, where the outer
// signs are the wildcards.
TEST(LikePattern, EscapesThePatternCharacters) {
  EXPECT_EQ(like_pattern("plain"), "%plain%");
  EXPECT_EQ(like_pattern("50%"), "%50\\%%");
  EXPECT_EQ(like_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(like_pattern("C:\\dir"), "%C:\\\\dir%");
}

// The terms are tried in the order given, and the first one that occurs in the body sets the
// window, even if a later term stands further to the front. Finding ignores case but marking does
// not: DOC finds doc yet leaves it unmarked. The window reaches 40 bytes to each side of the found
// term; with no term found the excerpt is the first 160 characters.
TEST(DocumentExcerpt, WindowAroundTheFirstTermThatOccurs) {
  // The needle starts at byte 101 and ends before byte 107, so the window runs from 61 to 147. On
  // each side the space uses up one of the 40 bytes and 39 letters remain.
  const std::string long_body = std::string(100, 'x') + " needle " + std::string(100, 'y');
  const std::string hundred_eighty(180, 'z');
  // Every "İ" (2 bytes) lower-cases to 3 bytes and the Kelvin sign (3 bytes) to 1: offsets in the
  // lower-cased body are not offsets in the stored one.
  const std::string dotted =
      std::string(30, 'a') + "İİİİİİİİİİİİİİİİİİİİ" + "target" + std::string(60, 'b');
  // Twenty signs of three bytes put "target" at byte 60 of the stored body but at byte 20 of the
  // lower-cased one. The window should start at 60 - 40 = 20, which is the last byte of the
  // seventh sign, so it moves on to 21 and 13 signs are kept. Using the lower-cased offset would
  // cut the excerpt in the wrong place.
  const std::string kelvin =
      "\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a"
      "\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a"
      "target" +
      std::string(60, 'b');
  struct Case {
    std::string name;
    std::string body;
    Texts terms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short body marked", "see the doc", {"doc"}, "see the <mark>doc</mark>"},
      {"mark is case-sensitive", "see the doc", {"DOC"}, "see the doc"},
      {"every occurrence marked", "doc and doc", {"doc"}, "<mark>doc</mark> and <mark>doc</mark>"},
      {"first term that occurs decides",
       "alpha beta",
       {"gamma", "beta", "alpha"},
       "alpha <mark>beta</mark>"},
      {"40 bytes either side",
       long_body,
       {"needle"},
       std::string(39, 'x') + " <mark>needle</mark> " + std::string(39, 'y')},
      {"no term occurs", hundred_eighty, {"q"}, std::string(160, 'z')},
      {"no terms", hundred_eighty, {}, std::string(160, 'z')},
      {"first 160 characters, not bytes", std::string(170, 'a') + "é", {}, std::string(160, 'a')},
      // "needle" starts at byte 51; the window's first byte (11) is inside a character.
      {"window cut at character boundaries",
       "ééééééééééééééééééééééééé needle",
       {"needle"},
       "ééééééééééééééééééé <mark>needle</mark>"},
      {"offset mapped through longer lower-case forms",
       dotted,
       {"TARGET"},
       "İİİİİİİİİİİİİİİİİİİİtarget" + std::string(40, 'b')},
      {"offset mapped through shorter lower-case forms",
       kelvin,
       {"target"},
       "\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a"
       "<mark>target</mark>" +
           std::string(40, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document_excerpt(c.body, c.terms), c.want);
  }
}

// Tasks go in through the indexer, so their rows look as they do in real use, while documents are
// inserted by plain SQL. The base class supplies the connection, the directory and exec, with
// which tests then store values the indexer would not write.
class SearchIndex : public testing::LockedIndexTest {
 protected:
  // Tasks share one update time unless a test gives another, so a listing of them is decided by
  // row order alone.
  static TaskFile task(std::string id, std::string title, std::string body,
                       std::string_view updated_at = "2024-01-01T00:00:00Z") {
    TaskFile t;
    t.metadata.id = EntityId(std::move(id));
    t.metadata.title = std::move(title);
    t.metadata.updated_at = instant(updated_at);
    t.metadata.created_at = instant("2023-01-01T00:00:00Z");
    t.body = std::move(body);
    return t;
  }

  // The assertion sits in a void helper and leaves just the helper when it fails; the test itself
  // goes on. The project "Proj" applies to a task that names none of its own.
  void add(const TaskFile& t) {
    auto s =
        index::write_task_rows(conn(), "Proj", dir_ / "tasks" / (t.metadata.id.str() + ".md"), t,
                                 {.size = 1}, "hash", "2024-01-01T00:00:00+00:00");
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
  }

  // The update time is stored exactly as passed, without the parsing that task times go through,
  // so callers write the full form with +00:00. A title of nullopt stands for a document without
  // one.
  void add_doc(std::string_view path, std::optional<std::string_view> title, std::string_view body,
               std::string_view updated_at, std::string_view project = "Proj") {
    auto stmt = conn().prepare(
        "INSERT INTO docs (path, project, title, body, created_at, updated_at, content_hash) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5, 'hash')");
    ASSERT_TRUE(stmt.has_value());
    auto s = stmt->execute(path, project, title, body, updated_at);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
  }

  // Options come before filters here, the other way round from run_search. A failed search is
  // reported and then gives an empty list, because a fatal assertion cannot be used in a function
  // that returns a value; tests that index into the hits should therefore assert their number or
  // names first.
  std::vector<SearchHit> search(std::string_view query, SearchOptions options = {},
                                const SearchFilters& filters = {}) {
    auto hits = run_search(conn(), query, filters, options);
    EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
    return hits.value_or(std::vector<SearchHit>{});
  }

  // The task id or document path of each hit.
  static Texts names(const std::vector<SearchHit>& hits) {
    Texts out;
    for (const SearchHit& h : hits) out.push_back(h.id.value_or(h.path));
    return out;
  }

};

// Tasks come first even though /d/b.md is the newest entry of all. Update time orders the hits
// within each kind only.
TEST_F(SearchIndex, EmptyQueryListsTasksThenDocumentsNewestFirst) {
  add(task("T-1", "One", "b", "2024-01-01T00:00:00Z"));
  add(task("T-2", "Two", "b", "2024-03-01T00:00:00Z"));
  add(task("T-3", "Three", "b", "2024-02-01T00:00:00Z"));
  add_doc("/d/a.md", "A", "body", "2024-01-05T00:00:00+00:00");
  add_doc("/d/b.md", "B", "body", "2024-04-05T00:00:00+00:00");

  const auto hits = search("");
  EXPECT_EQ(names(hits), (Texts{"T-2", "T-3", "T-1", "/d/b.md", "/d/a.md"}));
  for (const SearchHit& h : hits) {
    EXPECT_EQ(h.score, 0.0);
    EXPECT_EQ(h.matched_field, "meta");
  }
  // The limit counts tasks and documents together: with 4, the three tasks leave room for one
  // document. A limit of 0 is raised to 1 and keeps the newest task.
  EXPECT_EQ(names(search("", {.limit = 4})), (Texts{"T-2", "T-3", "T-1", "/d/b.md"}));
  EXPECT_EQ(names(search("", {.limit = 0})), (Texts{"T-2"}));
  EXPECT_EQ(names(search("", {.include_docs = false})), (Texts{"T-2", "T-3", "T-1"}));
}

// Filtered rows keep the unfiltered order, ties in update time by the newer row first, whichever
// way the statement finds them; the limit cuts that order.
TEST_F(SearchIndex, FilterOnlyHitsNewestFirstWithTiesByRow) {
  auto make = [&](std::string id, std::string_view updated_at, std::string status,
                  TaskPriority priority) {
    TaskFile t = task(std::move(id), "Task", "b", updated_at);
    t.metadata.status = TaskStatus(std::move(status));
    t.metadata.priority = priority;
    add(t);
  };
  make("T-1", "2024-01-01T00:00:00Z", "todo", TaskPriority::High);
  make("T-2", "2024-03-01T00:00:00Z", "todo", TaskPriority::Low);
  make("T-3", "2024-03-01T00:00:00Z", "done", TaskPriority::High);
  make("T-4", "2024-03-01T00:00:00Z", "todo", TaskPriority::High);
  make("T-5", "2024-02-01T00:00:00Z", "todo", TaskPriority::High);
  make("T-6", "2024-01-01T00:00:00Z", "done", TaskPriority::Low);

  struct Case {
    std::string query;
    std::uint64_t limit;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"status:todo", 10, {"T-4", "T-2", "T-5", "T-1"}},
      {"status:todo", 2, {"T-4", "T-2"}},
      {"status:done", 10, {"T-3", "T-6"}},
      {"priority:high", 3, {"T-4", "T-3", "T-5"}},
      {"status:todo priority:high", 10, {"T-4", "T-5", "T-1"}},
      {"status:blocked", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(search(c.query, {.limit = c.limit, .include_docs = false})), c.want);
  }
}

TEST_F(SearchIndex, TextQueryRanksTasksBeforeDocuments) {
  add(task("T-1", "Login", "the login page fails on login and login again"));
  add(task("T-2", "Other", "a login mention among many other words in a long body text"));
  add(task("T-3", "Unrelated", "nothing here"));
  add_doc("/d/login.md", "Login notes", "how login works", "2024-01-05T00:00:00+00:00");
  add_doc("/d/none.md", "None", "nothing", "2024-01-05T00:00:00+00:00");

  const auto hits = search("login");
  ASSERT_EQ(names(hits), (Texts{"T-1", "T-2", "/d/login.md"}));
  // SQLite's bm25 gives negative numbers, and the smaller one is the better match. T-1 has the
  // word in its title and three times in a short body, T-2 once in a longer one.
  EXPECT_LT(hits[0].score, hits[1].score);
  EXPECT_LT(hits[1].score, 0.0);
  // Documents are not ranked by bm25. They carry a fixed 50.0, which lies above the negative task
  // scores and so agrees with their place after the tasks.
  EXPECT_EQ(hits[2].score, 50.0);
  EXPECT_EQ(hits[2].matched_field, "body");
  EXPECT_EQ(hits[2].snippet, "how <mark>login</mark> works");
  EXPECT_EQ(hits[0].snippet,
            "the <mark>login</mark> page fails on <mark>login</mark> and <mark>login</mark> "
            "again");
}

// Ties in score go to the older row, the reverse of a listing without text, where the newer row
// comes first. With six equal tasks and a limit of 3, the first three written must be kept.
TEST_F(SearchIndex, EqualScoresKeepRowOrderAtTheLimit) {
  for (int i = 1; i <= 6; ++i) add(task(fmt::format("T-{}", i), "Same", "same words"));
  EXPECT_EQ(names(search("same", {.limit = 3})), (Texts{"T-1", "T-2", "T-3"}));
}

// A full-text entry without its task row cannot be read back after ranking, so the search
// falls back to the one-step statement; both must give the same hits in the same order.
TEST_F(SearchIndex, RankingFirstGivesTheOneStepResult) {
  // The remainders vary the number of matches, the body length and the title separately, so that
  // scores differ. Tasks 7, 14, 21 and 28 do not contain the word at all. That leaves 26 matches,
  // 13 of them tagged, so both searches have more than the limit of 8 to choose from.
  for (int i = 1; i <= 30; ++i) {
    std::string body = "text";
    for (int k = 0; k < i % 7; ++k) body += " login";
    body += i % 3 == 0 ? " more words here" : "";
    TaskFile t = task(fmt::format("T-{:02}", i), i % 5 == 0 ? "Login" : "Task", body);
    if (i % 2 == 0) t.metadata.tags = {"web"};
    add(t);
  }
  // Scores are left out of the comparison because the extra full-text entry changes the row count
  // and average length that bm25 uses, which shifts the score of the other rows too.
  auto without_scores = [](const std::vector<SearchHit>& hits) {
    json::Value out = json::Value::array();
    for (const SearchHit& h : hits) {
      json::Value v = h.serialize();
      v.erase("score");
      out.push_back(std::move(v));
    }
    return out;
  };
  const SearchOptions opts{.limit = 8, .include_docs = false};
  const auto plain = search("login", opts);
  const auto tagged = search("login #web", opts);
  ASSERT_EQ(plain.size(), 8u);
  ASSERT_EQ(tagged.size(), 8u);

  // The row id 999 lies well past those of the 30 tasks, so no task row shares it. The entry holds
  // nothing but the search word, which ranks it high enough to be among the rows kept for reading
  // back.
  exec("INSERT INTO tasks_fts (rowid, title, body) VALUES (999, 'login', 'login login login')");
  EXPECT_EQ(without_scores(search("login", opts)), without_scores(plain));
  EXPECT_EQ(without_scores(search("login #web", opts)), without_scores(tagged));
}

// The kept rows are read back from one walk over the matches, between the first kept row and
// the last: the hits are those of the plain statement with SQLite's own bm25 and snippet, and
// the search never falls back to reading every column of every match.
TEST_F(SearchIndex, FullTextHitsEqualThePlainStatement) {
  static const char* const kWords[] = {"alpha", "alpha", "beta", "gamma", "delta", "alpha",
                                       "beta",  "eps",   "zeta", "alpha", "theta", "beta"};
  // The generator is written out with a fixed seed so that each run builds the same tasks on any
  // platform. Unsigned arithmetic wraps by definition, and the upper bits are used because the low
  // bits of such a generator repeat after a short cycle.
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) & 0x7fffU;
  };
  for (int n = 1; n <= 400; ++n) {
    std::string body;
    for (std::uint32_t w = 0, k = 3 + next() % 30; w < k; ++w) {
      body += std::string(kWords[next() % 12]) + " ";
    }
    // This puts "rare" in seven tasks, 53 to 371. Two of them, 159 and 318, are also divisible by
    // 3 and carry the tag, so "rare #web" has exactly two hits, fewer than the larger limits.
    if (n % 53 == 0) body += "rare";
    TaskFile t = task(fmt::format("T-{:03}", n), kWords[next() % 12], body);
    if (n % 3 == 0) t.metadata.tags = {"web"};
    add(t);
  }
  std::vector<std::string> statements;
  // SQLite calls this with the text of each statement as it starts to run. The callback writes
  // into the local vector, so tracing has to be switched off before the vector goes out of scope.
  sqlite3_trace_v2(
      conn().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void*, void* sql) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(static_cast<const char*>(sql));
        return 0;
      },
      &statements);
  struct Case {
    std::string query;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"alpha", ""},        {"rare", ""},          {"zeta beta", ""}, {"\"alpha beta\"", ""},
      {"theta OR rare", ""}, {"alpha #web", "web"}, {"rare #web", "web"},
  };
  for (const Case& c : cases) {
    const parser::SearchQuery q = parser::parse_query(c.query);
    for (std::uint64_t limit : {1, 2, 20, 1000}) {
      SCOPED_TRACE(fmt::format("{} limit {}", c.query, limit));
      // The list is emptied before the search and examined right after it. The comparison
      // statement below has both a snippet call and a LIMIT, so it would itself trip the check if
      // it were still in the list or ran before the check.
      statements.clear();
      const auto hits = search(c.query, {.limit = limit, .include_docs = false});
      EXPECT_FALSE(std::any_of(statements.begin(), statements.end(), [](const std::string& s) {
        return s.find("snippet(") != std::string::npos && s.find("LIMIT") != std::string::npos;
      }));

      // An empty ?2 turns the tag condition off, so one statement serves the cases with and
      // without a tag. Ordering by score and then by row id is what makes the result definite:
      // without the row id, equal scores could come in any order and the comparison would fail at
      // random.
      auto plain = conn().prepare(
          "SELECT t.id, snippet(tasks_fts, 1, '<mark>', '</mark>', '…', 16), bm25(tasks_fts) "
          "FROM tasks t JOIN tasks_fts f ON f.rowid = t.rowid WHERE tasks_fts MATCH ?1 AND (?2 = '' "
          "OR EXISTS (SELECT 1 FROM task_tags WHERE task_id = t.id AND tag = ?2)) "
          "ORDER BY bm25(tasks_fts), t.rowid LIMIT ?3");
      ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
      const std::string match = match_expression(q);
      ASSERT_TRUE(plain->bind_all(match, c.tag, static_cast<std::int64_t>(limit)).has_value());
      std::size_t i = 0;
      for (;; ++i) {
        auto more = plain->step();
        ASSERT_TRUE(more.has_value()) << more.error().to_string();
        if (!*more) break;
        // Stops before reading past the end if the search returned too few hits; the size check
        // after the loop catches too many. The check that i is above zero keeps a case from
        // passing with two empty results.
        ASSERT_LT(i, hits.size());
        EXPECT_EQ(hits[i].id, std::string(plain->column_text(0)));
        EXPECT_EQ(hits[i].snippet, std::string(plain->column_text(1)));
        // The scores are compared for exact equality, with no tolerance, so the search must
        // compute them just as bm25 does, down to the last bit.
        EXPECT_EQ(hits[i].score, sqlite3_column_double(plain->raw(), 2));
      }
      EXPECT_EQ(i, hits.size());
      EXPECT_GT(i, 0u);
    }
  }
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
}

// A search reads through the page cache; the connection keeps the page map it had.
TEST_F(SearchIndex, SearchLeavesThePageMapAsItWas) {
  add(task("T-1", "Login", "the login page"));
  auto mapped = [&] {
    auto stmt = conn().prepare("PRAGMA mmap_size");
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row);
    return stmt->column_int64(0);
  };
  for (std::int64_t size : {0, 1 << 20}) {
    exec(fmt::format("PRAGMA mmap_size = {}", size));
    // The size is read back instead of trusting the one asked for, because SQLite may cap it at
    // its own limit. Both a text search and a plain listing must leave it unchanged, starting with
    // the map off and with it on.
    const std::int64_t before = mapped();
    EXPECT_EQ(names(search("login")), (Texts{"T-1"}));
    EXPECT_EQ(names(search("")), (Texts{"T-1"}));
    EXPECT_EQ(mapped(), before) << size;
  }
}

TEST_F(SearchIndex, TaskOnlyFiltersLeaveDocumentsOut) {
  TaskFile tagged = task("T-1", "Tagged", "b");
  tagged.metadata.tags = {"X"};
  add(tagged);
  add(task("T-2", "Plain", "b"));
  // This task names its own project, which takes the place of the "Proj" that add passes along.
  TaskFile other = task("T-3", "Elsewhere", "b");
  other.metadata.project = "Other";
  add(other);
  add_doc("/d/p.md", "In Proj", "b", "2024-01-05T00:00:00+00:00");
  add_doc("/d/o.md", "In Other", "b", "2024-01-05T00:00:00+00:00", "Other");

  EXPECT_EQ(names(search("#x")), (Texts{"T-1"}));
  EXPECT_EQ(names(search("project:Other")), (Texts{"T-3", "/d/o.md"}));
  EXPECT_EQ(names(search("status:todo project:Other")), (Texts{"T-3"}));
  EXPECT_EQ(names(search("", {}, SearchFilters{.tags = {"x"}})), (Texts{"T-1"}));
}

TEST_F(SearchIndex, FiltersSelectTasks) {
  auto make = [&](std::string id, auto fill) {
    TaskFile t = task(std::move(id), "Task", "b");
    fill(t.metadata);
    add(t);
  };
  make("T-1", [](TaskMetadata& m) {
    m.due = date("2024-05-01");
    m.story_points = 3;
    m.status = TaskStatus("doing");
    m.assignees = {"ann", "bob"};
  });
  make("T-2", [](TaskMetadata& m) {
    m.due = date("2024-06-01");
    m.story_points = 5;
    m.priority = TaskPriority::High;
    m.assignees = {"ann"};
    m.parent_id = EntityId("T-1");
    m.depends_on = {"T-1"};
  });
  // T-3 has no due date, so it fails any due filter, an open-ended one included.
  make("T-3", [](TaskMetadata& m) {
    m.story_points = 8;
    m.depends_on = {"T-1", "T-2"};
  });

  struct Case {
    std::string query;
    Texts want;
  };
  // These cases show the merge rules by their effect on rows. Two due dates keep the first and
  // find T-1, two points values keep the last and find T-2. "points:<5" means at most 4 and leaves
  // T-2 out. Status is compared with case, so "Doing" finds nothing, whereas "priority:High" is no
  // valid priority and is ignored, which lets all three tasks through.
  const std::vector<Case> cases = {
      {"due:2024-05-01 due:2024-06-01", {"T-1"}},
      {"due:>2024-05-01", {"T-1", "T-2"}},
      {"due:<2024-06-01", {"T-1", "T-2"}},
      {"due:<=2024-05-31", {"T-1"}},
      {"points:3 points:5", {"T-2"}},
      {"points:>3", {"T-2", "T-3"}},
      {"points:<5", {"T-1"}},
      {"status:doing", {"T-1"}},
      {"status:Doing", {}},
      {"priority:High", {"T-1", "T-2", "T-3"}},
      {"priority:High priority:high", {"T-2"}},
      {"assignee:ann", {"T-1", "T-2"}},
      {"assignee:ann assignee:bob", {"T-1"}},
      {"parent:T-1", {"T-2"}},
      {"blocks:T-3", {"T-1", "T-2"}},
      {"blocks:T-3 blocks:T-2", {"T-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Texts got = names(search(c.query, {.include_docs = false}));
    // Equal update times would list the newest row first, T-3 down to T-1; sorting keeps this test
    // about selection and not about order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// The expression quotes T-001, and the full-text tokenizer splits it at the hyphen into two tokens
// that must stand side by side. T-2 contains both, but with words between them, and so must not
// match.
TEST_F(SearchIndex, HyphenatedWordIsAPhraseOfItsTokens) {
  add(task("T-1", "Mentions", "see T-001 for details"));
  add(task("T-2", "Split", "T and then 001 later"));
  EXPECT_EQ(names(search("T-001", {.include_docs = false})), (Texts{"T-1"}));
  EXPECT_EQ(names(search("\"then 001\"", {.include_docs = false})), (Texts{"T-2"}));
}

TEST_F(SearchIndex, NulBytesInTheQueryAreDropped) {
  add(task("T-1", "Login", "the login page"));
  add(task("T-2", "Other", "nothing"));
  using namespace std::string_literals;
  // The s suffix keeps the whole length of each literal; made from a plain literal, the string
  // would end at the first NUL and the case would test nothing. Dropping the byte joins its
  // neighbours, so the first query becomes login, and the last becomes empty and lists both tasks.
  const struct {
    std::string query;
    Texts want;
  } cases[] = {
      {"log\0in"s, {"T-1"}},
      {"\"login\0 page\""s, {"T-1"}},
      {"login \0"s, {"T-1"}},
      {"\0"s, {"T-1", "T-2"}},
  };
  for (const auto& c : cases) {
    auto hits = run_search(conn(), c.query, {}, {.include_docs = false});
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    Texts got = names(*hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.query.size();
  }
}

// AND goes through unquoted, and as an operator without operands it is refused by the full-text
// parser. The rest of the message is SQLite's own wording, so just the prefix is compared.
TEST_F(SearchIndex, RejectedMatchExpressionIsASearchError) {
  add(task("T-1", "x", "y"));
  auto hits = run_search(conn(), "AND", {}, {});
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), OpError::Kind::Search);
  EXPECT_EQ(hits.error().to_string().rfind("search error: ", 0), 0u) << hits.error().to_string();
}

TEST_F(SearchIndex, TaskHitCarriesEveryField) {
  TaskFile t = task("T-1", "Fix login", "The login form\nbreaks.", "2024-02-03T04:05:06Z");
  TaskMetadata& m = t.metadata;
  m.description = "Why it matters";
  m.status = TaskStatus("in-progress");
  m.priority = TaskPriority::High;
  m.story_points = 5;
  m.parent_id = EntityId("T-0");
  m.due = date("2024-05-01");
  m.start_date = date("2024-04-01");
  m.estimated_completion = date("2024-04-20");
  // The half second does not survive: the hit shows 10:00:00Z.
  m.completed_at = instant("2024-04-21T10:00:00.5Z");
  m.order = "a1";
  // The comma inside a tag, and inside an assignee below, shows that the lists are not stored as
  // text split at commas. Tags come back lower-cased and sorted, so c#,f# stands before web.
  m.tags = {"Web", "c#,f#"};
  m.assignees = {"Doe, Jane", "ann"};
  m.sprint = "Sprint 1";
  // The task's own description replaces the entry of the same name in extra, so "shadowed" must
  // not show up in the hit.
  m.extra = {{"team", "core"}, {"description", "shadowed"}};
  m.checklist = {ChecklistItem{Uuid::parse("00000000-0000-7000-8000-000000000001").value(), "a",
                               true, std::nullopt},
                 ChecklistItem{Uuid::parse("00000000-0000-7000-8000-000000000002").value(), "b",
                               false, std::nullopt}};
  add(t);

  const auto hits = search("form", {.include_docs = false});
  ASSERT_EQ(hits.size(), 1u);
  json::Value got = hits[0].serialize();
  ASSERT_TRUE(got["score"].is_number_float());
  EXPECT_LT(got["score"].get<double>(), 0.0);
  // The score depends on the statistics of the index, so after the checks on its type and sign it
  // is set to a fixed number, and the rest can be compared as one value.
  got["score"] = 0.0;
  const auto want = json::parse(R"({
    "assignees": ["Doe, Jane", "ann"], "checklist_done": 1, "checklist_total": 2,
    "completed_at": "2024-04-21T10:00:00Z", "due": "2024-05-01",
    "estimated_completion": "2024-04-20",
    "extra": {"description": "Why it matters", "team": "core"},
    "id": "T-1", "kind": "task", "matched_field": "body", "order": "a1", "parent_id": "T-0",
    "path": ")" + path_text(dir_ / "tasks/T-1.md") +
                                R"(",
    "priority": "high", "score": 0.0, "snippet": "The login <mark>form</mark>\nbreaks.",
    "sprint": "Sprint 1", "start_date": "2024-04-01", "status": "in-progress",
    "story_points": 5, "tags": ["c#,f#", "web"], "title": "Fix login",
    "updated_at": "2024-02-03T04:05:06+00:00"})");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(got, *want) << got.dump(2);
  // The first 14 characters show that keys are written in alphabetical order, which comparing
  // parsed values would not reveal.
  EXPECT_EQ(json::to_compact(got).substr(0, 14), R"({"assignees":[)");
}

// The lists come back from SQLite as JSON text: escapes, control characters and non-ASCII text
// are read back as stored, in the index's order, empty entries dropped.
TEST_F(SearchIndex, ListsReadBackWhateverTheyHold) {
  // The first list of each pair is what the task is given, the second what the hit must return.
  // Entries come back in byte order, not in the order given.
  const std::vector<std::pair<Texts, Texts>> cases = {
      {{"bob", "ann"}, {"ann", "bob"}},
      {{"say \"hi\"", "back\\slash"}, {"back\\slash", "say \"hi\""}},
      {{"line\nbreak", "bell\x01", "del\x7f"}, {"bell\x01", "del\x7f", "line\nbreak"}},
      {{"Zo\xC3\xAB", "Jos\xC3\xA9"}, {"Jos\xC3\xA9", "Zo\xC3\xAB"}},
      {{"", "solo"}, {"solo"}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TaskFile t = task(fmt::format("T-{}", i), "Task", "b");
    t.metadata.assignees = cases[i].first;
    add(t);
  }
  const auto hits = search("", {.include_docs = false});
  ASSERT_EQ(hits.size(), cases.size());
  for (const SearchHit& hit : hits) {
    // The listing puts the newest row first, so hits do not line up with the cases; the number
    // after "T-" leads back to the right one.
    const std::size_t i = std::stoul(hit.id.value().substr(2));
    SCOPED_TRACE(i);
    EXPECT_EQ(hit.assignees, cases[i].second);
  }
}

TEST_F(SearchIndex, DocumentHitAndOddStoredValues) {
  add_doc("/d/x.md", std::nullopt, "body", "2024-01-05T00:00:00+00:00");
  add(task("T-1", "Odd", "b"));
  // Text that cannot be read as its type becomes null instead of failing the search: the empty
  // status and the due date "soon". Looser spellings are normalised, so 10:00 at +02:00 becomes
  // 08:00 UTC and 2024-1-2 gains its zeros. Extra data that is not an object counts as empty.
  exec(
      "UPDATE tasks SET status = '', due = 'soon', "
      "completed_at = '2024-01-01 10:00:00+02:00', start_date = '2024-1-2', extra_json = '[1]'");

  const auto hits = search("");
  ASSERT_EQ(hits.size(), 2u);
  const json::Value task = hits[0].serialize();
  EXPECT_TRUE(task["status"].is_null());
  EXPECT_TRUE(task["due"].is_null());
  EXPECT_EQ(task["completed_at"], "2024-01-01T08:00:00Z");
  EXPECT_EQ(task["start_date"], "2024-01-02");
  EXPECT_EQ(task["extra"], json::Value::object());
  EXPECT_EQ(task["tags"], json::Value::array());

  const auto want = json::parse(R"({
    "assignees": [], "checklist_done": 0, "checklist_total": 0, "completed_at": null,
    "due": null, "estimated_completion": null, "extra": {}, "id": null, "kind": "doc",
    "matched_field": "meta", "order": null, "parent_id": null, "path": "/d/x.md",
    "priority": null, "score": 0.0, "snippet": "body", "sprint": null, "start_date": null,
    "status": null, "story_points": null, "tags": [], "title": "Untitled",
    "updated_at": "2024-01-05T00:00:00+00:00"})");
  EXPECT_EQ(hits[1].serialize(), *want);
}

// The text written straight from the hits is the pretty text of their encoded values.
TEST_F(SearchIndex, HitsWrittenDirectlyAreThePrettyTextOfTheirValues) {
  TaskFile odd = task("T-1", "Caf\xC3\xA9 \"quoted\" \\ tab\there", "needle body\x01\x1f\x7f");
  odd.metadata.tags = {"\xC3\xA9t\xC3\xA9", "x"};
  odd.metadata.assignees = {"\xF0\x9F\x98\x80"};
  // An empty list and an empty object inside extra test containers that have nothing to break over
  // lines, and the two numbers test a fraction and a very large exponent.
  odd.metadata.extra = {{"nested", {{"list", json::Value::array()}, {"obj", json::Value::object()}}},
                        {"ratio", 0.1},
                        {"big", -1e300}};
  odd.metadata.description = "line\nbreak";
  add(odd);
  add(task("T-2", "needle plain", "plain needle needle"));
  add(task("T-3", "bytes", "needle"));
  // Text stored behind the parser's back can hold invalid UTF-8.
  exec("UPDATE tasks SET title = CAST(x'41ff42c0' AS TEXT), sprint = CAST(x'e282' AS TEXT) "
       "WHERE id = 'T-3'");
  add_doc("/d/\xC3\xA9.md", "Doc \x02", "needle in a doc", "2024-01-05T00:00:00+00:00");

  auto pretty = [](const std::vector<SearchHit>& hits) {
    json::Value list = json::Value::array();
    for (const SearchHit& h : hits) list.push_back(h.serialize());
    return json::to_pretty(list);
  };
  auto direct = [](const std::vector<SearchHit>& hits) {
    std::string out;
    json::PrettyWriter w(out);
    record::write_pretty(w, hits);
    return out;
  };
  // The four queries give text hits, a listing with the document, a single task and no hits at
  // all; the last checks how an empty list is written.
  for (std::string_view query : {"needle", "", "#x", "nothing-matches"}) {
    SCOPED_TRACE(query);
    const std::vector<SearchHit> hits = search(query);
    EXPECT_EQ(direct(hits), pretty(hits));
  }
  // Scores are written with the tree writer's digits, including the ones it writes as null.
  std::vector<SearchHit> scored = search("needle");
  ASSERT_GE(scored.size(), 3u);
  scored[0].score = 1e-7;
  scored[1].score = std::numeric_limits<double>::quiet_NaN();
  scored[2].score = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(direct(scored), pretty(scored));
}

TEST_F(SearchIndex, MatchedFieldComparesTheMarkedSnippetWithTheTitle) {
  add(task("T-1", "Fix the Login", "login"));
  add(task("T-2", "Fix it", "login"));
  add(task("T-3", "Login", "nothing to see"));
  // A body holding the marker text counts even without full-text matching.
  add(task("T-4", "a <mark>b</mark> c", "<mark>B</mark>", "2024-05-01T00:00:00Z"));
  add(task("T-5", "other", "<mark>b</mark>", "2024-04-01T00:00:00Z"));

  // The marked word is looked for in the title without regard to case: login is found in "Fix the
  // Login" but not in "Fix it".
  const auto login = search("login", {.include_docs = false});
  ASSERT_EQ(names(login), (Texts{"T-1", "T-2", "T-3"}));
  EXPECT_EQ(login[0].matched_field, "title");
  EXPECT_EQ(login[1].matched_field, "body");
  // A title-only match has no mark in its body snippet.
  EXPECT_EQ(login[2].matched_field, "body");

  // Without search text the snippet comes straight from the body, so markers stored there count as
  // marks. The B of T-4 is found in its title as b, while T-5's title has none. The later update
  // times bring these two to the front of the list.
  const auto meta = search("", {.include_docs = false});
  ASSERT_EQ(names(meta).front(), "T-4");
  EXPECT_EQ(meta[0].matched_field, "title");
  EXPECT_EQ(meta[1].matched_field, "body");
}

// Document terms are looked up as plain substrings. Without escaping, 50% would also find "a 500
// share" and a_b would also find "axb here".
TEST_F(SearchIndex, DocumentTermsMatchLiterally) {
  add_doc("/d/pct.md", "Rates", "a 50% share", "2024-01-03T00:00:00+00:00");
  add_doc("/d/num.md", "Numbers", "a 500 share", "2024-01-02T00:00:00+00:00");
  add_doc("/d/und.md", "Names", "snake a_b here", "2024-01-01T00:00:00+00:00");
  add_doc("/d/axb.md", "Other", "axb here", "2024-01-01T00:00:00+00:00");
  add_doc("/d/bs.md", "Paths", "C:\\dir", "2024-01-01T00:00:00+00:00");

  struct Case {
    std::string query;
    Texts want;
  };
  // Each term must occur, though not in the same column: "share rates" finds one in the body and
  // the other in the title. Case is ignored, and hits come newest first, so SHARE lists the
  // percent document before the number one.
  const std::vector<Case> cases = {
      {"50%", {"/d/pct.md"}},         {"a_b", {"/d/und.md"}},
      {"C:\\dir", {"/d/bs.md"}},      {"SHARE", {"/d/pct.md", "/d/num.md"}},
      {"share rates", {"/d/pct.md"}}, {"\"50% share\"", {"/d/pct.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(search(c.query)), c.want);
  }
}

TEST_F(SearchIndex, StoredValueOfTheWrongTypeIsASearchError) {
  add(task("T-1", "x", "y"));
  // SQLite keeps text that does not look like a number even in an integer column, so the wrong
  // type is noticed when the row is read.
  exec("UPDATE tasks SET story_points = 'many'");
  auto hits = run_search(conn(), "", {}, {});
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), OpError::Kind::Search);

  // This is 2 to the power of 32, one more than an unsigned 32-bit number holds. Cut to that size
  // it would turn into 0 points, so it must be refused instead.
  exec("UPDATE tasks SET story_points = 4294967296");
  hits = run_search(conn(), "", {}, {});
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().kind(), OpError::Kind::Search);
}

// A value the indexer never writes fails the search with its row named, whichever statement reads
// the row, and the way out after it.
TEST_F(SearchIndex, RefusedStoredValueNamesItsRowAndTheWayOut) {
  add(task("T-001", "alpha", "body"));
  add_doc("/d/a.md", "A", "body", "2024-01-05T00:00:00+00:00");
  const std::string path = path_text(dir_ / "tasks" / "T-001.md");
  using testing::with_way_out;
  struct Case {
    std::string name;
    std::string sql;
    std::string query;
    std::string want;
  };
  const std::string negative_points =
      with_way_out("search error: column story_points holds -5, out of range for u32",
                   "row T-001 of table tasks");
  // The row is named by its id, by its path when the id is not text, and as "a row" when neither
  // is. The negative points are read through three queries, a listing, a ranked text search and a
  // status filter, and must give the same message. The last case damages just the document, and
  // still the whole search fails although the task is readable.
  const std::vector<Case> cases = {
      {"points below zero", "UPDATE tasks SET story_points = -5", "", negative_points},
      {"points below zero, ranked by text", "UPDATE tasks SET story_points = -5", "alpha",
       negative_points},
      {"points below zero, listed by status", "UPDATE tasks SET story_points = -5", "status:todo",
       negative_points},
      {"points as text", "UPDATE tasks SET story_points = 'many'", "",
       with_way_out("search error: column story_points holds text, expected integer",
                    "row T-001 of table tasks")},
      {"status as bytes", "UPDATE tasks SET status = x'00'", "",
       with_way_out("search error: column status holds blob, expected text",
                    "row T-001 of table tasks")},
      {"computed snippet of a body of bytes", "UPDATE tasks SET body = x'00'", "",
       with_way_out("search error: column snippet holds blob, expected text",
                    "row T-001 of table tasks")},
      {"id as bytes: the path names the row", "UPDATE tasks SET id = x'00'", "",
       with_way_out("search error: column id holds blob, expected text",
                    "row " + path + " of table tasks")},
      {"neither id nor path is text", "UPDATE tasks SET id = NULL, path = x'01'", "",
       with_way_out("search error: column id holds null, expected text", "a row of table tasks")},
      {"document time as bytes", "UPDATE docs SET updated_at = x'00'", "",
       with_way_out("search error: column updated_at holds blob, expected text",
                    "row /d/a.md of table docs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint undoes each change so that the next case starts from intact rows. Rolling back
    // to a savepoint leaves it open, which is why it is released as well.
    exec("SAVEPOINT s");
    exec(c.sql);
    auto hits = run_search(conn(), c.query, {}, {});
    ASSERT_FALSE(hits.has_value());
    EXPECT_EQ(hits.error().to_string(), c.want);
    exec("ROLLBACK TO s; RELEASE s");
  }
}

// An empty query reads tasks and then documents, and an error in the second part fails the search
// as a whole instead of returning the tasks alone.
TEST_F(SearchIndex, MissingTableIsASearchError) {
  exec("DROP TABLE docs");
  auto hits = run_search(conn(), "", {}, {});
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().to_string(), "search error: no such table: docs");
}

}  // namespace
}  // namespace corvane::search
