/*
 * Brings the stored index in line with the Markdown files on disk, either by rebuilding it as a
 * whole or by reindexing file by file and removing rows whose file is gone. Both operations end by
 * recording an audit entry, so a run that fails earlier records none here. Their previews write no
 * rows: they compare stored rows or counts with a walk of the same folders. The folder table and
 * the row query work as a pair, since a stored path is judged an orphan by its absence from that
 * walk, compared as exact text.
 */
#include "ops/index_ops.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/diag.h"
#include "index/indexer.h"
#include "index/rebuild.h"
#include "ops/index_repair.h"
#include "ops/mutation.h"
#include "store/paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane::index";

using ReindexFn = Result<bool> (*)(const index::IndexHandle&, const Project&, const fs::path&);

// The folders whose Markdown files the index operations walk, in walking order, with the routine
// that reindexes each; epics/ is not among them.
struct KindDir {
  std::string_view dir;
  ReindexFn reindex;
};
// The kinds listed in `kRowsSql` must match these folders. A kind selected there whose folder is
// not walked would have its rows taken for orphans and pruned by a reconcile.
constexpr std::array<KindDir, 4> kKindDirs{{
    {"tasks", &index::reindex_task_file},
    {"docs", &index::reindex_doc_file},
    {"sprints", &index::reindex_sprint_file},
    {"milestones", &index::reindex_milestone_file},
}};

constexpr std::string_view kRowsSql =
    "SELECT path, mtime_ns FROM files_meta WHERE kind IN ('task','doc','sprint','milestone')";

// Runs a query that yields one integer in its first column. A query without a row is an error
// rather than a zero, so an empty table must be counted with COUNT(*), which still returns a row.
Result<std::int64_t> count_rows(index::sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(OpError::index("query returned no rows"));
  return (*stmt)->column_strict_int64(0);
}

// The modification time as the index stores it; 0 when unreadable (a link leading out of the
// project included) or before the epoch.
std::int64_t mtime_ns(const store::RootDir& root, const fs::path& p) {
  auto found = store::stat_in(root, p);
  if (!found || !*found || (*found)->st_mtim.tv_sec < 0) return 0;
  const struct timespec& t = (*found)->st_mtim;
  // The cast comes before the product so that it is computed in 64 bits: 2 s and 5 ns give
  // 2'000'000'005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The (path, mtime_ns) rows of the reconciled kinds, read completely under the lock.
Result<std::vector<std::pair<std::string, std::int64_t>>> reconciled_rows(const OpContext& ctx) {
  // The lock lasts until this function returns, so callers get a plain copy and can change the
  // index while looping over it, with no statement still open on the rows.
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stmt = lock->conn().prepare_cached(kRowsSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto path = (*stmt)->column_strict_text(0);
    if (!path) return std::unexpected(std::move(path.error()));
    rows.emplace_back(std::move(*path), (*stmt)->column_int64(1));
  }
  return rows;
}

}  // namespace

// ---- index.rebuild --------------------------------------------------------------------------

json::Value IndexRebuildOp::input_schema() const {
  return schema::root_schema<IndexRebuildInput>();
}

json::Value IndexRebuildOp::output_schema() const {
  return schema::root_schema<IndexRebuildOutput>();
}

