#include "search/filter_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/unicode.h"

namespace corvane::search {

OpError as_search_error(const OpError& e) {
  return e.kind() == OpError::Kind::Search ? e : OpError::search(e.message());
}

Status bind_values(sqlite::Statement& stmt, const std::vector<BindValue>& values) {
  int idx = 0;
  for (const BindValue& v : values) {
    ++idx;
    auto s = std::visit([&](const auto& x) { return stmt.bind_at(idx, x); }, v);
    if (!s) return s;
  }
  return {};
}

namespace {

// The walk first reads this many tasks for each one asked for (and at least the minimum), to see
// how densely the filters select.
constexpr std::uint64_t kSampleTasksPerRow = 4;
constexpr std::uint64_t kMinSampleTasks = 64;

constexpr std::string_view kOrder = " ORDER BY t.updated_at DESC, t.rowid DESC LIMIT ?";

// A list filter's table: the count of the tasks one value names (at most a bound), and the
// tasks it names joined to their rows, ready for the other filters' clauses.
struct ListTable {
  std::string_view count;
  std::string_view tasks;
};

enum class ListKind : std::size_t { Tag, Assignee, Blocks };

constexpr ListTable kListTables[] = {
    {"SELECT count(*) FROM (SELECT 1 FROM task_tags WHERE tag = ?1 LIMIT ?2)",
     "SELECT t.rowid FROM task_tags d CROSS JOIN tasks t ON t.id = d.task_id WHERE d.tag = ?"},
    {"SELECT count(*) FROM (SELECT 1 FROM task_assignees WHERE assignee = ?1 LIMIT ?2)",
     "SELECT t.rowid FROM task_assignees d CROSS JOIN tasks t ON t.id = d.task_id "
     "WHERE d.assignee = ?"},
    {"SELECT count(*) FROM (SELECT 1 FROM dependencies WHERE task_id = ?1 LIMIT ?2)",
     "SELECT t.rowid FROM dependencies d CROSS JOIN tasks t ON t.id = d.depends_on "
     "WHERE d.task_id = ?"},
};

// One value of a list filter: the tasks it names can be read from its table.
struct ListValue {
  ListKind kind;
  std::size_t at;  // position in the filter's list
  std::string bound;
};

std::vector<ListValue> list_values(const SearchFilters& f) {
  std::vector<ListValue> out;
  for (std::size_t i = 0; i < f.tags.size(); ++i) {
    out.push_back({ListKind::Tag, i, unicode::to_lower(f.tags[i])});
  }
  for (std::size_t i = 0; i < f.assignees.size(); ++i) {
    out.push_back({ListKind::Assignee, i, f.assignees[i]});
  }
  for (std::size_t i = 0; i < f.blocks.size(); ++i) {
    out.push_back({ListKind::Blocks, i, f.blocks[i]});
  }
  return out;
}

// The first column of every row, in row order.
Result<std::vector<std::int64_t>> rowids_of(sqlite::Connection& conn, const std::string& sql,
                                            const std::vector<BindValue>& values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(as_search_error(stmt.error()));
  if (auto s = bind_values(*stmt, values); !s) return std::unexpected(as_search_error(s.error()));
  std::vector<std::int64_t> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(as_search_error(more.error()));
    if (!*more) return out;
    out.push_back(stmt->column_int64(0));
  }
}

// The integers of the one row of a cached statement.
template <class... Args>
Result<std::pair<std::int64_t, std::int64_t>> one_row(sqlite::Connection& conn,
                                                      std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(as_search_error(stmt.error()));
  if (auto s = (*stmt)->bind_all(args...); !s) return std::unexpected(as_search_error(s.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(as_search_error(row.error()));
  if (!*row) return std::pair<std::int64_t, std::int64_t>{0, 0};
  const int columns = sqlite3_column_count((*stmt)->raw());
  return std::pair{(*stmt)->column_int64(0), columns > 1 ? (*stmt)->column_int64(1) : 0};
}

// The list value naming the fewest tasks, when that is fewer than `below`. Each count stops at
// the fewest found so far, so the counting reads no more than that many rows per value.
Result<std::optional<std::size_t>> fewest_tasks(sqlite::Connection& conn,
                                                const std::vector<ListValue>& values,
                                                std::uint64_t below) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < values.size() && below > 0; ++i) {
    const ListTable& table = kListTables[static_cast<std::size_t>(values[i].kind)];
    auto count = one_row(conn, table.count, values[i].bound, static_cast<std::int64_t>(below));
    if (!count) return std::unexpected(std::move(count.error()));
    const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(count->first, 0));
    if (n < below) {
      best = i;
      below = n;
    }
  }
  return best;
}

// The tasks the list value names, with the other filters, in order.
Result<std::vector<std::int64_t>> listed_rows(sqlite::Connection& conn,
                                              const SearchFilters& filters, const ListValue& by,
                                              std::uint64_t limit) {
  SearchFilters rest = filters;
  std::vector<std::string>& list = by.kind == ListKind::Tag        ? rest.tags
                                   : by.kind == ListKind::Assignee ? rest.assignees
                                                                   : rest.blocks;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(by.at));
  std::string sql(kListTables[static_cast<std::size_t>(by.kind)].tasks);
  std::vector<BindValue> values{by.bound};
  append_filter_clauses(sql, values, rest);
  sql += kOrder;
  values.emplace_back(static_cast<std::int64_t>(limit));
  return rowids_of(conn, sql, values);
}

