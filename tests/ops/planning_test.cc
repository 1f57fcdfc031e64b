// What the epic, sprint and milestone operations share: counter numbers, the shape of their
// audit entries, previews that match what is written, strict and checked updates, deletes and
// the undo records.
#include "ops/planning.h"

#include <gtest/gtest.h>

#include <limits>

#include "ops/planning_fixture.h"
#include "ops/undo.h"

namespace corvane {
namespace {

using testing::js;

// One row of the table behind these tests: each test loops over kinds() and builds its operation
// names, paths and file texts from the row, so one body serves all the kinds. For the epic row,
// op("create") gives "epic.create" and rel("EPIC-001") gives "epics/EPIC-001.md".
struct Kind {
  std::string name;  // "epic"
  std::string dir;   // "epics"
  std::string prefix;
  // Picks this kind's field of Counters; used as `c.*k.counter`, it lets the same code read and
  // set a different counter for each kind.
  std::uint64_t Counters::*counter;
  std::string create;  // a minimal create input
  // A minimal valid file of the kind holding `id` ("{}").
  std::string file;

  std::string op(std::string_view verb) const { return name + "." + std::string(verb); }
  std::string rel(std::string_view id) const { return dir + "/" + std::string(id) + ".md"; }
  // The pattern is known only at run time, so fmt::runtime is needed to get past fmt's
  // compile-time check. A literal brace in `file` would have to be doubled.
  std::string file_for(std::string_view id) const { return fmt::format(fmt::runtime(file), id); }
};

const std::vector<Kind>& kinds() {
  // Built once, on the first call, and alive until the program ends, so the references the loops
  // hold stay valid.
  static const std::vector<Kind> k = {
      {"epic", "epics", "EPIC", &Counters::epic, R"({"name": "E"})",
       "---\nid: {}\nname: E\n---\nbody\n"},
      {"sprint", "sprints", "SP", &Counters::sprint,
       R"({"name": "S", "start_date": "2024-05-01", "end_date": "2024-05-14"})",
       "---\nid: {}\nname: S\nstart_date: 2024-05-01\nend_date: 2024-05-14\n---\nbody\n"},
      {"milestone", "milestones", "MS", &Counters::milestone,
       R"({"name": "M", "date": "2024-06-30"})",
       "---\nid: {}\nname: M\ndate: 2024-06-30\n---\nbody\n"},
  };
  return k;
}

// The text with its timestamps blanked: a preview and the execution that follows it differ only
// there.
std::string without_times(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // `end` lands just past the newline, or at the end of the text when the last line has none, so
    // `at` moves forward each round and the loop ends.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with("created_at: ") || line.starts_with("updated_at: ")) {
      // Keeps the 11 characters of "created_at:" and drops the space, the time and the newline.
      // The next line then follows directly, which does no harm as both compared texts are cut
      // alike. A key present on one side only still shows as a difference.
      line = line.substr(0, 11);
    }
    out += line;
    at = end;
  }
  return out;
}

class PlanningTest : public testing::PlanningFixture {
 protected:
  // Loads all the counters and changes one, so the other kinds keep their numbers when the whole
  // set is saved.
  void set_counter(const Kind& k, std::uint64_t n) {
    Counters c = counters();
    c.*k.counter = n;
    set_counters(c);
  }
  std::uint64_t counter(const Kind& k) { return counters().*k.counter; }
};

TEST_F(PlanningTest, CreateTakesTheNextNumberAndRecordsOneEntry) {
  for (const Kind& k : kinds()) {
    // The counter holds the last number taken: 0 gives 001 and 41 gives 042. Numbers are padded to
    // three digits but not cut to them, so 999 gives 1000.
    for (auto [start, want] : {std::pair<std::uint64_t, std::string>{0, "001"},
                                 {41, "042"},
                                 {999, "1000"}}) {
      const std::string id = k.prefix + "-" + want;
      SCOPED_TRACE(id);
      set_counter(k, start);
      const std::size_t before = entries().size();
      auto r = run(k.op("create"), js(k.create));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      const std::string path = path_of(k.rel(id));
      // The extra parentheses keep the macro from splitting the braced value at its commas.
      EXPECT_EQ(r->mutating()->output, (json::Value{{"id", id}, {"path", path}}));
      EXPECT_EQ(counter(k), start + 1);
      auto rows = entries();
      ASSERT_EQ(rows.size(), before + 1);
      // Entries come newest first, so row 0 belongs to the create just run.
      EXPECT_EQ(rows[0].op_name, k.op("create"));
      EXPECT_EQ(rows[0].files_changed, std::vector<std::string>{path});
      EXPECT_EQ(rows[0].params_hash, ops::params_digest(js(k.create)));
      EXPECT_EQ(rows[0].undo_data, undo::encode_path(UndoCreate{path}));
    }
  }
}

