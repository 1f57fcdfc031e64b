#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "index/sqlite.h"

namespace corvane::index {

// One level of the full-text index as FTS5 records it: how many of its segments (the oldest ones)
// an unfinished merge is taking in, and the leaf pages of each segment, oldest first.
struct FullTextLevel {
  std::uint32_t merging = 0;
  std::vector<std::uint32_t> segment_pages;

  bool operator==(const FullTextLevel&) const = default;
};

// The levels held in FTS5's structure record of a full-text table, newest level first; nothing
// when the record is not in the form this program knows.
std::optional<std::vector<FullTextLevel>> decode_full_text_levels(std::string_view record);

// Takes one step of merging the segments of `tasks_fts`, inside the caller's transaction; each
// transaction that writes the full-text entries of a task takes one before it writes them.
[[nodiscard]] Status merge_full_text(sqlite::Connection& conn);

}  // namespace corvane::index
