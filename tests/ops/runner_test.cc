/*
 * Checks what `runner::run_operation` does around an operation: it takes the project lock, demands
 * one audit entry from a mutation, answers repeated idempotency keys from storage and turns
 * failures into errors. Small operations defined here keep or break those rules, and some count
 * their runs, so that a replay can be told from a second run. The tests call them through `run`
 * and then look at the `audit_log` and `idempotency_keys` tables, in places damaging rows between
 * two calls. A keyed mutation goes through fixed steps: the key is kept, the operation runs, the
 * audit row is committed, and only then is the answer stored. The last tests repeat the key rules
 * with the real task operations.
 */
#include "ops/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/blake3.h"
#include "index/db_rows.h"
#include "ops/op_fixture.h"
#include "ops/undo.h"
#include "project/project_lock.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

// Writes a file under the root and records one entry, like a real mutation.
class WriteOp : public Operation {
 public:
  std::string_view name() const override { return "test.write"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override { return json::Value::object(); }
  // Counts the run before anything can fail, so failed runs count too. The count is also the
  // answer: a first run gives `n` 1 and a second would give 2, which a replay must not do.
  Result<json::Value> execute(const OpContext& ctx, json::Value input, AuditSink& sink) const override {
    ++calls;
    // Leaves before recording, so the failed run has no entry to store.
    if (input.contains("fail")) return std::unexpected(OpError::internal("asked to fail"));
    const std::string path = path_text(ctx.project.root / "out.txt");
    if (auto ok = sink.record(AuditEntry::make(std::string(name()), ctx.actor,
                                               ops::params_digest(input), {path}, std::nullopt));
        !ok) {
      return std::unexpected(ok.error());
    }
    return json::Value{{"n", calls}};
  }
  // Does not touch `calls`, so a preview that executed the operation would show in the count. The
  // mutations derived from this class inherit it.
  Result<OperationPreview> preview(const OpContext&, json::Value) const override {
    return OperationPreview{{PreviewChange{"p", PreviewKind::Create, std::nullopt, "x"}}};
  }
  // Mutable because `execute` is const. It is a plain int, which is enough because the operation
  // that runs on several threads, CountOp, does not use it.
  mutable int calls = 0;
};

// Succeeds without recording an entry, which a mutation must not do. It inherits `is_mutating`
// from WriteOp, so the runner holds it to the rule.
class NoEntryOp : public WriteOp {
 public:
  std::string_view name() const override { return "test.no_entry"; }
  Result<json::Value> execute(const OpContext&, json::Value, AuditSink&) const override {
    return json::Value(1);
  }
};

// Records one entry too many.
class TwoEntriesOp : public WriteOp {
 public:
  std::string_view name() const override { return "test.two_entries"; }
  Result<json::Value> execute(const OpContext& ctx, json::Value, AuditSink& sink) const override {
    (void)sink.record(AuditEntry::make("a", ctx.actor, "h", {}, std::nullopt));
    // The result of the first call is dropped so that the second is reached in any case; an error
    // from the second is passed on.
    if (auto ok = sink.record(AuditEntry::make("b", ctx.actor, "h", {}, std::nullopt)); !ok) {
      return std::unexpected(ok.error());
    }
    return json::Value(1);
  }
};

// A read that breaks its own rule on request: with `record` in the input it tries to record an
// entry. Its answer is the number of runs, so a replayed answer differs from a fresh one.
class ReadOp : public Operation {
 public:
  std::string_view name() const override { return "test.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override { return json::Value::object(); }
  Result<json::Value> execute(const OpContext&, json::Value input, AuditSink& sink) const override {
    ++calls;
    if (input.contains("record")) {
      if (auto ok = sink.record(AuditEntry::make("x", Actor::cli(), "h", {}, std::nullopt)); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return json::Value{{"calls", calls}};
  }
  mutable int calls = 0;
};

// A read-modify-write of a number in a file, slow enough for concurrent calls to overlap.
class CountOp : public WriteOp {
 public:
  std::string_view name() const override { return "test.count"; }
  Result<json::Value> execute(const OpContext& ctx, json::Value, AuditSink& sink) const override {
    const std::filesystem::path path = ctx.project.root / "count.txt";
    auto text = store::outside::read_text(path);
    // A file that cannot be read counts as 0, which is how the first call starts.
    const int n = text ? std::stoi(*text) : 0;
    // The pause lies between reading and writing. Two calls that were not kept apart could both
    // read 4 and both write 5, and one count would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto ok = store::outside::atomic_write(path, std::to_string(n + 1)); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = sink.record(AuditEntry::make("test.count", ctx.actor, "h", {}, std::nullopt)); !ok) {
      return std::unexpected(ok.error());
    }
    return json::Value(n + 1);
  }
};

// Gives each test a new folder with its own index, a context for it and a registry holding the
// operations above.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = index::IndexHandle::open_for_project(dir_.path());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    // The context can be built only once the index is open, because the project takes its data
    // folder from it; hence the optional.
    ctx_.emplace(OpContext{Actor::mcp("x"),
                           Project{dir_.path(), ProjectFile{},
                                   store::RootDir::open(dir_.path()).value(), index->data_dir()},
                           *index});
    // These two are shared with the registry, so the tests read `calls` on the very objects that
    // run. The others are only needed by name.
    registry_.add(write_);
    registry_.add(read_);
    registry_.add<NoEntryOp>();
    registry_.add<TwoEntriesOp>();
    registry_.add<CountOp>();
  }

