#pragma once

#include <string_view>

#include "common/error.h"
#include "index/sqlite.h"

// The ranking of full-text task hits. SQLite's bm25() looks up the stored token count of each
// matching row on its own, one indexed read per row; a query matching thousands of tasks spends
// most of its time there. `kRankFunction` gives the same scores, bit for bit, but reads the token
// counts of all rows in one pass when the query's terms occur in a large share of them.
namespace corvane::search {

// The name of the ranking function in SQL, called like bm25 without column weights:
// "task_rank(tasks_fts)". It ranks rows of `tasks_fts` only (the one pass reads that table's
// token counts).
inline constexpr std::string_view kRankFunction = "task_rank";

// Adds the ranking function to the connection, once per connection.
[[nodiscard]] Status install_ranking(index::sqlite::Connection& conn);

}  // namespace corvane::search
