/*
 * Builds graphs from rows written with plain SQL into a test index and compares nodes, edges,
 * dates and error texts with fixed expectations. Tests on the GraphIndex fixture first write rows
 * through exec and then read them back through conn(), so rows must be in place before a build.
 * The focused build and the written text are also checked against a second way of getting the same
 * result: cutting the whole graph, and printing the serialized one. The cutting and edge date
 * functions work on plain node and edge lists, so they have tests that need no database.
 */
#include "graph/builder.h"

#include <gtest/gtest.h>

#include "index/index_db.h"
#include "support/derived_rows.h"
#include "support/locked_index.h"
#include "support/temp_dir.h"

namespace corvane::graph::builder {
namespace {

using testing::TempDir;
using Texts = std::vector<std::string>;

// Keeps the order of the graph, so a comparison with a list of ids checks the sorting as well as
// the membership.
Texts node_ids(const Graph& g) {
  Texts out;
  for (const GraphNode& n : g.nodes) out.push_back(n.id);
  return out;
}

Texts edge_ids(const Graph& g) {
  Texts out;
  for (const GraphEdge& e : g.edges) out.push_back(e.id);
  return out;
}

// Supplies row writers and a checked build on top of the index connection. Each TEST_F gets its
// own fixture object, and a test that wants the shared sample data has to call fill itself.
class GraphIndex : public testing::LockedIndexTest {
 protected:
  // Pastes its arguments straight into the SQL text, so neither the id nor the date may hold a
  // single quote. The path and title are derived from the id: T-1 becomes /t/T-1.md and "Title
  // T-1". The same date serves as created_at and updated_at.
  void add_task(std::string_view id, std::string_view created_at, std::string_view extra = {}) {
    exec(fmt::format(
        "INSERT INTO tasks (id, path, project, title, body, status, priority, created_at, "
        "updated_at, content_hash) VALUES ('{0}', '/t/{0}.md', 'P', 'Title {0}', '', 'todo', "
        "'medium', '{1}', '{1}', 'h'){2}",
        id, created_at, extra));
  }

  // Uses EXPECT because ASSERT cannot return from a function that yields a value. After a failed
  // build the test goes on with an empty graph, so further mismatches may follow the first
  // message. The error text is evaluated when the check fails, which keeps error() from being
  // called on a good result.
  Graph build(const GraphReadInput& input = {}) {
    auto g = build_graph(conn(), input);
    EXPECT_TRUE(g.has_value()) << g.error().to_string();
    return g.value_or(Graph{});
  }