  // The first field of the options is the idempotency key and the second asks for a preview; left
  // at their defaults they give a plain run.
  Result<OperationResult> run(std::string_view name, json::Value input, RunOptions opts = {}) {
    return runner::run_operation(*ctx_, registry_, name, std::move(input), std::move(opts));
  }

  // The argument is pasted into the SQL, so it may bring a WHERE clause along with the table's
  // name. The index lock is taken here, and the tests let go of theirs before they call this.
  std::int64_t count(std::string_view table) {
    auto lock = ctx_->index.lock();
    auto stmt = lock->conn().prepare(fmt::format("SELECT count(*) FROM {}", table));
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  std::vector<AuditEntry> entries() {
    auto lock = ctx_->index.lock();
    return audit::list_entries(lock->conn(), {}, 1000, std::nullopt).value();
  }

  TempDir dir_;
  std::optional<OpContext> ctx_;
  OperationRegistry registry_;
  std::shared_ptr<WriteOp> write_ = std::make_shared<WriteOp>();
  std::shared_ptr<ReadOp> read_ = std::make_shared<ReadOp>();
};

TEST_F(RunnerTest, UnknownNameStoresNothing) {
  // Tried without and with a key. Names are matched with their case, and a name that is not found
  // must not leave a key behind.
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{"k"}}) {
    auto r = run("Test.write", json::Value::object(), RunOptions{key, false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "internal error: unknown operation: Test.write");
  }
  EXPECT_EQ(count("idempotency_keys"), 0);
}

TEST_F(RunnerTest, MutationStoresOneAuditRowAndReturnsItsId) {
  auto r = run("test.write", json::Value::object());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_NE(r->mutating(), nullptr);
  auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, r->mutating()->audit_id);
  EXPECT_EQ(rows[0].actor, "mcp:x");
  EXPECT_EQ(rows[0].files_changed, std::vector<std::string>{path_text(dir_.path() / "out.txt")});
  EXPECT_FALSE(rows[0].undo_data.has_value());
}

TEST_F(RunnerTest, PreviewWritesNothingAndIgnoresTheKey) {
  // The key is used for a preview first and for a real call at the end. Had the preview kept it,
  // the real call would be answered or refused instead of run.
  auto p = run("test.write", json::Value::object(), RunOptions{"k", true});
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(p->preview(), nullptr);
  EXPECT_EQ(p->preview()->changes.size(), 1u);
  EXPECT_EQ(write_->calls, 0);
  EXPECT_EQ(count("idempotency_keys"), 0);
  // ReadOp has no preview of its own, so this is the default one of Operation, with no changes.
  auto read_preview = run("test.read", json::Value::object(), RunOptions{std::nullopt, true});
  ASSERT_TRUE(read_preview.has_value());
  EXPECT_TRUE(read_preview->preview()->changes.empty());

  auto real = run("test.write", json::Value::object(), RunOptions{"k", false});
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(write_->calls, 1);
}

