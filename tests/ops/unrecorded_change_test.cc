// A mutation whose file is written finishes: when the index cannot take the file's rows, they
// are left to the next command and the audit entry is recorded. When the entry itself cannot be
// stored, the error says the change was made and names its files, so that a caller does not
// repeat a create or a comment that in fact went through.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>

#include "common/diag.h"
#include "index/indexer.h"
#include "ops/index_repair.h"
#include "ops/mutation.h"
#include "ops/op_fixture.h"
#include "support/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::js;
using testing::read_file;

constexpr std::string_view kRefuseRows =
    "CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON files_meta BEGIN "
    "SELECT RAISE(ABORT, 'refused'); END; "
    "CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON files_meta BEGIN "
    "SELECT RAISE(ABORT, 'refused'); END";
constexpr std::string_view kTakeRows = "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update";

class UnrecordedChangeTest : public testing::OpFixture {
 protected:
  void SetUp() override {
    OpFixture::SetUp();
    ok("task.create", js(R"({"title": "first"})"));
  }

  void exec(std::string_view sql) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    auto s = lock->conn().execute_batch(sql);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
  }

  // Whether the index holds the file as it is on disk.
  bool indexed(const fs::path& rel) {
    const fs::path path = root_ / rel;
    return db(fmt::format(
               "SELECT count(*) FROM files_meta WHERE path = '{}' AND content_hash = '{}'",
               path_text(path), index::content_hash(read_file(path)))) == "1";
  }

  fs::path pending() const { return repair::pending_reindex_path(root_); }
};

// The index refuses the file's rows now and on the retry: the change is made and recorded, the
// file stays listed, and the next command, a new process opening the project or a change in a
// running server, brings it in.
TEST_F(UnrecordedChangeTest, AFileTheIndexRefusesIsLeftToTheNextCommand) {
  enum class Next { Open, Change };
  struct Case {
    std::string op;
    std::string input;
    fs::path file;
    Next next;
  };
  const std::vector<Case> cases = {
      {"task.create", R"({"title": "second"})", "tasks/T-002.md", Next::Open},
      {"task.create", R"({"title": "third"})", "tasks/T-003.md", Next::Change},
      {"task.update", R"({"id": "T-001", "title": "renamed"})", "tasks/T-001.md", Next::Open},
      {"doc.create", R"({"rel_path": "notes/a.md", "title": "A"})", "docs/notes/a.md",
       Next::Change},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.input);
    const std::size_t audits = entries().size();
    exec(kRefuseRows);
    auto r = run(c.op, js(c.input));
    exec(kTakeRows);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(entries().size(), audits + 1);
    EXPECT_EQ(entries().front().id, r->mutating()->audit_id);
    EXPECT_TRUE(fs::exists(root_ / c.file));
    EXPECT_FALSE(indexed(c.file));
    ASSERT_TRUE(fs::exists(pending()));

    if (c.next == Next::Open) {
      auto opened = repair::open_repaired(ctx_->project);
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    } else {
      ok("comment.add", js(R"({"task_id": "T-001", "body": "next"})"));
    }
    EXPECT_TRUE(indexed(c.file));
    EXPECT_FALSE(fs::exists(pending()));
  }
}

// The index refuses the rows once and takes them on the retry that follows: the file is written
// and indexed, and nothing is left for the next command.
TEST_F(UnrecordedChangeTest, AFileTheIndexTakesOnTheRetryIsIndexedAtOnce) {
  int refusals = 1;
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    const int rc = sqlite3_create_function(
        lock->conn().raw(), "refuse_once", 0, SQLITE_UTF8, &refusals,
        [](sqlite3_context* call, int, sqlite3_value**) {
          int& left = *static_cast<int*>(sqlite3_user_data(call));
          if (left > 0) {
            --left;
            sqlite3_result_error(call, "busy for a moment", -1);
          }
        },
        nullptr, nullptr);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  exec(
      "CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON files_meta BEGIN "
      "SELECT refuse_once(); END");
  auto r = run("task.create", js(R"({"title": "second"})"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(refusals, 0);
  EXPECT_TRUE(indexed("tasks/T-002.md"));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(entries().size(), 2u);
}

// The audit entry cannot be stored after the change went through: the change stands, indexed
// where its files have rows, and the error names its files without claiming anything of the
// index (a comments file has no rows).
TEST_F(UnrecordedChangeTest, AChangeWithoutItsAuditEntryNamesItsFiles) {
  struct Case {
    std::string op;
    std::string input;
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"task.create", R"({"title": "second"})", "tasks/T-002.md"},
      {"comment.add", R"({"task_id": "T-001", "body": "hello"})", ".corvane/comments/T-001.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    exec(
        "CREATE TEMP TRIGGER refuse_entry BEFORE INSERT ON audit_log BEGIN "
        "SELECT RAISE(ABORT, 'no entry'); END");
    auto r = run(c.op, js(c.input));
    exec("DROP TRIGGER refuse_entry");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), OpError::Kind::Index);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("index error: no entry; the change to {} was made, but no audit "
                          "entry was recorded",
                          c.file.string()));
    EXPECT_TRUE(fs::exists(root_ / c.file));
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_FALSE(fs::exists(pending()));
  }
  EXPECT_TRUE(indexed("tasks/T-002.md"));
  EXPECT_TRUE(testing::has_text(read_file(root_ / ".corvane/comments/T-001.jsonl"), "hello"));
}