// With the counter at 0, numbers 1 and 2 are taken by files, so create must step on to 3 and store
// 3, not 1. The files hold no valid entity, so it is their presence that counts, not their
// contents.
TEST_F(PlanningTest, CreateNeverReplacesAnExistingFile) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    // The counter lags behind files written by hand or by a sync.
    put(k.rel(k.prefix + "-001"), "mine");
    put(k.rel(k.prefix + "-002"), "also mine");
    // The preview has to skip the taken numbers just as the execution does, or it would show a
    // path that is not the one written.
    OperationPreview p = preview(k.op("create"), js(k.create));
    ASSERT_EQ(p.changes.size(), 1u);
    EXPECT_EQ(p.changes[0].path, path_of(k.rel(k.prefix + "-003")));
    EXPECT_EQ(ok(k.op("create"), js(k.create))["id"], k.prefix + "-003");
    EXPECT_EQ(counter(k), 3u);
    EXPECT_EQ(text(k.rel(k.prefix + "-001")), "mine");
    EXPECT_EQ(text(k.rel(k.prefix + "-002")), "also mine");
  }
}

// Unsigned addition would wrap to 0 without a sign and start the numbering again. The limit is
// reached in two ways: the counter is already at the maximum, or it is one below and a file holds
// the last number, so stepping past that file overflows.
TEST_F(PlanningTest, CounterOverflowWritesNothing) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Kind& k : kinds()) {
    for (bool last_taken : {false, true}) {
      SCOPED_TRACE(k.name + (last_taken ? " last number taken" : " at the maximum"));
      set_counter(k, last_taken ? kMax - 1 : kMax);
      if (last_taken) put(k.rel(fmt::format("{}-{}", k.prefix, kMax)), "x");
      // Read after set_counter, which itself rewrites project.json.
      const std::string before = text("project.json");
      const std::size_t audit = entries().size();
      const std::string want = "internal error: counter overflow: " + k.name;
      EXPECT_EQ(error(k.op("create"), js(k.create)), want);
      EXPECT_EQ(error(k.op("create"), js(k.create), true), want);
      EXPECT_EQ(text("project.json"), before);
      EXPECT_EQ(entries().size(), audit);
    }
  }
}

TEST_F(PlanningTest, PreviewsShowWhatExecuteWrites) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string id = k.prefix + "-001";
    // A preview must not use up a number, so project.json, where the counter lives, has to stay
    // the same to the byte.
    const std::string project = text("project.json");
    OperationPreview c = preview(k.op("create"), js(k.create));
    EXPECT_EQ(text("project.json"), project);
    EXPECT_FALSE(std::filesystem::exists(root_ / k.rel(id)));
    ASSERT_EQ(c.changes.size(), 1u);
    EXPECT_EQ(c.changes[0].kind, PreviewKind::Create);
    EXPECT_FALSE(c.changes[0].before.has_value());
    ok(k.op("create"), js(k.create));
    EXPECT_EQ(without_times(c.changes[0].after.value()), without_times(text(k.rel(id))));

    // Doubled braces come out of fmt as single ones: {"id": "EPIC-001", "name": "Renamed"}.
    const json::Value update = js(fmt::format(R"({{"id": "{}", "name": "Renamed"}})", id));
    const std::string before = text(k.rel(id));
    OperationPreview u = preview(k.op("update"), update);
    EXPECT_EQ(text(k.rel(id)), before);
    ASSERT_EQ(u.changes.size(), 1u);
    EXPECT_EQ(u.changes[0].kind, PreviewKind::Update);
    EXPECT_EQ(u.changes[0].path, path_of(k.rel(id)));
    // Compared with its times in place, since nothing writes the file between reading it and the
    // preview.
    EXPECT_EQ(u.changes[0].before, before);
    ok(k.op("update"), update);
    EXPECT_EQ(without_times(u.changes[0].after.value()), without_times(text(k.rel(id))));
    EXPECT_TRUE(testing::has_text(text(k.rel(id)), "name: Renamed"));

    const json::Value del = js(fmt::format(R"({{"id": "{}"}})", id));
    OperationPreview d = preview(k.op("delete"), del);
    ASSERT_EQ(d.changes.size(), 1u);
    EXPECT_EQ(d.changes[0].kind, PreviewKind::Delete);
    EXPECT_EQ(d.changes[0].before, text(k.rel(id)));
    EXPECT_FALSE(d.changes[0].after.has_value());
    EXPECT_TRUE(std::filesystem::exists(root_ / k.rel(id)));
  }
}