TEST_F(RunnerTest, KeyedCallsReplayTheStoredResult) {
  // A second real run would return `n` 2 with a new audit id and add a second entry, so equal
  // results and one entry show a replay.
  auto first = run("test.write", json::Value::object(), RunOptions{"k", false});
  auto second = run("test.write", json::Value::object(), RunOptions{"k", false});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(write_->calls, 1);
  EXPECT_EQ(entries().size(), 1u);

  // Reads are stored under their key as well: the second call gets the old answer, `calls` 1, and
  // does not run.
  auto r1 = run("test.read", json::Value::object(), RunOptions{"r", false});
  auto r2 = run("test.read", json::Value::object(), RunOptions{"r", false});
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(read_->calls, 1);

  // Keys are compared exactly; the empty text is a key too.
  ASSERT_TRUE(run("test.read", json::Value::object(), RunOptions{"R", false}).has_value());
  ASSERT_TRUE(run("test.read", json::Value::object(), RunOptions{"", false}).has_value());
  // One run each for `r`, `R` and the empty key; the replay of `r` added none.
  EXPECT_EQ(read_->calls, 3);
}

TEST_F(RunnerTest, KeyUsedForAnotherOperationCollides) {
  ASSERT_TRUE(run("test.read", json::Value::object(), RunOptions{"k", false}).has_value());
  // The key belongs to the operation that first used it. The refusal has to come before the run,
  // which the count of 0 below shows.
  auto r = run("test.write", json::Value::object(), RunOptions{"k", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "internal error: idempotency key collision: stored op `test.read`, requested `test.write`");
  EXPECT_EQ(write_->calls, 0);
}

// A mutation's key never answers for a call with other parameters: that call is refused, naming
// the key, and runs nothing. The same call is still given the stored answer, and so is any call
// when the stored answer's audit entry cannot be read.
TEST_F(RunnerTest, AKeyReusedWithOtherParametersIsRefused) {
  struct Case {
    std::string name;
    // Run on the stored answer's audit entry, `?1` its id.
    std::string sql;
    // Whether the call with other parameters is refused; if not, it is given the stored answer.
    bool refused;
  };
  // The digest of the first call's parameters is compared through its audit row. That row has to
  // exist, belong to the same operation and hold the digest as text, and each of the last three
  // cases takes one of these away.
  const std::vector<Case> cases = {
      {"the entry in the log", "", true},
      {"the entry gone from the log", "DELETE FROM audit_log WHERE id = ?1", false},
      {"the entry's digest stored as a blob",
       "UPDATE audit_log SET params_hash = CAST(params_hash AS BLOB) WHERE id = ?1", false},
      {"the entry of another operation",
       "UPDATE audit_log SET op_name = 'test.count' WHERE id = ?1", false},
  };
  // The two inputs differ in the id alone. The digest covers the whole input, so that is enough
  // for a refusal.
  const json::Value asked = json::Value{{"id", "T-003"}, {"title", "New"}};
  const json::Value other = json::Value{{"id", "T-004"}, {"title", "New"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one index, so each needs a key of its own.
    const RunOptions key{"k-" + c.name, false};
    auto first = run("test.write", asked, key);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // The lock lives only inside this block, so it is free again for the calls that follow.
    if (!c.sql.empty()) {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock->conn().execute(c.sql, first->mutating()->audit_id).has_value());
    }
    // Both counts are taken after the damage, since one case deletes a row. They must hold for the
    // repeated call and for the one with other parameters.
    const int calls = write_->calls;
    const std::int64_t entries_before = count("audit_log");
    auto same = run("test.write", asked, key);
    ASSERT_TRUE(same.has_value()) << same.error().to_string();
    EXPECT_EQ(*same, *first);
    auto r = run("test.write", other, key);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                fmt::format("internal error: idempotency key collision: key `{}` was stored for "
                            "`test.write` with other parameters",
                            *key.idempotency_key));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *first);
    }
    EXPECT_EQ(write_->calls, calls);
    EXPECT_EQ(count("audit_log"), entries_before);
  }
}