Result<json::Value> IndexRebuildOp::execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const {
  const auto start = std::chrono::steady_clock::now();
  // A rebuild the repairs on this operation's way made (another program's trigger or view met
  // before the write, an index found empty) is this one, with its time: the index was rebuilt
  // under the project lock this operation holds, and nothing changed since.
  const std::optional<repair::RebuildMade> made = repair::RebuildsMade::take();
  // A failure to tell leaves it to the rebuild in place, which meets the same damage if any.
  auto why = made && made->fresh ? Result<std::optional<std::string>>()
                                 : repair::needs_fresh_rebuild(ctx.index);
  std::optional<std::string> fresh_reason;
  Result<index::RebuildCounts> counts = index::RebuildCounts{};
  // Three ways lead to the counts: a reason for a fresh file wins, then the counts of a rebuild
  // already made, and otherwise a rebuild in place. A rebuild already made in a fresh file skips
  // the check, while one made in place is still checked and can be followed by a fresh one.
  if (why && *why) {
    fresh_reason = std::move(**why);
  } else if (made) {
    counts = made->counts;
  } else {
    counts = index::rebuild_all(ctx.index, ctx.project);
    // Only an index error whose SQLite code concerns the file itself leads to a fresh file. Any
    // other failure stays in `counts` and is returned below.
    if (!counts && counts.error().kind() == OpError::Kind::Index &&
        index::of_the_file(counts.error().sqlite_code())) {
      // The derived rows cannot even be cleared where they are: the file is damaged, or holds
      // rows that contradict what the program writes.
      fresh_reason = fmt::format("{} is damaged in its rows ({})", path_text(ctx.index.db_path()),
                                 counts.error().message());
    }
  }
  if (fresh_reason) {
    auto fresh = repair::rebuild_in_fresh_file(ctx.project, ctx.index);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    diag::notice(kTarget, fresh->told_rebuilt(*fresh_reason));
    // The fresh index is in place: what failed after it does not undo the rebuild.
    for (std::string& line : fresh->warnings) diag::warn(kTarget, std::move(line));
    // This also replaces the error a failed rebuild in place left in `counts`; without it the
    // operation would fail despite the new index.
    counts = fresh->counts;
  }
  // The time of a rebuild made beforehand is added, as `start` was taken after it: 300 ms there
  // and 5 ms here report 305. The audit write below is not included.
  const auto elapsed =
      std::chrono::steady_clock::now() - start + (made ? made->took : std::chrono::nanoseconds{});
  if (!counts) return std::unexpected(std::move(counts.error()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The total covers tasks and docs only, and is widened to 64 bits before the addition.
  const IndexRebuildOutput out{
      static_cast<std::uint64_t>(counts->tasks_indexed) + counts->docs_indexed,
      static_cast<std::uint64_t>(ms)};
  // The index has already been rebuilt at this point, so a failure here reports an error without
  // bringing the earlier index back.
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, {}, std::nullopt); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(out);
}

Result<OperationPreview> IndexRebuildOp::preview(const OpContext& ctx, json::Value) const {
  std::int64_t tasks = 0;
  // The block releases the index lock before the folders are walked, so the disk work does not
  // hold it.
  std::int64_t docs = 0;
  {
    auto lock = ctx.index.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto t = count_rows(lock->conn(), "SELECT COUNT(*) FROM tasks");
    if (!t) return std::unexpected(std::move(t.error()));
    auto d = count_rows(lock->conn(), "SELECT COUNT(*) FROM docs");
    if (!d) return std::unexpected(std::move(d.error()));
    tasks = *t;
    docs = *d;
  }
  auto root = index::keyed_folder(ctx.project);
  if (!root) return std::unexpected(std::move(root.error()));
  std::size_t files = 0;
  // Files of all four folders are counted, but rows only of tasks and docs, so the two sides can
  // differ on a current index: 3 tasks, 2 docs and 1 sprint show 5 rows and 6 files.
  for (const KindDir& k : kKindDirs) files += store::walk_layout_folder(*root, k.dir).size();
  OperationPreview out;
  out.changes.push_back(
      PreviewChange{path_text(ctx.project.root / ".corvane" / "index.db"), PreviewKind::Update,
                    fmt::format("{} indexed rows ({} tasks, {} docs)", tasks + docs, tasks, docs),
                    fmt::format("full rebuild from {} disk files", files)});
  return out;
}

// ---- index.reconcile ------------------------------------------------------------------------

json::Value IndexReconcileOp::input_schema() const {
  return schema::root_schema<IndexReconcileInput>();
}

json::Value IndexReconcileOp::output_schema() const {
  return schema::root_schema<IndexReconcileOutput>();
}

Result<json::Value> IndexReconcileOp::execute(const OpContext& ctx, json::Value input,
                                              AuditSink& sink) const {
  auto root = index::keyed_folder(ctx.project);
  if (!root) return std::unexpected(std::move(root.error()));
  IndexReconcileOutput out;
  std::unordered_set<std::string> on_disk;
  std::array<std::vector<fs::path>, kKindDirs.size()> files;
  // Every folder is walked before the first file is reindexed, so `on_disk` is complete when the
  // rows are judged.
  for (std::size_t k = 0; k < kKindDirs.size(); ++k) {
    files[k] = store::walk_layout_folder(*root, kKindDirs[k].dir);
    for (const fs::path& p : files[k]) on_disk.insert(path_text(p));
  }
  for (std::size_t k = 0; k < kKindDirs.size(); ++k) {
    for (const fs::path& p : files[k]) {
      // An error ends the run at this file, before any pruning; false merely leaves the file out
      // of `reindexed`.
      auto parsed = kKindDirs[k].reindex(ctx.index, ctx.project, p);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      ++out.scanned;
      if (*parsed) ++out.reindexed;
    }
  }
  // Read after the reindexing, so rows it added are in the list too. `scanned` then grows once per
  // row on top of once per file: 3 files and 4 rows give 7.
  auto rows = reconciled_rows(ctx);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& [path, mtime] : *rows) {
    ++out.scanned;
    if (on_disk.contains(path)) continue;
    if (auto ok = index::remove_path(ctx.index, fs::path(path)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    ++out.pruned;
  }
  if (auto ok = mutation::record_audit(ctx, sink, name(), input, {}, std::nullopt); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record::to_value(out);
}

Result<OperationPreview> IndexReconcileOp::preview(const OpContext& ctx, json::Value) const {
  auto root = index::keyed_folder(ctx.project);
  if (!root) return std::unexpected(std::move(root.error()));
  auto rows = reconciled_rows(ctx);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Keyed by path for the lookup per file; the orphans below therefore come out in no fixed order.
  std::unordered_map<std::string, std::int64_t> stored(rows->begin(), rows->end());
  std::unordered_set<std::string> on_disk;
  OperationPreview out;
  for (const KindDir& k : kKindDirs) {
    for (const fs::path& p : store::walk_layout_folder(*root, k.dir)) {
      std::string text = path_text(p);
      auto it = stored.find(text);
      if (it == stored.end()) {
        out.changes.push_back(PreviewChange{text, PreviewKind::Create, std::nullopt, "missing"});
      } else if (it->second != mtime_ns(*root, p)) {
        // Any difference in time counts as stale, an older file as well as a newer one. A file
        // whose time cannot be read compares as 0, so it is listed unless its row also holds 0.
        out.changes.push_back(PreviewChange{text, PreviewKind::Update, "stale", "reindexed"});
      }
      // Moved from last, because `text` is still needed for the changes above.
      on_disk.insert(std::move(text));
    }
  }
  for (const auto& [path, mtime] : stored) {
    if (!on_disk.contains(path)) {
      out.changes.push_back(PreviewChange{path, PreviewKind::Delete, "orphan", std::nullopt});
    }
  }
  return out;
}

}  // namespace corvane