// A keyed call is never run twice: its key is kept before the change, so when the change is
// made and its entry cannot be recorded, a retry under the key finds it taken; a call that fails
// before any change gives the key back.
TEST_F(UnrecordedChangeTest, AKeyedChangeWithoutItsAuditEntryIsNotMadeAgain) {
  const RunOptions keyed{"key-1", false};
  exec(
      "CREATE TEMP TRIGGER refuse_entry BEFORE INSERT ON audit_log BEGIN "
      "SELECT RAISE(ABORT, 'no entry'); END");
  auto first = run("task.create", js(R"({"title": "Pay the invoice"})"), keyed);
  exec("DROP TRIGGER refuse_entry");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(fs::exists(root_ / "tasks/T-002.md"));

  auto again = run("task.create", js(R"({"title": "Pay the invoice"})"), keyed);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "index error: the call under idempotency key `key-1` may have made its change, but "
            "its answer was not stored (see the audit log and the project files); the call is "
            "not run again under this key");
  EXPECT_FALSE(fs::exists(root_ / "tasks/T-003.md"));
  EXPECT_EQ(entries().size(), 1u);

  // Nothing changed: the key is free again for the call that can run.
  auto missing = run("task.update", js(R"({"id": "T-009", "title": "x"})"), {"key-2", false});
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(run("task.create", js(R"({"title": "ninth"})"), {"key-2", false}).has_value());
  EXPECT_EQ(db("SELECT count(*) FROM idempotency_keys WHERE key = 'key-2' AND result_hash <> ''"),
            "1");
}

// A keyed create meets an audit table damaged in its pages once the task is made: the index is
// rebuilt in a fresh file as an opening rebuilds a file it finds damaged, and the entry goes into
// it, so that the call succeeds. The same keyed call then replays it and makes no second task.
TEST_F(UnrecordedChangeTest, AKeyedCreateMeetingADamagedAuditTableMakesOneTask) {
  const fs::path db_file = root_ / ".corvane" / "index.db";
  const std::int64_t page_size = std::stoll(db("PRAGMA page_size"));
  const std::int64_t root_page =
      std::stoll(db("SELECT rootpage FROM sqlite_master WHERE name = 'audit_log'"));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ctx_.reset();
  {
    std::fstream f(db_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root_page - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\xee');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto reopen = [&] {
    auto project = Project::load(root_);
    ASSERT_TRUE(project.has_value());
    auto opened = repair::open_repaired(*project);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ctx_.emplace(OpContext{Actor::cli(), std::move(*project), std::move(opened->index)});
  };
  reopen();
  const RunOptions keyed{"pay-1", false};
  diag::ScopedCapture events;
  auto first = run("task.create", js(R"({"title": "Pay the invoice"})"), keyed);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const auto all = events.events();
  EXPECT_TRUE(std::ranges::any_of(all, [](const diag::Event& e) {
    return testing::has_text(e.message, "was found damaged by a write");
  }));
  ASSERT_NE(first->mutating(), nullptr);
  EXPECT_EQ(db(fmt::format("SELECT count(*) FROM audit_log WHERE id = '{}'",
                           first->mutating()->audit_id)),
            "1");

  ctx_.reset();
  reopen();
  auto again = run("task.create", js(R"({"title": "Pay the invoice"})"), keyed);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_NE(again->mutating(), nullptr);
  EXPECT_EQ(again->mutating()->audit_id, first->mutating()->audit_id);
  EXPECT_EQ(ok("search", js(R"({"query": "invoice"})")).size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "tasks/T-003.md"));
}

TEST(FileNames, NamesAFewFilesUnderTheRootAndCountsTheRest) {
  const fs::path root = "/p";
  struct Case {
    std::vector<fs::path> paths;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"/p/tasks/T-001.md"}, "tasks/T-001.md"},
      {{"/p/a.md", "/p/b.md"}, "a.md and b.md"},
      {{"/p/a.md", "/p/b.md", "/p/c.md"}, "a.md, b.md and c.md"},
      {{"/p/a.md", "/p/b.md", "/p/c.md", "/p/d.md"}, "a.md, b.md, c.md and d.md"},
      {{"/p/a.md", "/p/b.md", "/p/c.md", "/p/d.md", "/p/e.md"}, "a.md, b.md, c.md and 2 more"},
      {{"/elsewhere/x.md", "/p/docs/y.md"}, "/elsewhere/x.md and docs/y.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(mutation::file_names(root, c.paths), c.want);
}

}  // namespace
}  // namespace corvane