TEST_F(RunnerTest, FailedKeyedCallStoresNoKey) {
  // Fails inside the operation, after the key had been kept and before an entry was recorded. The
  // key has to be released again, or the call below would be refused.
  auto r = run("test.write", json::Value{{"fail", true}}, RunOptions{"k", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(count("idempotency_keys"), 0);
  EXPECT_EQ(count("audit_log"), 0);
  ASSERT_TRUE(run("test.write", json::Value::object(), RunOptions{"k", false}).has_value());
  // The failed run counts as one and the retry as the other.
  EXPECT_EQ(write_->calls, 2);
}

TEST_F(RunnerTest, AuditContractViolations) {
  // Three breaches of the audit rule: a mutation with no entry, a mutation with two, and a read
  // with one.
  auto none = run("test.no_entry", json::Value::object());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "internal error: mutating operation `test.no_entry` did not record an audit entry");
  auto two = run("test.two_entries", json::Value::object());
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().to_string(), "internal error: operation recorded more than one audit entry");
  auto ro = run("test.read", json::Value{{"record", true}});
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().to_string(), "internal error: read-only operations may not record audit entries");
  // TwoEntriesOp did record a first entry, so a recorded entry must reach the table only when the
  // operation has kept the rule.
  EXPECT_EQ(count("audit_log"), 0);
}

TEST_F(RunnerTest, StoredResultThatCannotBeReadFailsEveryReplay) {
  {
    auto lock = ctx_->index.lock();
    // The hash is that of the empty text. A NULL result read as empty fits it and fails only when
    // it is parsed as JSON, which gives a serialization error where the damaged rows of the next
    // test give an index error.
    ASSERT_TRUE(lock->conn()
                    .execute("INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, "
                             "timestamp) VALUES ('bad', 'test.read', ?1, NULL, '')",
                             blake3::hash_hex(""))
                    .has_value());
  }
  // Asked twice, because a failed replay must not drop the row and so let the next call run the
  // read.
  for (int i = 0; i < 2; ++i) {
    auto r = run("test.read", json::Value::object(), RunOptions{"bad", false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), OpError::Kind::Serialization);
  }
  EXPECT_EQ(read_->calls, 0);
}

