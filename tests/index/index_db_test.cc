#include "index/index_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/platform.h"
#include "db_rows.h"
#include "index/held_folder_vfs.h"
#include "index/schema.h"
#include "project/data_dir.h"
#include "project/project_lock.h"
#include "support/index_faults.h"
#include "support/lock_faults.h"
#include "support/temp_dir.h"
#include "support/unreadable_file.h"

namespace corvane::index {
namespace {

using testing::db_exec;
using testing::db_rows;
using testing::db_value;
using testing::DbRow;
using testing::TempDir;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// A plain second connection, as another process would have.
index::sqlite::Connection raw_connection(const std::filesystem::path& p) {
  auto c = index::sqlite::Connection::open(p.string(), kFlags);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Applies the first `n` migrations to a fresh database the way an older program would have.
void migrate_up_to(const std::filesystem::path& p, std::size_t n) {
  auto c = raw_connection(p);
  db_exec(c, "PRAGMA foreign_keys = ON");
  for (std::size_t i = 0; i < n; ++i) {
    db_exec(c, schema::MIGRATIONS[i].sql);
    db_exec(c, fmt::format("INSERT INTO schema_version VALUES ({}, '2024-01-01T00:00:00+00:00')",
                           schema::MIGRATIONS[i].version));
  }
}

std::vector<DbRow> versions(index::sqlite::Connection& c) {
  return db_rows(c, "SELECT version FROM schema_version ORDER BY version");
}

std::vector<DbRow> one_to(int n) {
  std::vector<DbRow> out;
  for (int i = 1; i <= n; ++i) out.push_back({std::to_string(i)});
  return out;
}

// Every version this program knows, as `versions` lists them.
std::vector<DbRow> known_versions() {
  std::vector<DbRow> out;
  for (const auto& m : schema::MIGRATIONS) out.push_back({std::to_string(m.version)});
  return out;
}

// The SQL recording every known version, for a hand-made `schema_version` table.
std::string record_known_versions() {
  std::string sql = "INSERT INTO schema_version VALUES ";
  for (const auto& m : schema::MIGRATIONS) {
    sql += fmt::format("{}({})", m.version == 1 ? "" : ", ", m.version);
  }
  return sql;
}

TEST(IndexOpen, FreshProjectGetsEveryMigrationOnce) {
  using namespace std::chrono;
  TempDir dir;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h + 30min + 500ms; });
  auto h = IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(h->db_path(), dir / ".corvane" / "index.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / ".corvane" / "index.db"));
  {
    auto lock = h->lock();
    ASSERT_TRUE(lock.has_value());
    auto& c = lock->conn();
    EXPECT_EQ(versions(c), known_versions());
    EXPECT_EQ(db_value(c,
                       "SELECT COUNT(*) FROM schema_version "
                       "WHERE applied_at = '2025-03-01T09:30:00.500+00:00'"),
              std::to_string(schema::MIGRATIONS.size()));
    EXPECT_EQ(db_value(c, "PRAGMA journal_mode"), "'wal'");
    EXPECT_EQ(db_value(c, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(db_value(c, "PRAGMA synchronous"), "1");
    EXPECT_EQ(schema::current_version(c), schema::MIGRATIONS.back().version);
  }

  auto again = IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(again.has_value());
  auto lock = again->lock();
  auto& c = lock->conn();
  EXPECT_EQ(versions(c), known_versions());
  // An index with nothing to migrate still gets the settings that belong to each connection.
  EXPECT_EQ(db_value(c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(db_value(c, "PRAGMA synchronous"), "1");
  EXPECT_EQ(db_value(c, "PRAGMA mmap_size"), "268435456");
}

TEST(IndexOpen, CurrentMeansEveryKnownVersionRecorded) {
  const struct {
    std::string_view name;
    std::string setup;
    bool current;
  } cases[] = {
      {"no version table", "", false},
      {"empty version table", "CREATE TABLE schema_version (version INTEGER PRIMARY KEY)", false},
      {"one gap",
       "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
       "INSERT INTO schema_version VALUES (1), (2), (3), (4), (5), (6), (7), (8), (10), (11)",
       false},
      {"all", "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);" + record_known_versions(),
       true},
      {"all and a later one",
       "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);" + record_known_versions() +
           ", (999)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = raw_connection(dir / "index.db");
    if (!c.setup.empty()) db_exec(conn, c.setup);
    const std::string tables = db_value(conn, "SELECT COUNT(*) FROM sqlite_master");
    auto state = schema::read_state(conn);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    EXPECT_EQ(state->current(), c.current);
    // Asking writes nothing.
    EXPECT_EQ(db_value(conn, "SELECT COUNT(*) FROM sqlite_master"), tables);
  }
}

// A version that is no unsigned 32-bit number makes the file one this program does not write,
// whether or not every known one is recorded too.
TEST(IndexOpen, AVersionThatIsNoUnsigned32BitNumberIsNotAsWritten) {
  struct Case {
    std::string column;
    std::string extra;
    std::string why;
  };
  const Case cases[] = {
      {"version INTEGER PRIMARY KEY", ", (4294967296)",
       "records schema version 4294967296, out of range"},
      {"version INTEGER PRIMARY KEY", ", (4294967296), (-1)",
       "records schema version -1, out of range"},
      {"version", ", ('19')", "records a schema version that is no number: 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    TempDir dir;
    auto conn = raw_connection(dir / "index.db");
    db_exec(conn, "CREATE TABLE schema_version (" + c.column + ");" + record_known_versions() +
                      c.extra);
    auto state = schema::read_state(conn);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    EXPECT_EQ(state->not_as_written, c.why);
  }
}

// SQLite counts its memory use under a global lock on every allocation; nothing here reads the
// figures, and every command's first statement makes thousands of allocations.
TEST(IndexOpen, SqliteKeepsNoMemoryStatistics) {
  TempDir dir;
  auto h = IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

// A task write's statement journal is kept in memory up to a size past which it moves to a
// temporary file; the move must still work for statements that journal megabytes, as a rebuild's
// batches and the migrations do.
TEST(IndexOpen, AStatementJournalLargerThanItsMemoryStillCommits) {
  TempDir dir;
  auto c = raw_connection(dir.path() / "journal.db");
  db_exec(c,
          "PRAGMA journal_mode = WAL;"
          "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO t SELECT i, printf('%.1000c', 'x') FROM n");
  // Inside a transaction, an update of many rows that a constraint may stop halfway journals
  // every page it changes, about 2 MB here.
  auto s = c.execute_batch(
      "BEGIN; INSERT INTO t VALUES (0, 'first');"
      "UPDATE t SET v = printf('%.1000c', 'y'); COMMIT");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(db_value(c, "SELECT count(*) FROM t WHERE v LIKE 'y%'"), "2001");
}

TEST(IndexOpen, OlderDatabaseGetsTheMissingMigrationsAndKeepsItsRows) {
  TempDir dir;
  const auto db = dir / "index.db";
  migrate_up_to(db, 6);
  {
    auto c = raw_connection(db);
    db_exec(c, R"sql(
      INSERT INTO tasks (id, path, project, title, body, status, priority, created_at, updated_at,
                         content_hash, description)
        VALUES ('T-001', '/p/tasks/T-001.md', 'P', 'Write', 'body', 'todo', 'high', 'c', 'u', 'h',
                'd');
      INSERT INTO tags VALUES ('x');
      INSERT INTO task_tags VALUES ('T-001', 'x');
      INSERT INTO task_assignees VALUES ('T-001', 'ann');
      INSERT INTO files_meta VALUES ('/p/tasks/T-001.md', 'task', 17, 42, 'h', 0, 'bad', 'now');
      INSERT INTO audit_log VALUES ('a1', 'task.create', 'cli', 'ph', 'ts', '[]', x'00');
    )sql");
  }
  auto h = IndexHandle::open(db);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  auto lock = h->lock();
  auto& c = lock->conn();
  EXPECT_EQ(versions(c), known_versions());
  EXPECT_EQ(db_rows(c, "SELECT id, title, status, description, sprint, epic FROM tasks"),
            (std::vector<DbRow>{{"'T-001'", "'Write'", "'todo'", "'d'", "NULL", "NULL"}}));
  // The tag and assignee rows take their task's update time and row id.
  EXPECT_EQ(db_rows(c, "SELECT * FROM task_tags"),
            (std::vector<DbRow>{{"'T-001'", "'x'", "'u'", "1"}}));
  EXPECT_EQ(db_rows(c, "SELECT * FROM task_assignees"),
            (std::vector<DbRow>{{"'T-001'", "'ann'", "'u'", "1"}}));
  // files_meta was copied three times by the widening of its CHECK.
  EXPECT_EQ(db_rows(c, "SELECT * FROM files_meta"),
            (std::vector<DbRow>{
                {"'/p/tasks/T-001.md'", "'task'", "17", "42", "'h'", "0", "'bad'", "'now'"}}));
  EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM audit_log"), "1");
  EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_meta_kind'"),
            "1");
  EXPECT_EQ(db_value(c, "SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH 'write'"), "1");
}

// An index migrated from any earlier step ends with the objects a new one has, with the same
// texts: none is taken for another program's, which would have the first write rebuild it.
TEST(IndexOpen, AnIndexMigratedFromAnyStepHoldsOnlyTheProgramsOwnObjects) {
  for (std::size_t steps = 1; steps < schema::MIGRATIONS.size(); ++steps) {
    SCOPED_TRACE(steps);
    TempDir dir;
    const auto db = dir / "index.db";
    migrate_up_to(db, steps);
    auto h = IndexHandle::open(db);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    auto lock = h->lock();
    ASSERT_TRUE(lock.has_value());
    auto foreign = schema::foreign_object(lock->conn());
    ASSERT_TRUE(foreign.has_value()) << foreign.error().to_string();
    EXPECT_EQ(*foreign, std::nullopt);
  }
}

// A migration that FTS5 fails for damage to its own records has that table rebuilt from the tasks
// and goes on; nothing else of the file is lost or moved.
TEST(IndexOpen, AMigrationMeetingADamagedFullTextTableRebuildsItAndGoesOn) {
  TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / ".corvane");
  const auto db = root / ".corvane" / "index.db";
  migrate_up_to(db, 13);
  {
    auto c = raw_connection(db);
    db_exec(c, R"sql(
      INSERT INTO tasks (id, path, project, title, body, status, priority, created_at, updated_at,
                         content_hash)
        VALUES ('T-001', '/p/tasks/T-001.md', 'P', 'Write', 'body', 'todo', 'high', 'c', 'u', 'h');
      INSERT INTO audit_log VALUES ('a1', 'task.create', 'cli', 'ph', 'ts', '[]', x'00');
      DELETE FROM tasks_fts_data WHERE id = 10;
    )sql");
  }
  auto h = IndexHandle::try_open_for_project(open_data_dir(root).value());
  ASSERT_TRUE(h.has_value()) << h.error().error.to_string();
  auto lock = h->lock();
  auto& c = lock->conn();
  EXPECT_EQ(versions(c), known_versions());
  EXPECT_EQ(db_value(c, "SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH 'write'"), "1");
  EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM audit_log"), "1");
}

// The path index of the audit log holds, for each entry, every distinct file its list names:
// the rows logged before the index existed, and each row stored since, by whatever program.
TEST(IndexOpen, AuditEntriesAreFoundUnderEachFileTheyName) {
  TempDir dir;
  const auto db = dir / "index.db";
  migrate_up_to(db, 11);
  const std::string_view rows = R"sql(
      INSERT INTO audit_log VALUES
        ('{0}1', 'op', 'cli', 'h', 't1', '["/p/T-1.md","/p/T-11.md","/p/T-1.md"]', NULL),
        ('{0}2', 'op', 'cli', 'h', 't2', 'not json ["/p/T-1.md"]', NULL),
        ('{0}3', 'op', 'cli', 'h', 't3', '["/p/T-1.md",7]', NULL),
        ('{0}4', 'op', 'cli', 'h', 't4', '{{"k":"/p/T-1.md"}}', NULL),
        ('{0}5', 'op', 'cli', 'h', 't5', '"/p/T-1.md"', NULL),
        ('{0}6', 'op', 'cli', 'h', 't6', '[]', NULL),
        ('{0}7', 'op', 'cli', 'h', 't7', '["C:\\p\\T-1.md","a\"b\u00e9.md","odd\"/p/T-1.md"]', NULL);
  )sql";
  {
    auto c = raw_connection(db);
    db_exec(c, fmt::format(fmt::runtime(rows), "a"));
  }
  auto h = IndexHandle::open(db);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  {
    auto c = raw_connection(db);
    db_exec(c, fmt::format(fmt::runtime(rows), "b"));
  }
  auto lock = h->lock();
  const std::vector<DbRow> want = {
      {"'/p/T-1.md'", "'t1'", "'{}1'"},
      {"'/p/T-11.md'", "'t1'", "'{}1'"},
      {"'C:\\p\\T-1.md'", "'t7'", "'{}7'"},
      {"'a\"b\u00e9.md'", "'t7'", "'{}7'"},
      {"'odd\"/p/T-1.md'", "'t7'", "'{}7'"},
  };
  for (std::string_view prefix : {"a", "b"}) {
    SCOPED_TRACE(prefix);
    std::vector<DbRow> expected = want;
    for (auto& row : expected) row[2] = fmt::format(fmt::runtime(row[2]), prefix);
    EXPECT_EQ(db_rows(lock->conn(),
                      fmt::format("SELECT path, timestamp, audit_id FROM audit_log_files WHERE "
                                  "audit_id LIKE '{}%' ORDER BY audit_id, path",
                                  prefix)),
              expected);
  }
}

// A lock file this user cannot write (a folder shared with another user) still orders the
// processes that migrate the index, so an older index opens.
TEST(IndexOpen, AnOlderIndexIsMigratedUnderALockFileThisUserCannotWrite) {
  TempDir dir;
  dir.write(".corvane/project.lock", "");
  migrate_up_to(dir / ".corvane" / "index.db", 11);
  testing::ScopedLockFault refused(LockStep::OpenForWriting, EACCES);
  auto opened = IndexHandle::try_open_for_project(open_data_dir(dir.path()).value());
  ASSERT_TRUE(opened.has_value()) << opened.error().error.to_string();
  auto c = raw_connection(dir / ".corvane" / "index.db");
  EXPECT_EQ(versions(c), known_versions());
}

// A step of the open that meets another process's work on the index half done (here, a file in
// the index's place that is not a database, which that process is about to replace) is tried
// again once that process lets the project lock go.
TEST(IndexOpen, AFailedStepIsTriedAgainUnderTheProjectLock) {
  TempDir dir;
  const auto db = dir.write(".corvane/index.db", std::string(4096, 'x'));
  std::mutex m;
  std::condition_variable changed;
  bool holding = false;
  // This thread goes for the project lock only once its first try has failed.
  bool retrying = false;
  bool returned = false;
  const std::thread::id opener = std::this_thread::get_id();
  testing::ScopedLockTakeWatch watch([&] {
    if (std::this_thread::get_id() != opener) return;
    std::lock_guard held(m);
    retrying = true;
    changed.notify_all();
  });
  std::thread other([&] {
    auto lock = ProjectLock::acquire(open_data_dir(dir.path()).value());
    ASSERT_TRUE(lock.has_value());
    std::unique_lock held(m);
    holding = true;
    changed.notify_all();
    // The file is put right only after the first try met it, and while the lock is still held.
    changed.wait(held, [&] { return retrying || returned; });
    std::filesystem::remove(db);
  });
  {
    std::unique_lock held(m);
    changed.wait(held, [&] { return holding; });
  }
  auto opened = IndexHandle::try_open_for_project(open_data_dir(dir.path()).value());
  {
    std::lock_guard held(m);
    returned = true;
    changed.notify_all();
  }
  other.join();
  EXPECT_TRUE(retrying);
  ASSERT_TRUE(opened.has_value()) << opened.error().error.to_string();
  auto c = raw_connection(db);
  EXPECT_EQ(versions(c), known_versions());
}

TEST(IndexOpen, RecordedVersionsAreTestedByMembership) {
  TempDir dir;
  const auto db = dir / "index.db";
  ASSERT_TRUE(IndexHandle::open(db).has_value());
  {
    auto c = raw_connection(db);
    // A gap is filled in; a version this program does not know is left alone.
    db_exec(c,
            "DELETE FROM schema_version WHERE version = 5;"
            "INSERT INTO schema_version VALUES (999, 'later')");
  }
  auto h = IndexHandle::open(db);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  auto lock = h->lock();
  auto want = known_versions();
  want.push_back({"999"});
  EXPECT_EQ(versions(lock->conn()), want);
  EXPECT_EQ(schema::current_version(lock->conn()), 999u);
}

TEST(IndexOpen, FailedMigrationLeavesNoTraceAndIsRetried) {
  TempDir dir;
  const auto db = dir / "index.db";
  migrate_up_to(db, 6);
  {
    auto c = raw_connection(db);
    // Migration 7 creates this table itself, after it has added tasks.sprint.
    db_exec(c, "CREATE TABLE files_meta_new (x)");
  }
  auto h = IndexHandle::open(db);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().to_string(), "index error: table files_meta_new already exists");
  {
    auto c = raw_connection(db);
    EXPECT_EQ(versions(c), one_to(6));
    EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name = 'sprint'"),
              "0");
    EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tasks_sprint'"),
              "0");
    db_exec(c, "DROP TABLE files_meta_new");
  }
  auto retry = IndexHandle::open(db);
  ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
  auto lock = retry->lock();
  EXPECT_EQ(versions(lock->conn()), known_versions());
}

TEST(IndexOpen, CurrentVersionOfAnEmptyTableIsZero) {
  TempDir dir;
  auto c = raw_connection(dir / "x.db");
  EXPECT_EQ(schema::current_version(c), 0u);
  EXPECT_EQ(db_value(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'"), "1");
}

TEST(IndexOpen, Failures) {
  TempDir dir;
  const std::string junk = "this is not a database, only some text that is long enough\n";
  const auto not_db = dir.write("junk.db", junk);
  const auto file = dir.write("file", "x");

  auto bad = IndexHandle::open(not_db);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            fmt::format("index error: file is not a database (the index file {} is damaged; move "
                        "it aside, with its -wal and -shm files, and the next command builds a "
                        "fresh index from the project files)",
                        not_db.string()));
  EXPECT_EQ(testing::read_file(not_db), junk);

  auto on_dir = IndexHandle::open(dir.path());
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().to_string(),
            fmt::format("index error: open {}: unable to open database file", dir.path().string()));

  auto under_file = IndexHandle::open_for_project(file);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(under_file.error().path(), (file / ".corvane").string());

  auto parent_is_file = IndexHandle::open(file / "sub" / "index.db");
  ASSERT_FALSE(parent_is_file.has_value());
  EXPECT_EQ(parent_is_file.error().kind(), OpError::Kind::Fs);
  EXPECT_EQ(parent_is_file.error().path(), (file / "sub").string());
}

// Damage is told apart by SQLite's result code, whatever its message says.
TEST(IndexOpen, DamagedFilesAreToldApartFromOtherFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& db)> damage;
    Damage want;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::filesystem::path& db) {
         std::filesystem::resize_file(db, 0);
         std::ofstream(db) << std::string(4096, 'x');
       },
       Damage::NotADatabase},
      {"truncated",
       [](const std::filesystem::path& db) {
         std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2);
       },
       Damage::Malformed},
      {"malformed schema",
       [](const std::filesystem::path& db) {
         auto c = raw_connection(db);
         db_exec(c, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE "
                    "docs(' WHERE name = 'docs'");
       },
       Damage::Malformed},
      {"a view only a later SQLite parses, no damage",
       [](const std::filesystem::path& db) {
         auto c = raw_connection(db);
         testing::add_view_of_a_later_sqlite(c);
       },
       Damage::None},
      {"a step the bookkeeping lost, which fails again: not as written",
       [](const std::filesystem::path& db) {
         auto c = raw_connection(db);
         db_exec(c, "DELETE FROM schema_version WHERE version = 15");
       },
       Damage::NotAsWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(IndexHandle::open_for_project(dir.path()).has_value());
    const auto db = dir / ".corvane" / "index.db";
    std::filesystem::remove(dir / ".corvane" / "index.db-wal");
    std::filesystem::remove(dir / ".corvane" / "index.db-shm");
    c.damage(db);
    auto opened = IndexHandle::try_open_for_project(open_data_dir(dir.path()).value());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().damage, c.want) << opened.error().error.to_string();
    EXPECT_EQ(opened.error().error.kind(), OpError::Kind::Index);
  }
}

