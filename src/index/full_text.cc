#include "index/full_text.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "common/diag.h"

namespace corvane::index {
namespace {

// Each transaction that writes a task's full-text entries takes one step of merging: it starts a
// merge of every segment once the newer segments hold a quarter as many pages as the oldest (or
// its level holds `kOldestLevelFull` segments), carries an unfinished merge on, merges a full
// level, or rebuilds the entries once the structure record holds `kRebuildAt` levels. It predicts
// FTS5 of the SQLite releases the configure step names; the reasons are in docs/architecture.md,
// "The full-text merge policy".
constexpr std::uint64_t kNewerShare = 4;
constexpr std::size_t kLevelFull = kFullTextLevelFull;
constexpr std::size_t kOldestLevelFull = kLevelFull - 1;
constexpr std::size_t kRebuildAt = kMostFullTextLevels - 8;
// The merge of everything starts before the oldest segment's level holds as many segments as FTS5
// merges a level at (a step adds at most one there, the output of a merge it starts), and FTS5's
// crisis merge of a level inside one write stays above both.
static_assert(kOldestLevelFull < kLevelFull && kLevelFull < kFullTextCrisisMerge);

// FTS5 keeps the list of its segments in the row of this id.
constexpr std::string_view kStructureSql = "SELECT block FROM tasks_fts_data WHERE id = 10";

// A positive count of pages merges the level holding the most segments once it holds enough, or
// carries an unfinished merge on; a negative one first gathers every segment on one level, so
// that they all become one.
constexpr std::string_view kMergeLevel =
    "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', 1)";
constexpr std::string_view kCarryOn = "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', 4)";
constexpr std::string_view kMergeEverything =
    "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('merge', -4)";
constexpr std::string_view kRebuild = "INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')";
constexpr std::string_view kOptimize = "INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')";
// FTS5 reads an empty record as an index without segments, which it can then rebuild.
constexpr std::string_view kEmptyStructure =
    "INSERT OR REPLACE INTO tasks_fts_data (id, block) VALUES (10, x'')";


// The structure record's bytes; nothing when the row is missing or holds no bytes (NULL, a
// number). FTS5 reads the bytes of a text as those of a blob, and so does this.
Result<std::optional<std::string>> structure_record(sqlite::Connection& conn) {
  auto stmt = conn.prepare_cached(kStructureSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  std::optional<std::string> out;
  sqlite3_stmt* const raw = (*stmt)->raw();
  if (const int type = sqlite3_column_type(raw, 0); type == SQLITE_BLOB || type == SQLITE_TEXT) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 0));
    out.emplace(bytes != nullptr ? std::string(bytes, size) : std::string());
  }
  (void)(*stmt)->rewind();
  return out;
}

// What the next step does: nothing, merge a level, carry an unfinished merge on, or start a merge
// of every segment.
enum class MergeStep { None, Level, CarryOn, Everything };

MergeStep next_merge_step(const std::vector<FullTextLevel>& levels) {
  std::uint64_t total = 0;
  std::size_t top = levels.size();
  std::size_t fullest = 0;
  bool merging = false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    merging = merging || levels[i].merging > 0;
    for (std::uint32_t pages : levels[i].segment_pages) total += pages;
    if (!levels[i].segment_pages.empty()) top = i;
    // FTS5's choice: the level holding the most segments, the lowest of equals.
    if (levels[i].segment_pages.size() > levels[fullest].segment_pages.size()) fullest = i;
  }
  if (top == levels.size()) return MergeStep::None;
  // Asked before an unfinished merge is carried on: its output already counts on the level above
  // its inputs, and a carry-on step that ends it spends the pages left over on merging the fullest
  // level, which an index of an earlier release may have made the oldest one's. FTS5 gathers an
  // unfinished merge into a merge of everything.
  if (levels[top].segment_pages.size() >= kOldestLevelFull) return MergeStep::Everything;
  if (merging) return MergeStep::CarryOn;
  const std::uint64_t oldest = levels[top].segment_pages.front();
  const std::uint64_t newer = total - oldest;
  if (newer > 0 && newer * kNewerShare >= oldest) return MergeStep::Everything;
  return levels[fullest].segment_pages.size() >= kLevelFull ? MergeStep::Level : MergeStep::None;
}

}  // namespace