TEST_F(PlanningTest, UpdateRefusesAFileHoldingAnotherId) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string one = k.prefix + "-001";
    const std::string two = k.prefix + "-002";
    put(k.rel(one), k.file_for(two));
    // Gives the held id a file of its own: an update that chose its target by the id inside the
    // first file would overwrite this one, and the check below would show it.
    put(k.rel(two), k.file_for(two));
    const std::string two_text = text(k.rel(two));
    const std::string want = fmt::format("internal error: {} file {} holds id `{}`, not `{}`",
                                         k.name, path_of(k.rel(one)), two, one);
    const json::Value in = js(fmt::format(R"({{"id": "{}", "name": "X"}})", one));
    EXPECT_EQ(error(k.op("update"), in), want);
    EXPECT_EQ(error(k.op("update"), in, true), want);
    EXPECT_EQ(text(k.rel(two)), two_text);
    EXPECT_EQ(text(k.rel(one)), k.file_for(two));
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(PlanningTest, UpdateAndDeleteReadTheFileStrictly) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string id = k.prefix + "-001";
    std::string bad = k.file_for(id);
    // The bytes FF and FE cannot occur in UTF-8. They go into the body, leaving the front matter
    // well formed, so a reader that checked only the front matter or replaced bad bytes would let
    // the file through.
    bad.insert(bad.rfind("body"), "\xff\xfe ");
    put(k.rel(id), bad);
    const json::Value up = js(fmt::format(R"({{"id": "{}", "name": "X"}})", id));
    const json::Value del = js(fmt::format(R"({{"id": "{}"}})", id));
    for (auto [in, op, as_preview] : {std::tuple{up, k.op("update"), false},
                                      std::tuple{up, k.op("update"), true},
                                      std::tuple{del, k.op("delete"), false},
                                      std::tuple{del, k.op("delete"), true}}) {
      SCOPED_TRACE(op + (as_preview ? " preview" : ""));
      // Execution and preview must both refuse. Delete needs the exact text too, because its undo
      // record carries it.
      EXPECT_TRUE(testing::starts_with(error(op, in, as_preview),
                                       "filesystem error at " + path_of(k.rel(id)) + ": "));
    }
    EXPECT_EQ(text(k.rel(id)), bad);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(PlanningTest, RefusalsBeforeAnyFileIsTouched) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    for (std::string_view verb : {"update", "delete"}) {
      // The id becomes a file name, so it is checked before a path is made from it; an error
      // naming a file would mean the check came too late.
      EXPECT_EQ(error(k.op(verb), js(R"({"id": "../x"})")),
                "internal error: invalid id: id must not start with '.'");
      EXPECT_EQ(error(k.op(verb), js(R"({"id": ""})"), true),
                "internal error: invalid id: id must not be empty");
      EXPECT_TRUE(testing::starts_with(error(k.op(verb), js(R"({"id": "X-404"})")),
                                       "filesystem error at " + path_of(k.rel("X-404"))));
      EXPECT_TRUE(testing::starts_with(error(k.op(verb), js(R"({})")), "serialization error: "));
      EXPECT_TRUE(testing::starts_with(error(k.op(verb), js(R"("x")")), "serialization error: "));
    }
    // A name alone is enough to create an epic, so there it is the null that is refused: a null
    // body is not the same as a body left out.
    EXPECT_TRUE(testing::starts_with(error(k.op("create"), js(R"({"name": "n", "body": null})")),
                                     "serialization error: "));
    EXPECT_EQ(counter(k), 0u);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(PlanningTest, DeleteAndItsUndoBringTheFileAndRowsBack) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string id = ok(k.op("create"), js(k.create))["id"].get<std::string>();
    const std::string before = text(k.rel(id));
    // The index stores whole paths, so the pattern matches on the file name at their end.
    const std::string rows_sql =
        fmt::format("SELECT count(*) FROM files_meta WHERE path LIKE '%{}.md'", id);
    EXPECT_EQ(db(rows_sql), "1");
    ok(k.op("delete"), js(fmt::format(R"({{"id": "{}"}})", id)));
    EXPECT_FALSE(std::filesystem::exists(root_ / k.rel(id)));
    EXPECT_EQ(db(rows_sql), "0");
    auto rows = entries();
    ASSERT_FALSE(rows.empty());
    // The record holds the full text of the deleted file, which is all the undo has to rebuild it
    // from.
    EXPECT_EQ(rows[0].undo_data,
              undo::encode_path_before(UndoDelete{path_of(k.rel(id)), before}));

    ASSERT_TRUE(registry_.get(k.op("delete"))->undo(*ctx_, *rows[0].undo_data).has_value());
    EXPECT_EQ(text(k.rel(id)), before);
    // The undo has to index the file again as well as write it.
    EXPECT_EQ(db(rows_sql), "1");
  }
}