// Damage to the stored row of `k1` or to the key's index, made with SQLite's own statements after
// `k1` and `k2` were stored: the replay of `k1` fails, runs nothing and returns no stored result.
TEST_F(RunnerTest, DamagedStoredKeyFailsTheReplay) {
  struct Case {
    std::string_view name;
    std::string_view damage;
    // Empty for the text of a damaged row.
    std::string_view want;
  };
  // Points the key's index at a copy whose only entry pairs `k1` with the rowid that `select`
  // gives.
  const auto index_entry = [](std::string_view select) {
    // The primary key of `decoy` brings an automatic index of the same shape as the one on the
    // keys. Its root page is written into the schema entry of the real index, so a lookup by key
    // follows the entry made here to whatever rowid it names. `writable_schema` has to be on for
    // that change; RESET turns it off and reloads the schema, so that the open connection uses the
    // new page.
    return fmt::format(
        "CREATE TABLE decoy (key TEXT PRIMARY KEY); INSERT INTO decoy (rowid, key) {}; "
        "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM "
        "sqlite_schema WHERE name = 'sqlite_autoindex_decoy_1') WHERE name = "
        "'sqlite_autoindex_idempotency_keys_1'; PRAGMA writable_schema = RESET",
        select);
  };
  // Looking up `k1` leads to the row of `k2`, so only the key in the row itself can show the
  // mistake.
  const std::string another_row =
      index_entry("SELECT rowid, 'k1' FROM idempotency_keys WHERE key = 'k2'");
  // Only two keys are stored, so no row has the rowid 1000.
  const std::string no_row = index_entry("VALUES (1000, 'k1')");
  // A result that fails its hash stays so through any rebuild.
  const std::string_view unreadable =
      "the stored answer of idempotency key `k1` is damaged and cannot be given again; a call "
      "with a new key runs the read again";
  // Three kinds of damage, each with its own message. A result that does not fit its hash says
  // that the answer is damaged, even when it is a well-formed answer, such as the one of `k2`. A
  // wrong index entry has an empty `want` and gets the general message about the index file. A
  // value of the wrong type is reported with its column. Hashes are compared as text, so capitals
  // alone make one fail.
  const Case cases[] = {
      {"another key's result",
       "UPDATE idempotency_keys SET result_blob = (SELECT result_blob FROM idempotency_keys WHERE "
       "key = 'k2') WHERE key = 'k1'",
       unreadable},
      {"a result changed in place",
       "UPDATE idempotency_keys SET result_blob = CAST(replace(CAST(result_blob AS TEXT), "
       "'\"calls\":1', '\"calls\":7') AS BLOB) WHERE key = 'k1'",
       unreadable},
      {"a hash in capitals",
       "UPDATE idempotency_keys SET result_hash = upper(result_hash) WHERE key = 'k1'", unreadable},
      {"an index entry naming another key's row", another_row, ""},
      {"an index entry naming no row", no_row, ""},
      {"a result stored as text",
       "UPDATE idempotency_keys SET result_blob = CAST(result_blob AS TEXT) WHERE key = 'k1'",
       "column result_blob holds text, expected a blob"},
      {"a hash stored as a blob",
       "UPDATE idempotency_keys SET result_hash = CAST(result_hash AS BLOB) WHERE key = 'k1'",
       "column result_hash holds blob, expected text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The operation is shared by all cases, and one of them replaces `"calls":1` in the answer of
    // `k1`. Without the reset that text would be there in the first case only.
    read_->calls = 0;
    // The damage is not undone, so each case gets its own folder and index.
    TempDir dir;
    auto index = index::IndexHandle::open_for_project(dir.path());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    const OpContext ctx{Actor::mcp("x"),
                        Project{dir.path(), ProjectFile{}, store::RootDir::open(dir.path()).value(),
                                index->data_dir()},
                        *index};
    const auto replay = [&](std::string key) {
      return runner::run_operation(ctx, registry_, "test.read", json::Value::object(),
                                   RunOptions{std::move(key), false});
    };
    auto first = replay("k1");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(replay("k2").has_value());
    // A replay before the damage shows that the key works, so the later failure can only come from
    // the damage.
    auto good = replay("k1");
    ASSERT_TRUE(good.has_value()) << good.error().to_string();
    EXPECT_EQ(good->to_json_bytes(), first->to_json_bytes());
    const int calls = read_->calls;

    const std::string file = path_text(index->db_path());
    {
      auto lock = index->lock();
      ASSERT_TRUE(lock->conn().execute_batch(c.damage).has_value());
    }
    auto r = replay("k1");
    // Reports the wrongly replayed answer and goes on, so that one bad case does not hide the
    // others.
    if (r.has_value()) {
      ADD_FAILURE() << "replayed " << r->to_json_bytes();
      continue;
    }
    EXPECT_EQ(r.error().kind(), OpError::Kind::Index);
    // The general message names the index file, whose path differs from case to case, so it is put
    // together here.
    const std::string want =
        !c.want.empty()
            ? std::string(c.want)
            : fmt::format(
                  "the stored result of idempotency key `k1` is damaged (the index file {} is "
                  "damaged; the MCP tool index.rebuild builds it again from the project files and "
                  "keeps the audit log, the idempotency keys and the undo records; when that "
                  "fails, move it aside, with its -wal and -shm files, and the next command "
                  "builds a fresh index from the project files)",
                  file);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(read_->calls, calls);
  }
}

// A mutation's key whose stored result fails its hash: the replay makes no change and says that
// the change was made, under which audit entry when the log shows it, and that a new key would
// make it again. The row stays, so every replay says the same.
TEST_F(RunnerTest, DamagedResultOfAMutationNamesItsAuditEntry) {
  struct Case {
    std::string_view name;
    // Run after the keyed call and the damage.
    std::string_view sql;
    // Whether the error can say which audit entry belongs to the change.
    bool names_entry;
  };
  // The damaged answer held the audit id, so the entry has to be found through the log and the
  // time kept with the key. When that gives no sure match the message names none: the third case
  // adds a row of another operation with the same time, and the last one wipes the key's time.
  const Case cases[] = {
      {"the entry in the log", "", true},
      {"the entry gone from the log", "DELETE FROM audit_log", false},
      {"an entry of another operation after it",
       "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, files_changed) "
       "SELECT 'other', 'test.count', 'cli', 'h', max(timestamp), '[]' FROM audit_log",
       false},
      {"no time stored with the key", "UPDATE idempotency_keys SET timestamp = ''", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto index = index::IndexHandle::open_for_project(dir.path());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    const OpContext ctx{Actor::mcp("x"),
                        Project{dir.path(), ProjectFile{}, store::RootDir::open(dir.path()).value(),
                                index->data_dir()},
                        *index};
    const auto call = [&](std::string key) {
      return runner::run_operation(ctx, registry_, "test.write", json::Value::object(),
                                   RunOptions{std::move(key), false});
    };
    // An earlier entry of the same operation, which the replay must not name.
    ASSERT_TRUE(call("k0").has_value());
    auto first = call("k1");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const std::string audit_id = first->mutating()->audit_id;
    std::string stored_at;
    {
      auto lock = index->lock();
      // Puts a 1 before the number, so in the first case `"n":2` becomes `"n":12`. The result is
      // still valid JSON and only its hash shows the change.
      ASSERT_TRUE(lock->conn()
                      .execute_batch("UPDATE idempotency_keys SET result_blob = CAST(replace("
                                     "CAST(result_blob AS TEXT), '\"n\":', '\"n\":1') AS BLOB) "
                                     "WHERE key = 'k1'")
                      .has_value());
      // Read before the SQL of the case, which may delete the row.
      auto stmt = lock->conn().prepare("SELECT timestamp FROM audit_log WHERE id = ?1");
      ASSERT_TRUE(stmt->bind_all(audit_id).has_value());
      ASSERT_TRUE(stmt->step().value_or(false));
      stored_at = std::string(stmt->column_text(0));
      if (!c.sql.empty()) {
        ASSERT_TRUE(lock->conn().execute_batch(c.sql).has_value());
      }
    }
    const int calls = write_->calls;
    const std::string want = fmt::format(
        "index error: the change that idempotency key `k1` recorded was made{}, but its stored "
        "answer is damaged and cannot be given again; a call with a new key runs the change again",
        c.names_entry ? fmt::format(" (audit entry {} of {})", audit_id, stored_at) : "");
    for (int i = 0; i < 2; ++i) {
      auto r = call("k1");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), want);
    }
    EXPECT_EQ(write_->calls, calls);
    auto lock = index->lock();
    EXPECT_EQ(
        testing::db_value(lock->conn(), "SELECT count(*) FROM idempotency_keys WHERE key = 'k1'"),
        "1");
  }
}

