#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "index/sqlite.h"
#include "parser/task_records.h"
#include "search/parser.h"

// One search over the derived index: tasks by full-text match or by structured filters alone,
// then documents by substring match, all hits ranked together and cut to the limit. Everything
// here only reads; the caller holds the index lock for the whole search.
namespace corvane::search {

// Structured task filters; an absent field or an empty list puts no constraint on the search.
struct SearchFilters {
  std::optional<std::string> status;
  std::optional<TaskPriority> priority;
  // Also restricts documents.
  std::optional<std::string> project;
  std::optional<Date> due_from;
  std::optional<Date> due_to;
  // The task carries every one of them.
  std::vector<std::string> tags;
  // The task has every one of them as an assignee.
  std::vector<std::string> assignees;
  std::optional<std::string> parent_id;
  std::optional<std::uint32_t> points;
  std::optional<std::uint32_t> points_min;
  std::optional<std::uint32_t> points_max;
  // For each identifier X: X depends on the task.
  std::vector<std::string> blocks;

  friend bool operator==(const SearchFilters&, const SearchFilters&) = default;
};

struct SearchOptions {
  // Absent means 200; bounded to 1..1000.
  std::optional<std::uint64_t> limit;
  bool include_docs = true;
};

// One search result, a task or a document.
struct SearchHit {
  std::optional<std::string> id;
  std::string path;
  std::string kind;  // "task" or "doc"
  std::string title;
  std::string snippet;
  double score = 0.0;
  std::optional<std::string> status;
  std::optional<TaskPriority> priority;
  std::optional<Date> due;
  std::optional<Date> start_date;
  std::optional<Date> estimated_completion;
  std::optional<Instant> completed_at;
  std::optional<std::string> order;
  std::optional<std::uint32_t> story_points;
  std::optional<std::string> parent_id;
  std::vector<std::string> assignees;
  std::uint32_t checklist_total = 0;
  std::uint32_t checklist_done = 0;
  std::optional<std::string> updated_at;
  std::vector<std::string> tags;
  std::optional<std::string> sprint;
  json::Value extra = json::Value::object();
  std::string matched_field;  // "title", "body" or "meta"

  // The hit as a JSON object holding every field of its description (null for absent values),
  // keys ascending.
  json::Value serialize() const;

  template <class V>
  static void describe(V& v) {
    using H = SearchHit;
    v.record("SearchHit");
    v.field("id", &H::id);
    v.field("path", &H::path);
    v.field("kind", &H::kind);
    v.field("title", &H::title);
    v.field("snippet", &H::snippet);
    v.field("score", &H::score);
    v.field("status", &H::status);
    v.field("priority", &H::priority);
    v.field("due", &H::due);
    v.field("start_date", &H::start_date);
    v.field("estimated_completion", &H::estimated_completion);
    v.field("completed_at", &H::completed_at);
    v.field("order", &H::order);
    v.field("story_points", &H::story_points);
    v.field("parent_id", &H::parent_id);
    v.field("assignees", &H::assignees);
    v.field("checklist_total", &H::checklist_total);
    v.field("checklist_done", &H::checklist_done);
    v.field("updated_at", &H::updated_at);
    v.field("tags", &H::tags);
    v.field("sprint", &H::sprint);
    v.field("extra", &H::extra);
    v.field("matched_field", &H::matched_field);
  }
};

// A value bound to one statement parameter.
using BindValue = std::variant<std::string, std::int64_t>;

// Runs one search on a connection whose lock the caller holds. Every database failure is a
// `Search` error.
[[nodiscard]] Result<std::vector<SearchHit>> run_search(index::sqlite::Connection& conn,
                                                        std::string_view query,
                                                        const SearchFilters& filters,
                                                        const SearchOptions& options);

// The caller's filters with the query's filters and tags merged in.
SearchFilters merge_filters(SearchFilters filters, const parser::SearchQuery& query);

// The limit actually applied: 200 when absent, bounded to 1..1000.
std::uint64_t effective_limit(std::optional<std::uint64_t> limit);

// A word's form in an FTS5 MATCH expression: bare when it is only ASCII letters, digits and '_',
// else quoted with its double quotes removed.
std::string fts_quote_term(std::string_view word);

// The MATCH expression of a query's words and phrases.
std::string match_expression(const parser::SearchQuery& query);

// Appends one clause per set filter (per entry for the lists) and the value it binds.
void append_filter_clauses(std::string& sql, std::vector<BindValue>& values,
                           const SearchFilters& filters);

// The task hits of a task statement, in row order.
[[nodiscard]] Result<std::vector<SearchHit>> query_hits(index::sqlite::Connection& conn,
                                                        std::string_view sql,
                                                        const std::vector<BindValue>& values,
                                                        std::string_view default_matched_field);

// The hit of one result row of a task statement.
[[nodiscard]] Result<SearchHit> task_hit_from_row(const index::sqlite::Statement& row,
                                                  std::string_view default_matched_field);

// The excerpt of a document body around the first of the terms that occurs in it (compared
// without regard to case), with every occurrence of that term as typed marked.
std::string document_excerpt(std::string_view body, const std::vector<std::string>& terms);

// A LIKE pattern (for "ESCAPE '\'") matching any text that contains the term.
std::string like_pattern(std::string_view term);

}  // namespace corvane::search
