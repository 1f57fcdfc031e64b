#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "common/time.h"
#include "index/index_db.h"
#include "index/sqlite.h"
#include "store/root_dir.h"

namespace corvane {

extern const std::string_view kAdminIndexStatsDoc;

// How far the derived index is in step with the project's task, document, sprint and milestone
// files.
struct AdminIndexStats {
  std::uint64_t tasks_indexed = 0;
  std::uint64_t docs_indexed = 0;
  std::uint64_t files_on_disk = 0;
  std::uint64_t orphaned_rows = 0;
  std::uint64_t missing_from_index = 0;
  std::uint64_t stale_rows = 0;
  std::optional<Instant> last_indexed_at;
  std::uint64_t db_size_bytes = 0;

  template <class V>
  static void describe(V& v) {
    using S = AdminIndexStats;
    v.record("AdminIndexStats", kAdminIndexStatsDoc);
    v.field("tasks_indexed", &S::tasks_indexed, record::Doc{"Rows in the `tasks` table."});
    v.field("docs_indexed", &S::docs_indexed, record::Doc{"Rows in the `docs` table."});
    v.field("files_on_disk", &S::files_on_disk,
            record::Doc{"Total `.md` files found on disk under `tasks/`, `docs/`, `sprints/`,\n"
                        "and `milestones/`."});
    v.field("orphaned_rows", &S::orphaned_rows,
            record::Doc{"`files_meta` rows whose backing file no longer exists on disk."});
    v.field("missing_from_index", &S::missing_from_index,
            record::Doc{"Disk files with no `files_meta` row (never indexed or pruned from the "
                        "cache)."});
    v.field("stale_rows", &S::stale_rows,
            record::Doc{"`files_meta` rows where the stored `mtime_ns` differs from the current\n"
                        "filesystem mtime (potentially stale \u2014 content may or may not have "
                        "changed)."});
    v.field("last_indexed_at", &S::last_indexed_at,
            record::Doc{"Latest `last_indexed_at` timestamp across all `files_meta` rows."});
    v.field("db_size_bytes", &S::db_size_bytes,
            record::Doc{"File size of the SQLite database on disk in bytes."});
  }

  friend bool operator==(const AdminIndexStats&, const AdminIndexStats&) = default;
};

}  // namespace corvane

namespace corvane::index {

// Compares the index with the files on disk beneath the project folder `root` (named by the
// project's root, as the index keys its files) under the handle's lock; changes nothing.
// File-system problems are never errors; SQLite failures are `Index`.
[[nodiscard]] Result<AdminIndexStats> index_stats(const index::IndexHandle& handle,
                                                  const store::RootDir& root);

// The greatest `last_indexed_at` of `files_meta`, absent when the table is empty.
[[nodiscard]] Result<std::optional<std::string>> last_indexed_at(sqlite::Connection& conn);

// The UTC instant of an RFC 3339 date-time with any offset; absent for any other text.
std::optional<Instant> parse_timestamp(std::string_view text);

}  // namespace corvane::index
