/*
 * Runs the read operations `search`, `audit.list` and `graph.read` against a project the fixture
 * sets up, and checks their results, filters, paging, refusals and previews. Tasks are made
 * through `task.create`, documents are written to disk and then indexed by hand, and audit rows go
 * straight into the index, so a test needs its data in place before its first read. The reads then
 * run through `ok`, `error` or `preview`, and in one test also through a pretty writer. The index
 * behind `ctx_` is the shared state: tests damage its rows or poison its lock to see how a read
 * fails. The last test looks only at a published schema and needs no project.
 */
#include "ops/query_ops.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "ops/mutation.h"
#include "ops/op_fixture.h"
#include "ops/runner.h"
#include "support/derived_rows.h"
#include "support/json.h"

namespace corvane {
namespace {

using testing::js;

class QueryOpsTest : public testing::OpFixture {
 protected:
  // Writes an audit row directly, so a test can choose its id, time and undo value. The lock is
  // released on return, leaving the index free for the next call. A failed ASSERT leaves only this
  // helper: the failure is recorded, but the calling test runs on.
  void insert_entry(AuditEntry e) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(audit::insert_entry(lock->conn(), e).has_value());
  }

  // Keeps the list's order and any duplicates, so comparing the result with an expected vector
  // also checks the sorting.
  static std::vector<std::string> ids_of(const json::Value& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item[key]);
    return out;
  }
};

TEST_F(QueryOpsTest, SearchReturnsABareListOfHits) {
  ok("task.create", js(R"({"title": "alpha one", "tags": ["x"]})"));
  ok("task.create", js(R"({"title": "alpha two"})"));
  ok("task.create", js(R"({"title": "beta"})"));
  dir_.write("proj/docs/alpha.md", "# Alpha doc\nalpha text\n");
  // The document was written straight to disk rather than by an operation, so it has to be indexed
  // here before a search can find it. Both paths name the same file, one from the temporary
  // directory and one from the project root.
  ASSERT_TRUE(
      mutation::reindex(*ctx_, mutation::IndexKind::Doc, root_ / "docs/alpha.md").has_value());

  // With `include_docs` left out, documents count: two tasks and one document match, and the task
  // titled beta does not. The next check shows that an explicit null means the same as leaving the
  // key out.
  json::Value all = ok("search", js(R"({"query": "alpha"})"));
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(ok("search", js(R"({"query": "alpha", "include_docs": null})")).size(), 3u);
  json::Value tasks = ok("search", js(R"({"query": "alpha", "include_docs": false})"));
  EXPECT_EQ(tasks.size(), 2u);
  for (const auto& hit : tasks) EXPECT_EQ(hit["kind"], "task");
  // An array gives the fields by position: query, limit, include_docs. It must equal the keyed
  // form with documents turned off.
  EXPECT_EQ(ok("search", js(R"(["alpha", 10, false])")), tasks);
  // An unknown key such as `page` is ignored, not refused.
  EXPECT_EQ(ok("search", js(R"({"query": "alpha", "page": 3})")), all);
  // A limit of 0 still yields one hit although three match, so it acts as a limit of 1.
  EXPECT_EQ(ok("search", js(R"({"query": "alpha", "limit": 0})")).size(), 1u);
  EXPECT_EQ(ok("search", js(R"({"query": "#x", "limit": 5000})")).size(), 1u);
  EXPECT_EQ(ok("search", js(R"({"query": "nothing-matches-this"})")), json::Value::array());
  EXPECT_EQ(ok("search", js(R"({"query": "", "include_docs": false})")).size(), 3u);
}

// A read run for its text gives the pretty text of the value it returns, and fails as it does.
TEST_F(QueryOpsTest, ReadsRunForTextGiveThePrettyTextOfTheirOutput) {
  // The quotes, backslash and accented letters here, the tab below and the four-byte character in
  // the document make the two ways of writing JSON agree on escaping as well as on layout.
  ok("task.create", js(R"({"title": "alpha \"caf\u00e9\" \\ one", "tags": ["x", "\u00e9"]})"));
  ok("task.create", js(R"({"title": "alpha two", "description": "tab\there"})"));
  ok("task.create", js(R"({"title": "beta", "depends_on": ["T-001"]})"));
  dir_.write("proj/docs/alpha.md", "# Alpha \xF0\x9F\x98\x80 doc\nalpha text\n");
  ASSERT_TRUE(
      mutation::reindex(*ctx_, mutation::IndexKind::Doc, root_ / "docs/alpha.md").has_value());

  // Runs a read that writes its text into `out` through the writer. On failure only the error is
  // returned, and whatever was already written is dropped with `out`.
  auto text = [&](std::string_view name, const json::Value& input) -> Result<std::string> {
    std::string out;
    json::PrettyWriter w(out);
    if (auto s = runner::run_read_pretty(*ctx_, registry_, name, input, w); !s) {
      return std::unexpected(s.error());
    }
    return out;
  };
  struct Case {
    std::string op;
    std::string input;
  };
  // The list includes reads that find nothing and a graph without edges, since empty arrays have a
  // pretty form of their own that must match too.
  const std::vector<Case> reads = {
      {"search", R"({"query": "alpha"})"},
      {"search", R"({"query": ""})"},
      {"search", R"({"query": "", "include_docs": false, "limit": 2})"},
      {"search", R"({"query": "nothing-matches-this"})"},
      {"audit.list", R"({})"},
      {"graph.read", R"({})"},
      {"graph.read", R"({"focus_id": "T-001", "depth": 1})"},
      {"graph.read", R"({"focus_id": "nowhere"})"},
      {"graph.read", R"({"relations": []})"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.op + " " + c.input);
    auto got = text(c.op, js(c.input));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, json::to_pretty(ok(c.op, js(c.input))));
  }
  // These cover a missing field, an empty positional list, a number one past the largest 32-bit
  // unsigned value (2^32) and an unknown operation. Each must give the same message on both paths.
  const std::vector<Case> refused = {
      {"search", R"({"limit": 5})"},
      {"search", R"([])"},
      {"graph.read", R"({"depth": 4294967296})"},
      {"no.such.op", R"({})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.op + " " + c.input);
    auto got = text(c.op, js(c.input));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), error(c.op, js(c.input)));
  }
  // A change is never made through the text path.
  auto create = text("task.create", js(R"({"title": "gamma"})"));
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().to_string(),
            "internal error: operation `task.create` is not read-only");
  // The error alone would not show that nothing was written, so a search for the title confirms
  // that no task was created.
  EXPECT_EQ(ok("search", js(R"({"query": "gamma"})")), json::Value::array());
}

