#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "common/record.h"
#include "parser/task_records.h"

// The value types of the relation graph: nodes and edges, the node kinds and relations a caller
// picks from, and the input of "graph.read".
namespace corvane::graph {

enum class NodeKind { Task, Doc, Tag, Epic };

enum class Relation { DependsOn, Wikilink, TagMember, EpicMember };

// One node. Its id is the task id, the document's index path, "tag:<name>" or "epic:<epic id>".
struct GraphNode {
  std::string id;
  NodeKind kind = NodeKind::Task;
  std::string label;
  std::optional<std::string> status;
  std::optional<TaskPriority> priority;
  std::optional<std::string> color;
  std::string created_at;

  template <class V>
  static void describe(V& v) {
    v.record("GraphNode");
    v.field("id", &GraphNode::id);
    v.field("kind", &GraphNode::kind);
    v.field("label", &GraphNode::label);
    v.field("status", &GraphNode::status, record::SkipIfNone{});
    v.field("priority", &GraphNode::priority, record::SkipIfNone{});
    v.field("color", &GraphNode::color, record::SkipIfNone{});
    v.field("created_at", &GraphNode::created_at);
  }

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// One directed edge between two nodes of the same graph.
struct GraphEdge {
  std::string id;
  std::string source;
  std::string target;
  Relation relation = Relation::DependsOn;
  std::string created_at;

  template <class V>
  static void describe(V& v) {
    v.record("GraphEdge");
    v.field("id", &GraphEdge::id);
    v.field("source", &GraphEdge::source);
    v.field("target", &GraphEdge::target);
    v.field("relation", &GraphEdge::relation);
    v.field("created_at", &GraphEdge::created_at);
  }

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct Graph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;

  // The graph as a JSON object; every object's keys come out in ascending order.
  json::Value serialize() const;

  template <class V>
  static void describe(V& v) {
    v.record("Graph");
    v.field("nodes", &Graph::nodes);
    v.field("edges", &Graph::edges);
  }

  friend bool operator==(const Graph&, const Graph&) = default;
};

// The input of "graph.read"; every field is optional and null counts as absent.
struct GraphReadInput {
  // A node id; only that node's neighbourhood is built. Absent: the whole graph.
  std::optional<std::string> focus_id;
  // Hops around the focus: 2 when absent, at most 3.
  std::optional<std::uint32_t> depth;
  // Absent: all four kinds.
  std::optional<std::vector<NodeKind>> kinds;
  // Absent: all four relations.
  std::optional<std::vector<Relation>> relations;

  template <class V>
  static void describe(V& v) {
    v.record("GraphReadInput");
    v.field("focus_id", &GraphReadInput::focus_id, record::Default{record::Null{}});
    v.field("depth", &GraphReadInput::depth, record::Default{record::Null{}});
    v.field("kinds", &GraphReadInput::kinds, record::Default{record::Null{}});
    v.field("relations", &GraphReadInput::relations, record::Default{record::Null{}});
  }

  friend bool operator==(const GraphReadInput&, const GraphReadInput&) = default;
};

}  // namespace corvane::graph

namespace corvane::record {

template <>
struct EnumInfo<graph::NodeKind> {
  static constexpr std::string_view name = "NodeKind";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<graph::NodeKind>, 4> entries{{
      {graph::NodeKind::Task, "task"},
      {graph::NodeKind::Doc, "doc"},
      {graph::NodeKind::Tag, "tag"},
      {graph::NodeKind::Epic, "epic"},
  }};
};

// Only epic membership runs from a non-task to a task, so only it carries a description.
template <>
struct EnumInfo<graph::Relation> {
  static constexpr std::string_view name = "Relation";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<graph::Relation>, 4> entries{{
      {graph::Relation::DependsOn, "depends-on"},
      {graph::Relation::Wikilink, "wikilink"},
      {graph::Relation::TagMember, "tag-member"},
      {graph::Relation::EpicMember, "epic-member",
       "Epic membership. Direction is epic → task (source = epic, target = task)."},
  }};
};

}  // namespace corvane::record
