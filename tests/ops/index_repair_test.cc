#include "ops/index_repair.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "common/diag.h"
#include "common/platform.h"
#include "index/admin.h"
#include "index/full_text.h"
#include "index/indexer.h"
#include "index/recovery/crafted.h"
#include "index/recovery/kept_copies.h"
#include "ops/explorer_ops.h"
#include "ops/mutation.h"
#include "ops/op_fixture.h"
#include "project/pending_changes.h"
#include "store/atomic_write.h"
#include "store/fs.h"
#include "store/paths.h"
#include "support/json.h"
#include "support/index_faults.h"
#include "support/sqlite_full_disk.h"
#include "support/store_faults.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::js;
using testing::db_value;
using testing::read_file;

// Closes the project's index when it goes, ahead of whatever was made before it.
struct CloseFirst {
  std::optional<OpContext>& ctx;
  ~CloseFirst() { ctx.reset(); }
};

class IndexRepairTest : public testing::OpFixture {
 protected:
  // The titles in id order, without the quotes the rendering puts around text.
  std::string titles() {
    std::string v = db("SELECT group_concat(title, ',') FROM (SELECT title FROM tasks ORDER BY id)");
    if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
    return v;
  }
  std::string file_rows() { return db("SELECT count(*) FROM files_meta"); }
  void exec(std::string_view sql) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    testing::db_exec(lock->conn(), sql);
  }
  fs::path pending() const { return repair::pending_reindex_path(root_); }
  // Works off the list; `told_` gets the lines for the user.
  Status recover() {
    told_.clear();
    return repair::recover_pending_reindex(ctx_->project, ctx_->index, told_);
  }
  static std::string task_text(std::string_view id, std::string_view title) {
    return fmt::format("---\nid: {}\ntitle: {}\n---\n", id, title);
  }

  // The levels of the full-text structure record.
  std::size_t full_text_levels() {
    auto lock = ctx_->index.lock();
    EXPECT_TRUE(lock.has_value());
    return full_text_levels(lock->conn());
  }
  static std::size_t full_text_levels(index::sqlite::Connection& conn) {
    auto stmt = conn.prepare("SELECT block FROM tasks_fts_data WHERE id = 10");
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    auto block = stmt->column_strict_optional_blob(0);
    EXPECT_TRUE(block.has_value() && block->has_value());
    auto levels = index::decode_full_text_levels(block.value_or(std::nullopt).value_or(""));
    EXPECT_TRUE(levels.has_value());
    return levels ? levels->size() : 0;
  }

  // Closes the index and opens the project again as a command does; returns the notices.
  std::vector<std::string> reopen() {
    ctx_.reset();
    auto project = Project::load(root_);
    EXPECT_TRUE(project.has_value());
    auto opened = repair::open_repaired(*project);
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return {};
    }
    ctx_.emplace(OpContext{Actor::cli(), std::move(*project), std::move(opened->index)});
    return opened->notices;
  }

  // What the log and the keys hold, which no repair of the full-text table may lose.
  std::string kept_history() {
    return db(
        "SELECT (SELECT count(*) FROM audit_log) || ' ' || (SELECT count(*) FROM "
        "audit_log_files) || ' ' || (SELECT group_concat(key) FROM idempotency_keys)");
  }

  // Overwrites the first page of `table` in the index file with junk, with the index closed, and
  // opens the project again: every command that reads or clears that table fails.
  void damage_table(std::string_view table) {
    std::int64_t page_size = 0;
    std::int64_t root_page = 0;
    {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      page_size = std::stoll(db_value(lock->conn(), "PRAGMA page_size"));
      root_page = std::stoll(db_value(
          lock->conn(), fmt::format("SELECT rootpage FROM sqlite_master WHERE name = '{}'", table)));
      testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ctx_.reset();
    overwrite(db_file(), (root_page - 1) * page_size,
              std::string(static_cast<std::size_t>(page_size), '\xee'));
    EXPECT_TRUE(reopen().empty());
  }
  static void overwrite(const fs::path& file, std::int64_t at, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::path db_file() const { return root_ / ".corvane" / "index.db"; }

  // Writes a write-ahead log of format `version` at `path` for the index file's page size: its
  // header with the checksum right, and one frame of nothing (SQLite reads no header of a log
  // without frames).
  void write_log_header(const fs::path& path, std::uint32_t version) {
    unsigned char h[32] = {};
    const auto put = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    put(0, 0x377f0682);
    put(4, version);
    put(8, 4096);
    put(16, 0x12345678);
    put(20, 0x9abcdef0);
    // The header's checksum, over its first 24 bytes as little-endian words (the magic's low
    // bit is 0).
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    const auto word = [&](std::size_t at) {
      return std::uint32_t{h[at]} | std::uint32_t{h[at + 1]} << 8 | std::uint32_t{h[at + 2]} << 16 |
             std::uint32_t{h[at + 3]} << 24;
    };
    for (std::size_t i = 0; i < 24; i += 8) {
      s0 += word(i) + s1;
      s1 += word(i + 4) + s0;
    }
    put(24, s0);
    put(28, s1);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(h), sizeof h);
    out << std::string(24 + 4096, '\0');
  }

  // Whether a query of the index succeeds.
  bool reads(std::string_view sql) {
    auto lock = ctx_->index.lock();
    if (!lock) return false;
    auto stmt = lock->conn().prepare(sql);
    return stmt && stmt->step().has_value();
  }

  // Another opening of the project, as a second process (another server) has it: a connection
  // of its own.
  OpContext another_process() {
    auto project = Project::load(root_);
    EXPECT_TRUE(project.has_value());
    auto opened = repair::open_repaired(*project);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return OpContext{Actor::mcp("b"), std::move(*project), std::move(opened->index)};
  }

  // What a query gives on a connection of its own to the file at the index's path.
  std::string in_live_file(std::string_view sql) {
    auto conn = index::sqlite::Connection::open(db_file().native(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn.has_value());
    return conn ? db_value(*conn, sql) : std::string();
  }

  // Whether files of a fresh rebuild are left in `.corvane`.
  bool fresh_files_left() const {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (fs::exists(root_ / ".corvane" / (std::string("index.db.fresh") + suffix))) return true;
    }
    return false;
  }

  // Puts beside the index, once this process let go of it, a log whose last commit claims 2^32 - 1
  // pages (a copy of the file's second page), with the file's own mode, then opens the index
  // again: the rebuild that meets it keeps the old file whole, with all its history carried.
  void put_a_log_claiming_more_pages() {
    std::uint32_t page_size = 0;
    {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
      page_size =
          static_cast<std::uint32_t>(std::stoul(db_value(lock->conn(), "PRAGMA page_size")));
    }
    ctx_.reset();
    const std::string page = read_file(db_file()).substr(page_size, page_size);
    const fs::path log = db_file().native() + "-wal";
    testing::write_bytes(log, testing::log_bytes(page_size, {{2, UINT32_MAX, page}}));
    fs::permissions(log, fs::status(db_file()).permissions());
    (void)reopen();
  }

  // The names in `.corvane` of copies of damaged index files, without their side files.
  std::set<std::string> copies() const {
    std::set<std::string> names = kept_copies();
    std::erase_if(names, [](const std::string& n) {
      return n.ends_with("-wal") || n.ends_with("-shm") || n.ends_with("-journal");
    });
    return names;
  }

  // The names in `.corvane` of copies of damaged index files, with their side files.
  std::set<std::string> kept_copies() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / ".corvane")) {
      std::string name = e.path().filename().native();
      if (name.starts_with("index.db.damaged-")) names.insert(std::move(name));
    }
    return names;
  }

  // The words a notice that keeps a copy ends with, `copies` copies being kept in `.corvane`:
  // their size is that of the files there named as copies (with their side files), less the
  // `look_alikes`.
  std::string keeps_now(std::size_t copies, const std::set<std::string>& look_alikes = {}) const {
    std::uint64_t bytes = 0;
    for (const std::string& name : kept_copies()) {
      const fs::path file = root_ / ".corvane" / name;
      if (!look_alikes.contains(name) && fs::is_regular_file(fs::symlink_status(file))) {
        bytes += fs::file_size(file);
      }
    }
    return "; " + index::recovery::kept_total_text(root_ / ".corvane", {copies, bytes});
  }

  std::vector<std::string> told_;
};

// A list longer than any mutation writes is no reason to leave what it names out of the index:
// the whole index is brought in step, and the list goes.
TEST_F(IndexRepairTest, AListTooLongToReadBringsTheWholeIndexInStep) {
  ok("task.create", js(R"({"title": "old"})"));
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "new"));
  dir_.write("proj/tasks/T-002.md", task_text("T-002", "created"));
  std::string list;
  while (list.size() <= (16u << 20)) list += "tasks/T-001.md\n";
  dir_.write("proj/.corvane/pending-reindex", list);
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(told_, std::vector<std::string>{fmt::format(
                       "{} was longer than 16 MiB; brought the whole index in step with the "
                       "project files and removed it",
                       path_text(pending()))});
  EXPECT_EQ(titles(), "new,created");
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(IndexRepairTest, AnUnfinishedChangeIsWorkedOffAndCraftedLinesDoNothing) {
  ok("task.create", js(R"({"title": "kept"})"));
  ok("task.create", js(R"({"title": "old"})"));
  ok("task.create", js(R"({"title": "removed"})"));
  // What killed mutations leave: a new file never indexed, a file changed behind the index, a
  // file removed with its rows still there.
  dir_.write("proj/tasks/T-004.md", task_text("T-004", "created"));
  dir_.write("proj/tasks/T-002.md", task_text("T-002", "new"));
  fs::remove(task_path("T-003"));
  // Files the list must never bring into the index.
  dir_.write("outside/tasks/T-009.md", task_text("T-009", "outside"));
  dir_.write("proj/notes/T-008.md", task_text("T-008", "not a layout folder"));
  dir_.write("proj/tasks/.hidden.md", task_text("T-007", "hidden"));
  dir_.write("proj/tasks/T-006.txt", task_text("T-006", "not markdown"));
  fs::create_directory_symlink(dir_ / "outside/tasks", root_ / "tasks/escape");
  dir_.write("proj/.corvane/pending-reindex",
             "tasks/T-004.md\ntasks/T-002.md\ntasks/T-003.md\n../outside/tasks/T-009.md\n" +
                 path_text(dir_ / "outside/tasks/T-009.md") +
                 "\ntasks/../../outside/tasks/T-009.md\nnotes/T-008.md\ntasks/.hidden.md\n"
                 "tasks/T-006.txt\ntasks/escape/T-009.md\nproject.json\n.corvane/index.db\n\n"
                 "tasks/T-0");

  // A path through a link leading out may lead back in: it alone stays listed, touching nothing.
  auto done = recover();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(),
            "filesystem error at tasks/escape/T-009.md: path escapes project root");
  EXPECT_EQ(told_, std::vector<std::string>{fmt::format(
                       "{}: 1 changed file could not be brought into the index; listed for the "
                       "next command ({})",
                       path_text(pending()), done.error().to_string())});
  EXPECT_EQ(titles(), "kept,new,created");
  EXPECT_EQ(file_rows(), "3");
  EXPECT_EQ(read_file(pending()), "tasks/escape/T-009.md\n");
  fs::remove(root_ / "tasks/escape");
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(told_, std::vector<std::string>{});
  EXPECT_EQ(file_rows(), "3");
  EXPECT_FALSE(fs::exists(pending()));
  // No list: nothing to do.
  EXPECT_TRUE(recover().has_value());
}

TEST_F(IndexRepairTest, AListThatIsNotARegularFileIsRemovedUnread) {
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "x"));
  dir_.write("elsewhere", "tasks/T-001.md\n");
  fs::create_symlink(dir_ / "elsewhere", pending());
  EXPECT_FALSE(recover().has_value());
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_TRUE(told_[0].starts_with(path_text(pending()) + " could not be read and was removed ("))
      << told_[0];
  EXPECT_FALSE(fs::exists(fs::symlink_status(pending())));
  EXPECT_EQ(file_rows(), "0");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "tasks/T-001.md\n");
}

TEST_F(IndexRepairTest, MutationsListTheirFilesUntilTheIndexIsInStep) {
  std::vector<std::string> seen;
  auto watch = [&](int result) {
    return store::AtomicWriteHooks{
        [&, result](const fs::path& from, const fs::path& to) {
          seen.push_back(fs::exists(pending()) ? read_file(pending()) : "(none)");
          if (result != 0) return result;
          return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        },
        [](std::chrono::milliseconds) {}};
  };
  {
    store::ScopedAtomicWriteHooks hooks(watch(0));
    ok("task.create", js(R"({"title": "a"})"));
  }
  // project.json (its counter) first, then the task file; the list names each before its rename.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "project.json\n");
  EXPECT_EQ(seen[1], "project.json\ntasks/T-001.md\n");
  EXPECT_FALSE(fs::exists(pending()));

  // A failed write leaves no list, and the rows of what was planned in step with the disk.
  seen.clear();
  {
    store::ScopedAtomicWriteHooks hooks(watch(EIO));
    EXPECT_FALSE(run("task.update", js(R"({"id": "T-001", "title": "b"})")).has_value());
  }
  EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "tasks/T-001.md\n"));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(titles(), "a");

  // Previews write no list.
  EXPECT_EQ(preview("task.create", js(R"({"title": "c"})")).changes.size(), 1u);
  EXPECT_FALSE(fs::exists(pending()));
}

// Every file a change renames, removes or writes is named in the list before it is touched: a
// process killed at that moment leaves the next opening the list to work off.
TEST_F(IndexRepairTest, EveryFileAChangeTouchesIsListedFirst) {
  struct Touch {
    std::vector<std::string> names;
    std::string list;
  };
  std::vector<Touch> touches;
  const auto rel = [&](const fs::path& p) { return p.lexically_relative(root_).native(); };
  const auto seen = [&](std::vector<std::string> names) {
    touches.push_back({std::move(names), fs::exists(pending()) ? read_file(pending()) : ""});
  };
  const auto plain_rename = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  store::ScopedAtomicWriteHooks writes({[&](const fs::path& from, const fs::path& to) {
                                          seen({rel(to)});
                                          return plain_rename(from, to);
                                        },
                                        [](std::chrono::milliseconds) {}});
  explorer_ops::ScopedRenameHooks renames(
      {[&](const fs::path& from, const fs::path& to, bool) {
         // A folder's documents are named, each at its old and its new place.
         std::vector<std::string> names;
         if (fs::is_directory(from)) {
           for (const auto& e : fs::recursive_directory_iterator(from)) {
             if (e.path().extension() != ".md") continue;
             names.push_back(rel(e.path()));
             names.push_back(rel(to / e.path().lexically_relative(from)));
           }
         } else {
           names = {rel(from), rel(to)};
         }
         seen(std::move(names));
         return plain_rename(from, to);
       },
       [](std::chrono::milliseconds) {}});
  mutation::ScopedRemoveHook removes([&](const fs::path& p) {
    seen({rel(p)});
    return ::unlink(p.c_str()) == 0 ? 0 : errno;
  });
  dir_.write("pic.png", "\x89PNG\r\n\x1a\n");

  std::string attachment_id;
  struct Step {
    std::string op;
    std::function<json::Value()> input;
    std::size_t touches;
  };
  const std::vector<Step> steps = {
      {"task.create", [] { return js(R"({"title": "a"})"); }, 2},
      {"comment.add", [] { return js(R"({"task_id": "T-001", "body": "hi"})"); }, 1},
      {"project.update_fields", [] { return js(R"({"fields": []})"); }, 1},
      {"project.update_image",
       [&] { return json::Value{{"source_path", path_text(dir_ / "pic.png")}}; }, 2},
      {"task.attachment.add",
       [] { return js(R"({"task_id": "T-001", "filename": "f.txt", "content_base64": "eA=="})"); },
       2},
      {"task.attachment.remove",
       [&] { return json::Value{{"task_id", "T-001"}, {"attachment_id", attachment_id}}; }, 2},
      {"doc.create", [] { return js(R"({"rel_path": "a/x.md"})"); }, 1},
      {"doc.move", [] { return js(R"({"from_rel": "a/x.md", "to_rel": "b/y.md"})"); }, 1},
      {"folder.move", [] { return js(R"({"from_rel": "b", "to_rel": "c/d"})"); }, 1},
      {"folder.move", [] { return js(R"({"from_rel": "c/d/y.md", "to_rel": "z.md"})"); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.op);
    touches.clear();
    const json::Value out = ok(step.op, step.input());
    if (step.op == "task.attachment.add") {
      attachment_id = out["attachment"]["id"].get<std::string>();
    }
    EXPECT_EQ(touches.size(), step.touches);
    for (const Touch& t : touches) {
      const std::vector<std::string> paths = pending_paths(t.list);
      const std::set<std::string> listed(paths.begin(), paths.end());
      for (const std::string& name : t.names) EXPECT_TRUE(listed.contains(name)) << name;
    }
    EXPECT_FALSE(fs::exists(pending()));
  }
}

// A move killed between its rename and its reindex: the next opening finds the list and brings
// the old and the new place in step.
TEST_F(IndexRepairTest, AMoveKilledAfterItsRenameIsInStepAtTheNextOpening) {
  struct Case {
    std::string op, from, to;
  };
  for (const Case& c : {Case{"doc.move", "guide.md", "moved/guide.md"},
                        Case{"folder.move", "notes", "archive/notes"}}) {
    SCOPED_TRACE(c.op);
    const std::string before = c.op == "doc.move" ? c.from : c.from + "/intro.md";
    const std::string after = c.op == "doc.move" ? c.to : c.to + "/intro.md";
    ok("doc.create", json::Value{{"rel_path", before}, {"title", "Guide"}});
    const auto rows = [&](const std::string& doc) {
      return db(fmt::format("SELECT count(*) FROM docs WHERE path = '{}'",
                            path_text(root_ / "docs" / doc)));
    };
    ASSERT_EQ(rows(before), "1");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Dies right after the rename, as a kill would leave it.
      explorer_ops::ScopedRenameHooks die({[](const fs::path& from, const fs::path& to, bool) {
                                             const int rc = ::rename(from.c_str(), to.c_str());
                                             ::_exit(rc == 0 ? 0 : 1);
                                             return 0;
                                           },
                                           {}});
      (void)run(c.op, json::Value{{"from_rel", c.from}, {"to_rel", c.to}});
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(fs::exists(root_ / "docs" / after));
    EXPECT_EQ(rows(before), "1");
    EXPECT_EQ(rows(after), "0");

    (void)repair::repair_on_open(ctx_->project, ctx_->index);
    EXPECT_EQ(rows(before), "0");
    EXPECT_EQ(rows(after), "1");
    EXPECT_FALSE(fs::exists(pending()));
  }
}

// Writes killed between creating their temporary file and renaming it leave the temporary file;
// working off the list removes those beside the listed paths, and nothing else.
TEST_F(IndexRepairTest, LeftoversOfKilledWritesGoButLookAlikesStay) {
  const std::string tmp = ".corvane-tmp-4242-0123456789abcdef";
  const std::vector<std::string> leftovers = {
      "tasks/T-006.md" + tmp,
      "project.json.corvane-tmp-1-fedcba9876543210",
      ".corvane/comments/T-001.jsonl" + tmp,
      "attachments/T-001/0190a4c8-7d3e-7c1f-8b2a-0123456789aa__a.png" + tmp,
      "docs/deep/er/x.md.corvane-tmp-99999-00000000000000ff",
  };
  const std::vector<std::string> look_alikes = {
      "tasks/T-006.md.corvane-tmp-4242-0123456789ABCDEF",
      "tasks/T-006.md.corvane-tmp-4242-0123456789abcde",
      "tasks/T-006.md.corvane-tmp-4242-0123456789abcdef0",
      "tasks/T-006.md.corvane-tmp--0123456789abcdef",
      "tasks/T-006.md.corvane-tmp-42a-0123456789abcdef",
      "tasks/T-006.md.corvane-tmp-4242_0123456789abcdef",
      "tasks/T-006.mdx" + tmp,
      "tasks/xT-006.md" + tmp,
      "tasks/T-007.md" + tmp,
      "tasks/T-006.md",
      "docs/T-006.md" + tmp,
      "project.json.corvane-tmp-1-fedcba9876543210.bak",
      "outside.md" + tmp,
  };
  for (const std::string& f : leftovers) dir_.write("proj/" + f, "left");
  for (const std::string& f : look_alikes) dir_.write("proj/" + f, "keep");
  // Entries with a matching name that the writer never makes.
  fs::create_directories(root_ / ("docs/deep/er/y.md" + tmp));
  dir_.write("elsewhere", "keep");
  fs::create_symlink(dir_ / "elsewhere", root_ / ("docs/deep/er/z.md" + tmp));
  // A listed path leading out of the project: nothing is removed out there.
  dir_.write("outside.md" + tmp, "keep");
  dir_.write("proj/.corvane/pending-reindex",
             "tasks/T-006.md\nproject.json\n.corvane/comments/T-001.jsonl\n"
             "attachments/T-001/0190a4c8-7d3e-7c1f-8b2a-0123456789aa__a.png\n"
             "docs/deep/er/x.md\ndocs/deep/er/y.md\ndocs/deep/er/z.md\n../outside.md\n");

  ASSERT_TRUE(recover().has_value());
  for (const std::string& f : leftovers) EXPECT_FALSE(fs::exists(root_ / f)) << f;
  for (const std::string& f : look_alikes) EXPECT_EQ(read_file(root_ / f), "keep") << f;
  EXPECT_TRUE(fs::is_directory(root_ / ("docs/deep/er/y.md" + tmp)));
  EXPECT_TRUE(fs::is_symlink(root_ / ("docs/deep/er/z.md" + tmp)));
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "keep");
  EXPECT_EQ(read_file(dir_ / ("outside.md" + tmp)), "keep");
  EXPECT_FALSE(fs::exists(pending()));
}