// A folder or file that cannot be written stops reads too (SQLite writes beside the database to
// read it): the error names what cannot be written instead of failing later with SQLite's text.
TEST(IndexOpen, AnIndexThatCannotBeWrittenNamesWhatCannotBe) {
  const std::string folder =
      "the folder cannot be written; Corvane needs to write in it (the index and the project "
      "lock live there)";
  const std::string file =
      "the file cannot be written; Corvane needs to write the index's files even to read it";
  struct Case {
    const char* name;
    // The entry given `bits`; none for a connection that SQLite opens for reading only, whatever
    // the bits say.
    const char* entry;
    mode_t bits;
    const char* named;
    const std::string& cause;
  };
  const Case cases[] = {
      {"the folder", ".corvane", 0555, ".corvane", folder},
      {"the database, in a folder that can be written", ".corvane/index.db", 0444,
       ".corvane/index.db", file},
      {"a connection for reading only, for no reason the bits show", nullptr, 0,
       ".corvane/index.db", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(IndexHandle::open_for_project(dir.path()).has_value());
    {
      std::optional<testing::ScopedUnreadableFile> unwritable;
      std::optional<testing::ScopedReadOnlyIndexOpens> read_only;
      if (c.entry != nullptr) {
        unwritable.emplace(dir / c.entry, c.bits);
        if (!unwritable->holds()) continue;  // capabilities this sandbox keeps
      } else {
        read_only.emplace();
      }
      auto opened = IndexHandle::open_for_project(dir.path());
      read_only.reset();
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().to_string(),
                fmt::format("filesystem error at {}: {}", (dir / c.named).string(), c.cause));
    }
    EXPECT_TRUE(IndexHandle::open_for_project(dir.path()).has_value());
  }
}