// The key is kept before the change and given its answer after the audit row is committed: an
// answer that cannot be stored leaves the entry and the kept key, which refuses a retry. A key
// that cannot be kept fails the call before it changes anything.
TEST_F(RunnerTest, AuditRowIsCommittedBeforeTheKeyRow) {
  struct Case {
    std::string name;
    // The condition of a trigger: an insert into `idempotency_keys` that meets it is refused.
    std::string refused;
    // The three numbers are what the first call adds to the audit rows, the key rows and the runs.
    std::int64_t entries;
    std::int64_t keys;
    int calls;
  };
  // A kept key is a row with an empty hash, and the answer comes later as an insert with the hash
  // filled in. The first condition therefore lets the key through and stops the answer, while `1`
  // already stops the key.
  const std::vector<Case> cases = {
      {"the answer", "NEW.result_hash <> ''", 1, 1, 1},
      {"the kept key", "1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k-" + c.name;
    {
      auto lock = ctx_->index.lock();
      // A TEMP trigger exists only on the connection that made it. It works here because the
      // runner uses the same connection, the one behind the index lock.
      ASSERT_TRUE(lock->conn()
                      .execute_batch(fmt::format(
                          "CREATE TEMP TRIGGER no_keys BEFORE INSERT ON idempotency_keys WHEN {} "
                          "BEGIN SELECT RAISE(ABORT, 'keys refused'); END",
                          c.refused))
                      .has_value());
    }
    const int calls = write_->calls;
    const std::int64_t entries_before = count("audit_log");
    const std::int64_t keys_before = count("idempotency_keys");
    auto r = run("test.write", json::Value::object(), RunOptions{key, false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), OpError::Kind::Index);
    EXPECT_NE(r.error().to_string().find("keys refused"), std::string::npos);
    EXPECT_EQ(count("audit_log"), entries_before + c.entries);
    EXPECT_EQ(count("idempotency_keys"), keys_before + c.keys);
    EXPECT_EQ(write_->calls, calls + c.calls);
    {
      auto lock = ctx_->index.lock();
      // Dropped before the retry, so that only a kept key can still refuse it.
      ASSERT_TRUE(lock->conn().execute_batch("DROP TRIGGER no_keys").has_value());
    }
    // A kept key refuses the retry; a key never kept lets it run.
    EXPECT_EQ(run("test.write", json::Value::object(), RunOptions{key, false}).has_value(),
              c.keys == 0);
    // One run in both cases: either the first call ran and the retry was refused, or the first
    // call was stopped and the retry ran.
    EXPECT_EQ(write_->calls, calls + 1);
  }
}

TEST_F(RunnerTest, FailedAuditInsertRollsBack) {
  {
    // Storing the entry comes after the operation has run, so this failure finds the change
    // already made.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn()
                    .execute_batch("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON audit_log "
                                   "BEGIN SELECT RAISE(ABORT, 'audit refused'); END")
                    .has_value());
  }
  auto r = run("test.write", json::Value::object(), RunOptions{"k", false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), OpError::Kind::Index);
  EXPECT_EQ(count("audit_log"), 0);
  // The change stands: its key stays kept, without an answer.
  EXPECT_EQ(count("idempotency_keys WHERE result_hash = ''"), 1);
  auto lock = ctx_->index.lock();
  // SQLite does not nest transactions, so one left open would make the next BEGIN on this
  // connection fail.
  EXPECT_FALSE(lock->conn().in_transaction());
}

