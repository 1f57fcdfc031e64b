#include "search/search.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/unicode.h"
#include "search/filter_rows.h"
#include "search/ranking.h"

namespace corvane::search {
namespace {

constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 1000;
constexpr std::size_t kPreviewChars = 160;
constexpr std::size_t kExcerptMargin = 40;
constexpr double kDocScoreWithText = 50.0;

constexpr std::string_view kMarkOpen = "<mark>";
constexpr std::string_view kMarkClose = "</mark>";

// Tags and assignees come back as JSON arrays: unlike a joined text they cannot be split in the
// wrong place, whatever characters the values hold. The checklist's two counts come from one
// look-up, as one integer: all items times 2^32 plus the items done.
constexpr std::string_view kTaskColumns =
    "t.id, t.path, t.title, t.status, t.priority, t.due, {} AS snippet, {} AS score, "
    "(SELECT json_group_array(tag) FROM task_tags WHERE task_id = t.id) AS tags_json, "
    "t.order_key, t.extra_json, "
    "(SELECT json_group_array(assignee) FROM task_assignees WHERE task_id = t.id) "
    "AS assignees_json, "
    "t.updated_at, t.description, t.start_date, t.estimated_completion, t.completed_at, "
    "t.story_points, t.parent_id, "
    "(SELECT COUNT(*) * 4294967296 + COUNT(CASE WHEN done = 1 THEN 1 END) FROM task_checklist "
    "WHERE task_id = t.id) AS checklist_counts, "
    "t.sprint";

constexpr std::string_view kSnippet = "snippet(tasks_fts, 1, '<mark>', '</mark>', '…', 16)";
constexpr std::string_view kBodyStart = "substr(t.body, 1, 160)";
// bm25's score, computed faster for queries that match many tasks.
constexpr std::string_view kRank = "task_rank(tasks_fts)";

// Column positions of the task statements.
enum TaskColumn : int {
  kId = 0,
  kPath = 1,
  kTitle = 2,
  kStatus = 3,
  kPriority = 4,
  kDue = 5,
  kSnippetCol = 6,
  kScore = 7,
  kTagsJson = 8,
  kOrderKey = 9,
  kExtraJson = 10,
  kAssigneesJson = 11,
  kUpdatedAt = 12,
  kDescription = 13,
  kStartDate = 14,
  kEstimatedCompletion = 15,
  kCompletedAt = 16,
  kStoryPoints = 17,
  kParentId = 18,
  kChecklistCounts = 19,
  kSprint = 20,
  // Only in the detail statements of the two-step search.
  kRowId = 21,
};

// "task_kept(rowid, ?)": whether the row id is among the sorted row ids whose vector is bound, as
// a pointer of the type `kKeptRowsPointer`, to the second argument. For a walk over many rows it
// is much cheaper than probing a temporary index with each.
constexpr std::string_view kKeptFunction = "task_kept";
constexpr const char* kKeptRowsPointer = "corvane_kept_rows";

void kept_row(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  const auto* rowids =
      static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[1], kKeptRowsPointer));
  if (rowids == nullptr) {
    sqlite3_result_error(ctx, "task_kept takes the kept row ids", -1);
    return;
  }
  sqlite3_result_int(
      ctx, std::binary_search(rowids->begin(), rowids->end(), sqlite3_value_int64(argv[0])) ? 1 : 0);
}

