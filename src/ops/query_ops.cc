/*
 * Runs three read operations over the index: search, the audit log listing and the graph read.
 * Each decodes its JSON input before taking the index lock, so bad input fails without waiting for
 * the index, and an error from decoding, locking or the query goes back to the caller as it came.
 * Search and graph read can give either a JSON value or pretty text appended to a writer; both
 * forms share one helper, so they decode and lock the same way.
 */
#include "ops/query_ops.h"

#include "common/record_writer.h"
#include "graph/builder.h"
#include "search/search.h"

namespace corvane {

const std::string_view kAuditEntryDtoDoc =
    "Wire-shape of an audit log entry. Same fields as [`AuditEntry`] minus the\n"
    "`undo_data` BLOB (clients shouldn't see undo payloads \u2014 they're opaque\n"
    "byte arrays meaningful only to the op implementation), plus a `has_undo`\n"
    "boolean so the UI can show / hide the undo button per row.";

AuditEntryDto AuditEntryDto::from_entry(AuditEntry e) {
  // A missing undo payload and a present but empty one both give false.
  const bool has_undo = e.undo_data && !e.undo_data->empty();
  return AuditEntryDto{std::move(e.id),        std::move(e.op_name),       std::move(e.actor),
                       std::move(e.timestamp), std::move(e.files_changed), has_undo};
}

// ---- search ---------------------------------------------------------------------------------

json::Value SearchOp::input_schema() const { return schema::root_schema<SearchInput>(); }

namespace {

Result<std::vector<search::SearchHit>> search_hits(const OpContext& ctx, const json::Value& input) {
  auto in = decode_input<SearchInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  // Leaving out include_docs means true; only an explicit false turns it off.
  const search::SearchOptions options{in->limit, in->include_docs.value_or(true)};
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The lock ends with this function, so both callers turn the hits into JSON or text after the
  // index is free again.
  return search::run_search(lock->conn(), in->query, search::SearchFilters{}, options);
}

}  // namespace

Result<json::Value> SearchOp::execute(const OpContext& ctx, json::Value input, AuditSink&) const {
  auto hits = search_hits(ctx, input);
  if (!hits) return std::unexpected(std::move(hits.error()));
  json::Value out = json::Value::array();
  for (const search::SearchHit& hit : *hits) out.push_back(hit.serialize());
  return out;
}

Status SearchOp::execute_pretty(const OpContext& ctx, json::Value input,
                                json::PrettyWriter& w) const {
  auto hits = search_hits(ctx, input);
  if (!hits) return std::unexpected(std::move(hits.error()));
  // About what a task hit takes, so that the text is seldom moved while it grows.
  constexpr std::size_t kHitBytes = 1024;
  // The room is added to what the writer already holds: 20 hits ask for 20,480 bytes beyond the
  // current size. It is only an estimate, and longer text still grows the buffer.
  w.text().reserve(w.text().size() + hits->size() * kHitBytes);
  record::write_pretty(w, *hits);
  return {};
}

// ---- audit.list -----------------------------------------------------------------------------

json::Value AuditListOp::input_schema() const { return schema::root_schema<AuditListInput>(); }

json::Value AuditListOp::output_schema() const { return array_root_schema<AuditEntryDto>(); }

Result<json::Value> AuditListOp::execute(const OpContext& ctx, json::Value input,
                                         AuditSink&) const {
  auto in = decode_input<AuditListInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  const AuditQuery query{in->actor, in->op_name, in->since, in->until, std::nullopt};
  // Declared outside the block so that the rows outlive the lock; the conversion to JSON below
  // then runs without holding up the index.
  std::vector<AuditEntry> rows;
  {
    auto lock = ctx.index.lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto listed = audit::list_entries(lock->conn(), query, in->limit, in->offset);
    if (!listed) return std::unexpected(std::move(listed.error()));
    rows = std::move(*listed);
  }
  json::Value out = json::Value::array();
  // Each entry is moved from here, so rows must not be read after this loop.
  for (AuditEntry& e : rows)
    out.push_back(record::to_value(AuditEntryDto::from_entry(std::move(e))));
  return out;
}

// ---- graph.read -----------------------------------------------------------------------------

json::Value GraphReadOp::input_schema() const {
  return schema::root_schema<graph::GraphReadInput>();
}

namespace {

// Decodes the input and runs `build` on the index under its lock.
template <class F>
auto with_graph_input(const OpContext& ctx, const json::Value& input, F&& build)
    -> decltype(build(std::declval<index::sqlite::Connection&>(), graph::GraphReadInput{})) {
  // The return type is whatever build returns, so one helper serves a callback that yields a graph
  // and one that yields only a Status; either type must accept the errors returned here.
  auto in = decode_input<graph::GraphReadInput>(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto lock = ctx.index.lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return build(lock->conn(), *in);
}

}  // namespace

Result<json::Value> GraphReadOp::execute(const OpContext& ctx, json::Value input,
                                         AuditSink&) const {
  auto g = with_graph_input(ctx, input, [](index::sqlite::Connection& conn, const auto& in) {
    return graph::builder::build_graph(conn, in);
  });
  if (!g) return std::unexpected(std::move(g.error()));
  return g->serialize();
}

Status GraphReadOp::execute_pretty(const OpContext& ctx, json::Value input,
                                   json::PrettyWriter& w) const {
  return with_graph_input(ctx, input, [&](index::sqlite::Connection& conn, const auto& in) {
    // The text is written inside the callback, so unlike search, the index stays locked until
    // writing ends.
    return graph::builder::write_graph(conn, in, w);
  });
}

}  // namespace corvane