TEST_F(PlanningTest, UndoOfCreateAndUpdate) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string id = ok(k.op("create"), js(k.create))["id"].get<std::string>();
    const std::string created = text(k.rel(id));
    ok(k.op("update"), js(fmt::format(R"({{"id": "{}", "name": "Changed"}})", id)));
    auto rows = entries();
    // Earlier kinds leave their entries in the same log, so there may be more than two. Row 0 is
    // the update and row 1 the create, and they are undone in that order.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].undo_data,
              undo::encode_path_before(UndoUpdate{path_of(k.rel(id)), created}));
    ASSERT_TRUE(registry_.get(k.op("update"))->undo(*ctx_, *rows[0].undo_data).has_value());
    EXPECT_EQ(text(k.rel(id)), created);

    const auto& create_undo = registry_.get(k.op("create"));
    ASSERT_TRUE(create_undo->undo(*ctx_, *rows[1].undo_data).has_value());
    EXPECT_FALSE(std::filesystem::exists(root_ / k.rel(id)));
    // Already gone: still success.
    EXPECT_TRUE(create_undo->undo(*ctx_, *rows[1].undo_data).has_value());
  }
}

TEST_F(PlanningTest, UndoRefusesPathsOutsideTheProject) {
  const std::filesystem::path outside = dir_.write("outside.md", "precious");
  for (const Kind& k : kinds()) {
    for (std::string_view verb : {"create", "update", "delete"}) {
      // The second spelling begins with the project root but climbs out:
      // proj/epics/../../outside.md is outside.md beside proj. Comparing the start of the text
      // alone would accept it.
      for (const std::string& path :
           {path_text(outside), path_text(root_ / k.dir / "../../outside.md")}) {
        SCOPED_TRACE(k.op(verb) + " " + path);
        // Update and delete records are both a path with the earlier text, so one form serves the
        // two. An undo that went ahead would remove the outside file for create and overwrite it
        // for the others.
        const std::string record = verb == "create"
                                       ? undo::encode_path(UndoCreate{path})
                                       : undo::encode_path_before(UndoUpdate{path, "overwritten"});
        auto r = registry_.get(k.op(verb))->undo(*ctx_, record);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(testing::has_text(r.error().to_string(), ": path escapes project root"));
        EXPECT_EQ(testing::read_file(outside), "precious");
      }
    }
  }
}

TEST_F(PlanningTest, IdempotentReplayRunsOnce) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    // Each kind has its own key, such as "epic-key", so one kind's stored result cannot answer for
    // another.
    const RunOptions opts{k.name + "-key", false};
    auto first = run(k.op("create"), js(k.create), opts);
    auto again = run(k.op("create"), js(k.create), opts);
    ASSERT_TRUE(first.has_value() && again.has_value());
    EXPECT_EQ(first->to_json_value(), again->to_json_value());
    EXPECT_EQ(counter(k), 1u);
  }
  // Counted once after the loop: the project is shared, so one entry for each kind means that no
  // replay was recorded.
  EXPECT_EQ(entries().size(), kinds().size());
}

TEST(ProgressPct, OneDecimalHalvesAwayFromZero) {
  struct Case {
    std::int64_t part, whole;
    double want;
  };
  // 1/16 is 6.25, an exact half in binary, and gives 6.3 where rounding to even would give 6.2. A
  // zero or negative whole gives 0.0 instead of being divided by.
  for (const Case& c : {Case{0, 0, 0.0}, Case{1, 3, 33.3}, Case{2, 3, 66.7}, Case{1, 16, 6.3},
                        Case{1, 8, 12.5}, Case{3, 3, 100.0}, Case{5, -1, 0.0}}) {
    EXPECT_EQ(planning::progress_pct(c.part, c.whole), c.want) << c.part << "/" << c.whole;
  }
}

}  // namespace
}  // namespace corvane
