#include "index/status_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "common/diag.h"
#include "common/json.h"
#include "common/record.h"
#include "common/time.h"
#include "common/undo_records.h"
#include "common/unicode.h"
#include "parser/task_file.h"

namespace corvane::index::status_history {
namespace {

// The window: the newest entries of one file, as many as the log's readers of one file see.
constexpr std::int64_t kWindow = 1000;

// The stored forms of a prior: its status as text, 1 for a "task.create", 0 for none.
constexpr std::int64_t kStoredOther = 0;
constexpr std::int64_t kStoredCreated = 1;

// The newest row of a file whose entry is in the log, with its summary.
constexpr std::string_view kNewest =
    "SELECT f.status_summary FROM audit_log_files f CROSS JOIN audit_log a ON a.id = f.audit_id "
    "WHERE f.path = ?1 ORDER BY f.timestamp DESC, f.audit_id DESC LIMIT 1";

// The two newest rows of a file whose entries are in the log.
constexpr std::string_view kNewestTwo =
    "SELECT f.timestamp, f.audit_id, f.status_summary FROM audit_log_files f "
    "CROSS JOIN audit_log a ON a.id = f.audit_id WHERE f.path = ?1 "
    "ORDER BY f.timestamp DESC, f.audit_id DESC LIMIT 2";

// The window of a file; the operation and the undo bytes only of the entries whose prior is not
// recorded, and whether each entry's row reads as the log's reader requires.
constexpr std::string_view kWindowEntries =
    "SELECT f.timestamp, f.audit_id, a.timestamp, f.prior_status, "
    "CASE WHEN f.prior_status IS NULL THEN a.op_name END, "
    "CASE WHEN f.prior_status IS NULL AND a.op_name = 'task.update' THEN a.undo_data END, "
    "typeof(a.id) = 'text' AND typeof(a.op_name) = 'text' AND typeof(a.actor) = 'text' "
    "AND typeof(a.params_hash) = 'text' AND typeof(a.timestamp) = 'text' "
    "AND typeof(a.files_changed) = 'text' AND typeof(a.undo_data) IN ('blob', 'null') "
    "FROM audit_log_files f CROSS JOIN audit_log a ON a.id = f.audit_id WHERE f.path = ?1 "
    "ORDER BY f.timestamp DESC, f.audit_id DESC LIMIT 1000";

// The window of a file as its own rows give it, for a log whose every entry is there and reads.
constexpr std::string_view kWindowRows =
    "SELECT timestamp, audit_id, prior_status FROM audit_log_files WHERE path = ?1 "
    "ORDER BY timestamp DESC, audit_id DESC LIMIT 1000";

constexpr std::string_view kSetPrior =
    "UPDATE audit_log_files SET prior_status = ?4 WHERE path = ?1 AND timestamp = ?2 AND "
    "audit_id = ?3";

constexpr std::string_view kSetEntry =
    "UPDATE audit_log_files SET status_summary = ?4, prior_status = ?5 WHERE path = ?1 AND "
    "timestamp = ?2 AND audit_id = ?3";

constexpr std::string_view kSetSummary =
    "UPDATE audit_log_files SET status_summary = ?4 WHERE path = ?1 AND timestamp = ?2 AND "
    "audit_id = ?3";

// The rows whose prior no program has recorded, with what tells it.
constexpr std::string_view kUnrecorded =
    "SELECT f.path, f.timestamp, f.audit_id, a.op_name, "
    "CASE WHEN a.op_name = 'task.update' THEN a.undo_data END, "
    "typeof(a.op_name) = 'text' AND typeof(a.undo_data) IN ('blob', 'null') "
    "FROM audit_log_files f CROSS JOIN audit_log a ON a.id = f.audit_id "
    "WHERE f.prior_status IS NULL";

constexpr std::string_view kFiles = "SELECT DISTINCT path FROM audit_log_files";

bool readable_time(std::string_view timestamp) {
  return Instant::parse_rfc3339(timestamp).has_value();
}

// Runs `sql` with the arguments and then the prior as stored: text for a status, an integer
// otherwise.
template <class... Args>
Status execute_with_prior(sqlite::Connection& conn, std::string_view sql, const Prior& prior,
                          const Args&... args) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (prior.kind == Prior::Kind::Status) return (*stmt)->execute(args..., prior.status);
  return (*stmt)->execute(args...,
                          prior.kind == Prior::Kind::Created ? kStoredCreated : kStoredOther);
}

// The prior stored in a column; absent for NULL (and for anything no program stores).
std::optional<Prior> stored_prior(const sqlite::Statement& stmt, int col) {
  switch (sqlite3_column_type(stmt.raw(), col)) {
    case SQLITE_TEXT:
      return Prior{Prior::Kind::Status, std::string(stmt.column_text(col))};
    case SQLITE_INTEGER:
      return Prior{
          stmt.column_int64(col) == kStoredCreated ? Prior::Kind::Created : Prior::Kind::Other, {}};
    default:
      return std::nullopt;
  }
}

// Whether a decoded summary holds what this program writes: a place that a next entry can follow,
// and its entries inside its window. A summary that does not, as an index written by hand may
// hold, is not read.
bool in_range(const Summary& summary) {
  if (summary.seq < 0 || summary.seq == std::numeric_limits<std::int64_t>::max()) return false;
  return std::ranges::all_of(
      std::array{&summary.changed, &summary.before, &summary.created},
      [&](const std::optional<Mark>* mark) {
        return !*mark || ((*mark)->seq <= summary.seq && (*mark)->seq > summary.seq - kWindow);
      });
}

std::optional<Summary> decode_summary(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto summary = record::from_text<Summary>(*text);
  if (!summary || !in_range(*summary)) return std::nullopt;
  return std::move(*summary);
}

// The stored text of a summary; none when a text in it would not survive JSON unchanged.
std::optional<std::string> encode_summary(const std::optional<Summary>& summary) {
  if (!summary) return std::nullopt;
  for (const std::optional<Mark>* mark : {&summary->changed, &summary->before, &summary->created}) {
    if (!*mark) continue;
    if (!unicode::is_valid_utf8((*mark)->timestamp)) return std::nullopt;
    if ((*mark)->status && !unicode::is_valid_utf8(*(*mark)->status)) return std::nullopt;
  }
  return json::to_compact(record::to_ordered(*summary));
}

struct Row {
  std::string timestamp;
  std::string audit_id;
  std::optional<std::string> summary;
};

[[nodiscard]] Result<std::vector<Row>> newest_two(sqlite::Connection& conn, std::string_view file) {
  auto stmt = conn.prepare_cached(kNewestTwo);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_all(file); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Row> rows;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    rows.push_back(Row{std::string((*stmt)->column_text(0)), std::string((*stmt)->column_text(1)),
                       (*stmt)->column_optional_text(2)});
  }
  return rows;
}

