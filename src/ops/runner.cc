#include "ops/runner.h"

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/blake3.h"
#include "common/diag.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "index/full_text.h"
#include "index/rebuild.h"
#include "ops/index_repair.h"
#include "ops/mutation.h"
#include "ops/pretty_read.h"
#include "ops/undo.h"
#include "project/project_lock.h"

namespace corvane::runner {
namespace {

class AuditSlot : public AuditSink {
 public:
  Status record(AuditEntry entry) override {
    if (entry_) {
      return std::unexpected(OpError::internal("operation recorded more than one audit entry"));
    }
    entry_ = std::move(entry);
    return {};
  }
  Status record_partial(AuditEntry entry) override {
    if (auto ok = record(std::move(entry)); !ok) return ok;
    partial_ = true;
    return {};
  }
  Status after_stored(AfterAudit step) override {
    if (after_) return std::unexpected(OpError::internal("operation left more than one last step"));
    after_ = std::move(step);
    return {};
  }
  std::optional<AuditEntry>& entry() { return entry_; }
  std::optional<AfterAudit>& after() { return after_; }
  // Whether the entry is that of a change that failed part-way.
  bool partial() const { return partial_; }

 private:
  std::optional<AuditEntry> entry_;
  bool partial_ = false;
  std::optional<AfterAudit> after_;
};

// The audit entry that the mutation stored under a key recorded, when the log still holds it: the
// last entry stored no later than the key. A mutation holds the project lock from its key lookup to
// its stored key, so no other entry falls between its own and the key; an entry of another
// operation there means its own is gone.
std::optional<std::string> entry_before_key(index::sqlite::Connection& conn, std::string_view name,
                                            std::string_view key_time) {
  auto stmt = conn.prepare(
      "SELECT id, op_name, timestamp FROM audit_log WHERE timestamp <= ?1 "
      "ORDER BY timestamp DESC, id DESC LIMIT 1");
  if (!stmt || !stmt->bind_all(key_time)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_text(1) != name) return std::nullopt;
  return fmt::format("audit entry {} of {}", stmt->column_text(0), stmt->column_text(2));
}

// The error of a key whose stored result fails its hash. Every replay meets it, and a rebuild of
// the index keeps the row as it is (dropping it would let the key make its change a second time),
// so it says what holds and what a caller can do instead.
OpError unreadable_stored_result(index::sqlite::Connection& conn, std::string_view key,
                                 std::string_view name, bool mutating,
                                 std::optional<std::string_view> key_time) {
  if (!mutating) {
    return OpError::index(fmt::format(
        "the stored answer of idempotency key `{}` is damaged and cannot be given again; a call "
        "with a new key runs the read again",
        key));
  }
  const std::optional<std::string> entry =
      key_time ? entry_before_key(conn, name, *key_time) : std::nullopt;
  return OpError::index(fmt::format(
      "the change that idempotency key `{}` recorded was made{}, but its stored answer is "
      "damaged and cannot be given again; a call with a new key runs the change again",
      key, entry ? fmt::format(" ({})", *entry) : std::string()));
}

// The stored result of a key, or nothing when the key is new. Holds the lock for the lookup and
// for reading the stored result back.
//
// A damaged file must never hand one key's result to another key's replay. A lookup through the
// key's index takes the key column from the index entry rather than from the row, so under a
// damaged index the key asked for would come back beside another key's row; joining the table to
// itself by rowid reads the key the row holds. The hash stored with the result catches a result
// changed in place.
Result<std::optional<OperationResult>> read_idempotency_row(const OpContext& ctx,
                                                            std::string_view key,
                                                            const Operation& op) {
  const std::string_view name = op.name();
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = lock->conn().prepare(
      "SELECT stored.rowid, stored.key, stored.op_name, stored.result_hash, stored.result_blob, "
      "stored.timestamp FROM idempotency_keys AS found "
      "LEFT JOIN idempotency_keys AS stored ON stored.rowid = found.rowid WHERE found.key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_all(key); !ok) return std::unexpected(ok.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OperationResult>{};
  const auto damaged = [&] {
    return std::unexpected(lock->conn().fail(
        SQLITE_CORRUPT, fmt::format("the stored result of idempotency key `{}` is damaged", key)));
  };
  // The index names a row the table does not have.
  if (stmt->column_is_null(0)) return damaged();
  auto stored_key = stmt->column_strict_text(1);
  if (!stored_key) return std::unexpected(stored_key.error());
  auto stored_op = stmt->column_strict_text(2);
  if (!stored_op) return std::unexpected(stored_op.error());
  auto stored_hash = stmt->column_strict_text(3);
  if (!stored_hash) return std::unexpected(stored_hash.error());
  auto blob = stmt->column_strict_optional_blob(4);
  if (!blob) return std::unexpected(blob.error());
  if (*stored_key != key) return damaged();
  // A key whose result a rebuild of the damaged index could not read keeps a row without an
  // operation or a hash (a hash is never empty): the call ran once, and must not run again.
  if (stored_op->empty() && stored_hash->empty()) {
    return std::unexpected(OpError::index(fmt::format(
        "the stored result of idempotency key `{}` was lost: the index was damaged where it was "
        "kept, and its rebuild could not read it; the call is not run again under this key",
        key)));
  }
  if (*stored_op != name) {
    return std::unexpected(OpError::internal(fmt::format(
        "idempotency key collision: stored op `{}`, requested `{}`", *stored_op, name)));
  }
  // A key kept before its change, and never given its answer: the change may have been made.
  if (stored_hash->empty()) {
    return std::unexpected(OpError::index(fmt::format(
        "the call under idempotency key `{}` may have made its change, but its answer was not "
        "stored (see the audit log and the project files); the call is not run again under this "
        "key",
        key)));
  }
  const std::string_view bytes = *blob ? std::string_view(**blob) : std::string_view();
  if (blake3::hash_hex(bytes) != *stored_hash) {
    std::optional<std::string> key_time;
    if (auto t = stmt->column_strict_text(5)) key_time = std::move(*t);
    return std::unexpected(
        unreadable_stored_result(lock->conn(), key, name, op.is_mutating(), key_time));
  }
  auto result = OperationResult::deserialize(bytes);
  if (!result) return std::unexpected(OpError::serialization(result.error()));
  return std::optional<OperationResult>(std::move(*result));
}

// The parameters digest of the audit entry a mutation's stored answer names, when the log holds
// that entry of that operation and it can be read; nothing otherwise.
std::optional<std::string> stored_params_digest(const OpContext& ctx, std::string_view name,
                                                const OperationResult& stored) {
  const OperationResult::Mutating* answer = stored.mutating();
  if (answer == nullptr) return std::nullopt;
  auto lock = ctx.index.lock();
  if (!lock) return std::nullopt;
  auto stmt =
      lock->conn().prepare("SELECT params_hash FROM audit_log WHERE id = ?1 AND op_name = ?2");
  if (!stmt || !stmt->bind_all(answer->audit_id, name)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto digest = stmt->column_strict_text(0);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

// A mutation's key stored for a call with other parameters never answers for this one, which
// would be told of a change it did not make: the audit entry of the stored answer holds the
// digest of that call's input. An answer whose entry cannot be read is given as it is: it was
// stored for this key and this operation, and running the change again could make it twice.
Status refuse_other_call(const OpContext& ctx, std::string_view key, std::string_view name,
                         const json::Value& input, const OperationResult& stored) {
  const std::optional<std::string> digest = stored_params_digest(ctx, name, stored);
  if (!digest || *digest == ops::params_digest(input)) return {};
  return std::unexpected(OpError::internal(fmt::format(
      "idempotency key collision: key `{}` was stored for `{}` with other parameters", key, name)));
}

Status store_audit_entry(const OpContext& ctx, const AuditEntry& entry) {
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(lock.error());
  auto tx = index::sqlite::Transaction::begin_immediate(lock->conn());
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = audit::insert_entry(lock->conn(), entry); !ok) {
    tx->rollback();
    return ok;
  }
  return tx->commit();
}

// Rebuilds the index in a fresh file, carrying its history as far as it can be read, when a
// write met it damaged under this process (a page SQLite cannot read, the file cut short), as the
// opening does for a file it finds so; the caller holds the project lock. Whether it did: the
// write that met the damage is then made again on the new file.
bool mend_damaged_index(const OpContext& ctx, const OpError& met) {
  if (met.kind() != OpError::Kind::Index || !index::met_damage(met.sqlite_code())) return false;
  auto fresh = repair::rebuild_in_fresh_file(ctx.project, ctx.index);
  if (!fresh) {
    diag::warn("corvane::ops", "rebuilding the damaged index failed",
               {{"error", fresh.error().to_string()}});
    return false;
  }
  diag::notice("corvane::ops",
               fresh->told_rebuilt(fmt::format("{} was found damaged by a write ({})",
                                               path_text(ctx.index.db_path()), met.message())));
  for (std::string& line : fresh->warnings) diag::warn("corvane::ops", std::move(line));
  return true;
}

// The error of a change that stands without its audit entry: it names the changed files, so that
// nobody repeats a create or a comment believing it lost. A change of no file (a rebuilt index)
// stands too, and the error says so.
OpError unrecorded_change(const OpContext& ctx, const AuditEntry& entry, OpError err) {
  if (entry.files_changed.empty()) {
    return mutation::with_note(err, "the change was made, but no audit entry was recorded");
  }
  const std::vector<std::filesystem::path> files(entry.files_changed.begin(),
                                                 entry.files_changed.end());
  return mutation::with_note(
      err, fmt::format("the change to {} was made, but no audit entry was recorded",
                       mutation::file_names(ctx.project.root, files)));
}

// The error of a change that failed part-way, with the entry of what it changed before the
// failure stored: the error names the entry, or says that none could be recorded.
OpError part_of_change(const OpContext& ctx, const AuditEntry& entry, OpError err) {
  if (auto ok = store_audit_entry(ctx, entry); !ok) {
    return unrecorded_change(ctx, entry, std::move(err));
  }
  const std::vector<std::filesystem::path> files(entry.files_changed.begin(),
                                                 entry.files_changed.end());
  return mutation::with_note(
      err,
      fmt::format("the change to {} made before the failure stands, recorded as audit entry {}",
                  mutation::file_names(ctx.project.root, files), entry.id));
}

// Takes a stored entry out of the log again, when the step that had to follow it failed (best
// effort: an entry left behind undoes to the state the project is back in).
void withdraw_audit_entry(const OpContext& ctx, const AuditEntry& entry) {
  auto lock = ctx.index.lock();
  if (!lock) return;
  (void)lock->conn().execute("DELETE FROM audit_log WHERE id = ?1", entry.id);
  // The rows the insert trigger added under each changed file go with it.
  for (const std::string& file : entry.files_changed) {
    (void)lock->conn().execute(
        "DELETE FROM audit_log_files WHERE path = ?1 AND timestamp = ?2 AND audit_id = ?3", file,
        entry.timestamp, entry.id);
  }
}

// Keeps the key of a mutation before it changes anything, as a row without an answer (an empty
// hash, which no answer has), so that the same call is never run twice under it: should the change
// be made and neither its audit entry nor its answer be stored, a retry finds the key taken. A key
// that cannot be kept fails the call before any change.
Status keep_key(const OpContext& ctx, std::string_view key, std::string_view name) {
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(lock.error());
  return lock->conn().execute(
      "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) "
      "VALUES (?1, ?2, '', NULL, ?3)",
      key, name, Instant::now().to_offset());
}

// Gives a kept key back after a call that made no change, or took its change back (best effort:
// a key left kept refuses a retry, which never makes a change twice).
void release_key(const OpContext& ctx, std::string_view key) {
  auto lock = ctx.index.lock();
  if (!lock) return;
  (void)lock->conn().execute("DELETE FROM idempotency_keys WHERE key = ?1 AND result_hash = ''",
                             key);
}

Result<OperationResult> store_key(const OpContext& ctx, std::string_view key, std::string_view name,
                                  OperationResult result) {
  const std::string bytes = result.to_json_bytes();
  const std::string hash = blake3::hash_hex(bytes);
  const std::string timestamp = Instant::now().to_offset();
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = lock->conn().prepare(
      "INSERT OR REPLACE INTO idempotency_keys (key, op_name, result_hash, result_blob, "
      "timestamp) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->execute(key, name, hash, index::sqlite::Blob{bytes}, timestamp); !ok) {
    return std::unexpected(ok.error());
  }
  return result;
}

// The context with its root made canonical, when it was not: operations form every path from the
// root, and a root given through a link or a relative path would key the index rows and audit
// entries of one file apart from the paths the safe join gives.
std::optional<OpContext> canonical_context(const OpContext& ctx) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(ctx.project.root, ec);
  if (ec || canon == ctx.project.root) return std::nullopt;
  OpContext copy = ctx;
  copy.project.root = std::move(canon);
  return copy;
}

// Calls `run` with the read-only operation of that name and the context it runs in.
template <class Run>
auto with_read_op(const OpContext& given, const OperationRegistry& registry, std::string_view name,
                  Run run) -> decltype(run(given, std::declval<const Operation&>())) {
  const std::optional<OpContext> canonical = canonical_context(given);
  const OpContext& ctx = canonical ? *canonical : given;
  std::shared_ptr<const Operation> op = registry.get(name);
  if (!op) return std::unexpected(OpError::internal(fmt::format("unknown operation: {}", name)));
  if (op->is_mutating()) {
    return std::unexpected(OpError::internal(fmt::format("operation `{}` is not read-only", name)));
  }
  if (auto ok = repair::use_live_index(ctx.project, ctx.index); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return run(ctx, *op);
}

// Whether a failure is FTS5 reporting damage to its own records, from the failing call's own
// code (the connection may have met other failures before).
bool full_text_damage(const OpError& error) {
  return (error.kind() == OpError::Kind::Index || error.kind() == OpError::Kind::Search) &&
         index::is_full_text_damage(error.sqlite_code());
}

// Rebuilds the full-text table from the tasks, after FTS5 reported damage to its own records, and
// tells the user. Nothing else of the index is touched: the rest of the file is sound. A write,
// like any other: under the project lock, into the live file as the program writes it.
Status mend_full_text(const OpContext& ctx) {
  auto held = repair::lock_project(ctx.project, ctx.index);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto s = index::rebuild_full_text_table(ctx.index); !s) return s;
  diag::notice("corvane::ops",
               index::full_text_rebuilt_text(
                   ctx.index.db_path(), index::FullTextCheck{index::FullTextDamage::Unreadable}));
  return {};
}

// The error with what became of the full-text table after it.
OpError with_mending(const OpError& error, std::string_view what) {
  std::string message = fmt::format("{}; {}", error.message(), what);
  return error.kind() == OpError::Kind::Index ? OpError::index(std::move(message))
                                              : OpError::search(std::move(message));
}

// Whether a failure is SQLite finding the index file no database at all, as a running process
// finds it once the file it holds open is overwritten.
bool no_database(const OpError& error) {
  return (error.kind() == OpError::Kind::Index || error.kind() == OpError::Kind::Search) &&
         index::damage_of(error.sqlite_code()) == index::Damage::NotADatabase;
}

// Replaces an index file that is no database, as an opening does, and tells the user; the error
// of the failure that met it, with what became of the file, when a change met it (nothing tells
// whether the change was made before).
std::optional<OpError> replace_no_database(const OpContext& ctx, const OpError& met,
                                           bool changing) {
  auto replaced = repair::replace_unusable(ctx.project, ctx.index);
  // The advice SQLite's text got for a person is done with.
  std::string text = met.message();
  const std::string advice = index::sqlite::move_aside_text(path_text(ctx.index.db_path()));
  if (text.ends_with(advice)) text.resize(text.size() - advice.size());
  if (!replaced) {
    return OpError::index(
        fmt::format("{}; replacing the index file failed: {}", text, replaced.error().to_string()));
  }
  std::string done;
  for (std::string& line : *replaced) {
    done += "; " + line;
    diag::notice("corvane::ops", std::move(line));
  }
  if (!changing) return std::nullopt;
  return OpError::index(fmt::format("{}{}: run the command again", text, done));
}

// A read that met a damaged full-text table, or an index file that is no database: the table is
// rebuilt, or the file replaced, and the read tried once more, so that it answers as though
// nothing had happened.
template <class Read>
auto read_mended(const OpContext& ctx, Read read) -> decltype(read()) {
  auto result = read();
  if (result) return result;
  if (no_database(result.error())) {
    if (auto failed = replace_no_database(ctx, result.error(), false)) {
      return std::unexpected(std::move(*failed));
    }
    return read();
  }
  if (!full_text_damage(result.error())) return result;
  if (auto s = mend_full_text(ctx); !s) {
    return std::unexpected(
        with_mending(result.error(), "rebuilding it failed: " + s.error().to_string()));
  }
  return read();
}

// A change that met a damaged full-text table outside its index step (which mends it and goes
// on), or an index file that is no database: the table is rebuilt, or the file replaced, so that
// the next try finds it whole, and the error says so.
template <class T>
T mended(const OpContext& ctx, T result) {
  if (result) return result;
  if (no_database(result.error())) {
    return std::unexpected(*replace_no_database(ctx, result.error(), true));
  }
  if (!full_text_damage(result.error())) return result;
  auto s = mend_full_text(ctx);
  return std::unexpected(
      with_mending(result.error(), s ? "rebuilt it from the tasks: run the command again"
                                     : "rebuilding it failed: " + s.error().to_string()));
}

// A change refused by a constraint of an object another program put into the index after this
// process last looked (a UNIQUE index on the log, say): the error names the object, found now,
// and the way out, which the next change takes before it writes.
Result<OperationResult> with_way_out(const OpContext& ctx, Result<OperationResult> result) {
  if (result || !index::sqlite::is_constraint(result.error().sqlite_code())) return result;
  auto why = ctx.index.foreign_to_writes();
  if (!why || !*why) return result;
  return std::unexpected(mutation::with_note(
      result.error(),
      fmt::format("{}; the next change rebuilds the index from the project files without it, "
                  "keeping its history",
                  **why)));
}

Result<OperationResult> run_mutation_or_read(const OpContext& given,
                                             const OperationRegistry& registry,
                                             std::string_view name, json::Value input,
                                             RunOptions options);

}  // namespace

Result<json::Value> run_read(const OpContext& given, const OperationRegistry& registry,
                             std::string_view name, json::Value input) {
  return read_mended(given, [&] {
    return with_read_op(given, registry, name, [&](const OpContext& ctx, const Operation& op) {
      ReadOnlyAuditSink sink;
      return op.execute(ctx, input, sink);
    });
  });
}

Status run_read_pretty(const OpContext& given, const OperationRegistry& registry,
                       std::string_view name, json::Value input, json::PrettyWriter& w) {
  // A read tried once more writes its answer again, from where the first began.
  const json::PrettyWriter::Mark start = w.mark();
  return read_mended(given, [&] {
    w.rewind(start);
    return with_read_op(given, registry, name,
                        [&](const OpContext& ctx, const Operation& op) -> Status {
                          if (const auto* direct = dynamic_cast<const PrettyRead*>(&op)) {
                            return direct->execute_pretty(ctx, input, w);
                          }
                          ReadOnlyAuditSink sink;
                          auto output = op.execute(ctx, input, sink);
                          if (!output) return std::unexpected(std::move(output.error()));
                          w.value(*output);
                          return {};
                        });
  });
}

Result<OperationResult> run_operation(const OpContext& given, const OperationRegistry& registry,
                                      std::string_view name, json::Value input,
                                      RunOptions options) {
  const std::shared_ptr<const Operation> op = registry.get(name);
  // The preview of a read is the read with its answer left out.
  if (op && !op->is_mutating()) {
    return read_mended(given,
                       [&] { return run_mutation_or_read(given, registry, name, input, options); });
  }
  return mended(given,
                with_way_out(given, run_mutation_or_read(given, registry, name, std::move(input),
                                                         std::move(options))));
}

namespace {

Result<OperationResult> run_mutation_or_read(const OpContext& given,
                                             const OperationRegistry& registry,
                                             std::string_view name, json::Value input,
                                             RunOptions options) {
  const std::optional<OpContext> canonical = canonical_context(given);
  const OpContext& ctx = canonical ? *canonical : given;
  std::shared_ptr<const Operation> op = registry.get(name);
  if (!op) return std::unexpected(OpError::internal(fmt::format("unknown operation: {}", name)));
  // A whole rebuild the repairs below make is handed to the operation, which may be one.
  const repair::RebuildsMade rebuilds;
  std::optional<ProjectLock> held;
  // Another process may have set the index file aside since the last operation. A mutation looks
  // once it holds the project lock (below), and reads nothing of the index before that.
  if (options.preview || !op->is_mutating()) {
    if (auto ok = repair::use_live_index(ctx.project, ctx.index); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  if (options.preview) {
    auto preview = op->preview(ctx, std::move(input));
    if (!preview) return std::unexpected(preview.error());
    return OperationResult(std::move(*preview));
  }

  // A mutation holds the project lock from its key lookup, through reading the files it changes,
  // to its stored audit entry and key, so that concurrent writers (other processes included)
  // never save over each other's changes and a key is never run twice.
  if (op->is_mutating()) {
    auto lock = ProjectLock::acquire(ctx.project.data_dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    held.emplace(std::move(*lock));
    // Or while this one waited for the lock; from here to the stored key nobody can.
    if (auto ok = repair::use_live_index(ctx.project, ctx.index); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = repair::ensure_as_written(ctx.project, ctx.index); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // A change that another process left unfinished is worked off before this one reads anything.
    // Its line goes to the diagnostic events only: the opening told the user what it met, and a
    // mutation that then fails on the same index says so in its own error.
    std::vector<std::string> told;
    if (auto ok = repair::recover_pending_reindex(ctx.project, ctx.index, told); !ok) {
      diag::warn("corvane::ops", "bringing the index in step with an unfinished change failed",
                 {{"error", ok.error().to_string()}});
    }
    for (std::string& line : told) diag::warn("corvane::ops", std::move(line));
  }

  if (options.idempotency_key) {
    auto stored = read_idempotency_row(ctx, *options.idempotency_key, *op);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if (auto ok = refuse_other_call(ctx, *options.idempotency_key, name, input, **stored); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return std::move(**stored);
    }
  }

  const bool keyed_change = op->is_mutating() && options.idempotency_key;
  if (keyed_change) {
    Status kept = keep_key(ctx, *options.idempotency_key, name);
    if (!kept && mend_damaged_index(ctx, kept.error())) {
      kept = keep_key(ctx, *options.idempotency_key, name);
    }
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
  // A failure that left no change standing gives the kept key back.
  auto unchanged = [&](OpError err) -> Result<OperationResult> {
    if (keyed_change) release_key(ctx, *options.idempotency_key);
    return std::unexpected(std::move(err));
  };

  std::optional<OperationResult> result;
  if (!op->is_mutating()) {
    ReadOnlyAuditSink sink;
    auto output = op->execute(ctx, std::move(input), sink);
    if (!output) return std::unexpected(output.error());
    result.emplace(OperationResult::Read{std::move(*output)});
  } else {
    AuditSlot slot;
    (void)mutation::take_index_damage();
    auto output = op->execute(ctx, std::move(input), slot);
    // A change that met the index file damaged while indexing its files is recorded in the file
    // that mends it.
    if (std::optional<OpError> met = mutation::take_index_damage(); met && output) {
      (void)mend_damaged_index(ctx, *met);
    }
    // The part of a change made before its failure stands: its key stays kept.
    if (!output && slot.partial()) {
      return std::unexpected(part_of_change(ctx, *slot.entry(), std::move(output.error())));
    }
    if (!output) return unchanged(std::move(output.error()));
    if (!slot.entry()) {
      return std::unexpected(OpError::internal(
          fmt::format("mutating operation `{}` did not record an audit entry", name)));
    }
    std::optional<AfterAudit>& after = slot.after();
    Status stored = store_audit_entry(ctx, *slot.entry());
    if (!stored && mend_damaged_index(ctx, stored.error())) {
      // The file the change could not be recorded in is mended as an opening mends it, the
      // change among the project files it was rebuilt from; the entry goes into the new one.
      stored = store_audit_entry(ctx, *slot.entry());
    }
    if (auto& ok = stored; !ok) {
      if (after && after->revert) {
        after->revert();
        return unchanged(std::move(ok.error()));
      }
      // The change stands without its entry; its key stays kept, so a retry does not make it
      // again.
      return std::unexpected(unrecorded_change(ctx, *slot.entry(), std::move(ok.error())));
    }
    if (after && after->run) {
      if (auto ok = after->run(); !ok) {
        withdraw_audit_entry(ctx, *slot.entry());
        if (after->revert) after->revert();
        return unchanged(std::move(ok.error()));
      }
    }
    result.emplace(OperationResult::Mutating{std::move(*output), slot.entry()->id});
  }

  if (!options.idempotency_key) return std::move(*result);
  return store_key(ctx, *options.idempotency_key, name, std::move(*result));
}

}  // namespace

}  // namespace corvane::runner
