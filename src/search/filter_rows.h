#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "index/sqlite.h"
#include "search/search.h"

// The tasks a filter-only search selects, newest first. A walk along the index on the update time
// stops at the limit, but when the filters select few tasks it reads most of the project to find
// them. A tag, an assignee, a status, a priority, or a status with a priority each have an index
// giving their tasks in that same order, so a read along it stops at the limit too, having read
// only the tasks of that one value. The value naming the fewest tasks is read; counting them stops
// at the fewest found so far and at a bound set by the limit, so the choice costs no more than
// the read. A blocked task names its tasks through the dependencies, in no order: those few are
// read at once and sorted.
namespace corvane::search {

// A failure of the index read as the search's own error kind.
OpError as_search_error(const OpError& e);

// Binds the values to the statement's parameters, the first to ?1.
[[nodiscard]] Status bind_values(index::sqlite::Statement& stmt, const std::vector<BindValue>& values);

// Whether the filters hold a tag, an assignee, a blocked task, a status or a priority, and no
// parent (whose own index names its few tasks better).
bool has_list_filter(const SearchFilters& filters);

// The row ids of the tasks passing the filters: newest update first and, among equal update
// times, the higher row id first; at most `limit` of them.
[[nodiscard]] Result<std::vector<std::int64_t>> filtered_task_rows(index::sqlite::Connection& conn,
                                                                   const SearchFilters& filters,
                                                                   std::uint64_t limit);

}  // namespace corvane::search
