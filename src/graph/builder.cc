#include "graph/builder.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <unordered_set>

#include "common/json_writer.h"
#include "common/record_writer.h"

namespace corvane::graph::builder {
namespace {

constexpr std::array kAllKinds = {NodeKind::Task, NodeKind::Doc, NodeKind::Tag, NodeKind::Epic};
constexpr std::array kAllRelations = {Relation::DependsOn, Relation::Wikilink, Relation::TagMember,
                                      Relation::EpicMember};
constexpr std::uint32_t kDefaultDepth = 2;
constexpr std::uint32_t kMaxDepth = 3;

// The chosen values of a four-valued enumeration; absent means all of them.
template <class E, std::size_t N>
class EnumSet {
 public:
  EnumSet(const std::optional<std::vector<E>>& chosen, const std::array<E, N>& all) {
    for (E e : chosen ? std::span<const E>(*chosen) : std::span<const E>(all)) {
      bits_ |= 1U << static_cast<unsigned>(e);
    }
  }
  bool contains(E e) const { return ((bits_ >> static_cast<unsigned>(e)) & 1U) != 0; }

 private:
  unsigned bits_ = 0;
};

// The date of tag and epic nodes that have none of their own: the smallest task created_at, or
// now when there is none or it cannot be read. Looked up on first use only, since it costs a scan
// of every task row.
class FallbackCreatedAt {
 public:
  explicit FallbackCreatedAt(index::sqlite::Connection& conn) : conn_(conn) {}

  const std::string& get() {
    if (!value_) value_ = lookup();
    return *value_;
  }

 private:
  std::string lookup() {
    auto stmt = conn_.prepare_cached("SELECT MIN(created_at) FROM tasks");
    if (stmt) {
      auto row = (*stmt)->step();
      if (row && *row) {
        auto text = (*stmt)->column_strict_text(0);
        if (text && !text->empty()) return std::move(*text);
      }
    }
    return Instant::now().to_offset();
  }

  index::sqlite::Connection& conn_;
  std::optional<std::string> value_;
};

// Runs one statement and hands each row to `on_row`; `param`, when given, is bound to ?1.
template <class F>
Status each_row(index::sqlite::Connection& conn, std::string_view sql, F&& on_row,
                const std::string* param = nullptr) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (param) {
    if (auto b = (*stmt)->bind_all(*param); !b) return b;
  }
  for (;;) {
    auto more = (*stmt)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = on_row(**stmt); !s) return s;
  }
}

// The key column of a row that no column it reads names.
constexpr int kUnnamedRow = -1;

// Reads text columns of one row: non-null ones strictly, nullable ones as absent for NULL. After
// a failure the readers give empty values and `error` holds the first failure, naming the table
// the columns come from and the row by its key column.
class Row {
 public:
  Row(const index::sqlite::Statement& stmt, std::string_view table, int key_col)
      : stmt_(stmt), table_(table), key_col_(key_col) {}

  // The columns read from here on come from this table, their row named by this column.
  void from(std::string_view table, int key_col) {
    table_ = table;
    key_col_ = key_col;
  }

  std::string text(int col) {
    if (error) return {};
    auto t = stmt_.column_strict_text(col);
    if (!t) {
      refuse(t.error());
      return {};
    }
    return std::move(*t);
  }
  // The column's text without a copy, valid until the next step.
  std::string_view text_view(int col) {
    if (error) return {};
    if (sqlite3_column_type(stmt_.raw(), col) != SQLITE_TEXT) {
      refuse(stmt_.column_strict_text(col).error());
      return {};
    }
    return stmt_.column_text(col);
  }
  std::optional<std::string> nullable_text(int col) {
    if (stmt_.column_is_null(col)) return std::nullopt;
    return text(col);
  }
  Status status() {
    if (error) return std::unexpected(std::move(*error));
    return {};
  }

  std::optional<OpError> error;

 private:
  void refuse(const OpError& e) {
    const std::string key = key_col_ == kUnnamedRow ? std::string() : stmt_.row_key({key_col_});
    error = index::sqlite::derived_row_error(e, table_, key);
  }