Status install_kept_function(index::sqlite::Connection& conn) {
  return conn.install_once(kKeptFunction, [](index::sqlite::Connection& c) -> Status {
    const int rc = sqlite3_create_function_v2(c.raw(), std::string(kKeptFunction).c_str(), 2,
                                              SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, &kept_row,
                                              nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(c.fail(rc));
    return {};
  });
}


// Reads the columns of one row, refusing a storage class other than the one asked for. After a
// refusal the readers give empty values and `error` holds the first refusal.
class RowReader {
 public:
  explicit RowReader(const index::sqlite::Statement& row) : stmt_(row.raw()), row_(row) {}

  std::string text(int col) {
    if (type(col) != SQLITE_TEXT) {
      refuse(col, "text");
      return {};
    }
    // Read as bytes: asked for text, SQLite copies each value to end it with a NUL.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    return size > 0 ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
  }
  std::optional<std::string> optional_text(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  double real(int col) {
    const int t = type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
      refuse(col, "real");
      return 0.0;
    }
    return sqlite3_column_double(stmt_, col);
  }
  std::int64_t int64(int col) {
    if (type(col) != SQLITE_INTEGER) {
      refuse(col, "integer");
      return 0;
    }
    return row_.column_int64(col);
  }
  std::optional<std::uint32_t> optional_u32(int col) {
    if (type(col) == SQLITE_NULL) return std::nullopt;
    return u32(col);
  }
  std::uint32_t u32(int col) {
    const std::int64_t v = int64(col);
    if (error) return 0;
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
      if (!error) {
        error = OpError::search(fmt::format("column {} holds {}, out of range for u32",
                                            sqlite3_column_name(stmt_, col), v));
      }
      return 0;
    }
    return static_cast<std::uint32_t>(v);
  }

  std::optional<OpError> error;

 private:
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  void refuse(int col, std::string_view expected) {
    if (error) return;
    error = OpError::search(fmt::format("column {} holds {}, expected {}",
                                        sqlite3_column_name(stmt_, col),
                                        index::sqlite::storage_class_name(type(col)), expected));
  }

  sqlite3_stmt* stmt_;
  const index::sqlite::Statement& row_;
};

std::optional<Date> date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto d = Date::parse(*text);
  if (!d) return std::nullopt;
  return *d;
}

// The texts of a JSON array of ASCII strings whose only escapes are \" and \\, as SQLite's
// json_group_array writes them for plain text; nothing when the text is not of that form.
std::optional<std::vector<std::string>> plain_texts_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto next = [&](char c) { return i < text.size() && text[i] == c && (++i, true); };
  if (!next('[')) return std::nullopt;
  if (next(']')) return i == text.size() ? std::optional(std::move(out)) : std::nullopt;
  do {
    if (!next('"')) return std::nullopt;
    std::string item;
    for (;;) {
      if (i == text.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(text[i++]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80) return std::nullopt;
      if (c == '\\') {
        if (i == text.size() || (text[i] != '"' && text[i] != '\\')) return std::nullopt;
        item.push_back(text[i++]);
      } else {
        item.push_back(static_cast<char>(c));
      }
    }
    if (!item.empty()) out.push_back(std::move(item));
  } while (next(','));
  if (!next(']') || i != text.size()) return std::nullopt;
  return out;
}

// The non-empty texts of a JSON array of strings; anything else gives nothing.
std::vector<std::string> texts_of(const std::optional<std::string>& json_text) {
  std::vector<std::string> out;
  if (!json_text) return out;
  // Most lists are plain ASCII and are read without building a value.
  if (auto plain = plain_texts_of(*json_text)) return std::move(*plain);
  auto v = json::parse(*json_text);
  if (!v || !v->is_array()) return out;
  for (const json::Value& item : *v) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

void erase_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
}

std::string matched_field_of(std::string_view snippet, std::string_view title,
                             std::string_view default_field) {
  if (snippet.find(kMarkOpen) == std::string_view::npos) return std::string(default_field);
  std::string rest(snippet);
  erase_all(rest, kMarkOpen);
  erase_all(rest, kMarkClose);
  const std::string lower_title = unicode::to_lower(title);
  return lower_title.find(unicode::to_lower(rest)) != std::string::npos ? "title" : "body";
}

// A prepared statement, borrowed from the connection's cache or owned. Preparing the task
// statements costs about as much as running them on a small result, so statements whose text comes
// from a small fixed set are kept on the connection; texts that grow with the number of list
// filters or terms are prepared afresh, so that the cache stays small.
class Prepared {
 public:
  [[nodiscard]] static Result<Prepared> make(index::sqlite::Connection& conn, const std::string& sql,
                                             bool keep) {
    Prepared p;
    if (keep) {
      auto c = conn.prepare_cached(sql);
      if (!c) return std::unexpected(as_search_error(c.error()));
      p.cached_.emplace(std::move(*c));
    } else {
      auto s = conn.prepare(sql);
      if (!s) return std::unexpected(as_search_error(s.error()));
      p.own_ = std::move(*s);
    }
    return p;
  }

  index::sqlite::Statement& operator*() { return cached_ ? **cached_ : own_; }
  index::sqlite::Statement* operator->() { return &**this; }

 private:
  std::optional<index::sqlite::CachedStatement> cached_;
  index::sqlite::Statement own_;
};

