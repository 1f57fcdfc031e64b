#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// Whether a structure record marks itself as of a later form than the one this program knows
// (as a later SQLite writes it).
bool of_later_form(std::string_view record);

// The most levels a full-text table's structure record may hold before it is rebuilt.
inline constexpr std::size_t kMostFullTextLevels = 64;

// The format of the full-text records that FTS5 of this SQLite writes, which the table's settings
// name; FTS5 opens no table whose settings name another.
inline constexpr std::int64_t kFullTextFormat = 4;

// The full-text table's settings, as the schema writes them and the merge policy counts on them:
// the tokenizer of the task entries; the segments a level gathers before a step merges it (FTS5's
// 'usermerge'); the segments at which FTS5 merges a level inside one write ('crisismerge').
inline constexpr std::string_view kFullTextTokenizer = "unicode61 remove_diacritics 2";
inline constexpr std::string_view kFullTextLevelFullText = "16";
inline constexpr std::string_view kFullTextCrisisMergeText = "64";

// The number a text of decimal digits says, at compile time.
constexpr std::size_t decimal(std::string_view digits) {
  std::size_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
  return n;
}
inline constexpr std::size_t kFullTextLevelFull = decimal(kFullTextLevelFullText);
inline constexpr std::size_t kFullTextCrisisMerge = decimal(kFullTextCrisisMergeText);

// Takes a step of merging the segments of `tasks_fts` when they call for one, inside the caller's
// transaction; each transaction that writes the full-text entries of a task calls it before it
// writes them. Once the record holds many levels, the step rebuilds the table's entries from
// `tasks` instead.
[[nodiscard]] Status merge_full_text(sqlite::Connection& conn);

// What is wrong with the full-text table as a whole, seen from its structure record.
enum class FullTextDamage {
  None,
  // The record is missing, or FTS5 cannot read it.
  Unreadable,
  // The record is empty, which FTS5 reads as an index without entries.
  Empty,
  // It holds more than `kMostFullTextLevels` levels.
  TooManyLevels,
  // It holds no segment while some task has a word to index.
  NoSegments,
  // FTS5 refuses to open it: the row of its records' format is missing from its settings, or
  // names another format.
  Settings,
};

struct FullTextCheck {
  FullTextDamage damage = FullTextDamage::None;
  // The levels the record holds, when it could be read.
  std::size_t levels = 0;
};

// The line that tells the user the full-text table of the index at `db_path` was rebuilt from
// the tasks, and what `check` found.
std::string full_text_rebuilt_text(const std::filesystem::path& db_path, const FullTextCheck& check);

// Reads the structure record (one row), and only when it lists no segment also whether some task
// has a word to index. Reads nothing else of the table: damage in its pages stays unseen until
// FTS5 reads them.
[[nodiscard]] Result<FullTextCheck> check_full_text(sqlite::Connection& conn);

// Rebuilds the entries of `tasks_fts` from `tasks` inside the caller's transaction, merged into
// one segment. Settings that do not name the format FTS5 writes are written again as the schema
// steps leave them, and a structure record FTS5 cannot read is emptied, which FTS5 reads as an
// empty index: the table then cannot even be opened otherwise.
[[nodiscard]] Status rebuild_full_text(sqlite::Connection& conn);

// `rebuild_full_text` in a write transaction of its own; every other row stays.
[[nodiscard]] Status rebuild_full_text_table(sqlite::Connection& conn);

// Whether an extended result code is FTS5 reporting damage to its own records.
bool is_full_text_damage(int extended_code);

}  // namespace corvane::index