// A list is worked off as far as the index lets it: what the index could not take stays listed for
// the next try, a file that cannot be read is dropped, and a list with nothing left goes.
TEST_F(IndexRepairTest, AListKeepsWhatTheIndexCouldNotTakeAndDropsWhatCannotBeRead) {
  ok("task.create", js(R"({"title": "a"})"));
  ok("doc.create", json::Value{{"rel_path", "nl\nname.md"}, {"title", "before"}});
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "changed behind the index"));
  dir_.write("proj/docs/nl\nname.md", "---\ntitle: after\n---\n");
  // A folder named like a task file can never be read as one.
  fs::create_directories(root_ / "tasks/T-002.md");
  const std::vector<std::string> listed = {"tasks/T-002.md", "tasks/T-001.md", "docs/nl\nname.md"};
  std::string text;
  for (const std::string& p : listed) text += *pending_line(p) + "\n";
  dir_.write("proj/.corvane/pending-reindex", text);
  const auto doc_title = [&] { return db("SELECT title FROM docs"); };

  // An index that refuses writes takes nothing: every line stays.
  const auto refuse_writes = [&](bool on) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->conn().execute_batch(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0"));
  };
  refuse_writes(true);
  auto failed = recover();
  refuse_writes(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OpError::Kind::Index) << failed.error().to_string();
  EXPECT_EQ(told_, std::vector<std::string>{fmt::format(
                       "{}: 3 changed files could not be brought into the index; listed for the "
                       "next command ({})",
                       path_text(pending()), failed.error().to_string())});
  ASSERT_TRUE(fs::exists(pending()));
  EXPECT_EQ(pending_paths(read_file(pending())), listed);
  EXPECT_EQ(titles(), "a");
  EXPECT_EQ(doc_title(), "'before'");

  // Once the index takes them, the readable files are in step and the unreadable one is dropped.
  failed = recover();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().path(), path_text(root_ / "tasks/T-002.md"));
  EXPECT_EQ(told_, std::vector<std::string>{fmt::format("{}: dropped 1 file that cannot be read ({})",
                                                        path_text(pending()),
                                                        failed.error().to_string())});
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(titles(), "changed behind the index");
  EXPECT_EQ(doc_title(), "'after'");
}

// A listed file whose read may pass later (no descriptor or memory free, an I/O error) stays
// listed for the next try; one that cannot be read for good is dropped; a path where no file can
// be (a create that failed before writing a name too long) only loses its rows, without a word.
TEST_F(IndexRepairTest, AListDropsOnlyWhatCannotBeReadForGood) {
  ok("task.create", js(R"({"title": "a"})"));
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "changed behind the index"));
  struct Case {
    const char* name;
    int err;
    bool kept;
  };
  const Case cases[] = {
      {"EMFILE", EMFILE, true}, {"ENFILE", ENFILE, true},  {"EIO", EIO, true},
      {"ENOMEM", ENOMEM, true}, {"EAGAIN", EAGAIN, true},  {"EACCES", EACCES, false},
      {"EPERM", EPERM, false},  {"EISDIR", EISDIR, false}, {"ELOOP", ELOOP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
    testing::ScopedReadOpenHook fail(
        [&](const fs::path& p) { return p.filename() == "T-001.md" ? c.err : 0; });
    auto failed = recover();
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().cause(), nullptr) << failed.error().to_string();
    EXPECT_EQ(failed.error().cause()->code, c.err);
    EXPECT_EQ(failed.error().path(), path_text(root_ / "tasks/T-001.md"));
    const std::string told = c.kept ? "1 changed file could not be brought into the index; "
                                      "listed for the next command"
                                    : "dropped 1 file that cannot be read";
    EXPECT_EQ(told_, std::vector<std::string>{fmt::format("{}: {} ({})", path_text(pending()),
                                                          told, failed.error().to_string())});
    if (c.kept) {
      EXPECT_EQ(pending_paths(read_file(pending())), std::vector<std::string>{"tasks/T-001.md"});
    } else {
      EXPECT_FALSE(fs::exists(pending()));
    }
    EXPECT_EQ(titles(), "a");
  }

  // Once the read passes, a kept line is worked off; paths where no file can be go silently.
  dir_.write("proj/docs/file.md", "# A file\n");
  const std::vector<std::string> listed = {"docs/" + std::string(256, 'x') + ".md",
                                           "docs/file.md/under.md", "tasks/T-001.md"};
  std::string text;
  for (const std::string& p : listed) text += *pending_line(p) + "\n";
  dir_.write("proj/.corvane/pending-reindex", text);
  auto worked_off = recover();
  EXPECT_TRUE(worked_off.has_value()) << worked_off.error().to_string();
  EXPECT_EQ(told_, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(titles(), "changed behind the index");
}

// Whether a listed file is gone is told by what is at its path: a file removed, or its folder,
// loses its rows. A path that leads out of the project through a link on the way, as another
// process may swap one in for a moment, leads nowhere the file could be read, yet the file is
// there again once the link is swapped back: its rows stay, and it stays listed until then.
TEST_F(IndexRepairTest, AListedPathThatLeadsOutKeepsItsRowsAndStaysListed) {
  ok("task.create", js(R"({"title": "a"})"));
  dir_.write("outside/tasks/T-001.md", task_text("T-001", "outside"));
  const fs::path aside = dir_ / "aside";
  const auto swap_in = [&](const fs::path& rel) {
    fs::rename(root_ / rel, aside);
    if (rel == "tasks") {
      fs::create_directory_symlink(dir_ / "outside/tasks", root_ / rel);
    } else {
      fs::create_symlink(dir_ / "outside" / rel, root_ / rel);
    }
  };
  const auto swap_back = [&](const fs::path& rel) {
    fs::remove(root_ / rel);
    fs::rename(aside, root_ / rel);
  };
  enum class When { Before, AsItIsLookedAt };
  struct Case {
    const char* name;
    // What is put at the path, and what puts the project back.
    std::function<void()> change;
    std::function<void()> undo;
    When when;
    bool kept;
  };
  const Case cases[] = {
      {"the file removed", [&] { fs::rename(task_path("T-001"), aside); },
       [&] { fs::rename(aside, task_path("T-001")); }, When::Before, false},
      {"its folder removed", [&] { fs::rename(root_ / "tasks", aside); },
       [&] { fs::rename(aside, root_ / "tasks"); }, When::Before, false},
      {"its folder a link leading out", [&] { swap_in("tasks"); }, [&] { swap_back("tasks"); },
       When::Before, true},
      {"the file a link leading out", [&] { swap_in("tasks/T-001.md"); },
       [&] { swap_back("tasks/T-001.md"); }, When::Before, true},
      {"its folder swapped for a link as it is looked at", [&] { swap_in("tasks"); },
       [&] { swap_back("tasks"); }, When::AsItIsLookedAt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("proj/tasks/T-001.md", task_text("T-001", "a"));
    ASSERT_TRUE(index::reindex_task_file(ctx_->index, ctx_->project, task_path("T-001")));
    dir_.write("proj/tasks/T-001.md", task_text("T-001", "changed"));
    dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
    bool changed = false;
    {
      testing::ScopedParentOpenHook hook([&](const fs::path& p) {
        if (c.when == When::AsItIsLookedAt && !changed && p == task_path("T-001")) {
          changed = true;
          c.change();
        }
      });
      if (c.when == When::Before) {
        changed = true;
        c.change();
      }
      auto done = recover();
      ASSERT_TRUE(changed);
      EXPECT_EQ(done.has_value(), !c.kept);
      if (c.kept) {
        EXPECT_TRUE(store::is_escape(done.error())) << done.error().to_string();
        EXPECT_EQ(told_, std::vector<std::string>{fmt::format(
                             "{}: 1 changed file could not be brought into the index; listed "
                             "for the next command ({})",
                             path_text(pending()), done.error().to_string())});
      }
    }
    EXPECT_EQ(titles(), c.kept ? "a" : "NULL");
    EXPECT_EQ(fs::exists(pending()), c.kept);
    c.undo();
    if (c.kept) {
      // Swapped back: the next command brings the file in.
      ASSERT_TRUE(recover().has_value());
      EXPECT_EQ(titles(), "changed");
      EXPECT_FALSE(fs::exists(pending()));
    }
  }
}

// A write killed after its list was written, of a document whose name holds a line break: the
// next opening finds the name in the list, removes the write's temporary and keeps the rows in
// step.
TEST_F(IndexRepairTest, AKilledWriteOfANameWithALineBreakIsCleanedUp) {
  const std::string name = "nl\nname.md";
  ok("doc.create", json::Value{{"rel_path", name}, {"title", "kept"}});
  run_killed_before_rename("doc.update", json::Value{{"path", name}, {"body", "lost\n"}});
  const auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_ / "docs")) {
      n += e.path().filename().native().find(".corvane-tmp-") != std::string::npos;
    }
    return n;
  };
  ASSERT_EQ(temporaries(), 1);
  ASSERT_EQ(pending_paths(read_file(pending())), std::vector<std::string>{"docs/" + name});

  (void)repair::repair_on_open(ctx_->project, ctx_->index);
  EXPECT_EQ(temporaries(), 0);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(db("SELECT title FROM docs"), "'kept'");
}

TEST_F(IndexRepairTest, TheRunnerWorksOffAListBeforeAMutation) {
  ok("task.create", js(R"({"title": "a"})"));
  dir_.write("proj/tasks/T-001.md", task_text("T-001", "changed behind the index"));
  dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
  // A read leaves the list alone.
  ok("search", js(R"({"query": ""})"));
  EXPECT_TRUE(fs::exists(pending()));
  ok("task.create", js(R"({"title": "b"})"));
  EXPECT_EQ(titles(), "changed behind the index,b");
  EXPECT_FALSE(fs::exists(pending()));
}

// What working off a list tells the user travels with the opening's other notices, each time a
// project is opened; met again by a mutation, it goes to the diagnostic events. Neither writes to
// standard error itself.
TEST_F(IndexRepairTest, WhatAListTellsTravelsWithTheNoticesOrTheDiagnosticEvents) {
  ok("task.create", js(R"({"title": "a"})"));
  // A folder named like a task file can never be read as one, and is dropped.
  fs::create_directories(root_ / "tasks/T-002.md");
  const std::string told_prefix = path_text(pending()) + ": dropped 1 file that cannot be read (";
  const auto told_by = [&](const std::vector<std::string>& lines) {
    return lines.size() == 1 && lines[0].starts_with(told_prefix) && lines[0].ends_with(")");
  };
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    dir_.write("proj/.corvane/pending-reindex", "tasks/T-002.md\n");
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> notices = reopen();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(told_by(notices)) << ::testing::PrintToString(notices);
    EXPECT_FALSE(fs::exists(pending()));
  }

  dir_.write("proj/.corvane/pending-reindex", "tasks/T-002.md\n");
  diag::ScopedCapture capture;
  ::testing::internal::CaptureStderr();
  ok("task.create", js(R"({"title": "b"})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> warned;
  for (const diag::Event& e : capture.events()) {
    if (e.level == diag::Level::Warn && e.message.starts_with(told_prefix)) {
      warned.push_back(e.message);
    }
  }
  EXPECT_TRUE(told_by(warned)) << ::testing::PrintToString(warned);
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(IndexRepairTest, AnEmptyIndexIsRebuiltOnceWhenTheProjectHasFiles) {
  diag::ScopedCapture capture;
  // A new project: nothing to rebuild from.
  EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), repair::RebuildReason::None);

  dir_.write("proj/tasks/T-001.md", task_text("T-001", "a"));
  dir_.write("proj/docs/guide/intro.md", "# Intro\n");
  dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
  EXPECT_TRUE(repair::repair_on_open(ctx_->project, ctx_->index).empty());
  EXPECT_EQ(titles(), "a");
  EXPECT_EQ(file_rows(), "2");
  EXPECT_FALSE(fs::exists(pending()));
  int rebuilt = 0;
  for (const diag::Event& e : capture.events()) {
    if (e.message == "index was empty; rebuilt it from the project files") {
      ++rebuilt;
      EXPECT_EQ(e.level, diag::Level::Info);
    }
    EXPECT_NE(e.level, diag::Level::Warn) << e.message;
  }
  EXPECT_EQ(rebuilt, 1);

  // A populated index is left alone, even when it lags behind the files.
  dir_.write("proj/tasks/T-002.md", task_text("T-002", "b"));
  EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), repair::RebuildReason::None);
  EXPECT_EQ(titles(), "a");
}

TEST_F(IndexRepairTest, AnIndexBuiltWhereTheProjectWasBeforeAMoveIsRebuilt) {
  ok("task.create", js(R"({"title": "a"})"));
  ok("task.create", js(R"({"title": "b"})"));
  ctx_.reset();
  const fs::path moved = dir_ / "moved";
  fs::rename(root_, moved);
  auto project = Project::load(moved);
  ASSERT_TRUE(project.has_value());
  auto index = index::IndexHandle::open_for_project(moved);
  ASSERT_TRUE(index.has_value());
  // What a command would have done before: delete a task by its new path, leaving the old row.
  fs::remove(moved / "tasks/T-001.md");

  EXPECT_EQ(repair::repair_on_open(*project, *index),
            std::vector<std::string>{fmt::format(
                "the index held paths outside {}, as after the project was moved or copied; "
                "rebuilt it from the project files",
                path_text(moved))});
  auto lock = index->lock();
  const std::string under = path_text(moved) + "/%";
  EXPECT_EQ(db_value(lock->conn(), "SELECT group_concat(title) FROM tasks"), "'b'");
  EXPECT_EQ(db_value(lock->conn(),
                     fmt::format("SELECT count(*) FROM files_meta WHERE path NOT LIKE '{}'", under)),
            "0");
  EXPECT_EQ(db_value(lock->conn(), "SELECT count(*) FROM audit_log"), "2") << "history stays";
}

TEST_F(IndexRepairTest, OnlyARowOutsideTheRootCountsAsMoved) {
  const std::string root = path_text(root_);
  struct Case {
    std::string path;
    repair::RebuildReason want;
  };
  const Case cases[] = {
      {root + "/tasks/T-009.md", repair::RebuildReason::None},
      {root + "/docs/a/b.md", repair::RebuildReason::None},
      {root + "2/tasks/T-001.md", repair::RebuildReason::Moved},
      {root + "-old/tasks/T-001.md", repair::RebuildReason::Moved},
      {root + "/", repair::RebuildReason::None},
      {root, repair::RebuildReason::Moved},
      {"/elsewhere/tasks/T-001.md", repair::RebuildReason::Moved},
      {"~/tasks/T-001.md", repair::RebuildReason::Moved},
  };
  const auto add_row = [&](const std::string& path) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock->conn()
                    .execute("INSERT OR IGNORE INTO files_meta VALUES "
                             "(?1, 'task', 1, 1, 'h', 1, NULL, 'now')",
                             path)
                    .has_value());
  };
  // Alone, and among rows under the root that sort before and after it.
  const std::vector<std::string> beside[] = {
      {}, {root + "/docs/a.md", root + "/tasks/T-001.md", root + "/~"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& others : beside) {
      SCOPED_TRACE(c.path + (others.empty() ? "" : ", among rows under the root"));
      for (const std::string& path : others) add_row(path);
      add_row(c.path);
      const std::string rows = file_rows();
      EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), c.want);
      EXPECT_EQ(file_rows(), c.want == repair::RebuildReason::Moved ? "0" : rows);
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock->conn().execute("DELETE FROM files_meta").has_value());
    }
  }
}