// Every main database that SQLite opens while it lives reports that it was moved or removed since,
// as one set aside by another process under an open connection does.
class ScopedMovedDatabases {
 public:
  ScopedMovedDatabases() {
    // The library takes this program's settings only before it starts, as the program does.
    (void)sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    // In front of the VFS a project's index is opened through, under its name.
    previous_ = sqlite3_vfs_find(nullptr);
    real_ = sqlite3_vfs_find(sqlite::held_folder_vfs());
    vfs_ = *real_;
    vfs_.pNext = nullptr;
    vfs_.xOpen = x_open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~ScopedMovedDatabases() {
    sqlite3_vfs_register(previous_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  ScopedMovedDatabases(const ScopedMovedDatabases&) = delete;
  ScopedMovedDatabases& operator=(const ScopedMovedDatabases&) = delete;

 private:
  static int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* out_flags) {
    const int rc = real_->xOpen(vfs, name, file, flags, out_flags);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && file->pMethods != nullptr) {
      original_ = file->pMethods;
      methods_ = *original_;
      methods_.xFileControl = x_file_control;
      file->pMethods = &methods_;
    }
    return rc;
  }
  static int x_file_control(sqlite3_file* file, int op, void* arg) {
    if (op == SQLITE_FCNTL_HAS_MOVED) {
      *static_cast<int*>(arg) = 1;
      return SQLITE_OK;
    }
    return original_->xFileControl(file, op, arg);
  }

  static inline sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs* previous_ = nullptr;
  static inline const sqlite3_io_methods* original_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  sqlite3_vfs vfs_{};
};

// A database moved or removed under its connection (SQLite's SQLITE_READONLY_DBMOVED) is no fault
// of the folder's: the open tells SQLite's own text.
TEST(IndexOpen, ADatabaseMovedUnderItsConnectionIsNoFolderProblem) {
  TempDir dir;
  ASSERT_TRUE(IndexHandle::open_for_project(dir.path()).has_value());
  {
    // SQLite notices the move when it starts a rollback journal.
    auto c = raw_connection(dir / ".corvane" / "index.db");
    db_exec(c, "PRAGMA journal_mode = DELETE");
  }
  ScopedMovedDatabases moved;
  auto opened = IndexHandle::try_open_for_project(open_data_dir(dir.path()).value());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().error.to_string(), "index error: attempt to write a readonly database");
  EXPECT_EQ(opened.error().damage, Damage::None);
}

