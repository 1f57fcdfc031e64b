#include "graph/builder.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "graph/types.h"

namespace corvane::graph::builder {
namespace {

constexpr std::array kAllKinds = {NodeKind::Task, NodeKind::Doc, NodeKind::Tag, NodeKind::Epic};
constexpr std::array kAllRelations = {Relation::DependsOn, Relation::Wikilink,
                                      Relation::TagMember, Relation::EpicMember};
constexpr std::uint32_t kDefaultDepth = 2;
constexpr std::uint32_t kMaxDepth = 3;

// A small set over the four values of an enumeration.
template <class E, std::size_t N>
class EnumSet {
 public:
  EnumSet(const std::optional<std::vector<E>>& chosen, const std::array<E, N>& all) {
    if (!chosen) {
      for (E e : all) add(e);
    } else {
      for (E e : *chosen) add(e);
    }
  }
  bool contains(E e) const { return (bits_ >> static_cast<unsigned>(e)) & 1U; }

 private:
  void add(E e) { bits_ |= 1U << static_cast<unsigned>(e); }
  unsigned bits_ = 0;
};

Result<std::optional<std::string>> nullable_text(const sqlite::Statement& row, int col) {
  if (row.column_is_null(col)) return std::optional<std::string>{};
  auto t = row.column_strict_text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// The smallest task created_at, or now when there is none or it cannot be read.
std::string fallback_created_at(sqlite::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT MIN(created_at) FROM tasks");
  if (stmt) {
    auto row = (*stmt)->step();
    if (row && *row) {
      auto text = (*stmt)->column_strict_text(0);
      if (text && !text->empty()) return std::move(*text);
    }
  }
  return Instant::now().to_offset();
}

// Runs one statement without parameters and hands each row to `on_row`.
template <class F>
Status each_row(sqlite::Connection& conn, std::string_view sql, F&& on_row) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = on_row(**stmt); !s) return s;
  }
}

Status load_nodes(sqlite::Connection& conn, NodeKind kind, const std::string& fallback,
                  std::vector<GraphNode>& nodes) {
  switch (kind) {
    case NodeKind::Task:
      return each_row(conn, "SELECT id, title, status, priority, created_at FROM tasks ORDER BY id",
                      [&](const sqlite::Statement& row) -> Status {
                        auto id = row.column_strict_text(0);
                        if (!id) return std::unexpected(std::move(id.error()));
                        auto title = row.column_strict_text(1);
                        if (!title) return std::unexpected(std::move(title.error()));
                        auto status = row.column_strict_text(2);
                        if (!status) return std::unexpected(std::move(status.error()));
                        auto priority = row.column_strict_text(3);
                        if (!priority) return std::unexpected(std::move(priority.error()));
                        auto created = row.column_strict_text(4);
                        if (!created) return std::unexpected(std::move(created.error()));
                        nodes.push_back(GraphNode{
                            .id = std::move(*id),
                            .kind = NodeKind::Task,
                            .label = std::move(*title),
                            .status = non_empty(std::move(*status)),
                            .priority = record::enum_from_name<TaskPriority>(*priority),
                            .created_at = std::move(*created),
                        });
                        return {};
                      });
    case NodeKind::Doc:
      return each_row(conn,
                      "SELECT path, COALESCE(title, path), COALESCE(created_at, updated_at) "
                      "FROM docs ORDER BY path",
                      [&](const sqlite::Statement& row) -> Status {
                        auto path = row.column_strict_text(0);
                        if (!path) return std::unexpected(std::move(path.error()));
                        auto label = row.column_strict_text(1);
                        if (!label) return std::unexpected(std::move(label.error()));
                        auto created = row.column_strict_text(2);
                        if (!created) return std::unexpected(std::move(created.error()));
                        nodes.push_back(GraphNode{.id = std::move(*path),
                                                  .kind = NodeKind::Doc,
                                                  .label = std::move(*label),
                                                  .created_at = std::move(*created)});
                        return {};
                      });
    case NodeKind::Tag:
      return each_row(conn,
                      "SELECT tg.name, MIN(t.created_at) FROM tags tg "
                      "LEFT JOIN task_tags tt ON tt.tag = tg.name "
                      "LEFT JOIN tasks t ON t.id = tt.task_id GROUP BY tg.name ORDER BY tg.name",
                      [&](const sqlite::Statement& row) -> Status {
                        auto name = row.column_strict_text(0);
                        if (!name) return std::unexpected(std::move(name.error()));
                        auto created = nullable_text(row, 1);
                        if (!created) return std::unexpected(std::move(created.error()));
                        nodes.push_back(GraphNode{
                            .id = "tag:" + *name,
                            .kind = NodeKind::Tag,
                            .label = "#" + *name,
                            .created_at = non_empty(std::move(*created)).value_or(fallback),
                        });
                        return {};
                      });
    case NodeKind::Epic:
      // Epic nodes carry no status; the column is read only to check it.
      return each_row(conn,
                      "SELECT id, name, status, color, COALESCE(created_at, updated_at) "
                      "FROM epics ORDER BY name",
                      [&](const sqlite::Statement& row) -> Status {
                        auto id = row.column_strict_text(0);
                        if (!id) return std::unexpected(std::move(id.error()));
                        auto name = row.column_strict_text(1);
                        if (!name) return std::unexpected(std::move(name.error()));
                        auto status = nullable_text(row, 2);
                        if (!status) return std::unexpected(std::move(status.error()));
                        auto color = nullable_text(row, 3);
                        if (!color) return std::unexpected(std::move(color.error()));
                        auto created = nullable_text(row, 4);
                        if (!created) return std::unexpected(std::move(created.error()));
                        nodes.push_back(GraphNode{
                            .id = "epic:" + *id,
                            .kind = NodeKind::Epic,
                            .label = std::move(*name),
                            .color = non_empty(std::move(*color)),
                            .created_at = non_empty(std::move(*created)).value_or(fallback),
                        });
                        return {};
                      });
  }
  return {};
}