[[nodiscard]] Result<std::vector<WindowEntry>> window_entries(sqlite::Connection& conn,
                                                              std::string_view file) {
  auto stmt = conn.prepare_cached(kWindowEntries);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_all(file); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<WindowEntry> entries;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    WindowEntry e;
    e.row_timestamp = std::string((*stmt)->column_text(0));
    e.audit_id = std::string((*stmt)->column_text(1));
    e.timestamp = std::string((*stmt)->column_text(2));
    e.prior = stored_prior(**stmt, 3);
    e.readable = (*stmt)->column_int64(6) != 0;
    if (!e.prior && e.readable) {
      e.op_name = std::string((*stmt)->column_text(4));
      auto undo = (*stmt)->column_strict_optional_blob(5);
      if (!undo) return std::unexpected(std::move(undo.error()));
      e.undo = std::move(*undo);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The summary of a file's window read anew, the priors it lacked recorded; none when an entry of
// the window does not read.
[[nodiscard]] Result<std::optional<Summary>> summary_from_entries(sqlite::Connection& conn,
                                                                  std::string_view file) {
  auto entries = window_entries(conn, file);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!std::ranges::all_of(*entries, &WindowEntry::readable)) return std::optional<Summary>{};
  std::vector<bool> unrecorded;
  unrecorded.reserve(entries->size());
  for (const WindowEntry& e : *entries) unrecorded.push_back(!e.prior);
  Summary summary = summarize(*entries, std::filesystem::path(file));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (!unrecorded[i]) continue;
    const WindowEntry& e = (*entries)[i];
    if (auto ok = execute_with_prior(conn, kSetPrior, *e.prior, file, e.row_timestamp, e.audit_id);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return summary;
}

// The summary of a file's window made from the file's rows alone, their entries being in the log
// and readable (the time of a row is its entry's); read from the entries when a row's prior is
// not recorded.
[[nodiscard]] Result<std::optional<Summary>> summary_from_rows(sqlite::Connection& conn,
                                                               std::string_view file) {
  std::vector<WindowEntry> entries;
  {
    auto stmt = conn.prepare_cached(kWindowRows);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = (*stmt)->bind_all(file); !ok) return std::unexpected(std::move(ok.error()));
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      WindowEntry e;
      e.prior = stored_prior(**stmt, 2);
      if (!e.prior) return summary_from_entries(conn, file);
      e.row_timestamp = std::string((*stmt)->column_text(0));
      e.audit_id = std::string((*stmt)->column_text(1));
      e.timestamp = e.row_timestamp;
      entries.push_back(std::move(e));
    }
  }
  return std::optional<Summary>(summarize(entries, std::filesystem::path(file)));
}

}  // namespace

