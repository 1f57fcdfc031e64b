#include "search/ranking.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/sqlite.h"

namespace corvane::search {
namespace {

// bm25's two constants, with SQLite's values.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// One indexed read of a row's token count walks the size table's b-tree from its root, while the
// single pass over all of them steps from one row to the next: a read costs several pass rows.
// The pass is taken when the query's most frequent phrase occurs in at least one row in this
// many; the search benchmark is where to check that share again.
constexpr std::int64_t kLookupPerPassRow = 6;

// Every row's stored token counts, read directly in the format FTS5 writes them today, where bm25
// reads them through the engine. The ranking test compares the two scores bit for bit; run it
// again whenever SQLite is upgraded.
constexpr const char* kSizesSql = "SELECT id, sz FROM tasks_fts_docsize ORDER BY id";

// What a query computes once: SQLite's bm25 state, and the token counts of all rows when they
// were read in one pass: the row ids ascending and each row's count beside its id (-1 for a row
// whose record is damaged).
struct RankData {
  std::vector<double> idf;
  std::vector<double> freq;
  double avgdl = 0.0;
  std::vector<sqlite3_int64> ids;
  std::vector<int> sizes;
  // Where the last row was found: the matches come in ascending row id order, so the next one
  // lies at or after it.
  std::size_t last = 0;
};

// The row's total token count from its stored sizes, one varint per column and nothing more;
// false for a record FTS5 itself would call corrupt.
bool total_size(const unsigned char* blob, int bytes, int columns, int& total) {
  const std::string_view record(reinterpret_cast<const char*>(blob),
                                static_cast<std::size_t>(bytes));
  std::uint32_t sum = 0;
  std::size_t at = 0;
  for (int c = 0; c < columns; ++c) {
    std::uint64_t v = 0;
    if (!index::sqlite::read_varint(record, at, v)) return false;
    // Cut to 32 bits, as FTS5 reads its sizes.
    sum += static_cast<std::uint32_t>(v);
  }
  total = static_cast<int>(sum);
  return at == record.size();
}

// Reads every row's token count in one pass, in row id order. The row ids need not lie close
// together: every update of a task gives it a new one, so after a few rounds of updates they are
// spread far wider than the rows are many. On any failure the lists stay empty and each row is
// looked up on its own, which reports a failure the way bm25 would.
void read_all_sizes(sqlite3* db, int columns, std::int64_t rows, RankData& data) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db, kSizesSql, -1, &raw, nullptr);
  // Finalized also when a full memory unwinds through here.
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
  if (prepared != SQLITE_OK) return;
  // `rows` comes from the index's own count, which the caller has bounded by the rows a phrase
  // matched.
  const auto counted = static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
  data.ids.reserve(counted);
  data.sizes.reserve(counted);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 1));
    int total = 0;
    // A row whose record is damaged keeps -1, to be looked up (and reported) on its own.
    if (!total_size(blob, sqlite3_column_bytes(stmt.get(), 1), columns, total)) total = -1;
    data.ids.push_back(sqlite3_column_int64(stmt.get(), 0));
    data.sizes.push_back(total);
  }
  if (rc != SQLITE_DONE) {
    data.ids = {};
    data.sizes = {};
  }
}

// Where row id `id` is in the pass's list, or the list's end. The search starts from the last
// row found and widens its steps ahead of it, so matches in ascending order cost a step or two
// each; a row id below the last one is searched for in the whole list.
std::size_t find_row(RankData& data, sqlite3_int64 id) {
  const std::vector<sqlite3_int64>& ids = data.ids;
  const std::size_t n = ids.size();
  // Every row id before `lo` is below `id`.
  std::size_t lo = data.last < n && ids[data.last] <= id ? data.last : 0;
  std::size_t hi = lo;
  for (std::size_t step = 1; hi < n && ids[hi] < id; step *= 2) {
    lo = hi + 1;
    hi = lo + std::min(step, n - lo);
  }
  // Either `hi` is the end or the row id there is at least `id`.
  const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(hi + 1, n));
  const auto at = std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(lo), end, id);
  if (at == end || *at != id) return n;
  data.last = static_cast<std::size_t>(at - ids.begin());
  return data.last;
}

