#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "index/index_db.h"
#include "project/project.h"

namespace corvane::index {

// What a full rebuild indexed: task and document files that parsed and whose rows were written.
struct RebuildCounts {
  std::uint32_t tasks_indexed = 0;
  std::uint32_t docs_indexed = 0;

  friend bool operator==(const RebuildCounts&, const RebuildCounts&) = default;
};

// Throws away every derived row and indexes every task, document, sprint, milestone and epic
// file of the project again, in one write transaction under the handle's lock; the audit log and
// the idempotency keys stay. Files that do not parse, and files whose rows break a constraint
// (such as a checklist item identifier copied from another task), are recorded in `files_meta`
// as not parsed with a warning, and the rebuild goes on. An unreadable file or any other SQLite
// failure ends it with the index as it was.
[[nodiscard]] Result<RebuildCounts> rebuild_all(const index::IndexHandle& handle,
                                                const Project& project);

// An index or a trigger set aside while tables are filled in bulk, with its stored text.
struct SetAside {
  std::string type;
  std::string name;
  std::string sql;
};

// Drops the indexes and triggers that the query `which` lists (type, name and stored text of each)
// and returns them, to be created again with their stored text before the commit, in the order it
// gives.
[[nodiscard]] Result<std::vector<SetAside>> drop_objects(sqlite::Connection& conn,
                                                         std::string_view which);

// Puts the content of the database of `from` in place of the index's own, page by page, in one
// write transaction of the index's connection: every process that has the index open reads the
// new content once it commits, no file is set aside, and the index file is never missing. Both
// must have the same page size. `between_steps` runs between the steps of the copy, given how
// many of the first pages of `from` are copied so far; it may give their room on the disk back.
[[nodiscard]] Status replace_index_content(
    const index::IndexHandle& index, const index::IndexHandle& from,
    const std::function<void(std::int64_t)>& between_steps = nullptr);

// Rebuilds the full-text table alone from `tasks`, in one write transaction under the handle's
// lock, and merges it into one segment; every other row stays.
[[nodiscard]] Status rebuild_full_text_table(const index::IndexHandle& handle);

}  // namespace corvane::index