// Schema text that only a later SQLite parses is no damage: the open is refused, the file is kept
// as it is, and when its header says a later SQLite wrote it, both releases are named.
TEST(IndexOpen, ASchemaOfALaterSqliteIsRefusedNamingBothReleases) {
  const std::string ours = sqlite3_libversion();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> written_by;
    bool names_releases;
  };
  const Case cases[] = {
      {"written last by a later SQLite", 3045001, true},
      {"written last by this SQLite", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(IndexHandle::open_for_project(dir.path()).has_value());
    const auto db = dir / ".corvane" / "index.db";
    {
      auto conn = raw_connection(db);
      testing::add_view_of_a_later_sqlite(conn);
    }
    if (c.written_by) testing::say_last_written_by(db, *c.written_by);
    const std::string before = testing::read_file(db);

    auto opened = IndexHandle::try_open_for_project(open_data_dir(dir.path()).value());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().damage, Damage::None);
    const std::string text = opened.error().error.to_string();
    EXPECT_TRUE(text.starts_with(
        "index error: malformed database schema (later) - near \"ORDER\": syntax error"))
        << text;
    const std::string releases = fmt::format(
        "the index file was last written by SQLite 3.45.1, newer than this program's SQLite {}",
        ours);
    EXPECT_EQ(text.ends_with(releases), c.names_releases) << text;
    EXPECT_EQ(testing::read_file(db), before);
  }
}