Prior prior_of(std::string_view op_name, const std::optional<std::string>& undo,
               const std::filesystem::path& file) {
  if (op_name == "task.create") return Prior{Prior::Kind::Created, {}};
  if (op_name != "task.update" || !undo) return Prior{};
  auto record = record::from_text<UndoUpdate>(*undo);
  if (!record) return Prior{};
  auto task = parser::parse_taskfile(record->before, file);
  if (!task) return Prior{};
  return Prior{Prior::Kind::Status, task->metadata.status.str()};
}

Result<Window> read_window(sqlite::Connection& conn, std::string_view file) {
  Window window;
  {
    auto stmt = conn.prepare_cached(kNewest);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = (*stmt)->bind_all(file); !ok) return std::unexpected(std::move(ok.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return window;
    window.summary = decode_summary((*stmt)->column_optional_text(0));
    if (window.summary) return window;
  }
  auto entries = window_entries(conn, file);
  if (!entries) return std::unexpected(std::move(entries.error()));
  window.entries = std::move(*entries);
  return window;
}

Summary summarize(std::vector<WindowEntry>& entries, const std::filesystem::path& file) {
  Summary summary;
  summary.seq = static_cast<std::int64_t>(entries.size());
  std::int64_t seq = summary.seq;
  for (WindowEntry& e : entries) {
    if (!e.prior) e.prior = prior_of(e.op_name, e.undo, file);
    switch (e.prior->kind) {
      case Prior::Kind::Created:
        // Newest first: the last one kept is the oldest.
        if (readable_time(e.timestamp)) summary.created = Mark{seq, e.timestamp, std::nullopt};
        break;
      case Prior::Kind::Status:
        if (!summary.changed) {
          summary.changed = Mark{seq, e.timestamp, e.prior->status};
        } else if (!summary.before && e.prior->status != summary.changed->status) {
          summary.before = Mark{seq, e.timestamp, std::nullopt};
        }
        break;
      case Prior::Kind::Other:
        break;
    }
    --seq;
  }
  return summary;
}

std::optional<Summary> next_summary(const Summary& last, const Prior& prior,
                                    std::string_view timestamp) {
  if (!in_range(last)) return std::nullopt;
  Summary next = last;
  next.seq = last.seq + 1;
  // The entry at `gone` and those before it are out of the window now.
  const std::int64_t gone = next.seq - kWindow;
  if (next.changed && next.changed->seq <= gone) {
    next.changed.reset();
    next.before.reset();
  }
  if (next.before && next.before->seq <= gone) next.before.reset();
  // The next oldest "task.create" in the window, if any, is not known.
  if (next.created && next.created->seq <= gone) return std::nullopt;
  switch (prior.kind) {
    case Prior::Kind::Created:
      if (!next.created && readable_time(timestamp)) {
        next.created = Mark{next.seq, std::string(timestamp), std::nullopt};
      }
      break;
    case Prior::Kind::Status:
      if (next.changed && next.changed->status != prior.status) {
        next.before = Mark{next.changed->seq, next.changed->timestamp, std::nullopt};
      }
      next.changed = Mark{next.seq, std::string(timestamp), prior.status};
      break;
    case Prior::Kind::Other:
      break;
  }
  return next;
}

Status record_entry(sqlite::Connection& conn, std::string_view audit_id, std::string_view timestamp,
                    const std::vector<std::string>& files, const Prior& prior) {
  std::vector<std::string_view> distinct(files.begin(), files.end());
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::string_view file : distinct) {
    auto rows = newest_two(conn, file);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No row: the entry's list of files named none the log could index.
    if (rows->empty()) continue;
    const Row& newest = rows->front();
    // Stored below the newest: the schema's trigger has dropped the summaries above it.
    if (newest.audit_id != audit_id || newest.timestamp != timestamp) {
      if (auto ok = execute_with_prior(conn, kSetPrior, prior, file, timestamp, audit_id); !ok) {
        return ok;
      }
      continue;
    }
    std::optional<Summary> summary;
    const Row* last = rows->size() > 1 ? &(*rows)[1] : nullptr;
    if (last == nullptr) {
      summary = next_summary(Summary{}, prior, timestamp);
    } else if (auto stored = decode_summary(last->summary)) {
      summary = next_summary(*stored, prior, timestamp);
    }
    if (!summary) {
      if (auto ok = execute_with_prior(conn, kSetPrior, prior, file, timestamp, audit_id); !ok) {
        return ok;
      }
      auto read = summary_from_entries(conn, file);
      if (!read) return std::unexpected(std::move(read.error()));
      summary = std::move(*read);
    }
    const std::optional<std::string> text = encode_summary(summary);
    if (auto ok = execute_with_prior(conn, kSetEntry, prior, file, timestamp, audit_id, text);
        !ok) {
      return ok;
    }
    // Only the newest row's summary is read.
    if (last != nullptr && last->summary) {
      if (auto ok =
              conn.execute(kSetSummary, file, last->timestamp, last->audit_id, sqlite::Null{});
          !ok) {
        return ok;
      }
    }
  }
  return {};
}

