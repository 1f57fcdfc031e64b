// Another process may swap any file or folder of a project for a link leading out of it while
// the program runs. Here a thread flips one entry after another between the real thing and such
// a link, as fast as it can, while every reading and writing operation runs in a loop: nothing of
// what lies outside may reach an output or the index, and nothing outside may be made, changed,
// moved or removed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json.h"
#include "index/indexer.h"
#include "ops/index_repair.h"
#include "ops/op_fixture.h"
#include "project/project.h"
#include "support/cli_process.h"
#include "support/json.h"
#include "support/store_faults.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::js;
using testing::Resolution;

// What the project's own files say where the outside copies say the marker.
constexpr std::string_view kSeed = "SEEDWORD";
constexpr std::string_view kMarker = "ZZOUTSIDEZZ";

// How long the operations loop for each entry and each way of resolving paths.
constexpr auto kRoundTime = std::chrono::milliseconds(1500);

// An entry of the project that the swapper flips, by its path below the root.
struct Entry {
  const char* name;
  const char* rel;
};
constexpr Entry kEntries[] = {
    {"a task file", "tasks/T-001.md"},
    {"a layout folder", "tasks"},
    {"the docs folder", "docs"},
    {"a folder below docs", "docs/guides"},
    {"the doc templates", ".corvane/templates/doc"},
    {"the comments", ".corvane/comments"},
    {"project.json", "project.json"},
    {"an attachment folder", "attachments/T-001"},
};

std::string replaced(std::string text) {
  for (std::size_t at = text.find(kSeed); at != std::string::npos; at = text.find(kSeed, at)) {
    text.replace(at, kSeed.size(), kMarker);
  }
  return text;
}

// Flips `entry` and `swap` (a link leading out, beside it) with one atomic exchange after another
// until stopped, then leaves the real entry in place.
class Swapper {
 public:
  Swapper(fs::path entry, fs::path swap) : entry_(std::move(entry)), swap_(std::move(swap)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (exchange() == 0) ++flips_;
      }
    });
  }
  ~Swapper() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    // Whatever the operations did to the entry meanwhile, the link goes back beside it.
    if (fs::is_symlink(fs::symlink_status(entry_))) (void)exchange();
  }

  long flips() const { return flips_; }

 private:
  int exchange() {
    return ::renameat2(AT_FDCWD, entry_.c_str(), AT_FDCWD, swap_.c_str(), RENAME_EXCHANGE);
  }

  fs::path entry_;
  fs::path swap_;
  std::atomic<bool> stop_{false};
  long flips_ = 0;
  std::thread thread_;
};