TEST_F(IndexRepairTest, AnIndexFileThatIsNotADatabaseIsMovedAsideAndRebuilt) {
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h + 30min + 500ms; });
  ok("task.create", js(R"({"title": "a"})"));
  ctx_.reset();
  const fs::path data = root_ / ".corvane";
  const std::string junk = "not a database, only some text that is long enough to be read\n";
  const auto project = Project::load(root_);
  ASSERT_TRUE(project.has_value());
  // A second repair within the same second keeps the first one's files.
  for (const char* name : {"index.db.damaged-20250301T093000Z", "index.db.damaged-20250301T093000Z-2"}) {
    SCOPED_TRACE(name);
    dir_.write("proj/.corvane/index.db", junk);
    dir_.write("proj/.corvane/index.db-wal", "old log");
    dir_.write("proj/.corvane/index.db-shm", "old map");
    dir_.write("proj/.corvane/pending-reindex", "tasks/T-001.md\n");
    auto opened = repair::open_repaired(*project);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const fs::path aside = data / name;
    // The copies kept and their size, which depends on what became of the old log.
    ASSERT_EQ(opened->notices.size(), 1U);
    EXPECT_TRUE(testing::starts_with(
        opened->notices[0],
        fmt::format(
            "{} was not a database; moved it to {} and built a fresh index from the project "
            "files; kept 0 audit entries and 0 idempotency keys (the audit history and "
            "idempotency keys stay in the moved file); the moved file is kept until you "
            "remove it; {} now keeps {} of the index, ",
            path_text(data / "index.db"), path_text(aside), path_text(data),
            std::string_view(name).ends_with("-2") ? "2 copies" : "1 copy")));
    EXPECT_EQ(read_file(aside), junk);
    // No log of the old file is left beside the fresh one.
    for (const char* companion : {"index.db-wal", "index.db-shm"}) {
      EXPECT_FALSE(fs::exists(data / companion) && read_file(data / companion).starts_with("old"));
    }
    auto lock = opened->index.lock();
    EXPECT_EQ(db_value(lock->conn(), "SELECT group_concat(title) FROM tasks"), "'a'");
    EXPECT_EQ(db_value(lock->conn(), "SELECT count(*) FROM audit_log"), "0");
    EXPECT_FALSE(fs::exists(pending()));
  }

  // Any other failure to open is no damage to repair: it is the answer, and nothing moves.
  fs::remove(data / "index.db");
  fs::create_directory(data / "index.db");
  auto refused = repair::open_repaired(*project);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("filesystem error at {}: is not a regular file; remove it",
                        path_text(data / "index.db")));
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().native();
    if (name.starts_with("index.db.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      kept.insert(name);
    }
  }
  EXPECT_EQ(kept, (std::set<std::string>{"index.db.damaged-20250301T093000Z",
                                         "index.db.damaged-20250301T093000Z-2"}));
}

// What SQLite opens by name beside the index's files never hangs a command nor is followed: at
// the index's own journal an entry that is no regular file is refused, as at its -wal and -shm;
// at the names of the files a repair makes, a link, FIFO or other special file is removed before
// SQLite opens the file, and a folder is named in the error.
TEST_F(IndexRepairTest, SideFilesThatAreNoRegularFilesAreRefusedOrRemovedUnread) {
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h; });
  const fs::path data = root_ / ".corvane";
  const std::string kept = "index.db.damaged-20250301T090000Z";
  dir_.write("elsewhere.txt", "not to be touched");
  ok("task.create", js(R"({"title": "alpha"})"));
  enum class Entry { Fifo, Folder, Link };
  enum class Way {
    // The project is opened.
    Open,
    // The rebuild in a fresh file of an index holding a table Corvane does not create.
    FreshRebuild,
    // The same with an audit entry not as Corvane writes it, which keeps a copy of the old file.
    FreshRebuildKeepingACopy,
    // The open of an index file that is no database, which is moved aside.
    MoveAside,
  };
  struct Case {
    const char* name;
    Entry entry;
    Way way;
    // The error, after "filesystem error at <.corvane>/<name>: "; empty when the way succeeds.
    const char* refused;
  };
  const Case cases[] = {
      {"index.db-journal", Entry::Fifo, Way::Open, "is not a regular file; remove it"},
      {"index.db-journal", Entry::Folder, Way::Open, "is not a regular file; remove it"},
      {"index.db-journal", Entry::Link, Way::Open, "is a symbolic link; remove it"},
      {"index.db.fresh", Entry::Fifo, Way::FreshRebuild, ""},
      {"index.db.fresh-wal", Entry::Link, Way::FreshRebuild, ""},
      {"index.db.fresh-shm", Entry::Fifo, Way::FreshRebuild, ""},
      {"index.db.fresh-journal", Entry::Fifo, Way::FreshRebuild, ""},
      {"index.db.fresh-journal", Entry::Folder, Way::FreshRebuild, "is a directory; remove it"},
      {"index.db.damaged-20250301T090000Z-journal", Entry::Fifo, Way::FreshRebuildKeepingACopy, ""},
      {"index.db.damaged-20250301T090000Z-journal", Entry::Link, Way::MoveAside, ""},
      {"index.db.damaged-20250301T090000Z-journal", Entry::Fifo, Way::MoveAside, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = data / c.name;
    switch (c.entry) {
      case Entry::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Entry::Folder:
        fs::create_directory(at);
        break;
      case Entry::Link:
        fs::create_symlink(dir_ / "elsewhere.txt", at);
        break;
    }
    std::vector<std::string> told;
    std::optional<std::string> failed;
    switch (c.way) {
      case Way::Open: {
        ctx_.reset();
        auto project = Project::load(root_);
        ASSERT_TRUE(project.has_value());
        auto opened = repair::open_repaired(*project);
        ASSERT_FALSE(opened.has_value());
        failed = opened.error().to_string();
        break;
      }
      case Way::FreshRebuild:
      case Way::FreshRebuildKeepingACopy: {
        exec("CREATE TABLE extra (x)");
        if (c.way == Way::FreshRebuildKeepingACopy) {
          exec("PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = 'text' "
               "WHERE rowid = (SELECT max(rowid) FROM audit_log)");
        }
        diag::ScopedCapture events;
        auto rebuilt = run("index.rebuild", js("{}"));
        if (!rebuilt) failed = rebuilt.error().to_string();
        for (const auto& e : events.events()) told.push_back(e.message);
        break;
      }
      case Way::MoveAside:
        dir_.write("proj/.corvane/index.db", "no database, only some text long enough to be read");
        told = reopen();
        break;
    }
    if (*c.refused != '\0') {
      EXPECT_EQ(failed, fmt::format("filesystem error at {}: {}", path_text(at), c.refused));
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
      fs::remove(at);
    } else {
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    }
    if (c.way == Way::FreshRebuildKeepingACopy || c.way == Way::MoveAside) {
      ASSERT_FALSE(told.empty());
      EXPECT_TRUE(testing::has_text(told.back(), path_text(data / kept))) << told.back();
      EXPECT_TRUE(fs::exists(data / kept));
      for (const std::string& name : kept_copies()) fs::remove(data / name);
    }
    if (!ctx_) reopen();
    exec("DROP TABLE IF EXISTS extra");
    EXPECT_EQ(ok("search", js(R"({"query": "alpha"})")).size(), 1U);
  }
  EXPECT_EQ(read_file(dir_ / "elsewhere.txt"), "not to be touched");
}