TEST(IndexOpen, LinksAndSpecialFilesInTheDataFolderAreRefused) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Makes the entry in the project `p` of `dir`, pointing into `dir/outside` where it links.
    std::function<void(const TempDir&)> make;
    const char* entry;
    const char* cause;
  };
  const auto data = [](const TempDir& d) { fs::create_directories(d / "p/.corvane"); };
  const Case cases[] = {
      {".corvane linked out",
       [](const TempDir& d) { fs::create_directory_symlink(d / "outside", d / "p/.corvane"); },
       ".corvane", "is a symbolic link"},
      {".corvane linked inside",
       [](const TempDir& d) {
         fs::create_directories(d / "p/meta");
         fs::create_directory_symlink("meta", d / "p/.corvane");
       },
       ".corvane", "is a symbolic link"},
      {".corvane a file", [](const TempDir& d) { d.write("p/.corvane", ""); }, ".corvane",
       "is not a directory"},
      {"index.db linked to a database elsewhere",
       [&](const TempDir& d) {
         data(d);
         auto other = raw_connection(d / "outside/other.db");
         db_exec(other, "CREATE TABLE mine (x)");
         fs::create_symlink(d / "outside/other.db", d / "p/.corvane/index.db");
       },
       ".corvane/index.db", "is a symbolic link"},
      {"index.db a dangling link",
       [&](const TempDir& d) {
         data(d);
         fs::create_symlink(d / "outside/new.db", d / "p/.corvane/index.db");
       },
       ".corvane/index.db", "is a symbolic link"},
      {"index.db a folder",
       [&](const TempDir& d) { fs::create_directories(d / "p/.corvane/index.db"); },
       ".corvane/index.db", "is not a regular file"},
      {"write-ahead log linked",
       [&](const TempDir& d) {
         data(d);
         fs::create_symlink(d / "outside/log", d / "p/.corvane/index.db-wal");
       },
       ".corvane/index.db-wal", "is a symbolic link"},
      {"shared memory a FIFO",
       [&](const TempDir& d) {
         data(d);
         ASSERT_EQ(::mkfifo((d / "p/.corvane/index.db-shm").c_str(), 0644), 0);
       },
       ".corvane/index.db-shm", "is not a regular file"},
      {"lock linked",
       [&](const TempDir& d) {
         data(d);
         fs::create_symlink(d / "outside/lock", d / "p/.corvane/project.lock");
       },
       ".corvane/project.lock", "is a symbolic link"},
      {"pending list a folder",
       [&](const TempDir& d) { fs::create_directories(d / "p/.corvane/pending-reindex"); },
       ".corvane/pending-reindex", "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "p");
    c.make(dir);
    auto h = IndexHandle::open_for_project(dir / "p");
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().to_string(),
              fmt::format("filesystem error at {}: {}; remove it", (dir / "p" / c.entry).string(),
                          c.cause));
    // Nothing was made or changed where a link leads.
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(dir / "outside")) {
      outside.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(outside.empty() || outside == std::vector<std::string>{"other.db"});
    if (!outside.empty()) {
      auto other = raw_connection(dir / "outside/other.db");
      EXPECT_EQ(db_value(other, "SELECT group_concat(name) FROM sqlite_master"), "'mine'");
    }
  }
}