Status fill(sqlite::Connection& conn, Entries entries) {
  auto savepoint = sqlite::Savepoint::begin(conn);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));

  struct Unrecorded {
    std::string path;
    std::string timestamp;
    std::string audit_id;
    Prior prior;
  };
  std::vector<Unrecorded> found;
  {
    auto stmt = conn.prepare(kUnrecorded);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      // A row the log's reader cannot read stays unrecorded, to fail its readers as before.
      if (stmt->column_int64(5) == 0) continue;
      Unrecorded u{std::string(stmt->column_text(0)),
                   std::string(stmt->column_text(1)),
                   std::string(stmt->column_text(2)),
                   {}};
      auto undo = stmt->column_strict_optional_blob(4);
      if (!undo) return std::unexpected(std::move(undo.error()));
      u.prior = prior_of(stmt->column_text(3), *undo, std::filesystem::path(u.path));
      found.push_back(std::move(u));
    }
  }
  // A file with a row no program had recorded may hold a summary that leaves that row out, made
  // before the schema dropped such summaries.
  std::set<std::string_view> unsure;
  for (const Unrecorded& u : found) {
    if (auto ok = execute_with_prior(conn, kSetPrior, u.prior, u.path, u.timestamp, u.audit_id);
        !ok) {
      return ok;
    }
    unsure.insert(u.path);
  }

  std::vector<std::string> files;
  {
    auto stmt = conn.prepare(kFiles);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      files.emplace_back(stmt->column_text(0));
    }
  }
  for (const std::string& file : files) {
    auto rows = newest_two(conn, file);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || (rows->front().summary && !unsure.contains(file))) continue;
    auto summary = entries == Entries::AllReadable ? summary_from_rows(conn, file)
                                                   : summary_from_entries(conn, file);
    if (!summary) return std::unexpected(std::move(summary.error()));
    const std::optional<std::string> text = encode_summary(*summary);
    if (!text) continue;
    if (auto ok =
            conn.execute(kSetSummary, file, rows->front().timestamp, rows->front().audit_id, *text);
        !ok) {
      return ok;
    }
  }
  return savepoint->release();
}

Status fill_at_step(sqlite::Connection& conn) {
  auto filled = fill(conn);
  if (filled) return {};
  // A failure that ended the step's transaction ends the step too.
  if (!conn.in_transaction()) return filled;
  diag::warn("corvane::index", "recording the status history of the audit log failed",
             {{"error", filled.error().to_string()}});
  return {};
}

}  // namespace corvane::index::status_history