  // Three tasks, two documents, three tags (one unused), two epics of the same name and one
  // without dates, and links of every relation, some pointing at ids that are not nodes.
  void fill() {
    // The rows go in out of id order, so a result sorted by id cannot come from insertion order
    // alone.
    add_task("T-2", "2024-02-01T00:00:00Z");
    add_task("T-1", "2024-01-01T00:00:00Z");
    add_task("T-3", "2024-03-01T00:00:00+00:00");
    // Tasks refer to epics by name, so both epics called Launch take in T-2 and T-3. The empty
    // status of T-2 and the empty color of EPIC-2 are there to be treated like absent values. The
    // wikilink to EPIC-1 lacks the "epic:" prefix of the node id and therefore matches no node.
    exec(R"sql(
      UPDATE tasks SET status = 'in-progress', priority = 'high', epic = 'Alpha' WHERE id = 'T-1';
      UPDATE tasks SET status = '', epic = 'Launch' WHERE id = 'T-2';
      UPDATE tasks SET epic = 'Launch' WHERE id = 'T-3';
      INSERT INTO docs (path, project, title, body, created_at, updated_at, content_hash) VALUES
        ('/d/b.md', 'P', NULL, '', NULL, '2024-05-01T00:00:00+00:00', 'h'),
        ('/d/a.md', 'P', 'Alpha', '', '2024-04-01T00:00:00+00:00', '2024-05-01T00:00:00+00:00', 'h');
      INSERT INTO tags (name) VALUES ('web'), ('api'), ('unused');
      INSERT INTO task_tags (task_id, tag) VALUES ('T-2', 'web'), ('T-1', 'web'), ('T-3', 'api');
      INSERT INTO epics (id, path, name, status, color, created_at, updated_at, content_hash) VALUES
        ('EPIC-1', '/e/1.md', 'Launch', NULL, '#0a0', '2023-12-01T00:00:00Z', NULL, 'h'),
        ('EPIC-2', '/e/2.md', 'Launch', 'open', '', NULL, NULL, 'h'),
        ('EPIC-3', '/e/3.md', 'Alpha', NULL, NULL, NULL, '2024-06-01T00:00:00Z', 'h');
      INSERT INTO dependencies (task_id, depends_on) VALUES
        ('T-2', 'T-1'), ('T-3', 'T-2'), ('T-3', 'T-404');
      INSERT INTO wikilinks (src_id, target_id) VALUES
        ('T-1', 'T-3'), ('T-1', 'nowhere'), ('T-1', 'EPIC-1');
    )sql");
  }
};

TEST_F(GraphIndex, WholeGraphInItsFixedOrder) {
  fill();
  const Graph g = build();
  // Nodes come grouped as tasks, documents, tags and epics. Epics are sorted by name and then by
  // id, which puts EPIC-3 (Alpha) before the two named Launch.
  EXPECT_EQ(node_ids(g), (Texts{"T-1", "T-2", "T-3", "/d/a.md", "/d/b.md", "tag:api", "tag:unused",
                                "tag:web", "epic:EPIC-3", "epic:EPIC-1", "epic:EPIC-2"}));
  // Edges come grouped as dependencies, wikilinks, tag members and epic members. Epic edges follow
  // the epic id, so EPIC-3 is last here although its node comes first. The links to T-404, nowhere
  // and EPIC-1 are dropped because their target is not a node.
  EXPECT_EQ(edge_ids(g),
            (Texts{"dep:T-2->T-1", "dep:T-3->T-2", "wiki:T-1->T-3", "tag:T-1->tag:web",
                   "tag:T-2->tag:web", "tag:T-3->tag:api", "epic:EPIC-1->T-2", "epic:EPIC-1->T-3",
                   "epic:EPIC-2->T-2", "epic:EPIC-2->T-3", "epic:EPIC-3->T-1"}));

  // Shows the fallbacks for missing values. The document b.md has no title and no created_at, so
  // it takes its path as label and its updated_at as date. EPIC-3 also falls back to updated_at,
  // while EPIC-2 has neither date and takes the earliest task date, 2024-01-01, as does the unused
  // tag. The status 'open' of EPIC-2 is not carried into its node. An edge takes the later date of
  // its two ends: EPIC-3->T-1 gets June from the epic, not January from the task.
  const auto want = json::parse(R"({"nodes": [
    {"id": "T-1", "kind": "task", "label": "Title T-1", "status": "in-progress",
     "priority": "high", "created_at": "2024-01-01T00:00:00Z"},
    {"id": "T-2", "kind": "task", "label": "Title T-2", "priority": "medium",
     "created_at": "2024-02-01T00:00:00Z"},
    {"id": "T-3", "kind": "task", "label": "Title T-3", "status": "todo", "priority": "medium",
     "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "/d/a.md", "kind": "doc", "label": "Alpha", "created_at": "2024-04-01T00:00:00+00:00"},
    {"id": "/d/b.md", "kind": "doc", "label": "/d/b.md", "created_at": "2024-05-01T00:00:00+00:00"},
    {"id": "tag:api", "kind": "tag", "label": "#api", "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "tag:unused", "kind": "tag", "label": "#unused", "created_at": "2024-01-01T00:00:00Z"},
    {"id": "tag:web", "kind": "tag", "label": "#web", "created_at": "2024-01-01T00:00:00Z"},
    {"id": "epic:EPIC-3", "kind": "epic", "label": "Alpha", "created_at": "2024-06-01T00:00:00Z"},
    {"id": "epic:EPIC-1", "kind": "epic", "label": "Launch", "color": "#0a0",
     "created_at": "2023-12-01T00:00:00Z"},
    {"id": "epic:EPIC-2", "kind": "epic", "label": "Launch", "created_at": "2024-01-01T00:00:00Z"}
  ], "edges": [
    {"id": "dep:T-2->T-1", "source": "T-2", "target": "T-1", "relation": "depends-on",
     "created_at": "2024-02-01T00:00:00Z"},
    {"id": "dep:T-3->T-2", "source": "T-3", "target": "T-2", "relation": "depends-on",
     "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "wiki:T-1->T-3", "source": "T-1", "target": "T-3", "relation": "wikilink",
     "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "tag:T-1->tag:web", "source": "T-1", "target": "tag:web", "relation": "tag-member",
     "created_at": "2024-01-01T00:00:00Z"},
    {"id": "tag:T-2->tag:web", "source": "T-2", "target": "tag:web", "relation": "tag-member",
     "created_at": "2024-02-01T00:00:00Z"},
    {"id": "tag:T-3->tag:api", "source": "T-3", "target": "tag:api", "relation": "tag-member",
     "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "epic:EPIC-1->T-2", "source": "epic:EPIC-1", "target": "T-2",
     "relation": "epic-member", "created_at": "2024-02-01T00:00:00Z"},
    {"id": "epic:EPIC-1->T-3", "source": "epic:EPIC-1", "target": "T-3",
     "relation": "epic-member", "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "epic:EPIC-2->T-2", "source": "epic:EPIC-2", "target": "T-2",
     "relation": "epic-member", "created_at": "2024-02-01T00:00:00Z"},
    {"id": "epic:EPIC-2->T-3", "source": "epic:EPIC-2", "target": "T-3",
     "relation": "epic-member", "created_at": "2024-03-01T00:00:00+00:00"},
    {"id": "epic:EPIC-3->T-1", "source": "epic:EPIC-3", "target": "T-1",
     "relation": "epic-member", "created_at": "2024-06-01T00:00:00Z"}
  ]})");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(g.serialize(), *want) << g.serialize().dump(2);
}

TEST_F(GraphIndex, KindsAndRelationsSelectWhatIsBuilt) {
  fill();
  struct Case {
    std::string name;
    GraphReadInput input;
    Texts nodes;
    Texts edges;
  };
  // A list that is set but empty selects nothing, whereas an unset one selects everything. An edge
  // needs both of its ends among the chosen kinds, so picking tasks alone drops tag and epic edges
  // without naming any relation. Choosing no relations still leaves the nodes. In the last row the
  // order asked for is tags before tasks, but the output keeps its fixed order.
  const std::vector<Case> cases = {
      {"tasks only keep task-to-task edges",
       {.kinds = std::vector{NodeKind::Task}},
       {"T-1", "T-2", "T-3"},
       {"dep:T-2->T-1", "dep:T-3->T-2", "wiki:T-1->T-3"}},
      {"no kinds", {.kinds = std::vector<NodeKind>{}}, {}, {}},
      {"no relations",
       {.kinds = std::vector{NodeKind::Task, NodeKind::Doc}, .relations = std::vector<Relation>{}},
       {"T-1", "T-2", "T-3", "/d/a.md", "/d/b.md"},
       {}},
      {"duplicates collapse and order does not matter",
       {.kinds = std::vector{NodeKind::Tag, NodeKind::Task, NodeKind::Tag},
        .relations = std::vector{Relation::TagMember, Relation::DependsOn, Relation::TagMember}},
       {"T-1", "T-2", "T-3", "tag:api", "tag:unused", "tag:web"},
       {"dep:T-2->T-1", "dep:T-3->T-2", "tag:T-1->tag:web", "tag:T-2->tag:web",
        "tag:T-3->tag:api"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = build(c.input);
    EXPECT_EQ(node_ids(g), c.nodes);
    EXPECT_EQ(edge_ids(g), c.edges);
  }
}

// Tag dates come from the task rows already read when tasks are nodes too, else from a join;
// both give the smallest created_at in byte order among the tasks carrying the tag.
TEST_F(GraphIndex, TagDatesAgreeWithAndWithoutTaskNodes) {
  add_task("T-1", "2024-01-01T00:00:00Z");
  add_task("T-2", "2024-01-01T00:00:00+00:00");
  add_task("T-3", "2023-06-01T00:00:00Z");
  exec(R"sql(
    INSERT INTO tags (name) VALUES ('both'), ('late'), ('none'), ('orphan');
    INSERT INTO task_tags (task_id, tag) VALUES ('T-1', 'both'), ('T-2', 'both'), ('T-1', 'late');
    PRAGMA foreign_keys = OFF;
    INSERT INTO task_tags (task_id, tag) VALUES ('T-404', 'orphan'), ('T-3', 'no-such-tag');
    PRAGMA foreign_keys = ON;
  )sql");
  auto tag_nodes = [](const Graph& g) {
    std::vector<GraphNode> out;
    for (const GraphNode& n : g.nodes) {
      if (n.kind == NodeKind::Tag) out.push_back(n);
    }
    return out;
  };
  const auto with_tasks = tag_nodes(build({.kinds = std::vector{NodeKind::Task, NodeKind::Tag}}));
  const auto alone = tag_nodes(build({.kinds = std::vector{NodeKind::Tag}}));
  // Compares whole nodes, so a difference in order, label or date between the two ways of reading
  // would show.
  EXPECT_EQ(with_tasks, alone);
  Texts dates;
  for (const GraphNode& n : alone) dates.push_back(n.id + " " + n.created_at);
  // "+" sorts before "Z"; tags without a task of their own take the earliest task date.
  EXPECT_EQ(dates, (Texts{"tag:both 2024-01-01T00:00:00+00:00", "tag:late 2024-01-01T00:00:00Z",
                          "tag:none 2023-06-01T00:00:00Z", "tag:orphan 2023-06-01T00:00:00Z"}));
}

TEST_F(GraphIndex, FocusKeepsTheNeighbourhood) {
  // A chain T-1 <- T-2 <- T-3 <- T-4 <- T-5 and a tag on T-5.
  for (int i = 1; i <= 5; ++i) add_task(fmt::format("T-{}", i), "2024-01-01T00:00:00Z");
  exec(R"sql(
    INSERT INTO dependencies (task_id, depends_on) VALUES
      ('T-2', 'T-1'), ('T-3', 'T-2'), ('T-4', 'T-3'), ('T-5', 'T-4');
    INSERT INTO tags (name) VALUES ('x');
    INSERT INTO task_tags (task_id, tag) VALUES ('T-5', 'x');
  )sql");
  struct Case {
    std::string name;
    GraphReadInput input;
    Texts nodes;
    Texts edges;
  };
  // The sizes of the results pin the limits. From T-3 the default depth reaches T-1 and T-5 but
  // not tag:x, which is a third hop away, so the default is 2. From T-1 a depth of 9 stops at T-4,
  // three hops out. A walk uses the selected relations alone, so tag:x stays by itself when tag
  // membership is left out. An unknown focus gives an empty graph and not an error.
  const std::vector<Case> cases = {
      {"two hops by default, both directions",
       {.focus_id = "T-3"},
       {"T-1", "T-2", "T-3", "T-4", "T-5"},
       {"dep:T-2->T-1", "dep:T-3->T-2", "dep:T-4->T-3", "dep:T-5->T-4"}},
      {"depth 1",
       {.focus_id = "T-3", .depth = 1},
       {"T-2", "T-3", "T-4"},
       {"dep:T-3->T-2", "dep:T-4->T-3"}},
      {"depth 0", {.focus_id = "T-3", .depth = 0}, {"T-3"}, {}},
      {"depth above 3 counts as 3",
       {.focus_id = "T-1", .depth = 9},
       {"T-1", "T-2", "T-3", "T-4"},
       {"dep:T-2->T-1", "dep:T-3->T-2", "dep:T-4->T-3"}},
      {"tag focus", {.focus_id = "tag:x", .depth = 1}, {"T-5", "tag:x"}, {"tag:T-5->tag:x"}},
      {"relations narrow the walk",
       {.focus_id = "tag:x", .relations = std::vector{Relation::DependsOn}},
       {"tag:x"},
       {}},
      {"unknown focus", {.focus_id = "T-404"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = build(c.input);
    EXPECT_EQ(node_ids(g), c.nodes);
    EXPECT_EQ(edge_ids(g), c.edges);
  }
}

// A focused build reads only the neighbourhood; it must give exactly what cutting the whole
// graph gives, for every focus, depth, kind and relation choice, with links between every kind
// of node and to ids that are not nodes.
TEST_F(GraphIndex, FocusedBuildEqualsTheCutWholeGraph) {
  fill();
  // Adds the links that fill leaves out: from document to task, to document and to epic, from a
  // task to itself, and a dependency whose target is the id of a tag node. The tag name holds both
  // kinds of quote, so an id pasted unescaped into SQL or JSON would break the comparison.
  exec(R"sql(
    INSERT INTO wikilinks (src_id, target_id) VALUES
      ('/d/a.md', 'T-2'), ('/d/b.md', '/d/a.md'), ('/d/a.md', 'epic:EPIC-1');
    INSERT INTO dependencies (task_id, depends_on) VALUES ('T-1', 'T-1'), ('T-1', 'tag:api');
    INSERT INTO tags (name) VALUES ('it''s "q"');
    INSERT INTO task_tags (task_id, tag) VALUES ('T-1', 'it''s "q"');
  )sql");
  const std::vector<std::optional<std::vector<NodeKind>>> kinds = {
      std::nullopt,
      std::vector{NodeKind::Task, NodeKind::Tag},
      std::vector{NodeKind::Task, NodeKind::Doc},
      std::vector{NodeKind::Epic, NodeKind::Doc},
  };
  const std::vector<std::optional<std::vector<Relation>>> relations = {
      std::nullopt,
      std::vector{Relation::EpicMember},
      std::vector{Relation::Wikilink, Relation::TagMember},
  };
  // The last two ids name no node, so the empty result is compared as well. With 4 kind choices, 3
  // relation choices, 14 focuses and 4 depths the loops make 672 comparisons.
  const Texts focuses = {"T-1",         "T-2",         "T-3",     "/d/a.md",        "/d/b.md",
                         "tag:api",     "tag:unused",  "tag:web", "tag:it's \"q\"", "epic:EPIC-1",
                         "epic:EPIC-2", "epic:EPIC-3", "T-404",   "nowhere"};
  for (const auto& k : kinds) {
    for (const auto& r : relations) {
      // Does not depend on focus or depth, so one whole graph serves as the reference for all of
      // the cuts below.
      const Graph whole = build({.kinds = k, .relations = r});
      for (const std::string& focus : focuses) {
        for (std::uint32_t depth = 0; depth <= 3; ++depth) {
          // The 9 marks an unset choice in the trace; it cannot be mistaken for a size, as the
          // lists above hold at most two entries.
          SCOPED_TRACE(fmt::format("kinds {} relations {} focus {} depth {}", k ? k->size() : 9,
                                   r ? r->size() : 9, focus, depth));
          const Graph want = neighbourhood(whole.nodes, whole.edges, focus, depth);
          const Graph got = build({.focus_id = focus, .depth = depth, .kinds = k, .relations = r});
          EXPECT_EQ(got.serialize(), want.serialize());
        }
      }
    }
  }
}

// The written text is the pretty text of the built graph, for whole, focused, cut and empty
// graphs, after what the text already held; a failed build leaves the text as it was.
TEST_F(GraphIndex, WrittenGraphIsThePrettyTextOfTheBuiltGraph) {
  fill();
  // Brings in a double quote, a backslash and a tab, which JSON text has to escape, and a letter
  // outside ASCII, so the writer and the printer have to treat them alike.
  exec(R"sql(
    INSERT INTO tags (name) VALUES ('it''s "q"\');
    INSERT INTO task_tags (task_id, tag) VALUES ('T-1', 'it''s "q"\');
    UPDATE tasks SET title = 'tab' || char(9) || 'and é' WHERE id = 'T-3';
  )sql");
  const std::vector<GraphReadInput> inputs = {
      {},
      {.focus_id = "T-2", .depth = 1},
      {.focus_id = "tag:web"},
      {.focus_id = "nowhere"},
      {.kinds = std::vector{NodeKind::Task, NodeKind::Epic}},
      {.relations = std::vector<Relation>{}},
      {.kinds = std::vector<NodeKind>{}},
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    // Starting from text that is not empty shows that the writer appends and does not overwrite.
    std::string out = "before";
    json::PrettyWriter w(out);
    ASSERT_TRUE(write_graph(conn(), inputs[i], w).has_value());
    EXPECT_EQ(out, "before" + json::to_pretty(build(inputs[i]).serialize()));
  }
  // SQLite keeps a blob as a blob even in a text column, so this row can be stored but not read as
  // text. Only an edge row is spoiled and the nodes stay readable, so a writer that put out text
  // before it had read all rows would leave part of a graph behind "before".
  exec("UPDATE dependencies SET depends_on = x'00' WHERE task_id = 'T-2'");
  std::string out = "before";
  json::PrettyWriter w(out);
  auto s = write_graph(conn(), {}, w);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), OpError::Kind::Index);
  EXPECT_EQ(out, "before");
}

TEST(Neighbourhood, SelfLoopAndOutermostEdges) {
  auto node = [](std::string id) { return GraphNode{.id = std::move(id), .created_at = "c"}; };
  auto edge = [](std::string s, std::string t) {
    return GraphEdge{.id = s + "->" + t, .source = s, .target = t, .created_at = "c"};
  };
  const std::vector<GraphNode> nodes = {node("a"), node("b"), node("c"), node("d")};
  const std::vector<GraphEdge> edges = {edge("a", "a"), edge("a", "b"), edge("a", "c"),
                                        edge("b", "c"), edge("c", "d")};
  // At depth 0 just the focus is left, and the loop a->a stays because both of its ends are that
  // node.
  Graph g = neighbourhood(nodes, edges, "a", 0);
  EXPECT_EQ(node_ids(g), (Texts{"a"}));
  EXPECT_EQ(edge_ids(g), (Texts{"a->a"}));
  // b and c are both one hop away; the edge between them is kept.
  g = neighbourhood(nodes, edges, "a", 1);
  EXPECT_EQ(node_ids(g), (Texts{"a", "b", "c"}));
  // The edge c->d is missing because d is two hops from a; an edge is kept when both of its ends
  // are.
  EXPECT_EQ(edge_ids(g), (Texts{"a->a", "a->b", "a->c", "b->c"}));
}

// With no task in the index there is no earliest task date to fall back on, so the tag is dated by
// the clock.
TEST_F(GraphIndex, FallbackCreatedAtWithoutTasksIsNow) {
  exec("INSERT INTO tags (name) VALUES ('lonely')");
  const Instant before = Instant::now();
  const Graph g = build();
  ASSERT_EQ(g.nodes.size(), 1u);
  const std::string& at = g.nodes[0].created_at;
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  auto parsed = Instant::parse_rfc3339(at);
  ASSERT_TRUE(parsed.has_value()) << at;
  // The date text may hold whole seconds. A build at 12:00:05.7 would then give 12:00:05, which is
  // earlier than the untruncated start, so the start is cut to seconds before comparing.
  EXPECT_GE(*parsed, before.truncated_to_seconds());
}

TEST(EdgeCreatedAt, LaterEndWinsComparedAsInstants) {
  struct Case {
    std::string name;
    std::string source;
    std::string target;
    std::string want;
  };
  // The dates are compared as points in time, not as text. In "later by offset only" the source
  // 00:30+01:00 is 23:30 UTC on the day before, so the target at 00:00Z wins although its text
  // sorts lower. The winner keeps its own spelling. On a tie, or when either end does not parse,
  // the source's text is returned, even if it is the unreadable one.
  const std::vector<Case> cases = {
      {"later target", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00+01:00",
       "2024-02-01T00:00:00+01:00"},
      {"same instant keeps the source", "2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00Z",
       "2024-01-01T01:00:00+01:00"},
      {"earlier target", "2024-02-01T00:00:00Z", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"},
      {"later by offset only", "2024-01-01T00:30:00+01:00", "2024-01-01T00:00:00Z",
       "2024-01-01T00:00:00Z"},
      {"source does not parse", "someday", "2024-01-01T00:00:00Z", "someday"},
      {"target does not parse", "2024-01-01T00:00:00Z", "later", "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GraphNode> nodes = {{.id = "s", .created_at = c.source},
                                          {.id = "t", .created_at = c.target}};
    const CreatedAtMap map = created_at_by_id(nodes);
    EXPECT_EQ(edge_created_at(map, "s", "t"), c.want);
  }
  const std::vector<GraphNode> nodes = {{.id = "s", .created_at = "2024-01-01T00:00:00Z"}};
  const CreatedAtMap map = created_at_by_id(nodes);
  // The two ends are not treated alike: without the target the source's date still stands, but
  // without the source the result is empty even though the target has a date.
  EXPECT_EQ(edge_created_at(map, "s", "missing"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(edge_created_at(map, "missing", "s"), "");
}

TEST_F(GraphIndex, UnreadableRowsFailTheWholeBuild) {
  struct Case {
    std::string name;
    std::string sql;
    GraphReadInput input;
  };
  const std::vector<Case> cases = {
      {"missing table", "DROP TABLE wikilinks", {}},
      {"blob title", "UPDATE tasks SET title = x'00'", {}},
      {"blob edge end", "UPDATE dependencies SET depends_on = x'00'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint confines the damage to one case. ROLLBACK TO undoes the changes but leaves the
    // savepoint open, so RELEASE has to follow. SQLite rolls back schema changes too, which brings
    // the dropped table back.
    exec("SAVEPOINT s");
    add_task("T-1", "2024-01-01T00:00:00Z");
    // Gives the edge case a row to spoil; without it the UPDATE would match nothing and the build
    // would succeed.
    exec("INSERT INTO dependencies (task_id, depends_on) VALUES ('T-1', 'T-1')");
    exec(c.sql);
    auto g = build_graph(conn(), c.input);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), OpError::Kind::Index) << g.error().to_string();
    exec("ROLLBACK TO s; RELEASE s");
  }
}

// A value the indexer never writes names the table it comes from, the row where one column of it
// names it, and the way out.
TEST_F(GraphIndex, RefusedStoredValueNamesItsRowAndTheWayOut) {
  fill();
  using testing::with_way_out;
  // These inputs steer the build to other ways of reading the same tables. A focused build must
  // report the same text as a whole one. Tags without task nodes get their dates from a join, and
  // epics without task nodes still have the ids of their member tasks read for the edges.
  const GraphReadInput focus_t2{.focus_id = "T-2", .depth = 1};
  const GraphReadInput tags_only{.kinds = std::vector{NodeKind::Tag}};
  const GraphReadInput epic_members{.kinds = std::vector{NodeKind::Epic},
                                    .relations = std::vector{Relation::EpicMember}};
  struct Case {
    std::string name;
    std::string sql;
    GraphReadInput input;
    std::string want;
  };
  // The message names the row when its key can still be read, and says "a row of table" when the
  // key itself is spoiled or the value is an aggregate. The column is given as the query spells
  // it, hence COALESCE(title, path). Where the id of T-1 is changed, its task_tags rows go first
  // because they refer to it. The date case spoils both tasks tagged 'web': SQLite sorts blobs
  // after text, so MIN would still find a readable date if one were left.
  const std::vector<Case> cases = {
      {"task status",
       "UPDATE tasks SET status = x'00' WHERE id = 'T-2'",
       {},
       with_way_out("index error: column status holds blob, expected text",
                    "row T-2 of table tasks")},
      {"task status, focused", "UPDATE tasks SET status = x'00' WHERE id = 'T-2'", focus_t2,
       with_way_out("index error: column status holds blob, expected text",
                    "row T-2 of table tasks")},
      {"task id that names nothing",
       "DELETE FROM task_tags WHERE task_id = 'T-1'; UPDATE tasks SET id = NULL WHERE id = 'T-1'",
       {},
       with_way_out("index error: column id holds null, expected text", "a row of table tasks")},
      {"document title",
       "UPDATE docs SET title = x'00' WHERE path = '/d/a.md'",
       {},
       with_way_out("index error: column COALESCE(title, path) holds blob, expected text",
                    "row /d/a.md of table docs")},
      {"tag name",
       "INSERT INTO tags (name) VALUES (x'00')",
       {},
       with_way_out("index error: column name holds blob, expected text", "a row of table tags")},
      {"earliest date of a tag's tasks",
       "UPDATE tasks SET created_at = x'00' WHERE id IN ('T-1', 'T-2')", tags_only,
       with_way_out("index error: column MIN(t.created_at) holds blob, expected text",
                    "a row of table tasks")},
      {"epic color",
       "UPDATE epics SET color = x'00' WHERE id = 'EPIC-1'",
       {},
       with_way_out("index error: column color holds blob, expected text",
                    "row EPIC-1 of table epics")},
      {"dependency",
       "UPDATE dependencies SET depends_on = x'00' WHERE task_id = 'T-2'",
       {},
       with_way_out("index error: column depends_on holds blob, expected text",
                    "row T-2 of table dependencies")},
      {"dependency, focused", "UPDATE dependencies SET depends_on = x'00' WHERE task_id = 'T-2'",
       focus_t2,
       with_way_out("index error: column depends_on holds blob, expected text",
                    "row T-2 of table dependencies")},
      {"wikilink",
       "UPDATE wikilinks SET target_id = x'00' WHERE target_id = 'nowhere'",
       {},
       with_way_out("index error: column target_id holds blob, expected text",
                    "row T-1 of table wikilinks")},
      {"task of an epic",
       "DELETE FROM task_tags WHERE task_id = 'T-1'; UPDATE tasks SET id = x'00' WHERE id = 'T-1'",
       epic_members,
       with_way_out("index error: column id holds blob, expected text", "a row of table tasks")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sample rows are written once, before the loop, so each case has to hand them on
    // unspoiled.
    exec("SAVEPOINT s");
    exec(c.sql);
    auto g = build_graph(conn(), c.input);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().to_string(), c.want);
    exec("ROLLBACK TO s; RELEASE s");
  }
}

}  // namespace
}  // namespace corvane::graph::builder