TEST_F(QueryOpsTest, AuditListPagesNewestFirst) {
  auto entry = [](std::string id, std::string op, std::string actor, std::string ts,
                  std::optional<std::string> undo) {
    return AuditEntry{std::move(id), std::move(op), std::move(actor), "hash",
                      std::move(ts), {"/p/a.md"},   std::move(undo)};
  };
  // b and c share a timestamp, so the expected order d, c, b, a also fixes how ties fall: the
  // later inserted entry, which here also has the higher id, comes first.
  insert_entry(entry("a", "task.create", "cli", "2025-01-01T10:00:00+00:00", "{}"));
  insert_entry(entry("b", "task.update", "mcp:x", "2025-01-02T10:00:00+00:00", ""));
  insert_entry(entry("c", "task.update", "cli", "2025-01-02T10:00:00+00:00", std::nullopt));
  insert_entry(entry("d", "task.delete", "ui", "2025-01-03T10:00:00+00:00", "{}"));

  const json::Value all = ok("audit.list", js("{}"));
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"d", "c", "b", "a"}));
  // The client's shape: six fields, no digest and no undo bytes.
  EXPECT_EQ(all[3], js(R"({"id": "a", "op_name": "task.create", "actor": "cli",
                           "timestamp": "2025-01-01T10:00:00+00:00", "files_changed": ["/p/a.md"],
                           "has_undo": true})"));
  EXPECT_EQ(all[1]["has_undo"], false);
  EXPECT_EQ(all[2]["has_undo"], false);

  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // Each case picks from d, c, b, a. Limit 2 with offset 1 skips d and gives c, b, while an offset
  // past the end gives an empty list. A bare date sorts before every time on that day, so `until`
  // 2025-01-02 leaves out b and c at 10:00 and `since` 2025-01-02 keeps them. In the positional
  // form the fifth value is the limit.
  const std::vector<Case> cases = {
      {R"({"limit": 0})", {"d"}},
      {R"({"limit": 2, "offset": 1})", {"c", "b"}},
      {R"({"offset": 10})", {}},
      {R"({"actor": "cli"})", {"c", "a"}},
      {R"({"op_name": "task.update", "actor": null})", {"c", "b"}},
      {R"({"until": "2025-01-02"})", {"a"}},
      {R"({"since": "2025-01-02"})", {"d", "c", "b"}},
      {R"([null, null, null, null, 1])", {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ids_of(ok("audit.list", js(c.input))), c.want);
  }
}