TEST(IndexOpen, NoLinkInTheDatabasePathIsFollowed) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto h = IndexHandle::open(dir / "link" / "index.db");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), OpError::Kind::Index);
  EXPECT_FALSE(std::filesystem::exists(dir / "real" / "index.db"));
  EXPECT_TRUE(IndexHandle::open(dir / "real" / "index.db").has_value());
}

TEST(IndexOpen, MigratedIndexOpensWhileAnotherConnectionWrites) {
  TempDir dir;
  const auto db = dir / "index.db";
  ASSERT_TRUE(IndexHandle::open(db).has_value());
  auto writer = raw_connection(db);
  db_exec(writer, "BEGIN IMMEDIATE; INSERT INTO tags VALUES ('held')");

  const auto start = std::chrono::steady_clock::now();
  auto h = IndexHandle::open(db);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  // Waiting for the write lock would take the whole busy timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  db_exec(writer, "ROLLBACK");
}

TEST(IndexOpen, CopiesShareOneConnection) {
  TempDir dir;
  auto a = IndexHandle::open(dir / "index.db");
  ASSERT_TRUE(a.has_value());
  IndexHandle b = *a;
  {
    auto lock = a->lock();
    db_exec(lock->conn(), "BEGIN; INSERT INTO tags VALUES ('shared')");
  }
  auto lock = b.lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->conn().in_transaction());
  EXPECT_EQ(db_value(lock->conn(), "SELECT name FROM tags"), "'shared'");
  db_exec(lock->conn(), "ROLLBACK");
}