// Reads the index through the connection's page cache instead of its page map while it lives.
// A search reads pages scattered over the whole index; read through the map, each of them stays
// in the process's resident size together with the neighbouring pages the kernel maps with it,
// so that size would follow the size of the index rather than the size of the answer. The
// page cache is bounded. The map's size is given back on release.
class PageCacheReads {
 public:
  [[nodiscard]] static Result<PageCacheReads> begin(index::sqlite::Connection& conn) {
    std::int64_t mapped = 0;
    {
      auto current = conn.prepare_cached("PRAGMA mmap_size");
      if (!current) return std::unexpected(as_search_error(current.error()));
      auto row = (*current)->step();
      if (!row) return std::unexpected(as_search_error(row.error()));
      if (*row) mapped = (*current)->column_int64(0);
    }
    if (mapped > 0) {
      if (auto s = conn.execute_batch("PRAGMA mmap_size = 0"); !s) {
        return std::unexpected(as_search_error(s.error()));
      }
    }
    return PageCacheReads(conn, mapped);
  }

  PageCacheReads(PageCacheReads&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), mapped_(other.mapped_) {}
  PageCacheReads& operator=(PageCacheReads&&) = delete;
  PageCacheReads(const PageCacheReads&) = delete;
  PageCacheReads& operator=(const PageCacheReads&) = delete;

  ~PageCacheReads() {
    // The search has its result; a map that cannot be set up again only makes reads slower.
    if (conn_ != nullptr && mapped_ > 0) {
      (void)conn_->execute_batch(fmt::format("PRAGMA mmap_size = {}", mapped_));
    }
  }

 private:
  PageCacheReads(index::sqlite::Connection& conn, std::int64_t mapped) : conn_(&conn), mapped_(mapped) {}

  index::sqlite::Connection* conn_;
  std::int64_t mapped_;
};

// Documents are searched with at most this many terms through a kept statement.
constexpr std::size_t kKeptDocumentTerms = 3;

std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

void merge_due(SearchFilters& f, std::string_view value) {
  auto set_from = [](std::optional<Date>& bound, std::string_view text) {
    if (bound) return;
    if (auto d = Date::parse(text)) bound = *d;
  };
  if (value.starts_with(">=")) {
    set_from(f.due_from, value.substr(2));
  } else if (value.starts_with(">")) {
    set_from(f.due_from, value.substr(1));
  } else if (value.starts_with("<=")) {
    set_from(f.due_to, value.substr(2));
  } else if (value.starts_with("<")) {
    set_from(f.due_to, value.substr(1));
  } else if (auto d = Date::parse(value)) {
    if (!f.due_from) f.due_from = *d;
    if (!f.due_to) f.due_to = *d;
  }
}

// `>` and `<` are strict for counts, so they move the bound by one (stopping at the type's ends).
void merge_points(SearchFilters& f, std::string_view value) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.starts_with(">=")) {
    if (auto n = parse_count(value.substr(2))) f.points_min = *n;
  } else if (value.starts_with(">")) {
    if (auto n = parse_count(value.substr(1))) f.points_min = *n == kMax ? kMax : *n + 1;
  } else if (value.starts_with("<=")) {
    if (auto n = parse_count(value.substr(2))) f.points_max = *n;
  } else if (value.starts_with("<")) {
    if (auto n = parse_count(value.substr(1))) f.points_max = *n == 0 ? 0 : *n - 1;
  } else if (auto n = parse_count(value)) {
    f.points = *n;
  }
}

void append_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < s.size(); ++k) unicode::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// The offset in `body` of the character whose lower-cased form covers offset `p` of the
// lower-cased body. Lower-casing works character by character in the root locale, and the one
// context-dependent rule (final sigma) never changes a length, so the lengths of the single
// characters' lower-case forms add up to the offsets of the whole lower-cased text.
std::size_t stored_offset(std::string_view body, std::size_t p) {
  std::size_t lowered = 0;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t at = i;
    std::size_t len = 1;
    if (static_cast<unsigned char>(body[i]) < 0x80) {
      ++i;
    } else {
      unicode::next_code_point(body, i);
      len = unicode::to_lower(body.substr(at, i - at)).size();
    }
    if (p < lowered + len) return at;
    lowered += len;
  }
  return body.size();
}

std::string mark_all(std::string_view piece, std::string_view term) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = piece.find(term); at != std::string_view::npos;
       at = piece.find(term, from)) {
    out.append(piece.substr(from, at - from));
    out.append(kMarkOpen);
    out.append(term);
    out.append(kMarkClose);
    from = at + term.size();
  }
  out.append(piece.substr(from));
  return out;
}