// Names planted where copies of a damaged index go cost a rebuild a few looks: the copy takes a
// number drawn past them. Only when every number of the second is taken is the rebuild refused,
// by the name, changing nothing.
TEST_F(IndexRepairTest, ACopyWithEveryNameTakenIsRefusedByItsName) {
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h; });
  ok("task.create", js(R"({"title": "alpha"})"));
  const std::string first = "proj/.corvane/index.db.damaged-20250301T090000Z";
  dir_.write(first, "taken");
  for (int n = 2; n <= 100; ++n) dir_.write(fmt::format("{}-{}", first, n), "taken");
  const auto damage = [&] {
    exec("CREATE TABLE extra (x); PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET "
         "undo_data = 'text'");
  };
  damage();
  ok("index.rebuild", js("{}"));
  EXPECT_EQ(db("SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), "0");

  for (int n = 101; n <= 9999; ++n) dir_.write(fmt::format("{}-{}", first, n), "taken");
  damage();
  EXPECT_EQ(error("index.rebuild", js("{}")),
            fmt::format("filesystem error at {}: this name for a copy of the damaged index is "
                        "taken, as are the names after it that were tried (up to -9999); the "
                        "index is as it was, and the files the rebuild wrote are removed ({})",
                        path_text(dir_ / first), path_text(db_file()) + ".fresh"));
  EXPECT_FALSE(fresh_files_left());
  EXPECT_EQ(db("SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), "1");
}

// A full-text record holding more levels than FTS5 should keep, as the last release's merging
// left them, is brought back at the next opening by rebuilding that table alone, once. FTS5
// cannot even open a record of more than 2,000 levels; the rebuild mends that too. The audit log
// and the idempotency keys stay.
TEST_F(IndexRepairTest, AFullTextRecordOfManyLevelsIsRebuiltAtTheNextOpening) {
  ok("task.create", js(R"({"title": "alpha"})"));
  ASSERT_TRUE(run("task.create", js(R"({"title": "beta"})"), RunOptions{"key-1", false}));
  // A task of many words keeps the oldest segment larger than a page, so that FTS5 never moves
  // it down to the level where the new small segments arrive.
  std::string words;
  for (int i = 0; i < 2000; ++i) words += fmt::format("w{} ", i);
  ok("task.create", json::Value{{"title", "many"}, {"body", words}});
  const std::string db_path = path_text(root_ / ".corvane" / "index.db");
  struct Case {
    std::size_t at_least;
    // An index of the release before the merge settings, whose schema step meets the damage
    // before the opening's check does.
    bool before_the_merge_step;
  };
  for (const Case& c : {Case{1900, false}, Case{2001, false}, Case{2001, true}}) {
    const std::size_t at_least = c.at_least;
    SCOPED_TRACE(fmt::format("{} {}", at_least, c.before_the_merge_step));
    const std::string history = kept_history();
    std::size_t levels = 0;
    {
      // Each transaction that changes a task and then merges everything adds two levels.
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      index::sqlite::Connection& conn = lock->conn();
      for (int i = 0; (levels = full_text_levels(conn)) < at_least; ++i) {
        ASSERT_LT(i, 1200);
        testing::db_exec(conn, "BEGIN IMMEDIATE");
        testing::db_exec(conn,
                         fmt::format("UPDATE tasks SET title = 'alpha {}' WHERE id = 'T-001'", i));
        testing::db_exec(conn, "INSERT INTO tasks_fts(tasks_fts) VALUES ('optimize')");
        testing::db_exec(conn, "COMMIT");
      }
      if (c.before_the_merge_step) {
        testing::db_exec(conn, "DELETE FROM schema_version WHERE version = 18");
      }
    }
    EXPECT_EQ(reopen(), std::vector<std::string>{fmt::format(
                            "{}: the full-text index held {} levels; rebuilt it from the tasks",
                            db_path, levels)});
    EXPECT_LE(full_text_levels(), index::kMostFullTextLevels);
    EXPECT_EQ(kept_history(), history);
    EXPECT_EQ(ok("search", js(R"({"query": "beta"})")).size(), 1U);
    // A search that fails for another reason afterwards is no full-text damage: the repair's own
    // failures are its, not the search's.
    exec("PRAGMA ignore_check_constraints = ON; UPDATE tasks SET story_points = -5 WHERE id = "
         "'T-002'");
    const std::string failed = error("search", js(R"({"query": "beta"})"));
    EXPECT_TRUE(testing::has_text(failed, "column story_points holds -5")) << failed;
    EXPECT_FALSE(testing::has_text(failed, "rebuilt it")) << failed;
    exec("UPDATE tasks SET story_points = NULL WHERE id = 'T-002'");
    ok("task.update", js(R"({"id": "T-002", "title": "beta gamma"})"));
    EXPECT_EQ(ok("search", js(R"({"query": "gamma"})")).size(), 1U);
    EXPECT_TRUE(reopen().empty());
  }
}

// Damage confined to the full-text table, as its structure record shows it, is mended at the next
// opening by rebuilding that table alone.
TEST_F(IndexRepairTest, AFullTextTableWithoutItsEntriesIsRebuiltAtTheNextOpening) {
  ok("task.create", js(R"({"title": "alpha"})"));
  ok("task.create", js(R"({"title": "beta"})"));
  const std::string history = kept_history();
  const std::string db_path = path_text(root_ / ".corvane" / "index.db");
  struct Case {
    const char* damage;
    const char* told;
  };
  const Case cases[] = {
      {"UPDATE tasks_fts_data SET block = x'' WHERE id = 10", "was empty"},
      {"DELETE FROM tasks_fts_data WHERE id = 10", "could not be read"},
      {"INSERT INTO tasks_fts(tasks_fts) VALUES ('delete-all')",
       "held no entries while tasks have words"},
      {"UPDATE tasks_fts_data SET block = x'0000000183' WHERE id = 10", "could not be read"},
      // 2^31 levels and segments: FTS5 opens the table without reading such a record, and then
      // answers nothing and refuses every write.
      {"UPDATE tasks_fts_data SET block = x'000000018880808000888080800005' || zeroblob(20) "
       "WHERE id = 10",
       "could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    exec(c.damage);
    EXPECT_EQ(reopen(),
              std::vector<std::string>{fmt::format(
                  "{}: the full-text index {}; rebuilt it from the tasks", db_path, c.told)});
    EXPECT_EQ(ok("search", js(R"({"query": "alpha"})")).size(), 1U);
    EXPECT_EQ(kept_history(), history);
  }

  // Tasks without a word to index leave the table without entries, and that is no damage.
  ok("task.delete", js(R"({"id": "T-001"})"));
  ok("task.update", js(R"({"id": "T-002", "title": "!!!"})"));
  ok("task.create", js(R"({"title": "?"})"));
  EXPECT_EQ(db("SELECT count(*) FROM tasks"), "2");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(reopen().empty());
}

// An index file damaged in its derived rows fails every command that reads them, the rebuild's
// own clearing included; the rebuild then builds the index in a fresh file and takes the audit
// log and the idempotency keys along, with the handle in use, as a running server holds it.
TEST_F(IndexRepairTest, ARebuildOfAnIndexDamagedInItsRowsKeepsItsHistory) {
  ok("task.create", js(R"({"title": "alpha"})"));
  ASSERT_TRUE(run("task.create", js(R"({"title": "beta"})"), RunOptions{"key-1", false}));
  damage_table("tasks");
  {
    // The change is made and recorded; its rows wait for an index that takes them.
    diag::ScopedCapture events;
    ok("task.update", js(R"({"id": "T-001", "title": "x"})"));
    const auto all = events.events();
    EXPECT_TRUE(std::ranges::any_of(all, [](const diag::Event& e) {
      return e.message.find("the MCP tool index.rebuild builds it again") != std::string::npos;
    }));
  }

  ok("index.rebuild", js("{}"));
  EXPECT_EQ(ok("search", js(R"({"query": "beta"})")).size(), 1U);
  ok("task.update", js(R"({"id": "T-001", "title": "gamma"})"));
  EXPECT_EQ(db("SELECT (SELECT count(*) FROM audit_log WHERE op_name IN ('task.create')) || ' ' || "
               "(SELECT group_concat(key) FROM idempotency_keys)"),
            "'2 key-1'");
  EXPECT_EQ(entries().size(), 5U);
  EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
  // Every history row was carried: no copy of the old file is kept.
  EXPECT_EQ(kept_copies(), std::set<std::string>{});
  EXPECT_FALSE(fresh_files_left());
  // A later opening finds the fresh content in place.
  EXPECT_TRUE(reopen().empty());
  EXPECT_EQ(ok("search", js(R"({"query": "gamma"})")).size(), 1U);
}

// A crafted index whose 220 keys all lead their results into one overflow chain of 250 pages, as
// a real file never does: each row claims the whole chain, and SQLite reads it again for each. A
// rebuild gives the fresh index no more of those bytes than the file holds: the index after it is
// never larger than the file and its log, plus the index the project files alone give. Every key
// is still there, carried with its result or kept as lost, and the old file is kept.
TEST_F(IndexRepairTest, ARebuildOfKeysSharingOneOverflowChainTakesNoMoreThanTheFileHolds) {
  using testing::big_endian;
  using testing::varint;
  constexpr int kRows = 220;
  constexpr std::uint32_t kChain = 250;
  constexpr std::uint32_t kPage = 4096;
  // The part of a spilled payload a table leaf keeps, and what an overflow page holds of it; a
  // payload of this size keeps the least on its leaf and fills the chain.
  constexpr std::uint64_t kOnLeaf = (kPage - 12) * 32 / 255 - 23;
  constexpr std::uint64_t kClaimed = kOnLeaf + std::uint64_t{kChain} * (kPage - 4);
  const fs::path log = db_file().native() + "-wal";
  const auto size_of = [&](const fs::path& file) -> std::uintmax_t {
    return fs::exists(file) ? fs::file_size(file) : 0;
  };
  for (const char* title : {"alpha", "beta", "gamma"}) {
    ok("task.create", js(fmt::format(R"({{"title": "{}"}})", title)));
  }
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The index of the project files, with the few entries of their making.
  const std::uintmax_t from_project = size_of(db_file()) + size_of(log);
  // Keys with results that lie whole on their leaves, in cells no smaller than those crafted
  // below, which take their places.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
      "INSERT INTO idempotency_keys (rowid, key, op_name, result_hash, result_blob, timestamp) "
      "SELECT 1000 + i, printf('shared-%04d', i), 'task.update', 'h', randomblob(470), 't' FROM n; "
      "PRAGMA wal_checkpoint(TRUNCATE)",
      kRows));
  ASSERT_EQ(db("PRAGMA page_size"), std::to_string(kPage));
  const auto pages = static_cast<std::uint32_t>(std::stoul(db("PRAGMA page_count")));
  std::vector<std::uint32_t> leaves;
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    for (const auto& r : testing::db_rows(lock->conn(),
                                          "SELECT pageno FROM dbstat WHERE name = "
                                          "'idempotency_keys' AND pagetype = 'leaf'")) {
      leaves.push_back(static_cast<std::uint32_t>(std::stoul(r[0])));
    }
  }
  ASSERT_GT(leaves.size(), 10U);
  ctx_.reset();

  // Each key's cell claims a result filling the chain, which starts past the file's last page.
  const std::uint32_t chain = pages + 1;
  std::string file = read_file(db_file());
  ASSERT_EQ(file.size(), std::uint64_t{pages} * kPage);
  for (const std::uint32_t leaf : leaves) {
    const std::string page = file.substr(std::size_t{leaf - 1} * kPage, kPage);
    std::vector<std::string> cells;
    for (const std::uint64_t row : testing::table_leaf_rows(page)) {
      const std::string key = fmt::format("shared-{:04}", row - 1000);
      cells.push_back(varint(kClaimed) + varint(row) +
                      testing::key_record_on_page(key, kClaimed, kOnLeaf) + big_endian(chain));
    }
    file.replace(std::size_t{leaf - 1} * kPage, kPage, testing::table_leaf(kPage, cells));
  }
  for (std::uint32_t n = 0; n < kChain; ++n) {
    std::string page = big_endian(n + 1 < kChain ? chain + n + 1 : 0);
    page.resize(kPage, '\xcd');
    file += page;
  }
  file.replace(28, 4, big_endian(pages + kChain));
  testing::write_bytes(db_file(), file);
  const std::uintmax_t crafted = size_of(db_file()) + size_of(log);

  (void)reopen();
  {
    // SQLite itself reads each key's result whole, the chain again for each.
    auto reader = index::sqlite::Connection::open(db_file().native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(db_value(*reader, "SELECT count(*) FROM idempotency_keys WHERE length(result_blob) "
                                "> 1000000"),
              std::to_string(kRows));
  }
  ok("index.rebuild", js("{}"));
  EXPECT_LE(size_of(db_file()) + size_of(log), crafted + from_project)
      << "the file read held " << crafted << " bytes";
  // Every key is there: a few carried with their results, the others kept as lost.
  EXPECT_EQ(db("SELECT count(*) FROM idempotency_keys WHERE key LIKE 'shared-%'"),
            std::to_string(kRows));
  EXPECT_NE(db("SELECT count(*) FROM idempotency_keys WHERE op_name = ''"), "0");
  EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
  // The old file holds rows the fresh index does not: it is kept.
  EXPECT_EQ(copies().size(), 1U);
  EXPECT_EQ(ok("search", js(R"({"query": "beta"})")).size(), 1U);
}

// Another process that has the project open (a second server) writes into the live index after
// the index was rebuilt in a fresh file or an unusable file was moved aside: its write and its
// audit entry are in the index every later command reads, and each process reads what the other
// wrote.
class LiveIndexTest : public IndexRepairTest {
 protected:
  enum class Replaced { ByFreshRebuild, ByFreshRebuildKeepingTheOldFile, MovedAsideAtOpen };

  void another_process_writes_after(Replaced way) {
    ok("task.create", js(R"({"title": "alpha"})"));
    ok("doc.create", js(R"({"rel_path": "notes.md", "title": "Notes"})"));
    std::optional<OpContext> other;
    if (way != Replaced::MovedAsideAtOpen) {
      if (way == Replaced::ByFreshRebuildKeepingTheOldFile) {
        // An entry left behind: the old file is kept, and the fresh one takes its place.
        exec("PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = 'text' "
             "WHERE rowid = (SELECT max(rowid) FROM audit_log)");
      }
      // Damage the rebuild cannot clear in place, in rows the other process's write never reads.
      damage_table("docs");
      other.emplace(another_process());
      // It has read the file the rebuild replaces.
      auto found = runner::run_operation(*other, registry_, "task.read", js(R"({"id": "T-001"})"),
                                         {});
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      ok("index.rebuild", js("{}"));
      EXPECT_EQ(kept_copies().size(), way == Replaced::ByFreshRebuild ? 0U : 1U);
    } else {
      other.emplace(another_process());
      {
        auto lock = ctx_->index.lock();
        ASSERT_TRUE(lock.has_value());
        testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
      }
      ctx_.reset();
      overwrite(db_file(), 0, std::string(16, 'x'));
      ASSERT_EQ(reopen().size(), 1U);
    }
    const std::string entries_before = in_live_file("SELECT count(*) FROM audit_log");

    auto written = runner::run_operation(
        *other, registry_, "task.update", js(R"({"id": "T-001", "title": "written by another"})"),
        {});
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    ASSERT_TRUE(written->mutating());
    EXPECT_EQ(in_live_file("SELECT title FROM tasks WHERE id = 'T-001'"), "'written by another'");
    EXPECT_EQ(in_live_file(fmt::format("SELECT op_name FROM audit_log WHERE id = '{}'",
                                       written->mutating()->audit_id)),
              "'task.update'");
    EXPECT_EQ(in_live_file("SELECT count(*) FROM audit_log"),
              std::to_string(std::stoll(entries_before) + 1));
    EXPECT_EQ(ok("search", js(R"({"query": "another"})")).size(), 1U);

    ok("task.create", js(R"({"title": "gamma"})"));
    auto found = runner::run_operation(*other, registry_, "search", js(R"({"query": "gamma"})"), {});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    ASSERT_TRUE(found->read());
    EXPECT_EQ(found->read()->output.size(), 1U);
  }
};

TEST_F(LiveIndexTest, AnotherProcessWritesIntoItAfterAFreshRebuild) {
  another_process_writes_after(Replaced::ByFreshRebuild);
}

TEST_F(LiveIndexTest, AnotherProcessWritesIntoItAfterAFreshRebuildKeepingTheOldFile) {
  another_process_writes_after(Replaced::ByFreshRebuildKeepingTheOldFile);
}

TEST_F(LiveIndexTest, AnotherProcessWritesIntoItAfterAnUnusableFileIsMovedAside) {
  another_process_writes_after(Replaced::MovedAsideAtOpen);
}

// An index file emptied in place (truncated to no bytes) while a server has it open: the server's
// next call, whatever it is, and the next command of another process each find the file no
// database and replace it under the project lock; nobody is locked out, and the server's write
// lands in the live index with its entry.
TEST_F(LiveIndexTest, AnIndexEmptiedUnderARunningServerIsReplacedAndLocksNobodyOut) {
  struct Case {
    const char* name;
    // Whether another process's command comes before the server's call.
    bool other_first;
    const char* call;
  };
  const Case cases[] = {
      {"the server's write first", false, "task.update"},
      {"the server's rebuild first", false, "index.rebuild"},
      {"another process first", true, "task.update"},
  };
  ok("task.create", js(R"({"title": "alpha"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server has read the file, which then loses its bytes.
    ok("task.read", js(R"({"id": "T-001"})"));
    fs::resize_file(db_file(), 0);
    const auto other_command = [&] {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        OpContext own = another_process();
        auto found =
            runner::run_operation(own, registry_, "task.read", js(R"({"id": "T-001"})"), {});
        ::_exit(found && found->read() ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    if (c.other_first) other_command();
    const std::string title = fmt::format("after {}", c.name);
    auto done = std::string_view(c.call) == "task.update"
                    ? run(c.call, json::Value{{"id", "T-001"}, {"title", title}})
                    : run(c.call, js("{}"));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    ASSERT_TRUE(done->mutating());
    if (!c.other_first) other_command();
    EXPECT_EQ(in_live_file(fmt::format("SELECT op_name FROM audit_log WHERE id = '{}'",
                                       done->mutating()->audit_id)),
              fmt::format("'{}'", c.call));
    EXPECT_EQ(in_live_file("PRAGMA integrity_check"), "'ok'");
    EXPECT_EQ(ok("task.read", js(R"({"id": "T-001"})"))["metadata"]["title"],
              std::string_view(c.call) == "task.update" ? title : "alpha");
    ok("task.update", js(R"({"id": "T-001", "title": "alpha"})"));
  }
}

// A process that holds the index open (a server) while its file stops being a database, replaced
// by another file or overwritten where it is, builds a fresh index through the call that meets it
// (`index.rebuild`, a read, a change): its writes land in the live index with their audit
// entries, and other processes read them. A preview answers nothing, but the next call works.
TEST_F(LiveIndexTest, AServerWhoseIndexIsNoLongerADatabaseBuildsAFreshOne) {
  enum class Craft { ByAnotherFile, InPlace };
  struct Case {
    const char* name;
    Craft craft;
    const char* first_call;
    bool preview;
  };
  const Case cases[] = {
      {"replaced, then rebuilt", Craft::ByAnotherFile, "index.rebuild", false},
      {"replaced, then read", Craft::ByAnotherFile, "search", false},
      {"replaced, then changed", Craft::ByAnotherFile, "task.update", false},
      {"overwritten in place, then rebuilt", Craft::InPlace, "index.rebuild", false},
      {"overwritten in place, then read", Craft::InPlace, "search", false},
      {"overwritten in place, then changed", Craft::InPlace, "task.update", false},
      {"overwritten in place, then a rebuild previewed", Craft::InPlace, "index.rebuild", true},
  };
  const std::map<std::string_view, json::Value> inputs = {
      {"index.rebuild", js("{}")},
      {"search", js(R"({"query": "alpha"})")},
      {"task.update", js(R"({"id": "T-001", "title": "first call"})")},
  };
  const std::string junk(8192, 'x');
  ok("task.create", js(R"({"title": "alpha"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    // As `serve` sets it: pages are read, not mapped.
    ASSERT_TRUE(ctx_->index.keep_setting("PRAGMA mmap_size = 0").has_value());
    ok("task.update", js(R"({"id": "T-001", "title": "alpha"})"));
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (c.craft == Craft::ByAnotherFile) {
      dir_.write("junk", junk);
      fs::rename(dir_ / "junk", db_file());
    } else {
      overwrite(db_file(), 0, junk);
      fs::resize_file(db_file(), junk.size());
      // The pages the connection holds go, as a long-running server's do in time.
      exec("PRAGMA shrink_memory");
    }
    diag::ScopedCapture events;
    auto first = run(c.first_call, inputs.at(c.first_call), RunOptions{std::nullopt, c.preview});
    if (c.preview) {
      ASSERT_FALSE(first.has_value());
      const std::string text = first.error().to_string();
      EXPECT_TRUE(testing::has_text(text, " was not a database; moved it to ")) << text;
      EXPECT_TRUE(text.ends_with(": run the command again")) << text;
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
    }
    bool told = false;
    for (const auto& e : events.events()) {
      told = told || testing::has_text(e.message, " was not a database; moved it to ");
    }
    EXPECT_TRUE(told);

    auto written = run("task.update", js(R"({"id": "T-001", "title": "written after"})"));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(in_live_file("SELECT title FROM tasks WHERE id = 'T-001'"), "'written after'");
    EXPECT_EQ(in_live_file(fmt::format("SELECT op_name FROM audit_log WHERE id = '{}'",
                                       written->mutating()->audit_id)),
              "'task.update'");
    OpContext other = another_process();
    auto found = runner::run_operation(other, registry_, "search", js(R"({"query": "after"})"), {});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->read()->output.size(), 1U);
    for (const std::string& name : kept_copies()) fs::remove(root_ / ".corvane" / name);
  }
}

// An index file that is no database at all cannot take the copy of a fresh rebuild: it is moved
// aside instead, a fresh index built in its place, and the handle follows it.
TEST_F(IndexRepairTest, AFreshRebuildOfAFileThatIsNoDatabaseMovesItAside) {
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h; });
  ok("task.create", js(R"({"title": "alpha"})"));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string junk(8192, 'x');
  overwrite(db_file(), 0, junk);
  fs::resize_file(db_file(), junk.size());
  auto fresh = repair::rebuild_in_fresh_file(ctx_->project, ctx_->index);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  const fs::path aside = root_ / ".corvane" / "index.db.damaged-20250301T090000Z";
  EXPECT_EQ(fresh->told_rebuilt("why"),
            fmt::format("why; rebuilt it from the project files and kept 0 audit entries and 0 "
                        "idempotency keys (the audit history and idempotency keys stay in the old "
                        "file); the old file is kept as {} until you remove it{}",
                        path_text(aside), keeps_now(1)));
  EXPECT_EQ(read_file(aside), junk);
  EXPECT_EQ(ok("search", js(R"({"query": "alpha"})")).size(), 1U);
  ok("task.update", js(R"({"id": "T-001", "title": "beta"})"));
  EXPECT_EQ(in_live_file("SELECT title FROM tasks"), "'beta'");
  EXPECT_FALSE(fresh_files_left());
}

// A fresh rebuild killed at any point leaves the index file with its old content or the fresh
// one, with every history row written before the kill, and the next commands work.
TEST_F(IndexRepairTest, AFreshRebuildKilledAtAnyPointLeavesTheOldOrTheNewIndex) {
  // Enough rows that the copy into the index file takes several steps.
  const std::string body(2000, 'w');
  for (int i = 1; i <= 100; ++i) {
    dir_.write(fmt::format("proj/tasks/T-{:03}.md", i),
               task_text(fmt::format("T-{:03}", i), fmt::format("task {}", i)) + body + "\n");
  }
  ok("index.rebuild", js("{}"));
  ok("doc.create", js(R"({"rel_path": "notes.md", "title": "Notes"})"));
  ASSERT_TRUE(run("task.update", js(R"({"id": "T-001", "title": "keyed"})"),
                  RunOptions{"key-1", false}));
  using Step = index::recovery::ReplaceStep;
  for (Step step : {Step::Built, Step::Copying, Step::InPlace}) {
    SCOPED_TRACE(static_cast<int>(step));
    damage_table("docs");
    const std::string history = kept_history();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::ScopedFreshRebuildExit exit_at(step);
      (void)run("index.rebuild", js("{}"));
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    reopen();
    EXPECT_EQ(kept_history(), history);
    EXPECT_EQ(reads("SELECT * FROM docs"), step == Step::InPlace);
    ok("task.update", js(R"({"id": "T-002", "title": "after the kill"})"));
    ok("index.rebuild", js("{}"));
    EXPECT_TRUE(reads("SELECT * FROM docs"));
    EXPECT_FALSE(fresh_files_left());
    EXPECT_EQ(db("SELECT count(*) FROM audit_log WHERE op_name = 'task.update'"),
              std::to_string(2 + static_cast<int>(step)));
  }
}

// A fresh rebuild that keeps the old file, killed before any step of the swap that puts the fresh
// file in place, while another process (a server) has the index open: the next process to take
// the project lock finishes or undoes the swap; the server's writes and a new command's land in
// one live index, each sees the other's, and no history row readable before is lost.
TEST_F(IndexRepairTest, ASwapKilledAtAnyStepLeavesOneIndexForEveryProcess) {
  ok("task.create", js(R"({"title": "alpha"})"));
  ok("doc.create", js(R"({"rel_path": "notes.md", "title": "Notes"})"));
  using Step = index::recovery::SwapStep;
  const Step steps[] = {Step::Recorded,    Step::LiveKept,     Step::LogKept, Step::MapKept,
                        Step::JournalKept, Step::FreshInPlace, Step::Done};
  for (Step step : steps) {
    const std::string name = fmt::format("swapstep{}", static_cast<int>(step));
    SCOPED_TRACE(name);
    ok("task.update", js(R"({"id": "T-001", "title": "updated"})"));
    // An entry left behind, so that the old file is kept and the fresh one swapped in.
    exec("PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = 'text' WHERE "
         "rowid = (SELECT max(rowid) FROM audit_log)");
    damage_table("docs");
    const std::int64_t before = std::stoll(db("SELECT count(*) FROM audit_log"));
    // The server has read the file the rebuild replaces, and keeps it open.
    ok("task.read", js(R"({"id": "T-001"})"));
    const pid_t rebuilder = ::fork();
    ASSERT_GE(rebuilder, 0);
    if (rebuilder == 0) {
      OpContext own = another_process();
      testing::ScopedSwapExit exit_at(step);
      (void)runner::run_operation(own, registry_, "index.rebuild", js("{}"), {});
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(rebuilder, &status, 0), rebuilder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The server writes, then a new command does, then the server again.
    ok("task.update", json::Value{{"id", "T-001"}, {"title", name + "a"}});
    const pid_t command = ::fork();
    ASSERT_GE(command, 0);
    if (command == 0) {
      OpContext fresh = another_process();
      auto written = runner::run_operation(fresh, registry_, "task.create",
                                           json::Value{{"title", name + "b"}}, {});
      auto seen = runner::run_operation(fresh, registry_, "task.read", js(R"({"id": "T-001"})"),
                                        {});
      const bool sees = seen && seen->read() &&
                        seen->read()->output["metadata"]["title"] == name + "a";
      ::_exit(written && written->mutating() && sees ? 0 : 3);
    }
    ASSERT_EQ(::waitpid(command, &status, 0), command);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ok("task.update", json::Value{{"id", "T-001"}, {"title", name + "c"}});
    EXPECT_EQ(db(fmt::format("SELECT count(*) FROM tasks WHERE title = '{}b'", name)), "1");

    // One live index holds every write with its entry, and what was read before; the fresh
    // file is in place once the live file has left its name, and the fresh file is removed
    // before.
    const bool swapped = step >= Step::LogKept;
    const std::int64_t carried = swapped ? before - 1 : before;
    EXPECT_EQ(in_live_file("SELECT count(*) FROM audit_log"), std::to_string(carried + 3));
    EXPECT_EQ(reads("SELECT * FROM docs"), swapped);
    if (swapped) {
      EXPECT_EQ(in_live_file("PRAGMA integrity_check"), "'ok'");
    }
    EXPECT_FALSE(fs::exists(root_ / ".corvane" / "index.db.swap"));
    EXPECT_FALSE(fresh_files_left());
    const std::set<std::string> kept = copies();
    if (swapped) {
      ASSERT_EQ(kept.size(), 1U);
      // The copy is the old file whole, with the entry left behind.
      auto conn = index::sqlite::Connection::open((root_ / ".corvane" / *kept.begin()).native(),
                                                  SQLITE_OPEN_READONLY);
      ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(db_value(*conn, "SELECT count(*) FROM audit_log"), std::to_string(before));
    } else {
      EXPECT_EQ(kept, std::set<std::string>{});
    }
    ok("index.rebuild", js("{}"));
    for (const std::string& copy : kept_copies()) fs::remove(root_ / ".corvane" / copy);
  }
}

// A fresh rebuild that fails leaves no fresh file behind, and the index as it was.
TEST_F(IndexRepairTest, AFreshRebuildThatFailsLeavesNoFreshFile) {
  ok("task.create", js(R"({"title": "alpha"})"));
  ok("doc.create", js(R"({"rel_path": "notes.md", "title": "Notes"})"));
  damage_table("docs");
  const std::string history = kept_history();
  {
    const fs::path unreadable = task_path("T-001");
    testing::ScopedReadOpenHook fail(
        [&](const fs::path& p) { return p == unreadable ? EIO : 0; });
    EXPECT_TRUE(testing::has_text(error("index.rebuild", js("{}")), "T-001.md"));
  }
  EXPECT_FALSE(fresh_files_left());
  EXPECT_EQ(kept_history(), history);
  EXPECT_FALSE(reads("SELECT * FROM docs"));
  ok("index.rebuild", js("{}"));
  EXPECT_TRUE(reads("SELECT * FROM docs"));
}

// A fresh rebuild needs about as much free room as the index once more, whether it keeps the old
// file or not: the fresh file's pages are given back to the disk as the copy into the index takes
// them, and a file kept is renamed, not copied. One that finds the disk full, wherever, removes
// what it wrote, says so, and leaves the index as it was.
TEST_F(IndexRepairTest, AFreshRebuildNeedsRoomForTheIndexOnceAndGivesBackWhatAFullDiskStopped) {
  const std::string body(2000, 'w');
  for (int i = 1; i <= 200; ++i) {
    dir_.write(fmt::format("proj/tasks/T-{:03}.md", i),
               task_text(fmt::format("T-{:03}", i), fmt::format("task {}", i)) + body + "\n");
  }
  ok("index.rebuild", js("{}"));
  ok("doc.create", js(R"({"rel_path": "notes.md", "title": "Notes"})"));
  using Step = index::recovery::ReplaceStep;
  struct Case {
    const char* name;
    // Whether an audit entry is left behind, so that a copy of the old file is kept.
    bool copy;
    // The room free beyond what `.corvane` takes, in sizes of the index file.
    double room;
    // Where the index's log finds the disk full.
    std::optional<Step> log_full_at;
    bool rebuilt;
  };
  const Case cases[] = {
      {"room for the index once more", false, 1.3, std::nullopt, true},
      {"room for half the index", false, 0.5, std::nullopt, false},
      {"room for the index once more, the old file kept", true, 1.5, std::nullopt, true},
      {"room for half the index, the old file to be kept", true, 0.5, std::nullopt, false},
      {"the index's log full as the copy into it begins", false, 10, Step::Built, false},
  };
  testing::ScopedFullDisk disk;
  // The connections close before the disk goes.
  const CloseFirst close_first{ctx_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ok("task.update", js(R"({"id": "T-001", "title": "updated"})"));
    if (c.copy) {
      exec("PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = 'text' WHERE "
           "rowid = (SELECT max(rowid) FROM audit_log)");
    }
    damage_table("docs");
    const auto index_size = static_cast<double>(fs::file_size(db_file()));
    const std::string history = kept_history();
    disk.limit_room(root_ / ".corvane", static_cast<std::int64_t>(c.room * index_size));
    auto rebuilt = [&] {
      testing::ScopedFreshRebuildWatch watch([&](Step at) {
        if (at == c.log_full_at) disk.fill(testing::FullFile::Wal);
      });
      return run("index.rebuild", js("{}"));
    }();
    disk.clear();
    EXPECT_FALSE(fresh_files_left());
    if (c.rebuilt) {
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
      EXPECT_TRUE(reads("SELECT * FROM docs"));
      EXPECT_EQ(kept_copies().size(), c.copy ? 1U : 0U);
    } else {
      ASSERT_FALSE(rebuilt.has_value());
      const std::string text = rebuilt.error().to_string();
      EXPECT_TRUE(testing::has_text(text, " is full); the index is as it was, and the files the "
                                          "rebuild wrote are removed ("))
          << text;
      EXPECT_EQ(kept_copies(), std::set<std::string>{});
      EXPECT_FALSE(reads("SELECT * FROM docs"));
      EXPECT_EQ(kept_history(), history);
      // The index's log gave back the room of the copy that was undone.
      const fs::path log = db_file().native() + "-wal";
      EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0) << fs::file_size(log);
      ok("index.rebuild", js("{}"));
    }
    for (const std::string& name : kept_copies()) fs::remove(root_ / ".corvane" / name);
  }
}

// Damage FTS5 finds in its own pages while a command reads them: the table is rebuilt from the
// tasks at once and the read answers, with a line that says so.
TEST_F(IndexRepairTest, FullTextDamageMetInAReadIsMendedAndTheReadAnswers) {
  ok("task.create", js(R"({"title": "alpha", "description": "first"})"));
  ok("task.create", js(R"({"title": "alpha beta"})"));
  const std::string history = kept_history();
  // The structure record still lists the segments whose pages are gone.
  exec("DELETE FROM tasks_fts_data WHERE id > 10");
  diag::ScopedCapture events;
  EXPECT_EQ(ok("search", js(R"({"query": "alpha"})")).size(), 2U);
  const auto all = events.events();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].message,
            fmt::format("{}: the full-text index could not be read; rebuilt it from the tasks",
                        path_text(db_file())));
  EXPECT_EQ(kept_history(), history);
}

// A change that meets damage in the full-text table while it writes its rows rebuilds the table
// and finishes: its one audit entry holds the content it replaced.
TEST_F(IndexRepairTest, FullTextDamageMetInAWriteIsMendedAndTheWriteFinishes) {
  ok("task.create", js(R"({"title": "the first title"})"));
  for (int i = 0; i < 60; ++i) {
    ok("task.update", json::Value{{"id", "T-001"}, {"title", fmt::format("title {}", i)}});
  }
  exec("UPDATE tasks_fts_data SET block = randomblob(40) WHERE id > 10");
  const std::size_t entries = this->entries().size();
  ok("task.update", js(R"({"id": "T-001", "title": "first write after damage"})"));
  const auto after = this->entries();
  ASSERT_EQ(after.size(), entries + 1);
  ASSERT_TRUE(after.front().undo_data.has_value());
  EXPECT_TRUE(testing::has_text(*after.front().undo_data, "title: title 59"));
  EXPECT_EQ(ok("search", js(R"({"query": "damage"})")).size(), 1U);
  EXPECT_TRUE(ok("search", js(R"({"query": "title"})")).empty());
}


// What the index alone holds survives every way out of an index that is not as the program
// writes it: the history rows SQLite can read, with the program's types, are all still there.
class HistoryKeptTest : public IndexRepairTest {
 protected:
  void SetUp() override {
    IndexRepairTest::SetUp();
    ok("task.create", js(R"({"title": "alpha", "status": "todo"})"));
    ASSERT_TRUE(run("task.update", js(R"({"id": "T-001", "status": "in-progress"})"),
                    RunOptions{"key-1", false}));
    ASSERT_TRUE(run("task.create", js(R"({"title": "beta"})"), RunOptions{"key-2", false}));
    ok("doc.create", js(R"({"rel_path": "notes.md", "title": "Notes"})"));
    activity_ = ok("task.activity", js(R"({"task_id": "T-001"})"));
  }

  // The log and the keys as rows, and what the log's readers make of them; of the log, the
  // entries up to `last` (their identifiers grow with time).
  std::string history(std::string_view last = "~") {
    return db(fmt::format(
        "SELECT (SELECT group_concat(id || op_name || actor || params_hash || timestamp || "
        "files_changed || hex(undo_data), ',') FROM (SELECT * FROM audit_log WHERE id <= '{0}' "
        "ORDER BY id)) || ' ' || (SELECT group_concat(key || op_name || result_hash || "
        "hex(result_blob), ',') FROM (SELECT * FROM idempotency_keys ORDER BY key)) || ' ' || "
        "(SELECT group_concat(path || timestamp || audit_id || quote(prior_status), ',') FROM "
        "(SELECT * FROM audit_log_files WHERE audit_id <= '{0}' ORDER BY path, timestamp, "
        "audit_id))",
        last));
  }
  std::string newest_entry() { return db("SELECT max(id) FROM audit_log").substr(1, 36); }
  std::int64_t count(std::string_view table) {
    return std::stoll(db(fmt::format("SELECT count(*) FROM {}", table)));
  }

  // After a way out: a write stores its entry, a key is replayed, the activity reads.
  void works_and_records() {
    const std::int64_t before = count("audit_log");
    ok("task.update", js(R"({"id": "T-002", "title": "beta after"})"));
    EXPECT_EQ(count("audit_log"), before + 1);
    auto replayed = run("task.create", js(R"({"title": "beta"})"), RunOptions{"key-2", false});
    ASSERT_TRUE(replayed.has_value()) << replayed.error().to_string();
    EXPECT_EQ(replayed->mutating()->output["id"], "T-002");
    EXPECT_EQ(ok("task.activity", js(R"({"task_id": "T-001"})")), activity_);
    EXPECT_EQ(ok("audit.list", js(R"({"limit": 1000})")).size(),
              static_cast<std::size_t>(before + 1));
    EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
  }

  // Every object of the schema, which a rebuild must leave as the program creates it.
  std::string schema_objects() {
    return db("SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type, name FROM "
              "sqlite_master ORDER BY type, name)");
  }

  json::Value activity_;
};

// Bookkeeping the program does not write is met when the index is opened: the index is rebuilt at
// once with its history, and the next command works as the program writes.
TEST_F(HistoryKeptTest, AnIndexNotAsWrittenIsRebuiltWhenOpenedWithItsHistory) {
  struct Case {
    const char* name;
    const char* craft;
    const char* told;
  };
  const Case cases[] = {
      {"a schema step's record deleted", "DELETE FROM schema_version WHERE version = 1",
       "holds the tables of schema steps it does not record, which cannot be applied again (table "
       "tasks already exists)"},
      {"the record of the step that added the log's files",
       "DELETE FROM schema_version WHERE version = 13",
       "holds the tables of schema steps it does not record, which cannot be applied again (table "
       "audit_log_files already exists)"},
      {"the record of the step that added the summaries' trigger",
       "DELETE FROM schema_version WHERE version = 17",
       "holds the tables of schema steps it does not record, which cannot be applied again (trigger "
       "audit_log_files_summary already exists)"},
      {"the bookkeeping dropped", "DROP TABLE schema_version",
       "holds the tables of schema steps it does not record, which cannot be applied again (table "
       "tasks already exists)"},
      {"a version stored as text",
       "CREATE TABLE versions AS SELECT * FROM schema_version; DROP TABLE schema_version; "
       "CREATE TABLE schema_version (version, applied_at TEXT NOT NULL); INSERT INTO "
       "schema_version SELECT CASE version WHEN 5 THEN '5' ELSE version END, applied_at FROM "
       "versions; DROP TABLE versions",
       "records a schema version that is no number: 5"},
      {"a version out of range", "INSERT INTO schema_version VALUES (-3, 'x')",
       "records schema version -3, out of range"},
      {"the tasks dropped", "DROP TABLE tasks", "has no table tasks"},
      {"the full-text table dropped", "DROP TABLE tasks_fts", "has no table tasks_fts"},
      {"the log's files dropped", "DROP TABLE audit_log_files", "has no table audit_log_files"},
  };
  const std::string own_schema = schema_objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = history();
    exec(c.craft);
    const std::vector<std::string> told = reopen();
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0], fmt::format("{} {}; rebuilt it from the project files and kept {} audit "
                                   "entries and 2 idempotency keys",
                                   path_text(db_file()), c.told, count("audit_log")));
    EXPECT_EQ(history(), kept);
    EXPECT_EQ(schema_objects(), own_schema);
    works_and_records();
    EXPECT_TRUE(reopen().empty());
  }
}

