/*
 * Measures how far the SQLite index and the project's files on disk have drifted apart. The stats
 * call takes the handle's lock first and holds it to the end, so its queries share one locked
 * connection. It gathers the paths on disk into a set, which must be complete before the indexed
 * rows are walked against it. SQLite failures end the call with an error, while a file that cannot
 * be queried only affects the figures.
 */
#include "index/admin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_set>

#include "store/paths.h"

namespace corvane {

const std::string_view kAdminIndexStatsDoc =
    "Index-health summary returned by the `index_stats` IPC command and the\n"
    "`index-stats` CLI subcommand. Used by the Settings \u2192 Advanced panel to show\n"
    "sync state between the SQLite cache and the on-disk Markdown corpus.";

}  // namespace corvane

namespace corvane::index {
namespace {

constexpr std::string_view kCompared[] = {"tasks", "docs", "sprints", "milestones"};
// Must name the kinds kept in the folders of kCompared: a kind without its folder would count as
// orphaned, a folder without its kind as missing.
constexpr std::string_view kComparedKinds = "kind IN ('task','doc','sprint','milestone')";

// Reads one integer from the first row, 0 when there is no row. The cast would wrap a negative
// value, so use it for counts only.
[[nodiscard]] Result<std::uint64_t> count(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return 0u;
  auto n = (*stmt)->column_strict_int64(0);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

// Nanoseconds since the epoch; nothing when the file cannot be queried (a link leading out of
// the project included), 0 before the epoch.
std::optional<std::int64_t> current_mtime_ns(const store::RootDir& root, const std::string& path) {
  auto found = store::stat_in(root, path);
  if (!found || !*found) return std::nullopt;
  const struct stat& st = **found;
  if (st.st_mtim.tv_sec < 0) return 0;
  std::int64_t out = 0;
  // Seconds are scaled to nanoseconds with overflow checks: 1700000000 s and 5 ns give
  // 1700000000000000005, while a time past the signed 64-bit range gives 0 instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             std::int64_t{1'000'000'000}, &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &out)) {
    return 0;
  }
  return out;
}

// The size of the index's file, looked up in its held folder when it has one.
std::uint64_t db_size_or_zero(const IndexHandle& handle) {
  struct stat st {};
  const std::filesystem::path& path = handle.db_path();
  const int looked =
      handle.data_dir().valid()
          ? ::fstatat(handle.data_dir().fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW)
          : ::stat(path.c_str(), &st);
  if (looked != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The path of the row whose time of indexing is the greatest, as MAX compares them (a blob above
// every text); empty when it cannot be read.
std::string path_of_latest_indexed(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT path FROM files_meta ORDER BY last_indexed_at DESC LIMIT 1");
  if (!stmt) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  return stmt->row_key({0});
}

}  // namespace

Result<std::optional<std::string>> last_indexed_at(sqlite::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT MAX(last_indexed_at) FROM files_meta");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // MAX over an empty table still yields one row, holding NULL, so the null check is what detects
  // an empty table.
  if (!*row || (*stmt)->column_is_null(0)) return std::nullopt;
  auto text = (*stmt)->column_strict_text(0);
  if (!text) {
    // The aggregate row carries no path, so a second query finds the row to name in the error.
    return std::unexpected(
        sqlite::derived_row_error(text.error(), "files_meta", path_of_latest_indexed(conn)));
  }
  return std::optional<std::string>(std::move(*text));
}

std::optional<Instant> parse_timestamp(std::string_view text) {
  auto t = Instant::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

Result<AdminIndexStats> index_stats(const index::IndexHandle& handle, const store::RootDir& root) {
  auto lock = handle.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  sqlite::Connection& conn = lock->conn();
  AdminIndexStats stats;

  auto tasks = count(conn, "SELECT COUNT(*) FROM tasks");
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  stats.tasks_indexed = *tasks;
  auto docs = count(conn, "SELECT COUNT(*) FROM docs");
  if (!docs) return std::unexpected(std::move(docs.error()));
  stats.docs_indexed = *docs;

  std::unordered_set<std::string> on_disk;
  for (std::string_view dir : kCompared) {
    store::visit_layout_folder(root, dir,
                               [&](const std::filesystem::path& p) { on_disk.insert(path_text(p)); });
  }
  stats.files_on_disk = on_disk.size();

  // One pass over the indexed rows: paths are unique in files_meta, so the rows found on disk
  // tell both the orphans and the files missing from the index.
  {
    // The comparison turns any integer other than 1 into 0, so the loop needs to test only for 0.
    auto stmt = conn.prepare(fmt::format(
        "SELECT path, parsed_ok = 1, mtime_ns FROM files_meta WHERE {}", kComparedKinds));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::uint64_t found = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // Reads the path from the statement's current row, so it must run before the next step.
      const auto refused = [&](const OpError& e) {
        return std::unexpected(sqlite::derived_row_error(e, "files_meta", stmt->row_key({0})));
      };
      auto path = stmt->column_strict_text(0);
      if (!path) return refused(path.error());
      if (on_disk.contains(*path)) {
        ++found;
      } else {
        ++stats.orphaned_rows;
      }
      auto parsed_ok = stmt->column_strict_int64(1);
      if (!parsed_ok) return refused(parsed_ok.error());
      // Rows not parsed successfully skip the staleness check, but have already counted as found
      // or orphaned.
      if (*parsed_ok == 0) continue;
      auto stored = stmt->column_strict_int64(2);
      if (!stored) return refused(stored.error());
      auto current = current_mtime_ns(root, *path);
      // A file whose time cannot be read is not stale, so a deleted one counts only as orphaned.
      if (current && *current != *stored) ++stats.stale_rows;
    }
    // Cannot go below zero, since each unique path is found at most once. With 10 files and 9
    // rows, 7 of them found, 2 rows are orphaned and 3 files missing.
    stats.missing_from_index = on_disk.size() - found;
  }

  auto last = last_indexed_at(conn);
  if (!last) return std::unexpected(std::move(last.error()));
  // A stored text that does not parse leaves the field absent and does not fail the call.
  if (*last) stats.last_indexed_at = parse_timestamp(**last);

  stats.db_size_bytes = db_size_or_zero(handle);
  return stats;
}

}  // namespace corvane::index