// Binds the values and reads the task hits of every row, in row order.
Result<std::vector<SearchHit>> hits_of(index::sqlite::Statement& stmt,
                                       const std::vector<BindValue>& values,
                                       std::string_view default_matched_field) {
  if (auto s = bind_values(stmt, values); !s) return std::unexpected(as_search_error(s.error()));
  std::vector<SearchHit> hits;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(as_search_error(more.error()));
    if (!*more) return hits;
    auto hit = task_hit_from_row(stmt, default_matched_field);
    if (!hit) return std::unexpected(std::move(hit.error()));
    hits.push_back(std::move(*hit));
  }
}

// The task statements of one search. Unless its plan walks the rows in the order asked for, the
// one-step statement reads every column of every selected row before the sort cuts it to the
// limit, so the snippet, the four subqueries and the body prefix run for rows that are then
// thrown away. The search therefore sorts and cuts first,
// reading only row ids and scores (`rank`), then reads the columns of the kept rows (`detail`, with
// the kept row ids bound as a JSON array after its own values). Both sort the same way: equal
// scores (equal update times) by row id, so the cut at the limit is deterministic.
struct TaskStatements {
  std::string one_step;
  std::vector<BindValue> one_step_values;
  std::string rank;
  std::vector<BindValue> rank_values;
  std::string detail;
  std::vector<BindValue> detail_values;
  std::string_view default_matched_field;
  // Whether the rank text is one of few (no list filters); the detail text always is.
  bool keep_rank = false;
  // Whether the one-step statement walks the tasks newest first and stops at the limit, reading
  // the columns of the kept rows only: then it alone is run.
  bool one_step_walks = false;
  // Whether the kept rows are found among the full-text matches: then the detail statement takes
  // the first and the last kept row id and the pointer of the sorted kept row ids after its own
  // values, else the kept row ids as a JSON array.
  bool full_text = false;
  // Filters whose tasks `filtered_task_rows` selects, in place of the rank statement.
  std::optional<SearchFilters> listed;
  std::uint64_t limit = 0;
};

TaskStatements task_statements(bool with_text, const std::string& match,
                               const SearchFilters& filters, std::uint64_t limit) {
  TaskStatements out;
  std::vector<BindValue> filter_values;
  std::string clauses;
  append_filter_clauses(clauses, filter_values, filters);
  const auto limit_value = static_cast<std::int64_t>(limit);
  out.keep_rank = filters.tags.empty() && filters.assignees.empty() && filters.blocks.empty();

  if (with_text) {
    out.full_text = true;
    out.one_step = "SELECT " +
                   fmt::format(fmt::runtime(kTaskColumns), kSnippet, kRank) +
                   " FROM tasks t JOIN tasks_fts f ON f.rowid = t.rowid WHERE tasks_fts MATCH ?" +
                   clauses + " ORDER BY " + std::string(kRank) + " ASC, t.rowid ASC LIMIT ?";
    out.one_step_values.emplace_back(match);
    // Only filters need the task row while ranking.
    const std::string rank(kRank);
    out.rank = clauses.empty()
                   ? "SELECT f.rowid, " + rank + " FROM tasks_fts f WHERE tasks_fts MATCH ? ORDER BY " +
                         rank + " ASC, f.rowid ASC LIMIT ?"
                   : "SELECT t.rowid, " + rank +
                         " FROM tasks t JOIN tasks_fts f ON f.rowid = t.rowid WHERE tasks_fts MATCH ?" +
                         clauses + " ORDER BY " + rank + " ASC, t.rowid ASC LIMIT ?";
    out.rank_values.emplace_back(match);
    // The matches are walked once, from the first kept row to the last, and the kept ones read;
    // the kept row ids must not drive the full-text lookup, which would start it again per row.
    out.detail = "SELECT " + fmt::format(fmt::runtime(kTaskColumns), kSnippet, "0.0") +
                 ", t.rowid FROM tasks_fts f CROSS JOIN tasks t ON t.rowid = f.rowid WHERE "
                 "tasks_fts MATCH ? AND f.rowid BETWEEN ? AND ? AND " +
                 std::string(kKeptFunction) + "(f.rowid, ?)";
    out.detail_values.emplace_back(match);
    out.default_matched_field = "body";
  } else {
    if (has_list_filter(filters)) {
      out.listed = filters;
      out.limit = limit;
    } else {
      // No other index narrows the rows, so the one on the update time gives them in order.
      out.one_step_walks =
          !filters.project && !filters.due_from && !filters.due_to && !filters.parent_id;
    }
    // Newest first; the row id order within one update time is the order of the index on it.
    out.one_step = "SELECT " + fmt::format(fmt::runtime(kTaskColumns), kBodyStart, "0.0") +
                   " FROM tasks t WHERE 1=1" + clauses +
                   " ORDER BY t.updated_at DESC, t.rowid DESC LIMIT ?";
    out.rank = "SELECT t.rowid, 0.0 FROM tasks t WHERE 1=1" + clauses +
               " ORDER BY t.updated_at DESC, t.rowid DESC LIMIT ?";
    out.detail = "SELECT " + fmt::format(fmt::runtime(kTaskColumns), kBodyStart, "0.0") +
                 ", t.rowid FROM tasks t WHERE t.rowid IN (SELECT value FROM json_each(?))";
    out.default_matched_field = "meta";
  }
  for (std::vector<BindValue>* v : {&out.one_step_values, &out.rank_values}) {
    v->insert(v->end(), filter_values.begin(), filter_values.end());
    v->emplace_back(limit_value);
  }
  return out;
}