TEST_F(QueryOpsTest, GraphReadSelectsKindsAndRelations) {
  ok("task.create", js(R"({"title": "a", "tags": ["t"]})"));
  ok("task.create", js(R"({"title": "b", "depends_on": ["T-001"]})"));
  const json::Value whole = ok("graph.read", js("{}"));
  ASSERT_TRUE(whole.contains("nodes") && whole.contains("edges"));
  // The three nodes are the two tasks and the tag; the two edges are the dependency and the link
  // from the first task to its tag.
  EXPECT_EQ(whole["nodes"].size(), 3u);
  EXPECT_EQ(whole["edges"].size(), 2u);
  EXPECT_EQ(ok("graph.read", js(R"({"focus_id": "T-002", "depth": 10})")),
            ok("graph.read", js(R"({"focus_id": "T-002", "depth": 3})")));
  // An empty list selects nothing, unlike a missing key, which selects everything. Empty `kinds`
  // leaves no nodes and so no edges, while empty `relations` drops the edges and keeps all three
  // nodes.
  const json::Value none = ok("graph.read", js(R"({"kinds": []})"));
  EXPECT_TRUE(none["nodes"].empty() && none["edges"].empty());
  const json::Value no_edges = ok("graph.read", js(R"({"relations": []})"));
  EXPECT_EQ(no_edges["nodes"].size(), 3u);
  EXPECT_TRUE(no_edges["edges"].empty());
}

// A derived row holding a value the indexer never writes fails the read with its row named and
// the way out; after that rebuild the read finds what it found before (a document's times are
// those of its indexing).
TEST_F(QueryOpsTest, RefusedStoredValueNamesItsRowUntilARebuild) {
  ok("task.create", js(R"({"title": "alpha one", "tags": ["x"]})"));
  ok("task.create", js(R"({"title": "alpha two", "depends_on": ["T-001"]})"));
  dir_.write("proj/docs/alpha.md", "# Alpha doc\nalpha text\n");
  ASSERT_TRUE(
      mutation::reindex(*ctx_, mutation::IndexKind::Doc, root_ / "docs/alpha.md").has_value());
  using testing::with_way_out;
  struct Case {
    std::string op;
    std::string input;
    std::string sql;
    std::string want;
  };
  const std::string task_list = R"({"query": "", "include_docs": false, "limit": 50})";
  const std::vector<Case> cases = {
      {"search", task_list,
       "PRAGMA ignore_check_constraints = ON; "
       "UPDATE tasks SET story_points = -5 WHERE id = 'T-001'; "
       "PRAGMA ignore_check_constraints = OFF",
       with_way_out("search error: column story_points holds -5, out of range for u32",
                    "row T-001 of table tasks")},
      {"search", R"({"query": "alpha"})", "UPDATE tasks SET status = x'00' WHERE id = 'T-002'",
       with_way_out("search error: column status holds blob, expected text",
                    "row T-002 of table tasks")},
      {"search", R"({"query": "alpha"})", "UPDATE docs SET title = x'00'",
       with_way_out("search error: column title holds blob, expected text",
                    "row " + path_text(root_ / "docs/alpha.md") + " of table docs")},
      {"graph.read", "{}",
       "PRAGMA ignore_check_constraints = ON; "
       "UPDATE tasks SET priority = x'00' WHERE id = 'T-002'; "
       "PRAGMA ignore_check_constraints = OFF",
       with_way_out("index error: column priority holds blob, expected text",
                    "row T-002 of table tasks")},
      {"graph.read", R"({"focus_id": "T-002"})", "UPDATE dependencies SET depends_on = x'00'",
       with_way_out("index error: column depends_on holds blob, expected text",
                    "row T-002 of table dependencies")},
  };
  // The task ids and document paths of the hits, or the node and edge ids of the graph.
  const auto found = [&](const Case& c) {
    const json::Value out = ok(c.op, js(c.input));
    std::vector<std::string> names;
    if (c.op == "search") {
      // A document hit has a null id, so its path stands in for it.
      for (const auto& hit : out) names.push_back(hit["id"].is_null() ? hit["path"] : hit["id"]);
      return names;
    }
    names = ids_of(out["nodes"]);
    for (std::string& edge : ids_of(out["edges"])) names.push_back(std::move(edge));
    return names;
  };
  // The order matters: the names are taken while the index is sound, then the row is damaged, the
  // read refused and the index rebuilt. The rebuild also clears the damage for the next case,
  // which starts by reading successfully.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.input);
    const std::vector<std::string> before = found(c);
    index_exec(c.sql);
    EXPECT_EQ(error(c.op, js(c.input)), c.want);
    ok("index.rebuild", json::Value::object());
    EXPECT_EQ(found(c), before);
  }
}

