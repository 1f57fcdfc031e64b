#include "search/filter_rows.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/record.h"
#include "common/unicode.h"

namespace corvane::search {

OpError as_search_error(const OpError& e) {
  return e.kind() == OpError::Kind::Search
             ? e
             : OpError::search(e.message()).with_sqlite_code(e.sqlite_code());
}

Status bind_values(index::sqlite::Statement& stmt, const std::vector<BindValue>& values) {
  int idx = 0;
  for (const BindValue& v : values) {
    ++idx;
    auto s = std::visit([&](const auto& x) { return stmt.bind_at(idx, x); }, v);
    if (!s) return s;
  }
  return {};
}

namespace {

// Counting a value's tasks stops at this many per row asked for (and at least the minimum):
// beyond that, the read along the value's index stops at the limit well before its end whenever
// the other filters keep a fair share of its tasks.
constexpr std::uint64_t kCountedPerRow = 8;
constexpr std::uint64_t kMinCounted = 256;

constexpr std::string_view kOrder = " ORDER BY t.updated_at DESC, t.rowid DESC LIMIT ?";

// How a value's tasks are counted (at most a bound) and read, ready for the other filters'
// clauses. An ordered read gives the tasks newest first and stops at the limit.
struct SourceTable {
  std::string_view count;
  std::string_view tasks;
  std::string_view order;
};

enum class SourceKind : std::size_t { Tag, Assignee, Blocks, StatusPriority, Status, Priority };

constexpr SourceTable kSourceTables[] = {
    {"SELECT count(*) FROM (SELECT 1 FROM task_tags WHERE tag = ?1 LIMIT ?3)",
     "SELECT t.rowid FROM task_tags d INDEXED BY idx_task_tags_tag CROSS JOIN tasks t "
     "ON t.rowid = d.task_row WHERE d.tag = ?",
     " ORDER BY d.updated_at DESC, d.task_row DESC LIMIT ?"},
    {"SELECT count(*) FROM (SELECT 1 FROM task_assignees WHERE assignee = ?1 LIMIT ?3)",
     "SELECT t.rowid FROM task_assignees d INDEXED BY task_assignees_assignee_idx CROSS JOIN "
     "tasks t ON t.rowid = d.task_row WHERE d.assignee = ?",
     " ORDER BY d.updated_at DESC, d.task_row DESC LIMIT ?"},
    {"SELECT count(*) FROM (SELECT 1 FROM dependencies WHERE task_id = ?1 LIMIT ?3)",
     "SELECT t.rowid FROM dependencies d CROSS JOIN tasks t ON t.id = d.depends_on "
     "WHERE d.task_id = ?",
     kOrder},
    {"SELECT count(*) FROM (SELECT 1 FROM tasks INDEXED BY idx_tasks_status_priority "
     "WHERE status = ?1 AND priority = ?2 LIMIT ?3)",
     "SELECT t.rowid FROM tasks t INDEXED BY idx_tasks_status_priority "
     "WHERE t.status = ? AND t.priority = ?",
     kOrder},
    {"SELECT count(*) FROM (SELECT 1 FROM tasks INDEXED BY idx_tasks_status WHERE status = ?1 "
     "LIMIT ?3)",
     "SELECT t.rowid FROM tasks t INDEXED BY idx_tasks_status WHERE t.status = ?", kOrder},
    {"SELECT count(*) FROM (SELECT 1 FROM tasks INDEXED BY idx_tasks_priority "
     "WHERE priority = ?1 LIMIT ?3)",
     "SELECT t.rowid FROM tasks t INDEXED BY idx_tasks_priority WHERE t.priority = ?", kOrder},
};

// One value whose tasks can be read from its own index: the values it binds (one, or a status
// and a priority).
struct Source {
  SourceKind kind;
  std::size_t at;  // position in the filter's list
  std::string first;
  std::string second;