TEST_F(RunnerTest, PoisonedLockIsReported) {
  // The operation's change stands without its entry, and the error says so: naming its files, or
  // without them for a change of none.
  const struct {
    // `test.write` records out.txt as its changed file and `test.count` records an empty list, so
    // only the first message can name a file.
    const char* op;
    const char* made;
  } cases[] = {{"test.write", "the change to out.txt was made"},
               {"test.count", "the change was made"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Poisoned once, it stays so.
    if (auto lock = ctx_->index.lock()) lock->poison();
    // Without a key there is no key row to keep beforehand, so the poisoned lock is reported only
    // once the change is made and its entry has to be stored.
    auto r = run(c.op, json::Value::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("internal error: index mutex poisoned: poisoned lock: another task "
                          "failed inside; {}, but no audit entry was recorded",
                          c.made));
  }
}

TEST_F(RunnerTest, MutationsHoldTheProjectLockWhileTheyExecute) {
  // Six threads with 15 calls each must end at 90. Any two calls that overlap between reading and
  // writing would leave the number lower.
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // In a thread's function a failed assertion ends that function only; the totals below
        // would then come out too small as well.
        auto r = run("test.count", json::Value::object());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::read_file(dir_ / "count.txt"), std::to_string(kThreads * kEach));
  EXPECT_EQ(count("audit_log"), kThreads * kEach);
}