// Settings of the full-text table that FTS5 refuses to open it with (the row of its records'
// format missing or naming another) fail every search and every write. The opening rebuilds that
// table from the tasks with its settings as the schema writes them, with one line; nothing else
// of the index changes.
TEST_F(HistoryKeptTest, AFullTextTableWithDamagedSettingsIsRebuiltWhenOpened) {
  struct Case {
    const char* name;
    const char* craft;
    // Whether FTS5 refuses the table so.
    bool damaged;
  };
  const Case cases[] = {
      {"the format's row deleted", "DELETE FROM tasks_fts_config WHERE k = 'version'", true},
      {"another format", "UPDATE tasks_fts_config SET v = 99 WHERE k = 'version'", true},
      {"a format of no number", "UPDATE tasks_fts_config SET v = 'four' WHERE k = 'version'",
       true},
      {"no format", "UPDATE tasks_fts_config SET v = NULL WHERE k = 'version'", true},
      {"every setting deleted", "DELETE FROM tasks_fts_config", true},
      {"every setting and the structure record deleted",
       "DELETE FROM tasks_fts_config; DELETE FROM tasks_fts_data WHERE id = 10", true},
      {"every setting deleted, and the settings' step not recorded",
       "DELETE FROM tasks_fts_config; DELETE FROM schema_version WHERE version = 18", true},
      // FTS5 reads the format as a number, whatever its storage class.
      {"the format as text", "UPDATE tasks_fts_config SET v = '4' WHERE k = 'version'", false},
  };
  const auto settings = [&] {
    return db("SELECT group_concat(k || '=' || v, ' ') FROM (SELECT * FROM tasks_fts_config "
              "WHERE k <> 'version' ORDER BY k)");
  };
  const std::string own_settings = settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = history();
    exec(c.craft);
    const std::vector<std::string> told = reopen();
    if (c.damaged) {
      EXPECT_EQ(told, std::vector<std::string>{fmt::format(
                          "{}: the full-text index had damaged settings; rebuilt it from the tasks",
                          path_text(db_file()))});
      EXPECT_EQ(db("SELECT typeof(v) || v FROM tasks_fts_config WHERE k = 'version'"),
                "'integer4'");
    } else {
      EXPECT_TRUE(told.empty());
    }
    EXPECT_EQ(settings(), own_settings);
    EXPECT_EQ(history(), kept);
    EXPECT_EQ(ok("search", js(R"({"query": "alpha"})")).size(), 1U);
    works_and_records();
    EXPECT_EQ(ok("search", js(R"({"query": "after"})")).size(), 1U);
    EXPECT_TRUE(reopen().empty());
  }
}

// A trigger or view of another program's runs only on a write or where it is named, and an index
// refuses rows only on a write: the first write of a process, and the first after the schema
// changed, meets it and rebuilds the index with its history first, so that the trigger never runs
// and the index refuses nothing.
TEST_F(HistoryKeptTest, ATriggerViewOrIndexOfAnotherProgramIsRebuiltAwayBeforeAWrite) {
  struct Case {
    const char* name;
    const char* craft;
    const char* told;
    // Whether the index is opened again after the craft, or the process goes on with it.
    bool reopened;
  };
  const Case cases[] = {
      {"a trigger that drops every entry",
       "CREATE TRIGGER zz AFTER INSERT ON audit_log BEGIN DELETE FROM audit_log WHERE id = new.id; "
       "END",
       "holds a trigger, zz, that Corvane does not create", true},
      {"a trigger that refuses every entry",
       "CREATE TRIGGER no BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'no'); END",
       "holds a trigger, no, that Corvane does not create", true},
      {"a view", "CREATE VIEW v AS SELECT * FROM tasks",
       "holds a view, v, that Corvane does not create", true},
      {"a trigger of the program's own name, altered",
       "DROP TRIGGER tasks_ai; CREATE TRIGGER tasks_ai AFTER INSERT ON tasks BEGIN SELECT 1; END",
       "holds a trigger, tasks_ai, that Corvane does not create", true},
      {"a trigger added while the index is open",
       "CREATE TRIGGER zz AFTER INSERT ON audit_log BEGIN DELETE FROM audit_log; END",
       "holds a trigger, zz, that Corvane does not create", false},
      // It holds the newest entry, so that the next entry of the same actor is refused; `{}` is
      // that entry's identifier.
      {"a unique index that refuses the next entry",
       "CREATE UNIQUE INDEX zz ON audit_log(actor) WHERE id >= '{}'",
       "holds an index, zz, that Corvane does not create", true},
      {"a plain index", "CREATE INDEX zz ON audit_log(params_hash)",
       "holds an index, zz, that Corvane does not create", true},
      {"an index of the program's own name, made unique",
       "DROP INDEX idx_audit_log_actor; CREATE UNIQUE INDEX idx_audit_log_actor ON "
       "audit_log(actor, timestamp, id)",
       "holds an index, idx_audit_log_actor, that Corvane does not create", true},
      {"a unique index added while the index is open",
       "CREATE UNIQUE INDEX zz ON audit_log(actor) WHERE id >= '{}'",
       "holds an index, zz, that Corvane does not create", false},
  };
  const std::string own_schema = schema_objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ok("task.update", js(R"({"id": "T-001", "title": "alpha"})"));
    const std::string last = newest_entry();
    const std::string kept = history(last);
    const std::int64_t entries = count("audit_log");
    exec(fmt::format(fmt::runtime(c.craft), last));
    if (c.reopened) {
      EXPECT_TRUE(reopen().empty());
    }
    // Reads run no trigger.
    EXPECT_EQ(ok("search", js(R"({"query": "beta"})")).size(), 1U);
    diag::ScopedCapture events;
    ok("task.update", js(R"({"id": "T-002", "title": "beta after"})"));
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().message,
              fmt::format("{} {}; rebuilt it from the project files and kept {} audit entries and "
                          "2 idempotency keys",
                          path_text(db_file()), c.told, entries));
    EXPECT_EQ(count("audit_log"), entries + 1);
    EXPECT_EQ(schema_objects(), own_schema);
    EXPECT_EQ(history(last), kept);
    works_and_records();
  }
}