// Rows kept after ranking, in result order, with their scores.
using RankedRows = std::vector<std::pair<std::int64_t, double>>;

// Reads the columns of the kept rows into their places in `kept`; rows it cannot find stay empty.
Status read_kept(index::sqlite::Connection& conn, const TaskStatements& st, const RankedRows& ranked,
                 std::vector<std::optional<SearchHit>>& kept) {
  std::vector<std::int64_t> rowids;
  rowids.reserve(ranked.size());
  for (const auto& r : ranked) rowids.push_back(r.first);
  std::sort(rowids.begin(), rowids.end());
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (std::size_t i = 0; i < ranked.size(); ++i) slot.emplace(ranked[i].first, i);

  // Bound texts are not copied; they must outlive the statement's use.
  std::vector<BindValue> values = st.detail_values;
  if (st.full_text) {
    values.emplace_back(rowids.front());
    values.emplace_back(rowids.back());
  } else {
    std::string list = "[";
    for (std::int64_t r : rowids) {
      if (list.size() > 1) list += ',';
      list += std::to_string(r);
    }
    list += ']';
    values.emplace_back(std::move(list));
  }
  auto detail = Prepared::make(conn, st.detail, true);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (auto b = bind_values(**detail, values); !b) return std::unexpected(as_search_error(b.error()));
  if (st.full_text) {
    const int rc = sqlite3_bind_pointer((*detail)->raw(), static_cast<int>(values.size()) + 1,
                                        &rowids, kKeptRowsPointer, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(as_search_error(conn.fail(rc)));
  }
  for (;;) {
    auto more = (*detail)->step();
    if (!more) return std::unexpected(as_search_error(more.error()));
    if (!*more) return {};
    auto hit = task_hit_from_row(**detail, st.default_matched_field);
    if (!hit) return std::unexpected(std::move(hit.error()));
    const auto at = slot.find((*detail)->column_int64(kRowId));
    if (at == slot.end()) continue;
    hit->score = ranked[at->second].second;
    kept[at->second] = std::move(*hit);
  }
}

// Runs the rank and detail statements; falls back to the one-step statement when a kept row
// cannot be read back (an index entry without its task row, or a change made by another process
// between the two steps).
Result<std::vector<SearchHit>> task_hits(index::sqlite::Connection& conn, const TaskStatements& st) {
  if (st.one_step_walks) {
    auto stmt = Prepared::make(conn, st.one_step, st.keep_rank);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return hits_of(**stmt, st.one_step_values, st.default_matched_field);
  }
  RankedRows ranked;
  if (st.listed) {
    auto rows = filtered_task_rows(conn, *st.listed, st.limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (std::int64_t r : *rows) ranked.emplace_back(r, 0.0);
  } else {
    auto rank = Prepared::make(conn, st.rank, st.keep_rank);
    if (!rank) return std::unexpected(std::move(rank.error()));
    if (auto b = bind_values(**rank, st.rank_values); !b) {
      return std::unexpected(as_search_error(b.error()));
    }
    for (;;) {
      auto more = (*rank)->step();
      if (!more) return std::unexpected(as_search_error(more.error()));
      if (!*more) break;
      RowReader r(**rank);
      const std::int64_t rowid = (*rank)->column_int64(0);
      const double score = r.real(1);
      if (r.error) return std::unexpected(std::move(*r.error));
      ranked.emplace_back(rowid, score);
    }
  }
  if (ranked.empty()) return std::vector<SearchHit>{};

  std::vector<std::optional<SearchHit>> kept(ranked.size());
  if (auto s = read_kept(conn, st, ranked, kept); !s) return std::unexpected(s.error());
  std::vector<SearchHit> hits;
  hits.reserve(kept.size());
  for (auto& h : kept) {
    if (!h) return query_hits(conn, st.one_step, st.one_step_values, st.default_matched_field);
    hits.push_back(std::move(*h));
  }
  return hits;
}

Result<std::vector<SearchHit>> document_hits(index::sqlite::Connection& conn,
                                             const parser::SearchQuery& query,
                                             const SearchFilters& filters, std::uint64_t limit) {
  std::vector<std::string> terms = query.words;
  terms.insert(terms.end(), query.phrases.begin(), query.phrases.end());
  const bool with_text = !terms.empty();

  std::string sql = "SELECT path, title, body, updated_at FROM docs WHERE 1=1";
  std::vector<BindValue> values;
  if (filters.project) {
    sql += " AND project = ?";
    values.emplace_back(*filters.project);
  }
  for (const std::string& term : terms) {
    // The backslash escapes the pattern characters of the term, so "50%" and "a_b" match only
    // themselves.
    sql += " AND (title LIKE ? ESCAPE '\\' OR body LIKE ? ESCAPE '\\')";
    std::string pattern = like_pattern(term);
    values.emplace_back(pattern);
    values.emplace_back(std::move(pattern));
  }
  sql += " ORDER BY updated_at DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(limit));

  auto stmt = Prepared::make(conn, sql, terms.size() <= kKeptDocumentTerms);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto s = bind_values(**stmt, values); !s) return std::unexpected(as_search_error(s.error()));

  std::vector<SearchHit> hits;
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(as_search_error(more.error()));
    if (!*more) break;
    RowReader r(**stmt);
    SearchHit hit;
    hit.path = r.text(0);
    hit.kind = "doc";
    hit.title = r.optional_text(1).value_or("Untitled");
    const std::string body = r.text(2);
    hit.updated_at = r.text(3);
    if (r.error) {
      return std::unexpected(
          index::sqlite::derived_row_error(*r.error, "docs", (*stmt)->row_key({0})));
    }
    hit.snippet = document_excerpt(body, terms);
    hit.score = with_text ? kDocScoreWithText : 0.0;
    hit.matched_field = with_text ? "body" : "meta";
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

json::Value SearchHit::serialize() const { return record::to_value(*this); }

SearchFilters merge_filters(SearchFilters f, const parser::SearchQuery& query) {
  for (const auto& [key, value] : query.filters) {
    if (key == "status") {
      if (!f.status) f.status = value;
    } else if (key == "project") {
      if (!f.project) f.project = value;
    } else if (key == "parent") {
      if (!f.parent_id) f.parent_id = value;
    } else if (key == "priority") {
      if (!f.priority) f.priority = record::enum_from_name<TaskPriority>(value);
    } else if (key == "due") {
      merge_due(f, value);
    } else if (key == "assignee") {
      append_unique(f.assignees, value);
    } else if (key == "blocks") {
      append_unique(f.blocks, value);
    } else if (key == "points") {
      merge_points(f, value);
    }
  }
  std::vector<std::string> tags;
  tags.reserve(f.tags.size() + query.tags.size());
  for (const std::string& t : f.tags) tags.push_back(unicode::to_lower(t));
  for (const std::string& t : query.tags) tags.push_back(unicode::to_lower(t));
  // Byte order of UTF-8 is code point order.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  f.tags = std::move(tags);
  return f;
}

std::uint64_t effective_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<std::uint64_t>(*limit, 1, kMaxLimit);
}

std::string fts_quote_term(std::string_view word) {
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  });
  if (bare) return std::string(word);
  std::string out = "\"";
  for (char ch : word) {
    if (ch != '"') out += ch;
  }
  out += '"';
  return out;
}

