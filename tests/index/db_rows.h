#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index/sqlite.h"

namespace corvane::testing {

// One result row, each cell rendered with its storage class: NULL, 42, 1.5, 'text', x'00ff'.
using DbRow = std::vector<std::string>;

// Every row of a query; fails the current test when the query fails.
std::vector<DbRow> db_rows(index::sqlite::Connection& conn, std::string_view sql);

// The single value of a one-row, one-column query, rendered as in db_rows.
std::string db_value(index::sqlite::Connection& conn, std::string_view sql);

// Runs statements; fails the current test when they fail.
void db_exec(index::sqlite::Connection& conn, std::string_view sql);

}  // namespace corvane::testing