TEST_F(QueryOpsTest, RefusalsAndPreviews) {
  struct Case {
    std::string op;
    std::string input;
    std::string want;
  };
  // `want` is only a part of the expected message, so some cases give just the type name or the
  // variant that must appear in it.
  const std::vector<Case> cases = {
      {"search", R"({"limit": 5})", "serialization error: missing field `query`"},
      {"search", R"({"query": "x", "limit": -1})", "serialization error: invalid value"},
      {"search", R"([])", "invalid length 0, expected struct SearchInput"},
      {"search", R"("x")", "struct SearchInput"},
      {"audit.list", R"({"offset": 1.5})", "serialization error: invalid type"},
      {"audit.list", R"(7)", "struct AuditListInput"},
      {"graph.read", R"({"kinds": ["task", "milestone"]})", "unknown variant `milestone`"},
      {"graph.read", R"({"depth": 4294967296})", "serialization error: invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.input);
    const std::string refused = error(c.op, js(c.input));
    EXPECT_TRUE(testing::has_text(refused, c.want));
    // A preview fails as the read does.
    EXPECT_EQ(error(c.op, js(c.input), true), refused);
  }
  // One input serves all three: `search` requires `query`, and the other two accept it as well.
  // The preview is empty because a read changes nothing.
  for (const char* op : {"search", "audit.list", "graph.read"}) {
    EXPECT_EQ(preview(op, js(R"({"query": "x"})")), OperationPreview{});
  }
  {
    // The inner block releases the lock before the reads below try to take it. The poison outlasts
    // the release, so this step has to come after every check that needs a working index.
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    lock->poison();
  }
  for (const char* op : {"search", "audit.list", "graph.read"}) {
    // The input is one all three accept, so the error comes from the poisoned lock and not from
    // parsing.
    EXPECT_EQ(error(op, js(R"({"query": ""})")),
              "internal error: index mutex poisoned: poisoned lock: another task failed inside");
  }
}

TEST(AuditListOp, PublishesAListOfEntries) {
  const json::Value s = AuditListOp().output_schema();
  EXPECT_EQ(s["title"], "Array_of_AuditEntryDto");
  EXPECT_EQ(s["type"], "array");
  // The items point to a shared definition rather than spelling the entry out in place. That
  // definition requires the same six fields that `AuditListPagesNewestFirst` finds in a returned
  // entry.
  EXPECT_EQ(s["items"], js(R"({"$ref": "#/$defs/AuditEntryDto"})"));
  EXPECT_EQ(s["$defs"]["AuditEntryDto"]["required"],
            js(R"(["id", "op_name", "actor", "timestamp", "files_changed", "has_undo"])"));
}

}  // namespace
}  // namespace corvane
