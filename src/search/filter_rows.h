#pragma once

#include <cstdint>
#include <vector>

#include "index/sqlite.h"
#include "search/search.h"
#include "store/error.h"

// The tasks a filter-only search selects. Newest first is the order of the index on the update
// time, so a walk along it stops at the limit; but when the filters select few tasks, the walk
// reads most of the project to find them. A tag, an assignee or a blocked task names its tasks
// through a table indexed by value, so those tasks can be read straight away instead, and sorted.
// The selection reads whichever way reads fewer rows: a list filter naming few tasks is read at
// once; otherwise the walk's first rows show how densely the filters select, which tells how far
// the walk would go, and the list filter naming the fewest tasks is read when that costs less.
namespace corvane::search {

// A failure of the index read as the search's own error kind.
OpError as_search_error(const OpError& e);

// Binds the values to the statement's parameters, the first to ?1.
[[nodiscard]] Status bind_values(sqlite::Statement& stmt, const std::vector<BindValue>& values);

// Whether the filters hold a tag, an assignee or a blocked task, and no parent (whose own index
// names its few tasks better).
bool has_list_filter(const SearchFilters& filters);

// The row ids of the tasks passing the filters: newest update first and, among equal update
// times, the higher row id first; at most `limit` of them.
[[nodiscard]] Result<std::vector<std::int64_t>> filtered_task_rows(sqlite::Connection& conn,
                                                                   const SearchFilters& filters,
                                                                   std::uint64_t limit);

}  // namespace corvane::search