bool of_later_form(std::string_view record) {
  // Later forms of the record mark themselves with these bytes after the cookie of four.
  constexpr std::string_view kLaterForm("\xff\x00\x00\x01", 4);
  return record.size() >= 4 && record.substr(4).starts_with(kLaterForm);
}

std::optional<std::vector<FullTextLevel>> decode_full_text_levels(std::string_view record) {
  // A cookie of four bytes; the number of levels, of segments and of pages ever written; then per
  // level the number of segments an unfinished merge takes in and of segments on it, and per
  // segment its id and its first and last leaf page.
  std::size_t at = 4;
  std::uint64_t level_count = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t written = 0;
  if (record.size() < at || of_later_form(record) ||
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

namespace {

// Whether some task has a word the table's tokenizer indexes. A temporary table with the same
// tokenizer counts them without writing the index; the count of each row is stored as soon as it
// is inserted.
Result<bool> tasks_have_words(sqlite::Connection& conn) {
  {
    auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM tasks)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || stmt->column_int64(0) == 0) return false;
  }
  if (auto s = conn.execute_batch(fmt::format(
          "CREATE VIRTUAL TABLE temp.task_words USING fts5(words, tokenize='{}')",
          kFullTextTokenizer));
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  auto found = [&]() -> Result<bool> {
    if (auto s = conn.execute_batch("INSERT INTO temp.task_words (words) SELECT coalesce(title, "
                                    "'') || ' ' || coalesce(body, '') FROM tasks");
        !s) {
      return std::unexpected(std::move(s.error()));
    }
    auto stmt =
        conn.prepare("SELECT EXISTS(SELECT 1 FROM temp.task_words_docsize WHERE sz <> x'00')");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row && stmt->column_int64(0) != 0;
  }();
  (void)conn.execute_batch("DROP TABLE temp.task_words");
  return found;
}

// Whether FTS5 can open the table with its record: preparing a statement on it loads the record.
Result<bool> full_text_opens(sqlite::Connection& conn) {
  auto opened = [&]() -> Status {
    auto stmt = conn.prepare("SELECT 1 FROM tasks_fts LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return {};
  }();
  if (opened) return true;
  if (is_full_text_damage(opened.error().sqlite_code())) return false;
  return std::unexpected(std::move(opened.error()));
}

// The table's settings as the schema steps leave them, in place of whatever it holds, when they
// do not name the format FTS5 writes (read as FTS5 reads it, as an integer whatever its storage
// class): the row deleted, changed, or every setting gone. They are written here since FTS5
// cannot open the table to write them, the merge settings with the format, which FTS5 would
// otherwise take at its defaults. The records are then built again in that format.
Status restore_settings(sqlite::Connection& conn) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT EXISTS(SELECT 1 FROM tasks_fts_config WHERE k = 'version' AND CAST(v AS INTEGER) = "
      "{})",
      kFullTextFormat));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && stmt->column_int64(0) != 0) return {};
  return conn.execute_batch(fmt::format(
      "DELETE FROM tasks_fts_config; INSERT INTO tasks_fts_config (k, v) VALUES ('version', {}), "
      "('automerge', 0), ('usermerge', {}), ('crisismerge', {})",
      kFullTextFormat, kFullTextLevelFullText, kFullTextCrisisMergeText));
}

}  // namespace

bool is_full_text_damage(int extended_code) { return extended_code == SQLITE_CORRUPT_VTAB; }