class LinkSwapTest : public testing::OpFixture,
                     public ::testing::WithParamInterface<Resolution> {
 protected:
  void SetUp() override {
    OpFixture::SetUp();
    out_ = fs::canonical(dir_.path()) / "outside";
    fs::create_directories(out_);
    ok("task.create", js(R"({"title": "SEEDWORD task", "body": "SEEDWORD body"})"));
    ok("doc.create", js(R"({"rel_path": "guides/a.md", "title": "SEEDWORD guide",
                            "body": "SEEDWORD text"})"));
    ok("comment.add", js(R"({"task_id": "T-001", "body": "SEEDWORD comment"})"));
    const json::Value att =
        ok("task.attachment.add",
           json::Value{{"task_id", "T-001"},
                       {"filename", "a.txt"},
                       {"content_base64", base64::encode(std::string(kSeed) + " bytes")}});
    attachment_id_ = att.value("id", std::string());
    dir_.write("proj/.corvane/templates/doc/seed.md",
               "---\nlabel: SEEDWORD template\nkind: doc\ndescription: SEEDWORD\n---\n\n"
               "# {{title}}\n\nSEEDWORD\n");
    Project p = Project::load(root_).value();
    p.file.name = std::string(kSeed) + " project";
    ASSERT_TRUE(p.save().has_value());
  }

  // Copies the entry out of the project, the seed word of every file there turned into the
  // marker, and puts a link to the copy beside the entry; returns the link's path.
  fs::path prepare(const Entry& e) {
    const fs::path entry = root_ / e.rel;
    const fs::path copy = out_ / fs::path(e.rel).filename();
    fs::copy(entry, copy, fs::copy_options::recursive);
    const auto mark = [](const fs::path& p) {
      std::string text = testing::read_file(p);
      std::FILE* f = std::fopen(p.c_str(), "wb");
      const std::string out = replaced(text);
      std::fwrite(out.data(), 1, out.size(), f);
      std::fclose(f);
    };
    if (fs::is_directory(copy)) {
      for (const auto& f : fs::recursive_directory_iterator(copy)) {
        if (f.is_regular_file()) mark(f.path());
      }
    } else {
      mark(copy);
    }
    const fs::path swap = entry.native() + ".swap";
    fs::create_symlink(copy, swap);
    return swap;
  }

  // One call of every reading and writing operation, the writes undone by the next ones; the
  // output or the failure of each, as text.
  std::vector<std::string> one_round() {
    std::vector<std::string> said;
    const auto call = [&](std::string_view name, json::Value input) -> json::Value {
      auto r = run(name, std::move(input));
      if (!r) {
        said.push_back(fmt::format("{}: {}", name, r.error().to_string()));
        return {};
      }
      const json::Value* out = r->read() ? &r->read()->output
                               : r->mutating() ? &r->mutating()->output
                                               : nullptr;
      if (r->mutating()) audit_ids_.push_back(r->mutating()->audit_id);
      said.push_back(fmt::format("{}: {}", name, out ? json::to_compact(*out) : "?"));
      return out ? *out : json::Value();
    };
    call("task.read", js(R"({"id": "T-001"})"));
    call("search", js(R"({"query": "SEEDWORD"})"));
    call("search", js(R"({"query": "status:todo"})"));
    call("doc.read", js(R"({"path": "guides/a.md"})"));
    call("comment.list", js(R"({"task_id": "T-001"})"));
    call("task.activity", js(R"({"task_id": "T-001"})"));
    call("docs.tree", js("{}"));
    call("explorer.tree", js("{}"));
    call("template.list", js(R"({"kind": "doc"})"));
    call("task.attachment.read",
         json::Value{{"task_id", "T-001"}, {"attachment_id", attachment_id_}});
    call("project.export", js(R"({"format": "json"})"));
    call("graph.read", js("{}"));
    if (auto p = Project::load(root_)) {
      said.push_back("status: " + p->file.name);
    } else {
      said.push_back("status: " + p.error().to_string());
    }

    call("task.update", js(R"({"id": "T-001", "body": "SEEDWORD body again"})"));
    const json::Value created = call("task.create", js(R"({"title": "SEEDWORD more"})"));
    if (created.contains("id")) call("task.delete", json::Value{{"id", created["id"]}});
    call("doc.update", js(R"({"path": "guides/a.md", "body": "SEEDWORD text again"})"));
    call("doc.create", js(R"({"rel_path": "guides/b.md", "title": "SEEDWORD b"})"));
    call("doc.delete", js(R"({"path": "guides/b.md"})"));
    call("doc.move", js(R"({"from_rel": "guides/a.md", "to_rel": "guides/c.md"})"));
    call("doc.move", js(R"({"from_rel": "guides/c.md", "to_rel": "guides/a.md"})"));
    call("doc.duplicate", js(R"({"rel_path": "guides/a.md", "to_rel": "guides/d.md"})"));
    call("doc.delete", js(R"({"path": "guides/d.md"})"));
    call("folder.create", js(R"({"rel_path": "guides/sub"})"));
    call("folder.move", js(R"({"from_rel": "guides/sub", "to_rel": "guides/sub2"})"));
    call("folder.delete", js(R"({"rel_path": "guides/sub2"})"));
    const json::Value comment =
        call("comment.add", js(R"({"task_id": "T-001", "body": "SEEDWORD again"})"));
    if (comment.contains("id")) {
      call("comment.delete", json::Value{{"task_id", "T-001"}, {"comment_id", comment["id"]}});
    }
    const json::Value att = call(
        "task.attachment.add",
        json::Value{{"task_id", "T-001"}, {"filename", "b.txt"}, {"content_base64", "eA=="}});
    if (att.contains("id")) {
      call("task.attachment.remove", json::Value{{"task_id", "T-001"}, {"attachment_id", att["id"]}});
    }
    call("template.instantiate_doc",
         js(R"({"template_id": "seed", "rel_path": "guides/t.md", "title": "t"})"));
    call("doc.delete", js(R"({"path": "guides/t.md"})"));
    call("project.update_statuses",
         js(R"({"statuses": [{"id": "todo", "label": "To do"}, {"id": "done", "label": "Done"}]})"));
    call("index.reconcile", js("{}"));
    call("index.rebuild", js("{}"));
    return said;
  }

  // Whether the index files hold the marker anywhere.
  bool index_holds_marker() const {
    for (const char* name : {"index.db", "index.db-wal"}) {
      const fs::path p = root_ / ".corvane" / name;
      if (!fs::exists(p)) continue;
      if (testing::read_file(p).find(kMarker) != std::string::npos) return true;
    }
    return false;
  }

  fs::path out_;
  std::string attachment_id_;
  // The audit entries of the writes that answered success.
  std::vector<std::string> audit_ids_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, LinkSwapTest,
                         ::testing::Values(Resolution::Kernel, Resolution::Walk),
                         [](const ::testing::TestParamInfo<Resolution>& p) {
                           return testing::resolution_name(p.param);
                         });