TEST_F(RunnerTest, AMutationWaitsForTheLockWhileReadsAndPreviewsDoNot) {
  // Taken by the test's own thread, so the writer on the other thread has to wait. The optional
  // allows it to be released before the end of the test.
  std::optional<ProjectLock> held(ProjectLock::acquire(ctx_->project.data_dir).value());
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(run("test.count", json::Value::object()).has_value());
    done = true;
  });
  EXPECT_TRUE(run("test.read", json::Value::object()).has_value());
  EXPECT_TRUE(run("test.count", json::Value::object(), RunOptions{std::nullopt, true}).has_value());
  // Gives a writer that does not wait the time to finish. A writer that does wait cannot set
  // `done` however slow the machine is, so the check does not fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  // The thread that holds the lock runs its own mutations under it.
  EXPECT_TRUE(run("test.count", json::Value::object()).has_value());
  // Must come before the join: the writer cannot end while the lock is held, and the test would
  // wait for it forever.
  held.reset();
  writer.join();
  EXPECT_TRUE(done);
  // This thread's own run made it 1 and the writer's made it 2; the preview wrote nothing.
  EXPECT_EQ(testing::read_file(dir_ / "count.txt"), "2");
}

using RunnerRegistryTest = testing::OpFixture;

// What the error of a damaged stored result says holds for the real operations: the task the key
// created is there, a rebuild of the index leaves the replay as it was, and a new key creates
// another task.
TEST_F(RunnerRegistryTest, DamagedResultOfACreateSaysWhatANewKeyDoes) {
  auto first = run("task.create", testing::js(R"({"title": "Once"})"), RunOptions{"k", false});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Changes the case of the stored hash, which is enough for the answer to count as damaged. Only
  // the key `k` is stored at this point.
  index_exec("UPDATE idempotency_keys SET result_hash = upper(result_hash)");
  // Gives text either way, so a replay that wrongly succeeds fails the comparison as the word
  // `replayed`.
  const auto replay = [&] {
    auto r = run("task.create", testing::js(R"({"title": "Once"})"), RunOptions{"k", false});
    return r ? std::string("replayed") : r.error().to_string();
  };
  const std::string want = fmt::format(
      "index error: the change that idempotency key `k` recorded was made (audit "
      "entry {} of {}), but its stored answer is damaged and cannot be given again; a "
      "call with a new key runs the change again",
      first->mutating()->audit_id, entries().front().timestamp);
  EXPECT_EQ(replay(), want);
  // The rebuild must carry the damaged key row over as it is. If the row were lost, the replay
  // after it would create a second task.
  ASSERT_TRUE(run("index.rebuild", json::Value::object()).has_value());
  EXPECT_EQ(replay(), want);
  EXPECT_TRUE(std::filesystem::exists(task_path("T-001")));
  // Neither of the two failed replays may have created a task; the next id is still free for the
  // call with the new key.
  EXPECT_FALSE(std::filesystem::exists(task_path("T-002")));
  auto again = run("task.create", testing::js(R"({"title": "Once"})"), RunOptions{"k2", false});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(task_path("T-002")));
}

// A task update under a key answers for that update only: the same key with another task's
// title is refused and leaves that task as it was, and the first update is replayed as it was.
TEST_F(RunnerRegistryTest, AKeyReusedForAnotherTaskIsRefused) {
  // These become T-001 and T-002, the two tasks that the updates below name.
  for (const char* title : {"Three", "Four"}) {
    ASSERT_TRUE(run("task.create", json::Value{{"title", title}}).has_value());
  }
  const RunOptions key{"K", false};
  const json::Value update = json::Value{{"id", "T-001"}, {"title", "Renamed"}};
  auto first = run("task.update", update, key);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::string second_before = testing::read_file(task_path("T-002"));
  const std::size_t entries_before = entries().size();
  // Same key and same title, with only the id changed: answering this from storage would tell the
  // caller that T-002 had been renamed.
  auto other = run("task.update", json::Value{{"id", "T-002"}, {"title", "Renamed"}}, key);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(),
            "internal error: idempotency key collision: key `K` was stored for `task.update` with "
            "other parameters");
  EXPECT_EQ(testing::read_file(task_path("T-002")), second_before);
  // The refused call must not have replaced the stored answer, and neither it nor this replay may
  // add an audit entry.
  auto again = run("task.update", update, key);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(entries().size(), entries_before);
}

}  // namespace
}  // namespace corvane