// SQLite's bm25 state for this query: the average row length and each phrase's IDF, computed
// from the same calls and in the same order as bm25 does, so the scores match bit for bit.
int make_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
              RankData*& out) {
  auto data = std::make_unique<RankData>();
  const int phrases = api->xPhraseCount(fts);
  data->idf.assign(static_cast<std::size_t>(phrases), 0.0);
  data->freq.assign(static_cast<std::size_t>(phrases), 0.0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK) data->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  sqlite3_int64 most_hits = 0;
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits,
                           [](const Fts5ExtensionApi*, Fts5Context*, void* count) {
                             ++*static_cast<sqlite3_int64*>(count);
                             return SQLITE_OK;
                           });
    if (rc == SQLITE_OK) {
      double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                            (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      data->idf[static_cast<std::size_t>(i)] = idf;
      most_hits = std::max(most_hits, hits);
    }
  }
  if (rc != SQLITE_OK) return rc;
  if (most_hits * kLookupPerPassRow >= rows) {
    read_all_sizes(sqlite3_context_db_handle(ctx), api->xColumnCount(fts), rows, *data);
  }
  RankData* raw = data.release();
  // On failure the function given here frees the data.
  rc = api->xSetAuxdata(fts, raw, [](void* p) { delete static_cast<RankData*>(p); });
  if (rc == SQLITE_OK) out = raw;
  return rc;
}

// The row's total token count: from the single pass when it was taken and holds the row, else
// looked up as bm25 does.
int row_size(const Fts5ExtensionApi* api, Fts5Context* fts, RankData& data, int& size) {
  const std::size_t at = find_row(data, api->xRowid(fts));
  if (at < data.sizes.size() && data.sizes[at] >= 0) {
    size = data.sizes[at];
    return SQLITE_OK;
  }
  return api->xColumnSize(fts, -1, &size);
}

// How often each phrase occurs in the row. Each phrase's own positions are counted, which is
// cheaper than building the row's whole list of occurrences and gives the same sums as bm25
// without column weights.
int count_instances(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<double>& freq) {
  std::fill(freq.begin(), freq.end(), 0.0);
  int rc = SQLITE_OK;
  for (std::size_t i = 0; rc == SQLITE_OK && i < freq.size(); ++i) {
    Fts5PhraseIter it{};
    int column = 0;
    int offset = 0;
    rc = api->xPhraseFirst(fts, static_cast<int>(i), &it, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) {
      freq[i] += 1.0;
    }
  }
  return rc;
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
          sqlite3_value** /*argv*/) {
  if (argc != 0) {
    sqlite3_result_error(ctx, "task_rank takes no column weights", -1);
    return;
  }
  try {
    auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0));
    int rc = data ? SQLITE_OK : make_data(api, fts, ctx, data);
    if (rc == SQLITE_OK) rc = count_instances(api, fts, data->freq);
    int size = 0;
    if (rc == SQLITE_OK) rc = row_size(api, fts, *data, size);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    // The same expression, in the same order, as bm25's.
    const double d = static_cast<double>(size);
    double score = 0.0;
    for (std::size_t i = 0; i < data->idf.size(); ++i) {
      score += data->idf[i] * ((data->freq[i] * (kK1 + 1.0)) /
                               (data->freq[i] + kK1 * (1 - kB + kB * d / data->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

Status install_ranking(index::sqlite::Connection& conn) {
  return conn.install_once(kRankFunction, [](index::sqlite::Connection& c) -> Status {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(c.raw(), "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) return std::unexpected(c.fail(rc));
    if (api == nullptr || api->iVersion < 2) {
      return std::unexpected(c.fail(SQLITE_ERROR, "full-text search is not available"));
    }
    rc = api->xCreateFunction(api, std::string(kRankFunction).c_str(), nullptr, &rank, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(c.fail(rc));
    return {};
  });
}

}  // namespace corvane::search