  bool ordered() const { return kind != SourceKind::Blocks; }
};

std::vector<Source> sources_of(const SearchFilters& f) {
  std::vector<Source> out;
  for (std::size_t i = 0; i < f.tags.size(); ++i) {
    out.push_back({SourceKind::Tag, i, unicode::to_lower(f.tags[i]), {}});
  }
  for (std::size_t i = 0; i < f.assignees.size(); ++i) {
    out.push_back({SourceKind::Assignee, i, f.assignees[i], {}});
  }
  for (std::size_t i = 0; i < f.blocks.size(); ++i) {
    out.push_back({SourceKind::Blocks, i, f.blocks[i], {}});
  }
  const std::string priority = f.priority ? std::string(record::enum_name(*f.priority)) : "";
  if (f.status && f.priority) out.push_back({SourceKind::StatusPriority, 0, *f.status, priority});
  if (f.status) out.push_back({SourceKind::Status, 0, *f.status, {}});
  if (f.priority) out.push_back({SourceKind::Priority, 0, priority, {}});
  return out;
}

// The first column of every row, in row order.
Result<std::vector<std::int64_t>> rowids_of(index::sqlite::Connection& conn, const std::string& sql,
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

// The tasks a source names, at most `bound` of them.
Result<std::uint64_t> count_tasks(index::sqlite::Connection& conn, const Source& source,
                                  std::uint64_t bound) {
  auto stmt = conn.prepare_cached(kSourceTables[static_cast<std::size_t>(source.kind)].count);
  if (!stmt) return std::unexpected(as_search_error(stmt.error()));
  if (auto s = (*stmt)->bind_all(source.first, source.second, static_cast<std::int64_t>(bound));
      !s) {
    return std::unexpected(as_search_error(s.error()));
  }
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(as_search_error(row.error()));
  if (!*row) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>((*stmt)->column_int64(0), 0));
}

// The source to read: the one naming the fewest tasks, when that is fewer than `bound`; else the
// first whose read is ordered, or failing that the first. Each count stops at the fewest found so
// far, so counting reads no more than that many rows per source.
Result<std::size_t> cheapest_source(index::sqlite::Connection& conn, const std::vector<Source>& sources,
                                    std::uint64_t bound) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < sources.size() && bound > 0; ++i) {
    auto n = count_tasks(conn, sources[i], bound);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n < bound) {
      best = i;
      bound = *n;
    }
  }
  if (best) return *best;
  const auto ordered =
      std::find_if(sources.begin(), sources.end(), [](const Source& s) { return s.ordered(); });
  return ordered == sources.end() ? 0 : static_cast<std::size_t>(ordered - sources.begin());
}

// The tasks the source names, with the other filters, in order.
Result<std::vector<std::int64_t>> source_rows(index::sqlite::Connection& conn,
                                              const SearchFilters& filters, const Source& by,
                                              std::uint64_t limit) {
  SearchFilters rest = filters;
  const SourceTable& table = kSourceTables[static_cast<std::size_t>(by.kind)];
  std::vector<BindValue> values{by.first};
  switch (by.kind) {
    case SourceKind::Tag:
      rest.tags.erase(rest.tags.begin() + static_cast<std::ptrdiff_t>(by.at));
      break;
    case SourceKind::Assignee:
      rest.assignees.erase(rest.assignees.begin() + static_cast<std::ptrdiff_t>(by.at));
      break;
    case SourceKind::Blocks:
      rest.blocks.erase(rest.blocks.begin() + static_cast<std::ptrdiff_t>(by.at));
      break;
    case SourceKind::StatusPriority:
      rest.status.reset();
      rest.priority.reset();
      values.emplace_back(by.second);
      break;
    case SourceKind::Status:
      rest.status.reset();
      break;
    case SourceKind::Priority:
      rest.priority.reset();
      break;
  }
  std::string sql(table.tasks);
  append_filter_clauses(sql, values, rest);
  sql += table.order;
  values.emplace_back(static_cast<std::int64_t>(limit));
  return rowids_of(conn, sql, values);
}

}  // namespace

bool has_list_filter(const SearchFilters& filters) {
  return !filters.parent_id && (!filters.tags.empty() || !filters.assignees.empty() ||
                                !filters.blocks.empty() || filters.status || filters.priority);
}

Result<std::vector<std::int64_t>> filtered_task_rows(index::sqlite::Connection& conn,
                                                     const SearchFilters& filters,
                                                     std::uint64_t limit) {
  const std::vector<Source> sources = sources_of(filters);
  if (sources.empty()) {
    std::string sql = "SELECT t.rowid FROM tasks t INDEXED BY idx_tasks_updated_at WHERE 1=1";
    std::vector<BindValue> values;
    append_filter_clauses(sql, values, filters);
    sql += kOrder;
    values.emplace_back(static_cast<std::int64_t>(limit));
    return rowids_of(conn, sql, values);
  }
  auto at = cheapest_source(conn, sources, std::max(limit * kCountedPerRow, kMinCounted));
  if (!at) return std::unexpected(std::move(at.error()));
  return source_rows(conn, filters, sources[*at], limit);
}

}  // namespace corvane::search