  const index::sqlite::Statement& stmt_;
  std::string_view table_;
  int key_col_;
};

// The node ids a focused build keeps, as JSON arrays for `json_each`: every id (for tasks and
// documents), and the tag names and epic ids behind the "tag:" and "epic:" ids.
struct Scope {
  std::string ids;
  std::string tags;
  std::string epics;
  // How many ids there are.
  std::size_t count = 0;
};

// The rows of every table that holds nodes; absent when they cannot be counted (the build then
// fails on its own statements).
std::optional<std::size_t> node_rows(index::sqlite::Connection& conn) {
  std::optional<std::size_t> out;
  auto s = each_row(conn,
                    "SELECT (SELECT COUNT(*) FROM tasks) + (SELECT COUNT(*) FROM docs) + "
                    "(SELECT COUNT(*) FROM tags) + (SELECT COUNT(*) FROM epics)",
                    [&](const index::sqlite::Statement& stmt) -> Status {
                      out = static_cast<std::size_t>(sqlite3_column_int64(stmt.raw(), 0));
                      return {};
                    });
  if (!s) return std::nullopt;
  return out;
}

// The scoped or the whole-table form of a statement.
std::string_view pick(const Scope* scope, std::string_view whole, std::string_view scoped) {
  return scope ? scoped : whole;
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// The task nodes, and beside them the epic names the tasks give, by the task's place in the node
// list (a name may match no epic).
using TaskEpics = std::vector<std::pair<std::size_t, std::string>>;

Status load_task_nodes(index::sqlite::Connection& conn, std::vector<GraphNode>& nodes, TaskEpics& epics,
                       const Scope* scope) {
  return each_row(
      conn,
      pick(scope, "SELECT id, title, status, priority, created_at, epic FROM tasks ORDER BY id",
           "SELECT id, title, status, priority, created_at, epic FROM tasks WHERE id "
           "IN (SELECT value FROM json_each(?1)) ORDER BY id"),
      [&](const index::sqlite::Statement& stmt) -> Status {
        Row row(stmt, "tasks", 0);
        GraphNode n{.id = row.text(0), .kind = NodeKind::Task, .label = row.text(1)};
        n.status = non_empty(row.text(2));
        n.priority = record::enum_from_name<TaskPriority>(row.text_view(3));
        n.created_at = row.text(4);
        if (row.error) return row.status();
        if (sqlite3_column_type(stmt.raw(), 5) == SQLITE_TEXT) {
          epics.emplace_back(nodes.size(), stmt.column_text(5));
        }
        nodes.push_back(std::move(n));
        return {};
      },
      scope ? &scope->ids : nullptr);
}

Status load_doc_nodes(index::sqlite::Connection& conn, std::vector<GraphNode>& nodes, const Scope* scope) {
  return each_row(
      conn,
      pick(scope,
           "SELECT path, COALESCE(title, path), COALESCE(created_at, updated_at) "
           "FROM docs ORDER BY path",
           "SELECT path, COALESCE(title, path), COALESCE(created_at, updated_at) "
           "FROM docs WHERE path IN (SELECT value FROM json_each(?1)) ORDER BY path"),
      [&](const index::sqlite::Statement& stmt) -> Status {
        Row row(stmt, "docs", 0);
        GraphNode n{.id = row.text(0), .kind = NodeKind::Doc, .label = row.text(1)};
        n.created_at = row.text(2);
        if (row.error) return row.status();
        nodes.push_back(std::move(n));
        return {};
      },
      scope ? &scope->ids : nullptr);
}

void push_tag_node(std::vector<GraphNode>& nodes, const std::string& name,
                   std::optional<std::string> created_at, FallbackCreatedAt& fallback) {
  created_at = non_empty(std::move(created_at));
  nodes.push_back(GraphNode{.id = "tag:" + name,
                            .kind = NodeKind::Tag,
                            .label = "#" + name,
                            .created_at = created_at ? std::move(*created_at) : fallback.get()});
}

// Hashes texts and views alike, so a map keyed by texts is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A tag's date is the smallest created_at of the tasks that carry it. When the task nodes are
// loaded, their dates are at hand and only the small link table is read; joining every link to
// its task row would read the task table once per link.
Status load_tag_nodes_from_tasks(index::sqlite::Connection& conn, std::vector<GraphNode>& nodes,
                                 std::size_t task_end, FallbackCreatedAt& fallback) {
  // The task nodes and the links both come in the byte order of the task ids (SQLite's order for
  // texts), so one walk along the nodes finds every link's task.
  std::size_t at = 0;
  auto task_at = [&](std::string_view id) -> std::optional<std::size_t> {
    while (at < task_end && std::string_view(nodes[at].id) < id) ++at;
    if (at == task_end || nodes[at].id != id) return std::nullopt;
    return at;
  };

  // Links whose ends are not both text match no task row, as in a join.
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> earliest;
  auto s = each_row(
      conn, "SELECT task_id, tag FROM task_tags ORDER BY task_id",
      [&](const index::sqlite::Statement& stmt) -> Status {
        if (sqlite3_column_type(stmt.raw(), 0) != SQLITE_TEXT ||
            sqlite3_column_type(stmt.raw(), 1) != SQLITE_TEXT) {
          return {};
        }
        const auto task = task_at(stmt.column_text(0));
        if (!task) return {};
        const std::string_view tag = stmt.column_text(1);
        auto it = earliest.find(tag);
        if (it == earliest.end()) {
          earliest.emplace(std::string(tag), *task);
        } else if (nodes[*task].created_at < nodes[it->second].created_at) {
          // Byte order, as SQLite compares texts.
          it->second = *task;
        }
        return {};
      });
  if (!s) return s;

  std::vector<std::pair<std::string, std::optional<std::string>>> tags;
  s = each_row(conn, "SELECT name FROM tags ORDER BY name",
               [&](const index::sqlite::Statement& stmt) -> Status {
                 Row row(stmt, "tags", 0);
                 std::string name = row.text(0);
                 if (row.error) return row.status();
                 std::optional<std::string> created;
                 if (auto it = earliest.find(name); it != earliest.end()) {
                   created = nodes[it->second].created_at;
                 }
                 tags.emplace_back(std::move(name), std::move(created));
                 return {};
               });
  if (!s) return s;
  // The task nodes are read above; only now may the list grow.
  for (auto& [name, created] : tags) push_tag_node(nodes, name, std::move(created), fallback);
  return {};
}

// A tag's date from all the tasks that carry it, also those a focused build leaves out.
Status load_tag_nodes(index::sqlite::Connection& conn, std::vector<GraphNode>& nodes,
                      FallbackCreatedAt& fallback, const Scope* scope) {
  return each_row(
      conn,
      pick(scope,
           "SELECT tg.name, MIN(t.created_at) FROM tags tg "
           "LEFT JOIN task_tags tt ON tt.tag = tg.name "
           "LEFT JOIN tasks t ON t.id = tt.task_id GROUP BY tg.name ORDER BY tg.name",
           "SELECT tg.name, MIN(t.created_at) FROM tags tg "
           "LEFT JOIN task_tags tt ON tt.tag = tg.name "
           "LEFT JOIN tasks t ON t.id = tt.task_id "
           "WHERE tg.name IN (SELECT value FROM json_each(?1)) "
           "GROUP BY tg.name ORDER BY tg.name"),
      [&](const index::sqlite::Statement& stmt) -> Status {
        Row row(stmt, "tags", 0);
        std::string name = row.text(0);
        // The earliest date of the tag's tasks: no one row of theirs to name.
        row.from("tasks", kUnnamedRow);
        std::optional<std::string> created = row.nullable_text(1);
        if (row.error) return row.status();
        push_tag_node(nodes, name, std::move(created), fallback);
        return {};
      },
      scope ? &scope->tags : nullptr);
}

Status load_epic_nodes(index::sqlite::Connection& conn, std::vector<GraphNode>& nodes,
                       FallbackCreatedAt& fallback, const Scope* scope) {
  return each_row(
      conn,
      pick(scope,
           "SELECT id, name, status, color, COALESCE(created_at, updated_at) "
           "FROM epics ORDER BY name",
           "SELECT id, name, status, color, COALESCE(created_at, updated_at) "
           // The plus keeps the walk on the name index, so epics of one name come
           // in the same order as in the whole graph.
           "FROM epics WHERE +id IN (SELECT value FROM json_each(?1)) ORDER BY name"),
      [&](const index::sqlite::Statement& stmt) -> Status {
        Row row(stmt, "epics", 0);
        GraphNode n{.id = "epic:" + row.text(0), .kind = NodeKind::Epic};
        n.label = row.text(1);
        // Epic nodes carry no status; the column is only checked.
        (void)row.nullable_text(2);
        n.color = non_empty(row.nullable_text(3));
        std::optional<std::string> created = non_empty(row.nullable_text(4));
        if (row.error) return row.status();
        n.created_at = created ? std::move(*created) : fallback.get();
        nodes.push_back(std::move(n));
        return {};
      },
      scope ? &scope->epics : nullptr);
}

struct EdgeRule {
  std::string_view sql;
  // The same statement for the sources in ?1 only.
  std::string_view scoped_sql;
  // The table the source column comes from; its rows are named by their source.
  std::string_view table;
  // Prefixes that turn the selected ids into node ids, and the edge id's prefix.
  std::string_view source_prefix;
  std::string_view target_prefix;
  std::string_view id_prefix;
  // The column of the target id (the epic statement selects the unused name in between).
  int target_col;
};

EdgeRule edge_rule(Relation r) {
  switch (r) {
    case Relation::DependsOn:
      return {"SELECT task_id, depends_on FROM dependencies ORDER BY task_id, depends_on",
              "SELECT task_id, depends_on FROM dependencies WHERE task_id IN "
              "(SELECT value FROM json_each(?1)) ORDER BY task_id, depends_on",
              "dependencies",
              "",
              "",
              "dep:",
              1};
    case Relation::Wikilink:
      return {"SELECT src_id, target_id FROM wikilinks ORDER BY src_id, target_id",
              "SELECT src_id, target_id FROM wikilinks WHERE src_id IN "
              "(SELECT value FROM json_each(?1)) ORDER BY src_id, target_id",
              "wikilinks",
              "",
              "",
              "wiki:",
              1};
    case Relation::TagMember:
      return {"SELECT task_id, tag FROM task_tags ORDER BY task_id, tag",
              "SELECT task_id, tag FROM task_tags WHERE task_id IN "
              "(SELECT value FROM json_each(?1)) ORDER BY task_id, tag",
              "task_tags",
              "",
              "tag:",
              "tag:",
              1};
    case Relation::EpicMember:
      return {
          "SELECT e.id, e.name, t.id FROM epics e JOIN tasks t ON t.epic = e.name "
          "ORDER BY e.id, t.id",
          "SELECT e.id, e.name, t.id FROM epics e JOIN tasks t ON t.epic = e.name "
          "WHERE e.id IN (SELECT value FROM json_each(?1)) ORDER BY e.id, t.id",
          "epics",
          "epic:",
          "",
          "",
          2};
  }
  return {};
}

const std::string_view& later_of(const CreatedAt& source, const CreatedAt& target) {
  if (source.instant && target.instant && *target.instant > *source.instant) return target.text;
  return source.text;
}

// Fills `edge` in place, so that a reused edge keeps the room of its texts.
void fill_edge(GraphEdge& edge, std::string_view id_prefix, std::string_view source,
               std::string_view target, Relation relation, const CreatedAt& source_at,
               const CreatedAt& target_at) {
  edge.id.assign(id_prefix).append(source).append("->").append(target);
  edge.source.assign(source);
  edge.target.assign(target);
  edge.relation = relation;
  edge.created_at.assign(later_of(source_at, target_at));
}

Status load_edges(index::sqlite::Connection& conn, Relation relation, const CreatedAtMap& created,
                  const EdgeSink& on_edge, const Scope* scope) {
  const EdgeRule rule = edge_rule(relation);
  const std::string* sources = nullptr;
  if (scope) sources = relation == Relation::EpicMember ? &scope->epics : &scope->ids;
  std::string source, target;
  GraphEdge edge;
  return each_row(
      conn, pick(scope, rule.sql, rule.scoped_sql),
      [&](const index::sqlite::Statement& stmt) -> Status {
        Row row(stmt, rule.table, 0);
        source.assign(rule.source_prefix).append(row.text_view(0));
        if (rule.target_col == 2) {
          (void)row.text_view(1);
          // The last column is the task's id, which cannot name its own row.
          row.from("tasks", kUnnamedRow);
        }
        target.assign(rule.target_prefix).append(row.text_view(rule.target_col));
        if (row.error) return row.status();
        const auto s = created.find(source);
        if (s == created.end()) return {};
        const auto t = created.find(target);
        if (t == created.end()) return {};
        fill_edge(edge, rule.id_prefix, source, target, relation, s->second, t->second);
        on_edge(edge);
        return {};
      },
      sources);
}

// Epic membership from the rows already read: each epic, in the order of its id, with the
// tasks whose epic names it, in the order of their ids. Joining the tables instead would read
// the task table again, one row at a time.
void add_epic_member_edges(const std::vector<GraphNode>& nodes, std::size_t task_end,
                           const TaskEpics& task_epics, const CreatedAtMap& created,
                           const EdgeSink& on_edge) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> members;
  for (const auto& [task, epic] : task_epics) members[epic].push_back(task);
  std::vector<const GraphNode*> epics;
  for (std::size_t i = task_end; i < nodes.size(); ++i) {
    if (nodes[i].kind == NodeKind::Epic) epics.push_back(&nodes[i]);
  }
  // Every epic id has the same prefix, so this is the order of the epics' own ids.
  std::stable_sort(epics.begin(), epics.end(),
                   [](const GraphNode* a, const GraphNode* b) { return a->id < b->id; });
  GraphEdge edge;
  for (const GraphNode* epic : epics) {
    const auto it = members.find(epic->label);
    if (it == members.end()) continue;
    const CreatedAt& epic_at = created.at(epic->id);
    for (std::size_t task : it->second) {
      const std::string& task_id = nodes[task].id;
      fill_edge(edge, "", epic->id, task_id, Relation::EpicMember, epic_at, created.at(task_id));
      on_edge(edge);
    }
  }
}