TEST_P(LinkSwapTest, NothingOutsideIsReadOrChangedWhileEntriesAreSwappedForLinks) {
  std::optional<testing::ScopedWalkOnly> walk;
  if (GetParam() == Resolution::Walk) walk.emplace();
  const std::string attachment_marker = base64::encode(std::string(kMarker) + " bytes");
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    const fs::path swap = prepare(e);
    const std::string outside = testing::listing(out_);
    Swapper swapper(root_ / e.rel, swap);
    int rounds = 0;
    std::vector<std::string> leaks;
    const auto until = std::chrono::steady_clock::now() + kRoundTime;
    while (std::chrono::steady_clock::now() < until || rounds == 0) {
      for (const std::string& said : one_round()) {
        if (said.find(kMarker) != std::string::npos ||
            said.find(attachment_marker) != std::string::npos) {
          leaks.push_back(said);
        }
      }
      ++rounds;
    }
    swapper.stop();
    EXPECT_GT(swapper.flips(), rounds) << "the swapper hardly ran";
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " outputs held outside content, first: "
                               << leaks.front();
    EXPECT_FALSE(index_holds_marker());
    EXPECT_EQ(testing::listing(out_), outside);
    // The next entry starts from what its real content says.
    (void)run("index.rebuild", js("{}"));
    std::error_code ec;
    fs::remove_all(swap, ec);
  }
}

// Writes while `tasks`, `docs` or the epics folder is flipped with a link leading out: whatever
// each call answered, every task, document and epic on disk afterwards is in the index as it
// stands, with no reconcile in between, and every file made has its audit entry.
TEST_P(LinkSwapTest, WritesUnderASwappedFolderLeaveEveryFileListedAndRecorded) {
  std::optional<testing::ScopedWalkOnly> walk;
  if (GetParam() == Resolution::Walk) walk.emplace();
  ok("epic.create", js(R"({"name": "SEEDWORD epic"})"));
  // Enough calls for the swapper to meet each step of a write many times over.
  constexpr int kRounds = 12;
  const Entry swapped[] = {{"the tasks folder", "tasks"},
                           {"the docs folder", "docs"},
                           {"the epics folder", "epics"}};
  for (const Entry& e : swapped) {
    SCOPED_TRACE(e.name);
    const fs::path swap = prepare(e);
    {
      Swapper swapper(root_ / e.rel, swap);
      for (int i = 0; i < kRounds; ++i) {
        (void)run("task.update", json::Value{{"id", "T-001"}, {"body", fmt::format("b{}", i)}});
        (void)run("task.create", json::Value{{"title", fmt::format("{} {}", e.rel, i)}});
        (void)run("doc.create",
                  json::Value{{"rel_path", fmt::format("guides/{}-{}.md", e.rel, i)},
                              {"title", fmt::format("{} {}", e.rel, i)}});
        (void)run("doc.update", js(R"({"path": "guides/a.md", "body": "SEEDWORD again"})"));
        (void)run("doc.move",
                  json::Value{{"from_rel", fmt::format("guides/{}-{}.md", e.rel, i)},
                              {"to_rel", fmt::format("guides/{}-{}-moved.md", e.rel, i)}});
        (void)run("epic.create", json::Value{{"name", fmt::format("{} {}", e.rel, i)}});
      }
      swapper.stop();
      EXPECT_GT(swapper.flips(), 0);
    }
    std::error_code ec;
    fs::remove_all(swap, ec);
    // The next command, as a new process opens the project.
    ctx_.reset();
    auto project = Project::load(root_);
    ASSERT_TRUE(project.has_value());
    auto opened = repair::open_repaired(*project);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ctx_.emplace(OpContext{Actor::cli(), std::move(*project), std::move(opened->index)});

    std::set<std::string> recorded;
    for (const AuditEntry& a : entries()) {
      recorded.insert(a.files_changed.begin(), a.files_changed.end());
    }
    std::vector<std::string> unlisted;
    std::vector<std::string> unrecorded;
    std::size_t tasks = 0;
    for (const char* folder : {"tasks", "docs", "epics"}) {
      for (const auto& f : fs::recursive_directory_iterator(root_ / folder)) {
        if (!f.is_regular_file() || f.path().extension() != ".md") continue;
        if (folder == std::string_view("tasks")) ++tasks;
        const std::string path = path_text(f.path());
        if (db(fmt::format("SELECT count(*) FROM files_meta WHERE path = '{}' AND "
                           "content_hash = '{}'",
                           path, index::content_hash(testing::read_file(f.path())))) != "1") {
          unlisted.push_back(path);
        }
        if (!recorded.contains(path)) unrecorded.push_back(path);
      }
    }
    EXPECT_EQ(unlisted, std::vector<std::string>{});
    EXPECT_EQ(unrecorded, std::vector<std::string>{});
    EXPECT_EQ(ok("search", js(R"({"query": "", "include_docs": false, "limit": 1000})")).size(),
              tasks);
    EXPECT_FALSE(fs::exists(root_ / ".corvane" / "pending-reindex"));
  }
}

