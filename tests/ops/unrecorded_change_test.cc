// A mutation whose file is written finishes: when the index cannot take the file's rows, they
// are left to the next command and the audit entry is recorded. When the entry itself cannot be
// stored, the error says the change was made and names its files, so that a caller does not
// repeat a create or a comment that in fact went through.
#include <gtest/gtest.h>
#include <sqlite3.h>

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