parser::SearchQuery without_nul_bytes(parser::SearchQuery query) {
  // The full-text query language ends a string at NUL; a term that holds one would make the whole
  // query fail to parse. Terms left empty are dropped.
  for (auto* terms : {&query.words, &query.phrases}) {
    for (std::string& t : *terms) std::erase(t, '\0');
    std::erase_if(*terms, [](const std::string& t) { return t.empty(); });
  }
  return query;
}

std::string match_expression(const parser::SearchQuery& query) {
  std::string out;
  auto add = [&out](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  for (const std::string& w : query.words) add(fts_quote_term(w));
  for (const std::string& p : query.phrases) {
    std::string quoted = "\"";
    for (char ch : p) {
      if (ch != '"') quoted += ch;
    }
    quoted += '"';
    add(quoted);
  }
  return out;
}

void append_filter_clauses(std::string& sql, std::vector<BindValue>& values,
                           const SearchFilters& f) {
  // Status and priority take one of four values each, so their indexes select about a quarter
  // of the tasks, which then all have to be sorted. The unary plus keeps those indexes out of the
  // plan: the rows are walked in the order asked for and the walk stops at the limit.
  if (f.status) {
    sql += " AND +t.status = ?";
    values.emplace_back(*f.status);
  }
  if (f.priority) {
    sql += " AND +t.priority = ?";
    values.emplace_back(std::string(record::enum_name(*f.priority)));
  }
  if (f.project) {
    sql += " AND t.project = ?";
    values.emplace_back(*f.project);
  }
  if (f.due_from) {
    sql += " AND t.due >= ?";
    values.emplace_back(f.due_from->to_string());
  }
  if (f.due_to) {
    sql += " AND t.due <= ?";
    values.emplace_back(f.due_to->to_string());
  }
  for (const std::string& tag : f.tags) {
    sql += " AND EXISTS (SELECT 1 FROM task_tags WHERE task_id = t.id AND tag = ?)";
    values.emplace_back(unicode::to_lower(tag));
  }
  for (const std::string& a : f.assignees) {
    sql += " AND EXISTS (SELECT 1 FROM task_assignees WHERE task_id = t.id AND assignee = ?)";
    values.emplace_back(a);
  }
  if (f.parent_id) {
    sql += " AND t.parent_id = ?";
    values.emplace_back(*f.parent_id);
  }
  if (f.points) {
    sql += " AND t.story_points = ?";
    values.emplace_back(static_cast<std::int64_t>(*f.points));
  }
  if (f.points_min) {
    sql += " AND t.story_points >= ?";
    values.emplace_back(static_cast<std::int64_t>(*f.points_min));
  }
  if (f.points_max) {
    sql += " AND t.story_points <= ?";
    values.emplace_back(static_cast<std::int64_t>(*f.points_max));
  }
  for (const std::string& b : f.blocks) {
    sql += " AND EXISTS (SELECT 1 FROM dependencies WHERE task_id = ? AND depends_on = t.id)";
    values.emplace_back(b);
  }
}

Result<SearchHit> task_hit_from_row(const index::sqlite::Statement& row,
                                    std::string_view default_matched_field) {
  RowReader r(row);
  SearchHit hit;
  hit.kind = "task";
  hit.id = r.text(kId);
  hit.path = r.text(kPath);
  hit.title = r.text(kTitle);
  std::string status = r.text(kStatus);
  const std::string priority = r.text(kPriority);
  const std::optional<std::string> due = r.optional_text(kDue);
  hit.snippet = r.text(kSnippetCol);
  hit.score = r.real(kScore);
  const std::optional<std::string> tags_json = r.optional_text(kTagsJson);
  hit.order = r.optional_text(kOrderKey);
  const std::optional<std::string> extra_json = r.optional_text(kExtraJson);
  const std::optional<std::string> assignees_json = r.optional_text(kAssigneesJson);
  hit.updated_at = r.text(kUpdatedAt);
  std::optional<std::string> description = r.optional_text(kDescription);
  const std::optional<std::string> start_date = r.optional_text(kStartDate);
  const std::optional<std::string> estimated_completion = r.optional_text(kEstimatedCompletion);
  const std::optional<std::string> completed_at = r.optional_text(kCompletedAt);
  hit.story_points = r.optional_u32(kStoryPoints);
  hit.parent_id = r.optional_text(kParentId);
  const std::int64_t checklist_counts = r.int64(kChecklistCounts);
  hit.checklist_total = static_cast<std::uint32_t>(checklist_counts >> 32);
  hit.checklist_done = static_cast<std::uint32_t>(checklist_counts & 0xffffffff);
  hit.sprint = r.optional_text(kSprint);
  if (r.error) {
    // The computed columns come from rows kept under the task's id; its row names them too.
    return std::unexpected(
        index::sqlite::derived_row_error(*r.error, "tasks", row.row_key({kId, kPath})));
  }

  if (!status.empty()) hit.status = std::move(status);
  hit.priority = record::enum_from_name<TaskPriority>(priority);
  hit.due = date_of(due);
  hit.start_date = date_of(start_date);
  hit.estimated_completion = date_of(estimated_completion);
  if (completed_at) {
    if (auto t = Instant::parse_rfc3339(*completed_at)) hit.completed_at = *t;
  }
  hit.assignees = texts_of(assignees_json);
  hit.tags = texts_of(tags_json);
  hit.matched_field = matched_field_of(hit.snippet, hit.title, default_matched_field);
  if (extra_json) {
    if (auto v = json::parse(*extra_json); v && v->is_object()) hit.extra = std::move(*v);
  }
  if (description) hit.extra["description"] = std::move(*description);
  return hit;
}

Result<std::vector<SearchHit>> query_hits(index::sqlite::Connection& conn, std::string_view sql,
                                          const std::vector<BindValue>& values,
                                          std::string_view default_matched_field) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(as_search_error(stmt.error()));
  return hits_of(*stmt, values, default_matched_field);
}