// The tasks passing the filters along the walk, newest first: among the `sample` newest tasks, or
// after the task with the given update time and row id.
Result<std::vector<std::int64_t>> walked_rows(sqlite::Connection& conn,
                                              const SearchFilters& filters,
                                              std::optional<std::uint64_t> sample,
                                              const std::pair<std::string, std::int64_t>* after,
                                              std::uint64_t limit) {
  // The index is named: with a project or due filter the planner could take that index instead,
  // and sort all the tasks it selects.
  std::string sql = "SELECT t.rowid FROM ";
  std::vector<BindValue> values;
  if (sample) {
    sql +=
        "(SELECT rowid AS r FROM tasks INDEXED BY idx_tasks_updated_at ORDER BY updated_at DESC, "
        "rowid DESC LIMIT ?) w CROSS JOIN tasks t ON t.rowid = w.r WHERE 1=1";
    values.emplace_back(static_cast<std::int64_t>(*sample));
  } else {
    sql += "tasks t INDEXED BY idx_tasks_updated_at WHERE (t.updated_at, t.rowid) < (?, ?)";
    values.emplace_back(after->first);
    values.emplace_back(after->second);
  }
  append_filter_clauses(sql, values, filters);
  sql += kOrder;
  values.emplace_back(static_cast<std::int64_t>(limit));
  return rowids_of(conn, sql, values);
}

// The update time and row id of the task at `offset` along the walk; nothing past the last task.
Result<std::optional<std::pair<std::string, std::int64_t>>> walk_key(sqlite::Connection& conn,
                                                                     std::uint64_t offset) {
  auto stmt = conn.prepare_cached(
      "SELECT updated_at, rowid FROM tasks INDEXED BY idx_tasks_updated_at ORDER BY updated_at "
      "DESC, rowid DESC LIMIT 1 OFFSET ?");
  if (!stmt) return std::unexpected(as_search_error(stmt.error()));
  if (auto s = (*stmt)->bind_all(static_cast<std::int64_t>(offset)); !s) {
    return std::unexpected(as_search_error(s.error()));
  }
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(as_search_error(row.error()));
  if (!*row) return std::nullopt;
  auto updated = (*stmt)->column_strict_text(0);
  if (!updated) return std::unexpected(as_search_error(updated.error()));
  return std::pair{std::move(*updated), (*stmt)->column_int64(1)};
}

// What reading a task from a list's table costs, in tasks of the walk, counted in look-ups. The
// walk looks up each task's row and, for each list value, its list entry; reading from a list
// steps along the list's index and looks up the list's row, the task's identifier and the task's
// row, then the entries of the other list values. Status and priority each let about a quarter
// of the tasks on to the list look-ups.
double list_task_cost(const SearchFilters& f, std::size_t list_values) {
  const double passing = (f.status ? 0.25 : 1.0) * (f.priority ? 0.25 : 1.0);
  const double lists = static_cast<double>(list_values);
  return (3.5 + (lists - 1.0) * passing) / (1.0 + lists * passing);
}

}  // namespace

bool has_list_filter(const SearchFilters& filters) {
  return !filters.parent_id &&
         (!filters.tags.empty() || !filters.assignees.empty() || !filters.blocks.empty());
}

Result<std::vector<std::int64_t>> filtered_task_rows(sqlite::Connection& conn,
                                                     const SearchFilters& filters,
                                                     std::uint64_t limit) {
  const std::vector<ListValue> values = list_values(filters);
  const double list_cost = list_task_cost(filters, values.size());
  const auto listed_below = [&](std::uint64_t walked) {
    return static_cast<std::uint64_t>(static_cast<double>(walked) / list_cost);
  };
  const std::uint64_t sample = std::max(limit * kSampleTasksPerRow, kMinSampleTasks);

  // A list naming fewer tasks than the sample would cost is read at once.
  auto few = fewest_tasks(conn, values, listed_below(sample));
  if (!few) return std::unexpected(std::move(few.error()));
  if (*few) return listed_rows(conn, filters, values[**few], limit);

  auto sampled = walked_rows(conn, filters, sample, nullptr, limit);
  if (!sampled || sampled->size() >= limit) return sampled;
  auto last = walk_key(conn, sample - 1);
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return sampled;

  // How much further the walk would go at the sample's density; with no hit in the sample, to
  // the end. Row ids span at least as many numbers as there are tasks.
  auto span = one_row(conn, "SELECT (SELECT min(rowid) FROM tasks), (SELECT max(rowid) FROM tasks)");
  if (!span) return std::unexpected(std::move(span.error()));
  const std::uint64_t tasks =
      span->second >= span->first
          ? static_cast<std::uint64_t>(span->second) - static_cast<std::uint64_t>(span->first) + 1
          : 0;
  const std::uint64_t rest = tasks > sample ? tasks - sample : 0;
  const std::uint64_t found = sampled->size();
  const std::uint64_t walk =
      found == 0 ? rest : std::min(rest, (limit - found) * sample / found);
  auto cheaper = fewest_tasks(conn, values, listed_below(walk));
  if (!cheaper) return std::unexpected(std::move(cheaper.error()));
  if (*cheaper) return listed_rows(conn, filters, values[**cheaper], limit);

  auto after = walked_rows(conn, filters, std::nullopt, &**last, limit - found);
  if (!after) return after;
  sampled->insert(sampled->end(), after->begin(), after->end());
  return sampled;
}

}  // namespace corvane::search