TEST(IndexOpen, HolderLeftByAnExceptionPoisonsTheLock) {
  TempDir dir;
  auto h = IndexHandle::open(dir / "index.db");
  ASSERT_TRUE(h.has_value());
  try {
    auto lock = h->lock();
    ASSERT_TRUE(lock.has_value());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  IndexHandle copy = *h;
  for (const IndexHandle* handle : {&*h, &copy}) {
    auto again = handle->lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(),
              "internal error: index mutex poisoned: poisoned lock: another task failed inside");
  }
}

// A file set aside under the connection (as another process moves an unusable index aside) is
// followed to the file now at the path, by every copy of the handle, with the settings this
// process made; while no file can be opened there, every locker hears why, until one can.
TEST(IndexOpen, AFileReplacedUnderTheConnectionIsFollowed) {
  TempDir dir;
  auto opened = IndexHandle::open_for_project(dir.path());
  ASSERT_TRUE(opened.has_value());
  const IndexHandle copy = *opened;
  ASSERT_TRUE(opened->keep_setting("PRAGMA mmap_size = 4096").has_value());
  {
    auto lock = opened->lock();
    db_exec(lock->conn(), "INSERT INTO tags VALUES ('in the old file')");
  }
  EXPECT_EQ(opened->follow_replacement(), false);

  const auto db = dir / ".corvane" / "index.db";
  for (const char* suffix : {"-wal", "-shm", ""}) {
    std::filesystem::rename(db.string() + suffix, dir / (std::string("aside") + suffix));
  }
  std::ofstream(db) << "not a database, and long enough to be read as a header by SQLite....";
  auto failed = copy.follow_replacement();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OpError::Kind::Index);
  for (const IndexHandle* handle : {static_cast<const IndexHandle*>(&*opened), &copy}) {
    auto lock = handle->lock();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().to_string(), failed.error().to_string());
  }

  std::filesystem::remove(db);
  EXPECT_EQ(opened->follow_replacement(), true);
  EXPECT_EQ(copy.follow_replacement(), false);
  auto lock = copy.lock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(db_value(lock->conn(), "SELECT count(*) FROM tags"), "0");
  EXPECT_EQ(db_value(lock->conn(), "PRAGMA mmap_size"), "4096");
  db_exec(lock->conn(), "INSERT INTO tags VALUES ('in the new file')");
  auto fresh = raw_connection(db);
  EXPECT_EQ(db_value(fresh, "SELECT name FROM tags"), "'in the new file'");
}

}  // namespace
}  // namespace corvane::index