// `.corvane` flipped with a link to another project's `.corvane`, while the operations of the
// project opened before and commands that open it afresh read and write: the index, its log,
// the project lock and the list of unfinished changes stay those of the folder opened, so the
// other project is never touched and nothing of it reaches an answer; every command that meets
// the link when it opens the project refuses it, and so does every call that meets it when it
// starts or takes the project lock. This project's index stays whole, with the audit entry of
// every write that answered success.
TEST_P(LinkSwapTest, AnotherProjectIsNeverReachedWhileCorvaneIsSwappedForALinkToItsFolder) {
  std::optional<testing::ScopedWalkOnly> walk;
  if (GetParam() == Resolution::Walk) walk.emplace();
  const fs::path other = out_ / "other";
  {
    Project project = Project::init(other, std::string(kMarker) + " project").value();
    auto index = index::IndexHandle::open_for_project(project.data_dir).value();
    const OpContext theirs{Actor::cli(), project, index};
    ASSERT_TRUE(runner::run_operation(theirs, registry_, "task.create",
                                      json::Value{{"title", std::string(kMarker) + " task"}}, {})
                    .has_value());
  }
  const std::string outside = testing::listing(out_);
  const fs::path swap = root_ / ".corvane.swap";
  fs::create_directory_symlink(other / ".corvane", swap);

  // The commands take the same way as the operations run here.
  testing::CliRunner cli;
  if (GetParam() == Resolution::Walk) cli.refuse_kernel_resolution();
  std::vector<std::string> leaks;
  std::vector<std::string> refused;
  const auto command = [&](const std::vector<std::string>& args) {
    const testing::CliOutcome o = cli.run(args, root_);
    if (o.out.find(kMarker) != std::string::npos || o.err.find(kMarker) != std::string::npos) {
      leaks.push_back(o.out + o.err);
    }
    if (o.exit_code != 0) {
      refused.push_back(o.err);
      return;
    }
    auto out = json::parse(o.out);
    if (out && out->contains("audit_id")) {
      audit_ids_.push_back((*out)["audit_id"].get<std::string>());
    }
  };
  Swapper swapper(root_ / ".corvane", swap);
  int rounds = 0;
  const auto until = std::chrono::steady_clock::now() + kRoundTime;
  // A call that meets the link at `.corvane` is refused, the project's own calls too, so on a
  // loaded machine a round may pass without a write answering success: the rounds go on, for a
  // while, until one has.
  const auto at_most = until + 4 * kRoundTime;
  while (std::chrono::steady_clock::now() < until || rounds == 0 ||
         (audit_ids_.empty() && std::chrono::steady_clock::now() < at_most)) {
    for (const std::string& said : one_round()) {
      if (said.find(kMarker) != std::string::npos) leaks.push_back(said);
    }
    command({"task", "create", "--title", "SEEDWORD by command"});
    command({"task", "update", "T-001", "--title", "SEEDWORD by command"});
    command({"status"});
    ++rounds;
  }
  swapper.stop();
  EXPECT_GT(swapper.flips(), rounds) << "the swapper hardly ran";

  EXPECT_EQ(testing::listing(out_), outside);
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " answers held the other project's content, first: "
                             << leaks.front();
  EXPECT_FALSE(index_holds_marker());
  for (const std::string& err : refused) {
    EXPECT_TRUE(err.find("is a symbolic link; remove it") != std::string::npos ||
                err.find("path escapes project root") != std::string::npos)
        << err;
  }
  EXPECT_EQ(db("PRAGMA integrity_check"), "'ok'");
  ASSERT_FALSE(audit_ids_.empty());
  std::string ids;
  for (const std::string& id : audit_ids_) ids += (ids.empty() ? "'" : ", '") + id + "'";
  EXPECT_EQ(db(fmt::format("SELECT count(*) FROM audit_log WHERE id IN ({})", ids)),
            std::to_string(audit_ids_.size()));
  fs::remove(swap);
}

}  // namespace
}  // namespace corvane