struct EdgeRule {
  std::string_view sql;
  // Prefixes that turn the two selected ids into node ids, and the edge id's prefix.
  std::string_view source_prefix;
  std::string_view target_prefix;
  std::string_view id_prefix;
  // The column of the target id (the epic statement selects the unused name in between).
  int target_col;
};

EdgeRule edge_rule(Relation r) {
  switch (r) {
    case Relation::DependsOn:
      return {"SELECT task_id, depends_on FROM dependencies ORDER BY task_id, depends_on", "", "",
              "dep:", 1};
    case Relation::Wikilink:
      return {"SELECT src_id, target_id FROM wikilinks ORDER BY src_id, target_id", "", "",
              "wiki:", 1};
    case Relation::TagMember:
      return {"SELECT task_id, tag FROM task_tags ORDER BY task_id, tag", "", "tag:", "tag:", 1};
    case Relation::EpicMember:
      return {"SELECT e.id, e.name, t.id FROM epics e JOIN tasks t ON t.epic = e.name "
              "ORDER BY e.id, t.id",
              "epic:", "", "", 2};
  }
  return {};
}

Status load_edges(sqlite::Connection& conn, Relation relation, const CreatedAtMap& created,
                  std::vector<GraphEdge>& edges) {
  const EdgeRule rule = edge_rule(relation);
  std::string source, target;
  return each_row(conn, rule.sql, [&](const sqlite::Statement& row) -> Status {
    for (int col = 0; col <= rule.target_col; ++col) {
      auto text = row.column_strict_text(col);
      if (!text) return std::unexpected(std::move(text.error()));
      if (col == 0) source.assign(rule.source_prefix).append(*text);
      if (col == rule.target_col) target.assign(rule.target_prefix).append(*text);
    }
    if (!created.contains(source) || !created.contains(target)) return {};
    std::string id;
    id.reserve(rule.id_prefix.size() + source.size() + 2 + target.size());
    id.append(rule.id_prefix).append(source).append("->").append(target);
    std::string at = edge_created_at(created, source, target);
    edges.push_back(GraphEdge{std::move(id), source, target, relation, std::move(at)});
    return {};
  });
}

}  // namespace

CreatedAtMap created_at_by_id(const std::vector<GraphNode>& nodes) {
  CreatedAtMap out;
  out.reserve(nodes.size());
  for (const GraphNode& n : nodes) {
    std::optional<Instant> instant;
    if (auto t = Instant::parse_rfc3339(n.created_at)) instant = *t;
    out.insert_or_assign(std::string_view(n.id), CreatedAt{n.created_at, instant});
  }
  return out;
}

std::string edge_created_at(const CreatedAtMap& created, std::string_view source,
                            std::string_view target) {
  const auto s = created.find(source);
  const auto t = created.find(target);
  const std::string_view source_text = s != created.end() ? s->second.text : std::string_view();
  if (s != created.end() && t != created.end() && s->second.instant && t->second.instant &&
      *t->second.instant > *s->second.instant) {
    return std::string(t->second.text);
  }
  return std::string(source_text);
}

Graph neighbourhood(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges,
                    std::string_view focus_id, std::uint32_t depth) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> adjacent;
  for (const GraphEdge& e : edges) {
    adjacent[e.source].push_back(e.target);
    adjacent[e.target].push_back(e.source);
  }
  std::unordered_set<std::string_view> visited{focus_id};
  std::deque<std::pair<std::string_view, std::uint32_t>> queue{{focus_id, 0}};
  while (!queue.empty()) {
    const auto [id, hops] = queue.front();
    queue.pop_front();
    if (hops >= depth) continue;
    const auto it = adjacent.find(id);
    if (it == adjacent.end()) continue;
    for (std::string_view next : it->second) {
      if (visited.insert(next).second) queue.emplace_back(next, hops + 1);
    }
  }

  Graph out;
  for (const GraphNode& n : nodes) {
    if (visited.contains(n.id)) out.nodes.push_back(n);
  }
  for (const GraphEdge& e : edges) {
    if (visited.contains(e.source) && visited.contains(e.target)) out.edges.push_back(e);
  }
  return out;
}

Result<Graph> build_graph(sqlite::Connection& conn, const GraphReadInput& input) {
  const EnumSet kinds(input.kinds, kAllKinds);
  const EnumSet relations(input.relations, kAllRelations);
  const std::string fallback = fallback_created_at(conn);

  Graph graph;
  for (NodeKind kind : kAllKinds) {
    if (!kinds.contains(kind)) continue;
    if (auto s = load_nodes(conn, kind, fallback, graph.nodes); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }

  const CreatedAtMap created = created_at_by_id(graph.nodes);
  for (Relation relation : kAllRelations) {
    if (!relations.contains(relation)) continue;
    if (auto s = load_edges(conn, relation, created, graph.edges); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }

  if (!input.focus_id) return graph;
  const std::uint32_t depth = input.depth ? std::min(*input.depth, kMaxDepth) : kDefaultDepth;
  return neighbourhood(graph.nodes, graph.edges, *input.focus_id, depth);
}

}  // namespace corvane::graph::builder