// The statements that find, for a whole frontier of node ids (?1, a JSON array), the ids one edge
// of a relation away in either direction. Not every id found is a node.
std::string_view neighbour_sql(Relation r) {
  switch (r) {
    case Relation::DependsOn:
      return "SELECT depends_on FROM dependencies WHERE task_id IN (SELECT value FROM "
             "json_each(?1)) "
             "UNION ALL SELECT task_id FROM dependencies WHERE depends_on IN "
             "(SELECT value FROM json_each(?1))";
    case Relation::Wikilink:
      return "SELECT target_id FROM wikilinks WHERE src_id IN (SELECT value FROM json_each(?1)) "
             "UNION ALL SELECT src_id FROM wikilinks WHERE target_id IN "
             "(SELECT value FROM json_each(?1))";
    case Relation::TagMember:
      return "SELECT 'tag:' || tag FROM task_tags WHERE task_id IN (SELECT value FROM "
             "json_each(?1)) "
             "UNION ALL SELECT task_id FROM task_tags WHERE tag IN (SELECT substr(value, 5) FROM "
             "json_each(?1) WHERE substr(value, 1, 4) = 'tag:')";
    case Relation::EpicMember:
      return "SELECT 'epic:' || e.id FROM tasks t JOIN epics e ON e.name = t.epic WHERE t.id IN "
             "(SELECT value FROM json_each(?1)) UNION ALL SELECT t.id FROM epics e JOIN tasks t ON "
             "t.epic = e.name WHERE e.id IN (SELECT substr(value, 6) FROM json_each(?1) WHERE "
             "substr(value, 1, 5) = 'epic:')";
  }
  return {};
}

