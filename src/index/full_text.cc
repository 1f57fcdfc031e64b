#include "index/full_text.h"

#include <cstdint>
#include <limits>
#include <string>

namespace corvane::index {
namespace {

// A transaction that writes the full-text entries of a task leaves them in new small segments,
// and an update's entries stand in for those the older segments still hold for the task: a search
// reads every segment and passes over the replaced entries. FTS5's automatic merging stays off,
// since it works in bursts (a merge of many pages inside whichever write crosses its threshold),
// and each such transaction takes one step of merging instead:
// - a step carries an unfinished merge on, or merges the segments of a level once four of them
//   gather there (the 'merge' command's default). It writes whole terms: it stops at the end of
//   the first term that fills a page, the unit a merge cannot split. Common terms span many pages
//   in the oldest segment, so a step of one page is as short as a step can be.
// - Merging the newer segments among themselves never reaches the oldest and largest one, so the
//   replaced entries would pile up in the newer ones. Once those hold a quarter as many pages as
//   the oldest, a step starts a merge of every segment into one, which the next steps carry on.
//   The index is thus rewritten once for each quarter of it written anew, so the share of merging
//   in a write does not grow with the index.
// - Such a merge leaves its result one level above all others. Levels fill from the bottom, so a
//   level merge reaches the oldest segment only while it sits low, as after a rebuild; that merge
//   would rewrite it as slowly as a merge of everything while the segments arriving on its level
//   pile up until FTS5 merges them all at once. A merge of everything is started in its place.
constexpr std::uint64_t kNewerShare = 4;
constexpr std::size_t kLevelFull = 4;

// FTS5 keeps the list of its segments in the row of this id.
constexpr std::string_view kStructureSql = "SELECT block FROM tasks_fts_data WHERE id = 10";

// A positive count of pages merges a level holding enough segments, or carries an unfinished
// merge on; a negative one first gathers every segment on one level, so that they all become one.
constexpr std::string_view kMergeStep =
    "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', 1)";
constexpr std::string_view kMergeEverything =
    "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', -1)";

// Whether the next step starts a merge of every segment.
bool merge_everything(const std::vector<FullTextLevel>& levels) {
  std::uint64_t total = 0;
  const FullTextLevel* top = nullptr;
  for (const FullTextLevel& level : levels) {
    // An unfinished merge is carried on first.
    if (level.merging > 0) return false;
    for (std::uint32_t pages : level.segment_pages) total += pages;
    if (!level.segment_pages.empty()) top = &level;
  }
  if (top == nullptr) return false;
  const std::uint64_t oldest = top->segment_pages.front();
  const std::uint64_t newer = total - oldest;
  return newer > 0 && (top->segment_pages.size() >= kLevelFull || newer * kNewerShare >= oldest);
}

}  // namespace

std::optional<std::vector<FullTextLevel>> decode_full_text_levels(std::string_view record) {
  // A cookie of four bytes; the number of levels, of segments and of pages ever written; then per
  // level the number of segments an unfinished merge takes in and of segments on it, and per
  // segment its id and its first and last leaf page.
  std::size_t at = 4;
  std::uint64_t level_count = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t written = 0;
  // Later forms of the record mark themselves with these bytes after the cookie.
  constexpr std::string_view kLaterForm("\xff\x00\x00\x01", 4);
  if (record.size() < at || record.substr(at).starts_with(kLaterForm) ||
      !sqlite::read_varint(record, at, level_count) || !sqlite::read_varint(record, at, segment_count) ||
      !sqlite::read_varint(record, at, written)) {
    return std::nullopt;
  }
  // Each level takes two bytes at least, each segment three.
  if (level_count > record.size() || segment_count > record.size()) return std::nullopt;
  std::vector<FullTextLevel> levels(level_count);
  std::uint64_t seen = 0;
  for (FullTextLevel& level : levels) {
    std::uint64_t merging = 0;
    std::uint64_t count = 0;
    if (!sqlite::read_varint(record, at, merging) || !sqlite::read_varint(record, at, count)) return std::nullopt;
    seen += count;
    if (merging > count || seen > segment_count) return std::nullopt;
    level.merging = static_cast<std::uint32_t>(merging);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t id = 0;
      std::uint64_t first = 0;
      std::uint64_t last = 0;
      if (!sqlite::read_varint(record, at, id) || !sqlite::read_varint(record, at, first) ||
          !sqlite::read_varint(record, at, last)) {
        return std::nullopt;
      }
      // The segment a merge is still writing may hold no page yet.
      if (last + 1 < first) return std::nullopt;
      const std::uint64_t pages = last + 1 - first;
      if (pages > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      level.segment_pages.push_back(static_cast<std::uint32_t>(pages));
    }
  }
  if (at != record.size() || seen != segment_count) return std::nullopt;
  return levels;
}

Status merge_full_text(sqlite::Connection& conn) {
  // The record only chooses between two documented commands: when it cannot be read, or is in a
  // form this program does not know (a later SQLite's), the step merges levels only.
  std::string_view merge = kMergeStep;
  if (auto stmt = conn.prepare_cached(kStructureSql)) {
    auto row = (*stmt)->step();
    if (row && *row) {
      auto block = (*stmt)->column_strict_optional_blob(0);
      if (block && *block) {
        auto levels = decode_full_text_levels(**block);
        if (levels && merge_everything(*levels)) merge = kMergeEverything;
      }
    }
  }
  return conn.execute(merge);
}

}  // namespace corvane::index
