/*
 * Declares three read-only queries, over tasks and documents, the audit log and the relation
 * graph, with input and answer records for the first two. A describe template names a record's
 * fields once for whatever visitor is passed in, so a field left out there is unknown to the
 * visitor. The runner calls execute when it needs a JSON value. For pretty text it looks for the
 * PrettyRead base and calls execute_pretty, falling back to execute for an operation without that
 * base.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "common/record.h"
#include "ops/operation.h"
#include "ops/pretty_read.h"

namespace corvane {

// The input of "search".
struct SearchInput {
  std::string query;
  std::optional<std::uint64_t> limit;
  // An unset value stays distinct from an explicit false, so the search can tell a caller who said
  // nothing from one who declined documents.
  std::optional<bool> include_docs;

  template <class V>
  static void describe(V& v) {
    v.record("SearchInput");
    v.field("query", &SearchInput::query);
    v.field("limit", &SearchInput::limit, record::As<record::Nullable<record::Usize>>{},
            record::Default{record::Null{}});
    v.field("include_docs", &SearchInput::include_docs, record::Default{record::Null{}});
  }
};

// The input of "audit.list": filters and one page; every field is optional.
struct AuditListInput {
  std::optional<std::string> actor;
  std::optional<std::string> op_name;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  template <class V>
  static void describe(V& v) {
    using I = AuditListInput;
    // All six fields share this default, so an empty object stands for no filter and no page
    // bounds.
    const record::Default<record::Null> null{};
    v.record("AuditListInput");
    v.field("actor", &I::actor, null);
    v.field("op_name", &I::op_name, null);
    v.field("since", &I::since, null);
    v.field("until", &I::until, null);
    v.field("limit", &I::limit, record::As<record::Nullable<record::Usize>>{}, null);
    v.field("offset", &I::offset, record::As<record::Nullable<record::Usize>>{}, null);
  }
};

// Defined in a source file; describe below is a template in this header, so the name must be
// visible wherever it is instantiated.
extern const std::string_view kAuditEntryDtoDoc;

// An audit entry as clients see it: without the parameters digest and the undo bytes.
struct AuditEntryDto {
  std::string id;
  std::string op_name;
  std::string actor;
  std::string timestamp;
  std::vector<std::string> files_changed;
  bool has_undo = false;

  // Takes the entry by value, so a caller that is done with it can move it in instead of copying
  // its strings and file list.
  static AuditEntryDto from_entry(AuditEntry e);

  template <class V>
  static void describe(V& v) {
    using D = AuditEntryDto;
    v.record("AuditEntryDto", kAuditEntryDtoDoc);
    v.field("id", &D::id);
    v.field("op_name", &D::op_name);
    v.field("actor", &D::actor);
    v.field("timestamp", &D::timestamp);
    v.field("files_changed", &D::files_changed);
    v.field("has_undo", &D::has_undo);
  }

  friend bool operator==(const AuditEntryDto&, const AuditEntryDto&) = default;
};

// "search": tasks, and documents unless told not to, matching a query of the search language.
class SearchOp : public Operation, public PrettyRead {
 public:
  std::string_view name() const override { return "search"; }
  // Answering false makes the runner skip the project lock it takes for a mutation, and the
  // storing of an audit entry.
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  // May run twice for one call: after mending a damaged index the runner rewinds the writer to
  // where the answer began and calls again. Nothing may be carried over from the first try.
  [[nodiscard]] Status execute_pretty(const OpContext& ctx, json::Value input,
                                      json::PrettyWriter& w) const override;
};

// "audit.list": one page of the audit log, newest first.
class AuditListOp : public Operation {
 public:
  std::string_view name() const override { return "audit.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  // Overridden for this operation alone of the three; the others keep what the base class gives.
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "graph.read": the relation graph, whole or around one node.
class GraphReadOp : public Operation, public PrettyRead {
 public:
  std::string_view name() const override { return "graph.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  // The pretty path runs this and the other paths run execute, so a change to the answer belongs
  // in both.
  [[nodiscard]] Status execute_pretty(const OpContext& ctx, json::Value input,
                                      json::PrettyWriter& w) const override;
};

}  // namespace corvane