// The statement that keeps the ids of ?1 that are nodes of the chosen kinds.
std::string node_filter_sql(const EnumSet<NodeKind, 4>& kinds) {
  std::string sql = "SELECT value FROM json_each(?1) WHERE 0";
  if (kinds.contains(NodeKind::Task)) sql += " OR EXISTS (SELECT 1 FROM tasks WHERE id = value)";
  if (kinds.contains(NodeKind::Doc)) sql += " OR EXISTS (SELECT 1 FROM docs WHERE path = value)";
  if (kinds.contains(NodeKind::Tag)) {
    sql +=
        " OR (substr(value, 1, 4) = 'tag:' AND EXISTS (SELECT 1 FROM tags WHERE name = "
        "substr(value, 5)))";
  }
  if (kinds.contains(NodeKind::Epic)) {
    sql +=
        " OR (substr(value, 1, 5) = 'epic:' AND EXISTS (SELECT 1 FROM epics WHERE id = "
        "substr(value, 6)))";
  }
  return sql;
}

std::string json_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& t : texts) {
    if (out.size() > 1) out += ',';
    json::append_string(out, t);
  }
  out += ']';
  return out;
}

// The ids of `candidates` that are nodes of the chosen kinds.
Result<std::vector<std::string>> nodes_among(index::sqlite::Connection& conn, const std::string& sql,
                                             const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  if (candidates.empty()) return out;
  const std::string ids = json_array(candidates);
  auto s = each_row(
      conn, sql,
      [&](const index::sqlite::Statement& stmt) -> Status {
        out.emplace_back(stmt.column_text(0));
        return {};
      },
      &ids);
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

// The nodes within `depth` hops of the focus, found level by level with indexed lookups instead
// of building the whole graph: the same set `neighbourhood` keeps, since edges join nodes only.
// Empty when the focus is not a node.
Result<std::unordered_set<std::string>> focus_reach(index::sqlite::Connection& conn,
                                                    const EnumSet<NodeKind, 4>& kinds,
                                                    const EnumSet<Relation, 4>& relations,
                                                    const std::string& focus, std::uint32_t depth) {
  std::unordered_set<std::string> reached;
  const std::string filter = node_filter_sql(kinds);
  auto first = nodes_among(conn, filter, {focus});
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->empty()) return reached;
  reached.insert(focus);
  std::vector<std::string> frontier{focus};
  for (std::uint32_t level = 0; level < depth && !frontier.empty(); ++level) {
    const std::string ids = json_array(frontier);
    std::vector<std::string> candidates;
    std::unordered_set<std::string> seen;
    for (Relation relation : kAllRelations) {
      if (!relations.contains(relation)) continue;
      auto s = each_row(
          conn, neighbour_sql(relation),
          [&](const index::sqlite::Statement& stmt) -> Status {
            if (sqlite3_column_type(stmt.raw(), 0) != SQLITE_TEXT) return {};
            std::string id(stmt.column_text(0));
            if (!reached.contains(id) && seen.insert(id).second)
              candidates.push_back(std::move(id));
            return {};
          },
          &ids);
      if (!s) return std::unexpected(std::move(s.error()));
    }
    auto next = nodes_among(conn, filter, candidates);
    if (!next) return std::unexpected(std::move(next.error()));
    for (const std::string& id : *next) reached.insert(id);
    frontier = std::move(*next);
  }
  return reached;
}

