#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "graph/types.h"
#include "index/sqlite.h"

// Builds the relation graph of tasks, documents, tags and epics from the derived index alone. The
// caller holds the index lock for the whole build; nothing is written.
namespace corvane::graph::builder {

// A node's created_at text and the instant it names when it parses as RFC 3339.
struct CreatedAt {
  std::string_view text;
  std::optional<Instant> instant;
};

// Node id to that node's created_at. Keys and texts are views into the node list it was made
// from, which must outlive it.
using CreatedAtMap = std::unordered_map<std::string_view, CreatedAt>;

// Takes each edge of a build in order. The edge is the builder's own and is refilled for the
// next one: keep it by moving from it.
using EdgeSink = std::function<void(GraphEdge&)>;

// The graph of the requested kinds and relations, or the neighbourhood of the focus node.
// Failures of the node and edge statements are `Index` errors; no partial graph is returned.
[[nodiscard]] Result<Graph> build_graph(index::sqlite::Connection& conn, const GraphReadInput& input);

// The same build, with the nodes put in `nodes` (empty at the call) and the edges handed to
// `on_edge` as they are made, after every node is read. After a failure, what was handed out is
// incomplete.
[[nodiscard]] Status build_graph(index::sqlite::Connection& conn, const GraphReadInput& input,
                                 std::vector<GraphNode>& nodes, const EdgeSink& on_edge);

// Writes the pretty JSON text of the graph `build_graph` gives (the text json::to_pretty gives
// for its value) in the writer's current place, without keeping its edges: each is written as it
// is made. After a failure the writer's text is as it was and the writer is not used again.
[[nodiscard]] Status write_graph(index::sqlite::Connection& conn, const GraphReadInput& input,
                                 json::PrettyWriter& w);

// The nodes within `depth` hops of the focus (edges followed both ways) and the edges between
// them, both in input order.
Graph neighbourhood(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges,
                    std::string_view focus_id, std::uint32_t depth);

// Walks the nodes in order; a later node with the same id replaces the earlier entry.
CreatedAtMap created_at_by_id(const std::vector<GraphNode>& nodes);

// The later of the two ends' created_at texts (compared as instants), else the source's.
std::string edge_created_at(const CreatedAtMap& created, std::string_view source,
                            std::string_view target);

}  // namespace corvane::graph::builder