std::string like_pattern(std::string_view term) {
  std::string out = "%";
  for (char ch : term) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

std::string document_excerpt(std::string_view body, const std::vector<std::string>& terms) {
  if (terms.empty()) return first_chars(body, kPreviewChars);
  const std::string lower_body = unicode::to_lower(body);
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    const std::size_t found = lower_body.find(unicode::to_lower(term));
    if (found == std::string::npos) continue;

    // The occurrence was found in the lower-cased body; the window is cut from the stored one.
    const std::size_t p = is_ascii(body) ? found : stored_offset(body, found);
    const std::size_t lo = p < kExcerptMargin ? 0 : p - kExcerptMargin;
    const std::size_t hi = std::min(p + term.size() + kExcerptMargin, body.size());
    // From the first character boundary at or after lo to the last one at or before hi.
    std::size_t start = std::string_view::npos, end = 0;
    for (std::size_t i = 0; i <= hi;) {
      if (start == std::string_view::npos && i >= lo) start = i;
      end = i;
      if (i >= body.size()) break;
      unicode::next_code_point(body, i);
    }
    if (start == std::string_view::npos || start > end) start = 0;
    return mark_all(body.substr(start, end - start), term);
  }
  return first_chars(body, kPreviewChars);
}

Result<std::vector<SearchHit>> run_search(index::sqlite::Connection& conn, std::string_view query_text,
                                          const SearchFilters& caller_filters,
                                          const SearchOptions& options) {
  const parser::SearchQuery query = without_nul_bytes(parser::parse_query(query_text));
  const SearchFilters filters = merge_filters(caller_filters, query);
  const std::uint64_t limit = effective_limit(options.limit);
  const bool with_text = !query.words.empty() || !query.phrases.empty();
  if (with_text) {
    if (auto s = install_ranking(conn); !s) return std::unexpected(as_search_error(s.error()));
    if (auto s = install_kept_function(conn); !s) {
      return std::unexpected(as_search_error(s.error()));
    }
  }
  auto reads = PageCacheReads::begin(conn);
  if (!reads) return std::unexpected(std::move(reads.error()));

  auto hits = task_hits(
      conn, task_statements(with_text, with_text ? match_expression(query) : std::string(), filters,
                            limit));
  if (!hits) return std::unexpected(std::move(hits.error()));

  const bool task_only_filter = filters.status || filters.priority || filters.due_from ||
                                filters.due_to || filters.parent_id || filters.points ||
                                filters.points_min || filters.points_max || !filters.tags.empty() ||
                                !filters.assignees.empty() || !filters.blocks.empty();
  if (options.include_docs && !task_only_filter) {
    auto docs = document_hits(conn, query, filters, limit);
    if (!docs) return std::unexpected(std::move(docs.error()));
    hits->insert(hits->end(), std::make_move_iterator(docs->begin()),
                 std::make_move_iterator(docs->end()));
  }

  // Stable: equal scores keep tasks before documents and each in statement order. Without text
  // every hit scores 0, so that order is already the result.
  if (with_text) {
    std::stable_sort(hits->begin(), hits->end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score < b.score; });
  }
  if (hits->size() > limit) hits->resize(limit);
  return hits;
}

}  // namespace corvane::search