Scope make_scope(const std::unordered_set<std::string>& reached) {
  std::vector<std::string> ids(reached.begin(), reached.end());
  std::vector<std::string> tags;
  std::vector<std::string> epics;
  for (const std::string& id : ids) {
    if (id.starts_with("tag:")) tags.push_back(id.substr(4));
    if (id.starts_with("epic:")) epics.push_back(id.substr(5));
  }
  return Scope{json_array(ids), json_array(tags), json_array(epics), ids.size()};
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
  static const CreatedAt kMissing{};
  const auto s = created.find(source);
  const auto t = created.find(target);
  return std::string(later_of(s != created.end() ? s->second : kMissing,
                              t != created.end() ? t->second : kMissing));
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

Result<Graph> build_graph(index::sqlite::Connection& conn, const GraphReadInput& input) {
  Graph graph;
  auto s = build_graph(conn, input, graph.nodes,
                       [&](GraphEdge& edge) { graph.edges.push_back(std::move(edge)); });
  if (!s) return std::unexpected(std::move(s.error()));
  return graph;
}

Status build_graph(index::sqlite::Connection& conn, const GraphReadInput& input,
                   std::vector<GraphNode>& nodes, const EdgeSink& on_edge) {
  const EnumSet kinds(input.kinds, kAllKinds);
  const EnumSet relations(input.relations, kAllRelations);
  FallbackCreatedAt fallback(conn);

  // A focus keeps only its neighbourhood: find it first, then read just those nodes and the
  // edges that leave them (edges to nodes outside it fall away with the created-at lookup).
  std::optional<Scope> scope;
  if (input.focus_id) {
    const std::uint32_t depth = input.depth ? std::min(*input.depth, kMaxDepth) : kDefaultDepth;
    auto reached = focus_reach(conn, kinds, relations, *input.focus_id, depth);
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (reached->empty()) return {};
    scope = make_scope(*reached);
  }
  const Scope* in = scope ? &*scope : nullptr;

  // The node list is sized once: growing it step by step would move every node into fresh
  // memory again and again.
  if (scope) {
    nodes.reserve(nodes.size() + scope->count);
  } else if (auto rows = node_rows(conn)) {
    nodes.reserve(nodes.size() + *rows);
  }
  TaskEpics task_epics;
  Status s;
  if (kinds.contains(NodeKind::Task)) s = load_task_nodes(conn, nodes, task_epics, in);
  const std::size_t task_end = nodes.size();
  if (s && kinds.contains(NodeKind::Doc)) s = load_doc_nodes(conn, nodes, in);
  if (s && kinds.contains(NodeKind::Tag)) {
    // The dates from the loaded tasks hold only when every task is loaded.
    s = kinds.contains(NodeKind::Task) && !in
            ? load_tag_nodes_from_tasks(conn, nodes, task_end, fallback)
            : load_tag_nodes(conn, nodes, fallback, in);
  }
  if (s && kinds.contains(NodeKind::Epic)) s = load_epic_nodes(conn, nodes, fallback, in);
  if (!s) return s;

  const CreatedAtMap created = created_at_by_id(nodes);
  for (Relation relation : kAllRelations) {
    if (!relations.contains(relation)) continue;
    if (relation == Relation::EpicMember && kinds.contains(NodeKind::Task) &&
        kinds.contains(NodeKind::Epic)) {
      add_epic_member_edges(nodes, task_end, task_epics, created, on_edge);
      continue;
    }
    if (auto e = load_edges(conn, relation, created, on_edge, in); !e) return e;
  }
  return {};
}

Status write_graph(index::sqlite::Connection& conn, const GraphReadInput& input, json::PrettyWriter& w) {
  // About what a node and its share of the edges take, so that the text is seldom moved while
  // it grows: room that is reserved but never written costs nothing.
  constexpr std::size_t kBytesPerNode = 1024;
  std::string& out = w.text();
  const std::size_t start = out.size();
  std::vector<GraphNode> nodes;
  bool started = false;
  // The members in the order of their keys, as the graph's description gives them: the edges,
  // written as they come once every node is read, then the nodes.
  auto begin_edges = [&] {
    if (started) return;
    started = true;
    out.reserve(out.size() + nodes.size() * kBytesPerNode);
    w.begin_object();
    w.key("edges");
    w.begin_array();
  };
  auto s = build_graph(conn, input, nodes, [&](GraphEdge& edge) {
    begin_edges();
    record::write_pretty(w, edge);
  });
  if (!s) {
    out.resize(start);
    return s;
  }
  begin_edges();
  w.end_array();
  w.key("nodes");
  record::write_pretty(w, nodes);
  w.end_object();
  return {};
}

}  // namespace corvane::graph::builder