// An index another program adds while a change runs, after the change looked for one, refuses
// its audit entry: the error names the index and the way out, and the next change takes it.
TEST_F(HistoryKeptTest, AChangeRefusedByAnIndexAddedMeanwhileNamesTheWayOut) {
  ok("task.update", js(R"({"id": "T-001", "title": "alpha"})"));
  const std::string last = newest_entry();
  const std::string kept = history();
  const std::int64_t entries = count("audit_log");
  bool added = false;
  testing::ScopedReadOpenHook another_program([&](const fs::path&) {
    if (!std::exchange(added, true)) {
      auto conn = index::sqlite::Connection::open(db_file().native(), SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(conn.has_value());
      if (conn) {
        testing::db_exec(*conn, fmt::format(
                                    "CREATE UNIQUE INDEX zz ON audit_log(actor) WHERE id >= '{}'",
                                    last));
      }
    }
    return 0;
  });
  const std::string failed = error("task.update", js(R"({"id": "T-002", "title": "beta after"})"));
  ASSERT_TRUE(added);
  EXPECT_TRUE(testing::has_text(failed, "UNIQUE constraint failed: audit_log.actor")) << failed;
  EXPECT_TRUE(testing::has_text(
      failed,
      fmt::format("was made, but no audit entry was recorded; {} holds an index, zz, that Corvane "
                  "does not create; the next change rebuilds the index from the project files "
                  "without it, keeping its history",
                  path_text(db_file()))));
  EXPECT_EQ(count("audit_log"), entries);
  diag::ScopedCapture events;
  ok("task.update", js(R"({"id": "T-002", "title": "beta again"})"));
  const auto all = events.events();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(testing::has_text(all.front().message,
                                "holds an index, zz, that Corvane does not create; rebuilt it"));
  EXPECT_EQ(count("audit_log"), entries + 1);
  EXPECT_EQ(history(last), kept);
  works_and_records();
}

// `index.rebuild` meeting another program's view or trigger on its way (the write's check
// rebuilds the index in a fresh file before the operation runs) reports that rebuild as its
// own, with its whole time, and rebuilds nothing again.
TEST_F(HistoryKeptTest, IndexRebuildReportsTheRebuildItsWayMade) {
  for (const char* craft : {"CREATE VIEW v AS SELECT * FROM tasks",
                            "CREATE TRIGGER zz AFTER INSERT ON files_meta BEGIN SELECT 1; END"}) {
    SCOPED_TRACE(craft);
    exec(craft);
    // Rows written into the live index by a rebuild in place; a fresh rebuild fills its own
    // file.
    exec("CREATE TEMP TABLE written (n); CREATE TEMP TRIGGER count_written AFTER INSERT ON "
         "main.files_meta BEGIN INSERT INTO written VALUES (1); END");
    constexpr auto kPause = std::chrono::milliseconds(300);
    const testing::ScopedFreshRebuildPause slow(index::recovery::ReplaceStep::Built, kPause);
    diag::ScopedCapture events;
    const json::Value out = ok("index.rebuild", js("{}"));
    EXPECT_EQ(out["reindexed"], 3);
    EXPECT_GE(out["duration_ms"].get<std::uint64_t>(), static_cast<std::uint64_t>(kPause.count()));
    EXPECT_EQ(db("SELECT count(*) FROM temp.written"), "0");
    std::size_t rebuilt = 0;
    for (const auto& e : events.events()) {
      if (e.message.find("rebuilt it from the project files") != std::string::npos) ++rebuilt;
    }
    EXPECT_EQ(rebuilt, 1U);
    exec("DROP TRIGGER temp.count_written; DROP TABLE temp.written");
    works_and_records();
  }
}

// A key whose row a rebuild could not carry, or whose row holds another key than its index names,
// is kept as lost when its index names it: its replay fails, and the call does not run again.
// Where nothing names it any more, the notice says the count is the least it can be.
TEST_F(HistoryKeptTest, AKeyWhoseResultWasLeftBehindIsNotRunAgain) {
  struct Case {
    const char* name;
    // The pages to damage, by the objects they belong to, and how.
    std::vector<std::string_view> unreadable;
    bool key_changed_in_its_row = false;
    const char* told;
    // Whether replays of key-2 fail as lost.
    bool lost = true;
  };
  const Case cases[] = {
      {"the keys' page unreadable",
       {"idempotency_keys"},
       false,
       "left behind 0 audit entries and 2 idempotency keys that"},
      // The row is carried under the key it holds; the key its index names is kept as lost.
      {"a key changed in its row alone", {}, true, " audit entries and 2 idempotency keys"},
      {"the keys' page and their index's unreadable",
       {"idempotency_keys", "sqlite_autoindex_idempotency_keys_1"},
       false,
       "left behind 0 audit entries and at least 1 idempotency key that",
       false},
  };
  std::int64_t page_size = 0;
  std::map<std::string_view, std::int64_t> roots;
  {
    auto lock = ctx_->index.lock();
    page_size = std::stoll(db_value(lock->conn(), "PRAGMA page_size"));
    for (std::string_view name : {"idempotency_keys", "sqlite_autoindex_idempotency_keys_1"}) {
      roots[name] = std::stoll(db_value(
          lock->conn(), fmt::format("SELECT rootpage FROM sqlite_master WHERE name = '{}'", name)));
    }
    testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ctx_.reset();
  const std::string whole = read_file(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.reset();
    for (std::string_view suffix : {"-wal", "-shm"}) fs::remove(db_file().native() + std::string(suffix));
    overwrite(db_file(), 0, whole);
    for (std::string_view name : c.unreadable) {
      overwrite(db_file(), (roots[name] - 1) * page_size, std::string(1, '\0'));
    }
    if (c.key_changed_in_its_row) {
      const std::size_t at = whole.find("key-2", static_cast<std::size_t>(
                                                     (roots["idempotency_keys"] - 1) * page_size));
      ASSERT_LT(at, static_cast<std::size_t>(roots["idempotency_keys"] * page_size));
      overwrite(db_file(), static_cast<std::int64_t>(at), "kez-2");
    }
    EXPECT_TRUE(reopen().empty());
    const std::string tasks = db("SELECT count(*) FROM tasks");
    diag::ScopedCapture events;
    ok("index.rebuild", js("{}"));
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(testing::has_text(all.back().message, c.told));
    // A row found under two keys is counted once, as carried.
    EXPECT_EQ(testing::has_text(all.back().message, "left behind"), !c.key_changed_in_its_row);
    if (c.lost) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto replayed = run("task.create", js(R"({"title": "beta"})"), RunOptions{"key-2", false});
        ASSERT_FALSE(replayed.has_value());
        EXPECT_EQ(replayed.error().message(),
                  "the stored result of idempotency key `key-2` was lost: the index was damaged "
                  "where it was kept, and its rebuild could not read it; the call is not run again "
                  "under this key");
      }
      EXPECT_EQ(db("SELECT count(*) FROM tasks"), tasks);
    }
    // A new key runs once and replays.
    const RunOptions key{fmt::format("after {}", c.name), false};
    auto first = run("task.update", js(R"({"id": "T-001", "title": "after"})"), key);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    auto again = run("task.update", js(R"({"id": "T-001", "title": "after"})"), key);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->to_json_bytes(), first->to_json_bytes());
  }
}

// A rebuild whose time for reading the old file runs out says so, keeps the old file with the
// rows it did not read, and runs no key of those again: each is kept as lost.
TEST_F(HistoryKeptTest, ARebuildOutOfTimeKeepsTheOldFileAndRunsNoKeyAgain) {
  std::int64_t page_size = 0;
  std::int64_t entries_root = 0;
  {
    auto lock = ctx_->index.lock();
    page_size = std::stoll(db_value(lock->conn(), "PRAGMA page_size"));
    entries_root = std::stoll(
        db_value(lock->conn(), "SELECT rootpage FROM sqlite_master WHERE name = 'audit_log'"));
    testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ctx_.reset();
  // The log's page unreadable: the rebuild goes into a fresh file, carrying what it reads.
  overwrite(db_file(), (entries_root - 1) * page_size, std::string(1, '\0'));
  EXPECT_TRUE(reopen().empty());
  const std::string tasks = db("SELECT count(*) FROM tasks");
  diag::ScopedCapture events;
  {
    const testing::ScopedCarryTimeUp time_up;
    ok("index.rebuild", js("{}"));
  }
  const auto all = events.events();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(testing::has_text(
      all.back().message, "and 2 idempotency keys not read in time; the old file is kept as "))
      << all.back().message;
  const std::set<std::string> kept = copies();
  ASSERT_EQ(kept.size(), 1U);
  {
    auto copy = index::sqlite::Connection::open((root_ / ".corvane" / *kept.begin()).native(),
                                                SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(db_value(*copy, "SELECT count(*) FROM idempotency_keys"), "2");
  }
  for (const char* key : {"key-1", "key-2"}) {
    SCOPED_TRACE(key);
    auto replayed = run("task.create", js(R"({"title": "beta"})"), RunOptions{key, false});
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(testing::has_text(replayed.error().message(), "was lost"))
        << replayed.error().message();
  }
  EXPECT_EQ(db("SELECT count(*) FROM tasks"), tasks);
}

// A later release's index may hold objects and records of its own: it opens as it is, with a
// line that says so, and a rebuild keeps them.
TEST_F(HistoryKeptTest, ALaterReleasesIndexKeepsWhatItHolds) {
  exec("INSERT INTO schema_version VALUES (19, '2030-01-01T00:00:00+00:00'); "
       "CREATE TABLE later (x); CREATE TRIGGER later_t AFTER INSERT ON tasks BEGIN "
       "INSERT INTO later VALUES (new.id); END; DROP TABLE comments");
  const std::vector<std::string> told = reopen();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0], fmt::format("{} was written by a later release of Corvane; what this release "
                                 "does not know of its schema is left as it is",
                                 path_text(db_file())));
  ok("index.rebuild", js("{}"));
  ok("task.create", js(R"({"title": "gamma"})"));
  EXPECT_EQ(db("SELECT group_concat(x) FROM later"), "'T-001,T-002,T-003'");
  EXPECT_TRUE(testing::has_text(schema_objects(), "trigger later_t"));
}