Status merge_full_text(sqlite::Connection& conn) {
  // The record only chooses among documented commands: when it cannot be read, or is in a form
  // this program does not know (a later SQLite's), the step merges levels only.
  MergeStep step = MergeStep::Level;
  if (auto record = structure_record(conn); record && *record) {
    if (auto levels = decode_full_text_levels(**record)) {
      if (levels->size() >= kRebuildAt) return rebuild_full_text(conn);
      step = next_merge_step(*levels);
    } else if (of_later_form(**record)) {
      // The policy no longer bounds the levels then; said once a process.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        diag::warn("corvane::index",
                   "the full-text index's structure record is in a form this program does not "
                   "know (written by a later SQLite); its writes merge one level at a time",
                   {{"sqlite", sqlite3_libversion()}});
      }
    }
  }
  switch (step) {
    case MergeStep::None:
      return {};
    case MergeStep::Level:
      return conn.execute(kMergeLevel);
    case MergeStep::CarryOn:
      return conn.execute(kCarryOn);
    case MergeStep::Everything:
      return conn.execute(kMergeEverything);
  }
  return {};
}

Status rebuild_full_text(sqlite::Connection& conn) {
  if (auto s = restore_settings(conn); !s) return s;
  if (auto s = conn.execute_batch(kRebuild); !s) {
    if (!is_full_text_damage(s.error().sqlite_code())) return s;
    if (auto e = conn.execute(kEmptyStructure); !e) return e;
    if (auto r = conn.execute_batch(kRebuild); !r) return r;
  }
  // The rebuild leaves a segment for every so many entries on one level; once later writes bring
  // as many more, FTS5 would merge them all at once inside some write.
  return conn.execute_batch(kOptimize);
}

Status rebuild_full_text_table(sqlite::Connection& conn) {
  auto tx = sqlite::Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto s = rebuild_full_text(conn); !s) return s;
  return tx->commit();
}

std::string full_text_rebuilt_text(const std::filesystem::path& db_path,
                                   const FullTextCheck& check) {
  const std::string what = [&]() -> std::string {
    switch (check.damage) {
      case FullTextDamage::Unreadable:
        return "could not be read";
      case FullTextDamage::Empty:
        return "was empty";
      case FullTextDamage::TooManyLevels:
        return fmt::format("held {} levels", check.levels);
      case FullTextDamage::NoSegments:
        return "held no entries while tasks have words";
      case FullTextDamage::Settings:
        return "had damaged settings";
      case FullTextDamage::None:
        break;
    }
    return "was damaged";
  }();
  return fmt::format("{}: the full-text index {}; rebuilt it from the tasks", path_text(db_path),
                     what);
}

Result<FullTextCheck> check_full_text(sqlite::Connection& conn) {
  auto record = structure_record(conn);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return FullTextCheck{FullTextDamage::Unreadable};
  if ((*record)->empty()) return FullTextCheck{FullTextDamage::Empty};
  auto levels = decode_full_text_levels(**record);
  if (!levels) {
    // A record of no form at all is damage, even where FTS5 opens the table without reading it
    // (it then answers nothing and refuses every write).
    if (!of_later_form(**record)) return FullTextCheck{FullTextDamage::Unreadable};
    // A form this program does not know: only FTS5 can tell whether it reads it.
    auto opens = full_text_opens(conn);
    if (!opens) return std::unexpected(std::move(opens.error()));
    return FullTextCheck{*opens ? FullTextDamage::None : FullTextDamage::Unreadable};
  }
  FullTextCheck check{FullTextDamage::None, levels->size()};
  if (levels->size() > kMostFullTextLevels) {
    check.damage = FullTextDamage::TooManyLevels;
    return check;
  }
  for (const FullTextLevel& level : *levels) {
    if (!level.segment_pages.empty()) return check;
  }
  auto words = tasks_have_words(conn);
  if (!words) return std::unexpected(std::move(words.error()));
  if (*words) check.damage = FullTextDamage::NoSegments;
  return check;
}

}  // namespace corvane::index