// Rows of the history that SQLite reads but that the program never writes, and pages it cannot
// read, leave `index.rebuild` the rebuild in a fresh file, which takes every other row along.
TEST_F(HistoryKeptTest, ARebuildLeavesBehindOnlyWhatCannotBeReadOrIsNotAsWritten) {
  struct Case {
    const char* name;
    const char* craft;
    std::int64_t entries_left;
  };
  const Case cases[] = {
      {"undo bytes stored as text",
       "UPDATE audit_log SET undo_data = CAST(undo_data AS TEXT) WHERE op_name = 'task.update'", 1},
      {"an entry without its identifier",
       "UPDATE audit_log SET id = NULL WHERE op_name = 'doc.create'", 1},
      {"a time stored as bytes",
       "UPDATE audit_log SET timestamp = CAST(timestamp AS BLOB) WHERE rowid = (SELECT "
       "max(rowid) FROM audit_log)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t entries = count("audit_log");
    exec(fmt::format("PRAGMA ignore_check_constraints = ON; {}", c.craft));
    diag::ScopedCapture events;
    ok("index.rebuild", js("{}"));
    EXPECT_EQ(count("audit_log"), entries - c.entries_left + 1);
    EXPECT_EQ(count("idempotency_keys"), 2);
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(testing::has_text(
        all.back().message,
        fmt::format("; rebuilt it from the project files and kept {} audit entries and 2 idempotency "
                    "keys; left behind {} audit entr{} and 0 idempotency keys that could not be "
                    "read or were not as Corvane writes them; the old file is kept as ",
                    entries - c.entries_left, c.entries_left, c.entries_left == 1 ? "y" : "ies")))
        << all.back().message;
    EXPECT_TRUE(ok("audit.list", js("{}")).is_array());
    ok("task.update", js(R"({"id": "T-002", "title": "after"})"));
  }
}

// Pages of the history that SQLite cannot read leave `index.rebuild` the rebuild in a fresh file,
// which passes over them and keeps every other row.
TEST_F(HistoryKeptTest, ARebuildPassesOverPagesOfTheHistoryThatCannotBeRead) {
  // Enough rows for several pages of each table.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO audit_log SELECT printf('bulk-%04d', i), 'task.update', 'cli', 'h', "
       "'2024-01-01T00:00:00+00:00', '[]', zeroblob(200) FROM n; "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO idempotency_keys SELECT printf('bulk-%04d', i), 'task.create', 'h', "
       "zeroblob(200), 't' FROM n");
  struct Case {
    const char* table;
    const char* told;
  };
  const Case cases[] = {
      {"audit_log", "the table audit_log of {} cannot be read"},
      {"idempotency_keys", "the table idempotency_keys of {} cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::int64_t entries = count("audit_log");
    const std::int64_t keys = count("idempotency_keys");
    std::int64_t page_size = 0;
    std::int64_t leaf = 0;
    {
      auto lock = ctx_->index.lock();
      page_size = std::stoll(db_value(lock->conn(), "PRAGMA page_size"));
      leaf = std::stoll(db_value(
          lock->conn(), fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = "
                                    "'leaf' ORDER BY path LIMIT 1 OFFSET 3",
                                    c.table)));
      testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ctx_.reset();
    overwrite(db_file(), (leaf - 1) * page_size, std::string(1, '\0'));
    EXPECT_TRUE(reopen().empty());

    diag::ScopedCapture events;
    ok("index.rebuild", js("{}"));
    // A key left behind keeps a row that says its result was lost.
    const std::int64_t lost =
        c.table == std::string_view("audit_log")
            ? entries + 1 - count("audit_log")
            : keys - std::stoll(db("SELECT count(*) FROM idempotency_keys WHERE op_name <> ''"));
    EXPECT_GT(lost, 0);
    EXPECT_LT(lost, 30);
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(testing::starts_with(
        all.back().message, fmt::format("{}; rebuilt it from the project files and kept ",
                                        fmt::format(fmt::runtime(c.told), path_text(db_file())))));
    EXPECT_TRUE(testing::has_text(all.back().message,
                                  c.table == std::string_view("audit_log")
                                      ? fmt::format("left behind {} audit entries and 0", lost)
                                      : fmt::format("entries and {} idempotency keys that", lost)))
        << all.back().message;
    // What the first pages hold is all there.
    EXPECT_EQ(ok("task.activity", js(R"({"task_id": "T-001"})")), activity_);
    works_and_records();
  }
}

// An index that cannot be opened at all is moved aside, and the new one gets the history the
// moved file still gives.
TEST_F(HistoryKeptTest, AnIndexDamagedBeyondOpeningHandsItsHistoryToTheNewOne) {
  const std::string kept = history();
  const std::int64_t entries = count("audit_log");
  exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE docs(' WHERE "
       "name = 'docs'; PRAGMA writable_schema = OFF");
  const std::vector<std::string> told = reopen();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_TRUE(testing::starts_with(told[0], fmt::format("{} was damaged; moved it to ",
                                                        path_text(db_file()))));
  EXPECT_TRUE(told[0].ends_with(fmt::format(
      " and built a fresh index from the project files; kept {} audit entries and 2 idempotency "
      "keys; the moved file is kept until 3 newer copies are kept{}",
      entries, keeps_now(1))))
      << told[0];
  EXPECT_EQ(history(), kept);
  works_and_records();
}

// A copy of the index file as it stood is kept only when rows of its history were left behind,
// with the index file's mode; it holds history found nowhere else, so no count of newer copies
// removes it, and the notice says it stays until the user removes it.
TEST_F(HistoryKeptTest, ACopyIsKeptOnlyWhenRowsAreLeftBehindAndStaysUntilRemoved) {
  using namespace std::chrono;
  sys_seconds now = sys_days{2025y / March / 1} + 9h;
  platform::ScopedClock clock([&] { return now; });
  const fs::path data = root_ / ".corvane";
  // A copy an earlier release kept, with its side files, and a file that only looks like one.
  for (const char* name : {"index.db.damaged-20200101T000000Z", "index.db.damaged-20200101T000000Z-wal",
                           "index.db.damaged-20200101T000000Z-journal", "index.db.damaged-notes"}) {
    dir_.write(fmt::format("proj/.corvane/{}", name), "old");
  }
  fs::permissions(db_file(), fs::perms::owner_read | fs::perms::owner_write);
  struct Round {
    // Whether an entry not as Corvane writes it is left behind.
    bool left;
    const char* kept;
  };
  const Round rounds[] = {
      {false, nullptr},
      {true, "index.db.damaged-20250301T090100Z"},
      {true, "index.db.damaged-20250301T090200Z"},
      {true, "index.db.damaged-20250301T090300Z"},
      {false, nullptr},
      {true, "index.db.damaged-20250301T090500Z"},
  };
  // Each notice that keeps a copy names that copy alone, and says how many `.corvane` keeps, the
  // earlier release's among them, and their size.
  std::size_t kept_so_far = 1;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.kept ? r.kept : "nothing left behind");
    ok("task.update", js(R"({"id": "T-002", "title": "beta again"})"));
    // Either way the rebuild is one in a fresh file.
    exec("CREATE TABLE IF NOT EXISTS extra (x)");
    if (r.left) {
      exec("PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = "
           "CAST(undo_data AS TEXT) WHERE rowid = (SELECT max(rowid) FROM audit_log)");
    }
    diag::ScopedCapture events;
    ok("index.rebuild", js("{}"));
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    if (r.kept) ++kept_so_far;
    const std::string tail = r.kept
                                 ? fmt::format("; the old file is kept as {} until you remove it{}",
                                               path_text(data / r.kept),
                                               keeps_now(kept_so_far, {"index.db.damaged-notes"}))
                                 : "";
    EXPECT_TRUE(all.back().message.ends_with(
        (r.left ? "that could not be read or were not as Corvane writes them" : " idempotency keys") +
        tail))
        << all.back().message;
    if (r.kept) {
      EXPECT_EQ(fs::status(data / r.kept).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    now += 1min;
  }
  // Every copy stays, with what beside a copy an earlier release kept holds anything.
  EXPECT_EQ(kept_copies(),
            (std::set<std::string>{
                "index.db.damaged-20200101T000000Z", "index.db.damaged-20200101T000000Z-wal",
                "index.db.damaged-20200101T000000Z-journal", "index.db.damaged-20250301T090100Z",
                "index.db.damaged-20250301T090200Z", "index.db.damaged-20250301T090300Z",
                "index.db.damaged-20250301T090500Z", "index.db.damaged-notes"}));
  works_and_records();
}

// A folder where the list of copies goes never fails a rebuild that keeps a copy: the copy is
// kept (one holding rows left behind is on no list anyway), and writes go on.
TEST_F(HistoryKeptTest, AFolderAtTheListOfCopiesNeverBlocksARebuild) {
  const fs::path list = root_ / ".corvane" / "index.db.copies";
  fs::create_directory(list);
  for (int i = 0; i < 2; ++i) {
    ok("task.update", js(R"({"id": "T-002", "title": "again"})"));
    exec("PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = "
         "CAST(undo_data AS TEXT) WHERE rowid = (SELECT max(rowid) FROM audit_log)");
    exec("CREATE TABLE IF NOT EXISTS extra (x)");
    diag::ScopedCapture events;
    ok("index.rebuild", js("{}"));
    const auto all = events.events();
    EXPECT_TRUE(std::ranges::any_of(all, [&](const diag::Event& e) {
      return e.message.ends_with("until you remove it" + keeps_now(i + 1));
    }));
  }
  EXPECT_EQ(copies().size(), 2U);
  EXPECT_TRUE(fs::is_directory(list));
  ok("task.update", js(R"({"id": "T-002", "title": "written after"})"));
}

// A copy whose history cannot be brought into the index stays, and the notice says so with what
// `.corvane` keeps then.
TEST_F(IndexRepairTest, AKeptCopyWhoseHistoryCannotBeBroughtInStaysAndIsCounted) {
  const std::string name = "index.db.damaged-20250301T090000Z";
  dir_.write("proj/.corvane/" + name, std::string(100, 'x'));
  dir_.write("proj/.corvane/index.db.damaged-20250301T080000Z-wal", std::string(20, 'w'));
  const std::vector<std::string> told = repair::merge_kept_copy(ctx_->project, ctx_->index, name);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_TRUE(testing::starts_with(
      told[0], fmt::format("the history kept in {} could not be brought into the index (",
                           path_text(root_ / ".corvane" / name))));
  EXPECT_TRUE(told[0].ends_with(fmt::format(
      "); the copy stays until you remove it; {} now keeps 2 copies of the index, 120 bytes in all",
      path_text(root_ / ".corvane"))))
      << told[0];
  EXPECT_EQ(copies().size(), 1U);
}

// A kept copy that SQLite cannot read whole (a page of its log's table damaged) is read row by row,
// as a carry reads a damaged file: what that reads is brought in, and the copy, which holds rows
// left behind, stays on no list. Rows filed under an entry the index lacks (left where pages of it
// were put back to older ones) never stop the entry from being brought back.
TEST_F(IndexRepairTest, AKeptCopyThatCannotBeReadWholeIsReadRowByRow) {
  enum class Copy { LeafDamaged, FilesLeftBehind };
  const fs::path data = root_ / ".corvane";
  const std::string id = ok("task.create", js(R"({"title": "kept"})"))["id"].get<std::string>();
  int n = 0;
  for (Copy c : {Copy::LeafDamaged, Copy::FilesLeftBehind}) {
    SCOPED_TRACE(static_cast<int>(c));
    constexpr int kEntries = 40;
    for (int i = 0; i < kEntries; ++i) {
      ok("task.update",
         json::Value{{"id", id}, {"title", fmt::format("{} {}", std::string(300, 'k'), ++n)}});
    }
    // The rendering quotes the text the list is.
    std::string ids =
        db(fmt::format("SELECT group_concat(quote(id)) FROM (SELECT id FROM audit_log ORDER BY "
                       "rowid DESC LIMIT {})",
                       kEntries));
    ids = ids.substr(1, ids.size() - 2);
    const std::string name = fmt::format("index.db.damaged-2025030109000{}Z", static_cast<int>(c));
    exec(fmt::format("VACUUM INTO '{}'", (data / name).native()));
    exec(fmt::format("DELETE FROM audit_log WHERE id IN ({})", ids));
    if (c == Copy::LeafDamaged) {
      exec(fmt::format("DELETE FROM audit_log_files WHERE audit_id IN ({})", ids));
      // The last leaf of the copy's log holds the newest entries.
      std::uint64_t page = 0;
      std::uint64_t page_size = 0;
      {
        auto copy = index::sqlite::Connection::open((data / name).native(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(copy.has_value());
        page = std::stoull(db_value(*copy,
                                    "SELECT max(pageno) FROM dbstat WHERE name = 'audit_log' AND "
                                    "pagetype = 'leaf'"));
        page_size = std::stoull(db_value(*copy, "PRAGMA page_size"));
      }
      std::string bytes = read_file(data / name);
      bytes.replace((page - 1) * page_size, page_size, std::string(page_size, '\xab'));
      testing::write_bytes(data / name, bytes);
    }
    const std::vector<std::string> told = repair::merge_kept_copy(ctx_->project, ctx_->index, name);
    ASSERT_EQ(told.size(), 1U);
    const std::string shown = path_text(data / name);
    const int back = std::stoi(db(fmt::format("SELECT count(*) FROM audit_log WHERE id IN ({})", ids)));
    EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
    const fs::path copies_list = data / "index.db.copies";
    const std::string list = fs::exists(copies_list) ? read_file(copies_list) : std::string();
    if (c == Copy::LeafDamaged) {
      EXPECT_TRUE(testing::starts_with(
          told[0], fmt::format("brought the history kept in {} into the index as far as it could be "
                               "read row by row (SQLite could not read it whole: ",
                               shown)))
          << told[0];
      EXPECT_TRUE(testing::has_text(
          told[0], "rows of it were left behind, and the copy stays until you remove it"))
          << told[0];
      EXPECT_GT(back, 0);
      EXPECT_LT(back, kEntries);
      EXPECT_FALSE(testing::has_text(list, name));
    } else {
      EXPECT_EQ(told[0], fmt::format("brought the history kept in {} into the index", shown));
      EXPECT_EQ(back, kEntries);
      EXPECT_TRUE(testing::has_text(list, name));
    }
    EXPECT_TRUE(fs::exists(data / name));
    EXPECT_FALSE(fs::exists(data / "index.db.readable"));
  }
}

// A swap refused (a folder at its record's name) keeps no copy and names none, also where the list
// of copies cannot be written: the notices and the error say what was done, and nothing else.
TEST_F(HistoryKeptTest, ARefusedSwapNamesNoCopy) {
  const fs::path data = root_ / ".corvane";
  fs::create_directory(data / "index.db.swap");
  fs::create_directory(data / "index.db.copies");
  // Rows left behind keep the old file: the rebuild swaps.
  exec(
      "PRAGMA ignore_check_constraints = ON; UPDATE audit_log SET undo_data = "
      "CAST(undo_data AS TEXT) WHERE rowid = (SELECT max(rowid) FROM audit_log)");
  exec("CREATE TABLE IF NOT EXISTS extra (x)");
  diag::ScopedCapture events;
  auto refused = run("index.rebuild", js("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(testing::starts_with(refused.error().to_string(),
                                   fmt::format("filesystem error at {}: is a directory; remove it",
                                               path_text(data / "index.db.swap"))));
  EXPECT_FALSE(testing::has_text(refused.error().to_string(), "index.db.damaged-"));
  for (const diag::Event& e : events.events()) {
    EXPECT_FALSE(testing::has_text(e.message, "index.db.damaged-"));
    EXPECT_FALSE(testing::has_text(e.message, " now keeps "));
  }
  EXPECT_TRUE(kept_copies().empty());
  EXPECT_EQ(in_live_file("SELECT count(*) FROM extra"), "0");
}

// A history moved aside with its file, then four rebuilds of an index damaged beyond opening,
// each of which keeps its old file: the moved history is still there afterwards, in the index
// when it was carried (and then its copy goes in time, as the later ones do), or in its copy when
// it could not be. A log SQLite refuses (of another format version) that commits entries and keys
// found nowhere else is history that could not be carried: the copy stays with it.
TEST_F(HistoryKeptTest, AMovedAsideHistoryOutlastsLaterCopies) {
  using namespace std::chrono;
  // Each copy gets a name of its own.
  sys_seconds now = sys_days{2025y / March / 1} + 9h;
  platform::ScopedClock clock([&] { return now; });
  struct Case {
    const char* name;
    // What the first opening meets.
    enum class Craft {
      JunkHeader,
      ForeignLog,
      // The file as it is, and a log of another format version committing its pages with 40
      // entries and 10 keys more; the same beside a file of no bytes.
      ForeignLogOfMore,
      EmptyBesideForeignLogOfMore,
    } craft;
    const char* told;
    bool carried;
  };
  const Case cases[] = {
      {"a header that is no database's", Case::Craft::JunkHeader,
       "was not a database; moved it to ", false},
      {"a log of another format version", Case::Craft::ForeignLog,
       "has a -wal of another format version (3007001); moved it to ", true},
      {"a log of another format version with history of its own", Case::Craft::ForeignLogOfMore,
       "has a -wal of another format version (3007001); moved it to ", false},
      {"an empty file beside a log of another format version",
       Case::Craft::EmptyBesideForeignLogOfMore,
       "is empty beside a -wal that holds its pages, which SQLite would remove unread; moved it "
       "to ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = history();
    const bool log_of_more = c.craft == Case::Craft::ForeignLogOfMore ||
                             c.craft == Case::Craft::EmptyBesideForeignLogOfMore;
    std::string file_bytes;
    std::string more_bytes;
    {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
      file_bytes = read_file(db_file());
    }
    if (log_of_more) {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      testing::db_exec(
          lock->conn(),
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39) "
          "INSERT INTO audit_log (id, op_name, actor, params_hash, timestamp, files_changed, "
          "undo_data) SELECT printf('zz-%02d', i), 'task.update', 'cli', 'h', "
          "printf('2025-03-01T08:%02d:00+00:00', i), '[\"tasks/T-001.md\"]', NULL FROM n; "
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
          "INSERT INTO idempotency_keys (key, op_name, result_hash, result_blob, timestamp) "
          "SELECT printf('only-in-log-%d', i), 'task.update', 'h', NULL, 't' FROM n; "
          "PRAGMA wal_checkpoint(TRUNCATE)");
      more_bytes = read_file(db_file());
    }
    ctx_.reset();
    const fs::path log = db_file().native() + "-wal";
    if (c.craft == Case::Craft::JunkHeader) {
      overwrite(db_file(), 0, std::string(16, 'x'));
    } else if (c.craft == Case::Craft::ForeignLog) {
      write_log_header(log, 3007001);
    } else {
      constexpr std::uint32_t kPage = 4096;
      ASSERT_EQ(more_bytes.size() % kPage, 0U);
      const auto pages = static_cast<std::uint32_t>(more_bytes.size() / kPage);
      std::vector<testing::LogFrame> frames;
      for (std::uint32_t n = 1; n <= pages; ++n) {
        frames.push_back({n, n == pages ? pages : 0, more_bytes.substr((n - 1) * kPage, kPage)});
      }
      testing::write_bytes(
          db_file(), c.craft == Case::Craft::ForeignLogOfMore ? file_bytes : std::string());
      testing::write_bytes(log, testing::log_bytes(kPage, frames, {.version = 3007001}));
    }
    const std::string moved_bytes = read_file(db_file());
    const std::string moved_log = fs::exists(log) ? read_file(log) : std::string();
    std::vector<std::string> told = reopen();
    now += 1min;
    ASSERT_EQ(told.size(), 1U);
    EXPECT_TRUE(testing::has_text(told[0], c.told)) << told[0];
    EXPECT_TRUE(
        told[0].ends_with((c.carried ? "; the moved file is kept until 3 newer copies are kept"
                                     : "; the moved file is kept until you remove it") +
                          keeps_now(1)))
        << told[0];
    ASSERT_EQ(copies().size(), 1U);
    const std::string moved = *copies().begin();
    EXPECT_EQ(read_file(root_ / ".corvane" / moved), moved_bytes);
    const fs::path moved_wal = root_ / ".corvane" / (moved + "-wal");
    if (log_of_more) {
      EXPECT_EQ(fs::exists(moved_wal) ? read_file(moved_wal) : std::string(), moved_log);
    }
    if (c.carried || c.craft == Case::Craft::ForeignLogOfMore) {
      // What the file itself holds is carried; what only its log holds is not.
      EXPECT_EQ(history(), before);
    }

    std::set<std::string> later;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE docs(' "
           "WHERE name = 'docs'; PRAGMA writable_schema = OFF");
      told = reopen();
      now += 1min;
      ASSERT_EQ(told.size(), 1U);
      EXPECT_TRUE(testing::has_text(told[0], " was damaged; moved it to ")) << told[0];
      for (const std::string& name : copies()) {
        if (name != moved) later.insert(name);
      }
    }
    ASSERT_EQ(later.size(), 4U);
    // The copies whose history was all carried go once three newer ones are kept; the moved
    // history that was not carried stays.
    const std::set<std::string> left = copies();
    EXPECT_EQ(left.count(moved), c.carried ? 0U : 1U);
    EXPECT_EQ(left.count(*later.begin()), 0U);
    EXPECT_EQ(left.size(), c.carried ? 3U : 4U);
    if (c.carried) {
      EXPECT_EQ(history(), before);
      works_and_records();
    } else {
      EXPECT_EQ(read_file(root_ / ".corvane" / moved), moved_bytes);
      EXPECT_EQ(fs::exists(moved_wal) ? read_file(moved_wal) : std::string(), moved_log);
    }
    // The next case starts from a new project.
    ctx_.reset();
    fs::remove_all(root_);
    SetUp();
  }
}

// Each notice tells what was done: a file moved aside is named only where it is kept, a copy by
// the name it has, with whether it goes in time; what was kept and what was left behind add up to
// what was found, a row found twice counted once; an empty file beside a log of its pages is a
// database, whose history is kept and whose keys replay their answers.
TEST_F(HistoryKeptTest, NoticesTellWhatWasDone) {
  using namespace std::chrono;
  platform::ScopedClock clock([] { return sys_days{2025y / March / 1} + 9h; });
  enum class Craft {
    Empty,
    EmptyBesideALogWithoutACommit,
    EmptyBesideALogOfItsPages,
    KeyRenamedInItsIndex,
    PlantedCopyName,
    ForeignLog,
  };
  struct Case {
    const char* name;
    Craft craft;
    // The notice, `{db}` the index file, `{copy}` the copy kept, `{entries}` the entries there
    // were, `{kept N}` the words of N copies kept in `.corvane` (a planted file at a copy's name
    // counts); after `{why}` for a rebuild, whose reason names SQLite's findings.
    const char* told;
    // The copy kept, if any.
    const char* copy;
    // Whether the history is in the index afterwards.
    bool history_kept;
  };
  const Case cases[] = {
      {"an empty file", Craft::Empty,
       "{db} was empty; built a fresh index in its place from the project files", nullptr, false},
      {"an empty file beside a log without a commit", Craft::EmptyBesideALogWithoutACommit,
       "{db} was empty; built a fresh index in its place from the project files", nullptr, false},
      {"an empty file beside a log of its pages", Craft::EmptyBesideALogOfItsPages,
       "{db} is empty beside a -wal that holds its pages, which SQLite would remove unread; moved "
       "it to {copy} and built a fresh index from the project files; kept {entries} audit entries "
       "and 2 idempotency keys; the moved file is kept until 3 newer copies are kept{kept 1}",
       "index.db.damaged-20250301T090000Z", true},
      {"a page of the keys' index naming another key for a row", Craft::KeyRenamedInItsIndex,
       "{why}; rebuilt it from the project files and kept {entries} audit entries and 2 "
       "idempotency keys",
       nullptr, true},
      {"a planted file at the copy's name", Craft::PlantedCopyName,
       "{db} was not a database; moved it to {copy} and built a fresh index from the project "
       "files; kept 0 audit entries and 0 idempotency keys (the audit history and idempotency "
       "keys stay in the moved file); the moved file is kept until you remove it{kept 2}",
       "index.db.damaged-20250301T090000Z-2", false},
      {"a file moved aside whole", Craft::ForeignLog,
       "{db} has a -wal of another format version (3007001); moved it to {copy} and built a fresh "
       "index from the project files; kept {entries} audit entries and 2 idempotency keys; the "
       "moved file is kept until 3 newer copies are kept{kept 1}",
       "index.db.damaged-20250301T090000Z", true},
  };
  const fs::path data = root_ / ".corvane";
  const std::string planted = "index.db.damaged-20250301T090000Z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = history();
    const std::int64_t entries = count("audit_log");
    std::int64_t page_size = 0;
    std::int64_t key_index = 0;
    {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
      page_size = std::stoll(db_value(lock->conn(), "PRAGMA page_size"));
      key_index = std::stoll(db_value(lock->conn(),
                                      "SELECT rootpage FROM sqlite_master WHERE name = "
                                      "'sqlite_autoindex_idempotency_keys_1'"));
    }
    ctx_.reset();
    const std::string file = read_file(db_file());
    const fs::path log = db_file().native() + "-wal";
    const auto pages = static_cast<std::uint32_t>(file.size() / page_size);
    std::vector<testing::LogFrame> frames;
    for (std::uint32_t page = 1; page <= pages; ++page) {
      frames.push_back({page, 0, file.substr((page - 1) * page_size, page_size)});
    }
    switch (c.craft) {
      case Craft::Empty:
        fs::resize_file(db_file(), 0);
        break;
      case Craft::EmptyBesideALogWithoutACommit:
      case Craft::EmptyBesideALogOfItsPages:
        // A database in WAL mode whose pages were never folded into its file: all in the log.
        if (c.craft == Craft::EmptyBesideALogOfItsPages) frames.back().commit = pages;
        testing::write_bytes(log,
                             testing::log_bytes(static_cast<std::uint32_t>(page_size), frames));
        fs::resize_file(db_file(), 0);
        break;
      case Craft::KeyRenamedInItsIndex: {
        // The index names the row of key-2 as key-3, which sorts where key-2 did.
        const std::string index_page = file.substr((key_index - 1) * page_size, page_size);
        const std::size_t at = index_page.find("key-2");
        ASSERT_NE(at, std::string::npos);
        overwrite(db_file(), (key_index - 1) * page_size + static_cast<std::int64_t>(at), "key-3");
        break;
      }
      case Craft::PlantedCopyName:
        dir_.write(fmt::format("proj/.corvane/{}", planted), "planted");
        overwrite(db_file(), 0, std::string(16, 'x'));
        break;
      case Craft::ForeignLog:
        write_log_header(log, 3007001);
        break;
    }
    std::vector<std::string> told = reopen();
    if (c.craft == Craft::KeyRenamedInItsIndex) {
      EXPECT_TRUE(told.empty());
      diag::ScopedCapture events;
      ok("index.rebuild", js("{}"));
      for (const auto& e : events.events()) told.push_back(e.message);
    }
    ASSERT_EQ(told.size(), 1U);
    std::string want = c.told;
    const auto put = [&](std::string_view name, const std::string& value) {
      for (std::size_t at = want.find(name); at != std::string::npos; at = want.find(name)) {
        want.replace(at, name.size(), value);
      }
    };
    put("{db}", path_text(db_file()));
    put("{copy}", c.copy ? path_text(data / c.copy) : "");
    put("{entries}", std::to_string(entries));
    put("{kept 1}", keeps_now(1));
    put("{kept 2}", keeps_now(2));
    if (want.starts_with("{why}")) {
      want = want.substr(5);
      EXPECT_TRUE(told[0].ends_with(want)) << told[0];
    } else {
      EXPECT_EQ(told[0], want);
    }
    std::set<std::string> kept = copies();
    if (c.craft == Craft::PlantedCopyName) {
      EXPECT_EQ(read_file(data / planted), "planted");
      kept.erase(planted);
    }
    EXPECT_EQ(kept, c.copy ? std::set<std::string>{c.copy} : std::set<std::string>{});
    if (c.craft == Craft::EmptyBesideALogOfItsPages) {
      // The pair is kept as it was.
      EXPECT_EQ(read_file(data / c.copy), "");
      EXPECT_TRUE(fs::exists(data / (std::string(c.copy) + "-wal")));
    }
    EXPECT_FALSE(fs::exists(data / "index.db.readable"));
    if (c.craft == Craft::KeyRenamedInItsIndex) {
      // The key the index named is kept as lost: a replay of it is refused, never run.
      auto replayed = run("task.create", js(R"({"title": "gamma"})"), RunOptions{"key-3", false});
      ASSERT_FALSE(replayed.has_value());
      EXPECT_TRUE(testing::has_text(replayed.error().message(), "`key-3` was lost"));
      exec("DELETE FROM idempotency_keys WHERE key = 'key-3'; DELETE FROM audit_log WHERE op_name "
           "= 'index.rebuild'");
    }
    if (c.history_kept) {
      EXPECT_EQ(history(), before);
      // A keyed call replays its stored answer: no second task.
      const std::int64_t tasks = count("tasks");
      works_and_records();
      EXPECT_EQ(count("tasks"), tasks);
    } else {
      EXPECT_EQ(count("audit_log"), 0);
    }
    // The next case starts from a new project.
    ctx_.reset();
    fs::remove_all(root_);
    SetUp();
  }
}

// Files named as copies that the program did not keep (planted, or carried over from a machine
// whose clock runs ahead), however late the time in their names, are never counted and never
// removed, and never make it remove a copy it has just kept.
TEST_F(HistoryKeptTest, CopiesThatWereNotKeptByTheProgramNeverPushOutTheOnesItKept) {
  const char* const planted[] = {"index.db.damaged-20991231T235959Z",
                                 "index.db.damaged-20991231T235959Z-2",
                                 "index.db.damaged-20991231T235959Z-3"};
  for (const char* name : planted) dir_.write(fmt::format("proj/.corvane/{}", name), "planted");
  // The index file is damaged beyond opening: it is moved aside whole, its history carried.
  exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE docs(' WHERE "
       "name = 'docs'; PRAGMA writable_schema = OFF");
  const std::vector<std::string> told = reopen();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_FALSE(testing::has_text(told[0], "removed the older")) << told[0];
  EXPECT_EQ(copies().size(), 4U);
  std::set<std::string> kept = copies();
  for (const char* name : planted) kept.erase(name);
  const std::string moved = *kept.begin();
  // Three rebuilds more that keep their old file, its history all carried: the oldest the
  // program kept goes, the planted files stay.
  for (int i = 0; i < 3; ++i) {
    ok("task.update", js(R"({"id": "T-002", "title": "again"})"));
    exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE docs(' WHERE "
         "name = 'docs'; PRAGMA writable_schema = OFF");
    EXPECT_EQ(reopen().size(), 1U);
  }
  kept = copies();
  for (const char* name : planted) EXPECT_EQ(kept.count(name), 1U) << name;
  EXPECT_EQ(kept.count(moved), 0U);
  EXPECT_EQ(kept.size(), 6U);
  ok("task.update", js(R"({"id": "T-002", "title": "written after"})"));
}

// Every state of the index file that SQLite refuses, or opens and will not write, has a way out
// at the next opening, with one notice: a file SQLite can still read is rebuilt with its history,
// the old file kept whole; one it cannot read is moved aside whole, a fresh index built, and its
// history carried from what its pages give (the file without a log SQLite refuses, its header as
// SQLite reads one). Writes then work, and no task file is changed before the index is usable. A
// copy whose rows were read only under a header SQLite refused stays until the user removes it.
TEST_F(HistoryKeptTest, EveryStateTheIndexFileCannotBeUsedInHasAWayOut) {
  enum class Log { None, OtherFormat, FirstPageOfOtherSize };
  struct Case {
    const char* name;
    // Header bytes set, at their offsets.
    std::vector<std::pair<std::size_t, char>> bytes;
    // What is put beside the file as its -wal.
    Log log;
    const char* told;
    // Whether the copy stays until the user removes it.
    bool kept_for_good;
  };
  const Case cases[] = {
      {"a write version SQLite does not write", {{18, 3}}, Log::None,
       "is of a file format SQLite cannot write (write version 3); rebuilt it", false},
      {"a read version SQLite does not read", {{19, 3}}, Log::None,
       "is of a file format SQLite cannot read (read version 3); moved it to", true},
      {"a schema format SQLite does not know", {{47, 5}}, Log::None,
       "holds a schema of a format SQLite does not know (5); moved it to", true},
      {"a schema format's last byte far out", {{47, '\xff'}}, Log::None,
       "holds a schema of a format SQLite does not know (255); moved it to", true},
      {"a log of another format version", {}, Log::OtherFormat,
       "has a -wal of another format version (3007001); moved it to", false},
      {"a log whose first page claims another page size", {}, Log::FirstPageOfOtherSize,
       "was damaged; moved it to", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = history();
    std::int64_t page_size = 0;
    {
      auto lock = ctx_->index.lock();
      ASSERT_TRUE(lock.has_value());
      testing::db_exec(lock->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
      page_size = std::stoll(db_value(lock->conn(), "PRAGMA page_size"));
    }
    ctx_.reset();
    for (const auto& [at, byte] : c.bytes) overwrite(db_file(), static_cast<std::int64_t>(at), {byte});
    const fs::path log = db_file().native() + "-wal";
    if (c.log == Log::OtherFormat) write_log_header(log, 3007001);
    if (c.log == Log::FirstPageOfOtherSize) {
      const std::string file = read_file(db_file());
      std::string first = file.substr(0, static_cast<std::size_t>(page_size));
      first[16] = static_cast<char>((page_size * 2) >> 8);
      const auto pages = static_cast<std::uint32_t>(file.size() / page_size);
      testing::write_bytes(
          log, testing::log_bytes(static_cast<std::uint32_t>(page_size), {{1, pages, first}}));
    }
    const std::string task = read_file(task_path("T-002"));
    const std::vector<std::string> told = reopen();
    ASSERT_EQ(told.size(), 1U);
    EXPECT_TRUE(testing::has_text(told[0], c.told)) << told[0];
    EXPECT_TRUE(told[0].ends_with(
        (c.kept_for_good ? " until you remove it" : " until 3 newer copies are kept") +
        keeps_now(1)))
        << told[0];
    EXPECT_EQ(read_file(task_path("T-002")), task);
    EXPECT_EQ(copies().size(), 1U);
    EXPECT_EQ(history(), before);
    works_and_records();
    // The next case starts from a new project.
    ctx_.reset();
    fs::remove_all(root_);
    SetUp();
  }
}

// A project shared by a group keeps the index's mode on every file the program makes in
// `.corvane`, whatever the umask of the process that makes it: the fresh file that takes the
// index's place, the list of copies, the record beside the log, and a log set aside.
TEST_F(HistoryKeptTest, FilesMadeInTheDataFolderTakeTheIndexFilesMode) {
  struct UmaskKept {
    mode_t mask;
    ~UmaskKept() { ::umask(mask); }
  } kept{::umask(077)};
  const fs::path data = root_ / ".corvane";
  fs::permissions(db_file(), fs::perms(0664));
  // The rebuild keeps the old file whole, with all its history carried, and lists it.
  put_a_log_claiming_more_pages();
  exec("CREATE VIEW other_program AS SELECT 1");
  ok("index.rebuild", js("{}"));
  ok("task.update", js(R"({"id": "T-002", "title": "after"})"));
  const auto mode = [](const fs::path& file) {
    return fs::status(file).permissions() & fs::perms::all;
  };
  for (const char* name : {"index.db", "index.db.copies", "index.db-wal-owner"}) {
    EXPECT_EQ(mode(data / name), fs::perms(0664)) << name;
  }
  // Another file put in place of the log under this process goes aside with that mode too.
  {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    testing::db_exec(lock->conn(), "SELECT count(*) FROM tasks");
  }
  testing::write_bytes(data / "replacement", std::string(4096, 'x'));
  fs::permissions(data / "replacement", fs::perms(0600));
  fs::rename(data / "replacement", data / "index.db-wal");
  ok("task.update", js(R"({"id": "T-002", "title": "after the log was replaced"})"));
  EXPECT_EQ(mode(data / "index.db.aside"), fs::perms(0664));
  int logs_set_aside = 0;
  for (const std::string& name : kept_copies()) {
    if (name.ends_with("-wal") && !fs::exists(data / name.substr(0, name.size() - 4))) {
      ++logs_set_aside;
      EXPECT_EQ(mode(data / name), fs::perms(0664)) << name;
    }
  }
  EXPECT_EQ(logs_set_aside, 1);
}

// A log whose last commit claims 2^32 - 1 pages, in an index this process has open and writes
// to: the rebuild that meets it keeps the old file whole with its log, instead of copying into the
// file through that log, and carries the history.
TEST_F(HistoryKeptTest, ALogClaimingMorePagesThanThereAreIsKeptWithItsFile) {
  const std::int64_t entries = count("audit_log");
  const std::int64_t keys = count("idempotency_keys");
  put_a_log_claiming_more_pages();
  // Another program's view, written through that log, calls for the rebuild.
  exec("CREATE VIEW other_program AS SELECT 1");
  ok("index.rebuild", js("{}"));
  EXPECT_EQ(count("audit_log"), entries + 1);
  EXPECT_EQ(count("idempotency_keys"), keys);
  EXPECT_EQ(copies().size(), 1U);
  EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
  works_and_records();
}

// Once the fresh file is in place the index is replaced, whatever fails after it: `index.rebuild`
// answers success with a warning that says what failed, and the process's next call works. No
// step after the swap names a copy that is not there.
TEST_F(HistoryKeptTest, ARebuildWhoseFreshFileWentInPlaceSucceedsWithAWarning) {
  using Step = index::recovery::ReplaceStep;
  const fs::path data = root_ / ".corvane";
  // A copy that may go in time.
  put_a_log_claiming_more_pages();
  exec("CREATE VIEW other_program AS SELECT 1");
  const std::int64_t entries = count("audit_log");
  {
    // Every file written after the renames finds the disk full: recording that the copy may go
    // fails.
    std::optional<store::ScopedAtomicWriteHooks> full;
    testing::ScopedFreshRebuildWatch watch([&](Step at) {
      if (at != Step::InPlace) return;
      full.emplace(store::AtomicWriteHooks{[](const fs::path&, const fs::path&) { return ENOSPC; },
                                           [](std::chrono::milliseconds) {}});
    });
    diag::ScopedCapture events;
    const json::Value out = ok("index.rebuild", js("{}"));
    full.reset();
    EXPECT_EQ(out["reindexed"], 3);
    ASSERT_EQ(copies().size(), 1U);
    const fs::path copy = data / *copies().begin();
    const auto all = events.events();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_TRUE(all[0].message.ends_with(fmt::format(
        "; the old file is kept as {} until you remove it{}", path_text(copy), keeps_now(1))))
        << all[0].message;
    EXPECT_TRUE(testing::starts_with(
        all[1].message, fmt::format("the old index file {} stays until you remove it, as recording "
                                    "that its history was all carried failed (",
                                    path_text(copy))))
        << all[1].message;
    EXPECT_EQ(all[1].level, diag::Level::Warn);
  }
  EXPECT_EQ(count("audit_log"), entries + 1);
  EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
  works_and_records();

  // Opening the new file fails once, after the renames (an entry left behind keeps the old file):
  // the rebuild is done all the same, and the next call opens it.
  exec("CREATE VIEW other_program AS SELECT 1; PRAGMA ignore_check_constraints = ON; UPDATE "
       "audit_log SET undo_data = CAST(undo_data AS TEXT) WHERE rowid = (SELECT max(rowid) FROM "
       "audit_log)");
  {
    std::optional<testing::ScopedReadOnlyIndexOpens> read_only;
    testing::ScopedFreshRebuildWatch watch([&](Step at) {
      if (at == Step::InPlace) read_only.emplace();
    });
    auto fresh = repair::rebuild_in_fresh_file(ctx_->project, ctx_->index);
    read_only.reset();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    ASSERT_EQ(fresh->warnings.size(), 1U);
    EXPECT_TRUE(testing::starts_with(
        fresh->warnings[0],
        fmt::format("the index {} was replaced, but opening the new file failed (",
                    path_text(db_file()))))
        << fresh->warnings[0];
  }
  EXPECT_EQ(ok("search", js(R"({"query": "beta"})")).size(), 1U);
  works_and_records();
}

// Tables and indexes the program does not create are not looked for at every opening; a rebuild
// finds them (an index before it writes, as every write does) and leaves the index with the
// program's own schema and its history.
TEST_F(HistoryKeptTest, ARebuildLeavesOnlyTheProgramsOwnSchema) {
  const std::string own_schema = schema_objects();
  const std::string kept = history();
  struct Case {
    const char* craft;
    const char* told;
  };
  for (const Case& c : {Case{"CREATE TABLE extra (x)", "holds a table extra, which Corvane does "
                                                        "not create"},
                        Case{"CREATE INDEX extra ON tasks(title)",
                             "holds an index, extra, that Corvane does not create"}}) {
    SCOPED_TRACE(c.craft);
    exec(c.craft);
    EXPECT_TRUE(reopen().empty());
    diag::ScopedCapture events;
    ok("index.rebuild", js("{}"));
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(testing::has_text(
        all.back().message,
        fmt::format("{}; rebuilt it from the project files and kept ", c.told)));
    EXPECT_EQ(schema_objects(), own_schema);
    exec("DELETE FROM audit_log WHERE op_name = 'index.rebuild'");
    EXPECT_EQ(history(), kept);
  }
}

TEST_F(IndexRepairTest, WalksOfTheProjectFoldersStayInsideIt) {
  dir_.write("outside/docs/a.md", "# A\n");
  dir_.write("outside/docs/sub/b.md", "# B\n");
  fs::remove_all(root_ / "docs");
  fs::create_directory_symlink(dir_ / "outside/docs", root_ / "docs");

  // Nothing inside the project to index: the empty index is no reason to rebuild.
  EXPECT_EQ(repair::rebuild_if_needed(ctx_->project, ctx_->index), repair::RebuildReason::None);
  EXPECT_EQ(preview("index.rebuild", js("{}")).changes[0].after, "full rebuild from 0 disk files");
  EXPECT_EQ(ok("index.reconcile", js("{}")),
            (json::Value{{"reindexed", 0}, {"pruned", 0}, {"scanned", 0}}));
  EXPECT_EQ(ok("index.rebuild", js("{}"))["reindexed"], 0);
  auto stats = index::index_stats(ctx_->index, ctx_->project.dir);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->files_on_disk, 0u);
  EXPECT_EQ(file_rows(), "0");
}

// Another process may swap a file or a folder of the project for a link leading out between the
// walk that lists a file and the read of it: the rebuild, the reconcile and the reindex of a
// single file never bring what lies outside into the index.
TEST_F(IndexRepairTest, AnEntrySwappedForALinkOutBeforeAReadBringsNothingIntoTheIndex) {
  constexpr std::string_view kMarker = "OUTSIDE-MARKER";
  ok("task.create", js(R"({"title": "Inside"})"));
  dir_.write("proj/docs/guides/g.md", "# Guide\n");
  // The outside holds the same names, each file with the marker.
  std::string task = read_file(root_ / "tasks/T-001.md");
  task.replace(task.find("Inside"), 6, kMarker);
  dir_.write("outside/tasks/T-001.md", task + std::string(kMarker) + "\n");
  dir_.write("outside/docs/guides/g.md", fmt::format("# {}\n", kMarker));

  const auto index_holds_marker = [&] {
    const fs::path db = root_ / ".corvane/index.db";
    std::string bytes = read_file(db);
    if (fs::exists(db.native() + "-wal")) bytes += read_file(db.native() + "-wal");
    return bytes.find(kMarker) != std::string::npos;
  };
  enum class Run { Rebuild, Reconcile, Reindex };
  const std::pair<Run, const char*> runs[] = {
      {Run::Rebuild, "rebuild"}, {Run::Reconcile, "reconcile"}, {Run::Reindex, "reindex"}};
  const char* const entries[] = {"tasks/T-001.md", "tasks", "docs", "docs/guides"};
  for (const testing::Resolution way : {testing::Resolution::Kernel, testing::Resolution::Walk}) {
    std::optional<testing::ScopedWalkOnly> walk_only;
    if (way == testing::Resolution::Walk) walk_only.emplace();
    for (const std::string entry : entries) {
      for (const auto& [run_kind, run_name] : runs) {
        SCOPED_TRACE(
            fmt::format("{}, {} swapped, {}", testing::resolution_name(way), entry, run_name));
        const fs::path at = root_ / entry;
        const fs::path aside = root_ / (entry + ".aside");
        bool swapped = false;
        testing::ScopedReadOpenHook swap([&](const fs::path& p) {
          if (!swapped && (p == at || p.native().starts_with(at.native() + "/"))) {
            swapped = true;
            fs::rename(at, aside);
            fs::create_symlink(dir_ / "outside" / entry, at);
          }
          return 0;
        });
        Status done;
        if (run_kind == Run::Reindex) {
          const bool task_entry = entry.starts_with("tasks");
          auto r =
              task_entry
                  ? index::reindex_task_file(ctx_->index, ctx_->project, root_ / "tasks/T-001.md")
                  : index::reindex_doc_file(ctx_->index, ctx_->project, root_ / "docs/guides/g.md");
          if (!r) done = std::unexpected(std::move(r.error()));
        } else {
          auto r = run(run_kind == Run::Rebuild ? "index.rebuild" : "index.reconcile", js("{}"));
          if (!r) done = std::unexpected(std::move(r.error()));
        }
        EXPECT_TRUE(swapped);
        if (!done) {
          EXPECT_TRUE(testing::has_text(done.error().to_string(), "path escapes project root"));
        }
        EXPECT_FALSE(index_holds_marker());
        if (swapped) {
          fs::remove(at);
          fs::rename(aside, at);
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane

