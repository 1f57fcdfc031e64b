/*
 * Declares two operations that bring the index back in step with the project files, one from
 * scratch and one by difference, and the records describing what they take and report. Each record
 * passes its name, fields and texts to a visitor through a static template, so a single
 * description can serve different visitors. The operation classes declare no data of their own:
 * context, input and, for a run, the audit sink arrive with each call, and the outcome goes back
 * as a JSON value or an error.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json_fwd.h"
#include "common/record.h"
#include "ops/operation.h"

namespace corvane {

struct IndexRebuildInput {
  // Static, so a visitor can read the description without an instance; with no field calls, it
  // sees a record without members.
  template <class V>
  static void describe(V& v) {
    v.record("IndexRebuildInput",
             "No input parameters \u2014 rebuild always covers the full corpus.");
  }
};

struct IndexRebuildOutput {
  // Starts at zero, so a default-made result never holds an indeterminate count.
  std::uint64_t reindexed = 0;
  std::uint64_t duration_ms = 0;

  template <class V>
  static void describe(V& v) {
    v.record("IndexRebuildOutput");
    // The visitor learns of a member only through such a call: one added to the struct without its
    // own call here stays unknown to it.
    v.field(
        "reindexed", &IndexRebuildOutput::reindexed,
        record::Doc{"Total files successfully re-indexed (tasks + docs + sprints + milestones)."});
    v.field("duration_ms", &IndexRebuildOutput::duration_ms,
            record::Doc{"Wall-clock milliseconds the rebuild took."});
  }
};

struct IndexReconcileInput {
  template <class V>
  static void describe(V& v) {
    v.record("IndexReconcileInput",
             "No input parameters \u2014 reconcile always covers the full corpus.");
  }
};

struct IndexReconcileOutput {
  std::uint64_t reindexed = 0;
  std::uint64_t pruned = 0;
  std::uint64_t scanned = 0;

  template <class V>
  static void describe(V& v) {
    v.record("IndexReconcileOutput");
    v.field("reindexed", &IndexReconcileOutput::reindexed,
            record::Doc{"Files that were re-indexed (content hash had changed)."});
    v.field("pruned", &IndexReconcileOutput::pruned,
            record::Doc{"Cache rows removed because the backing file no longer exists."});
    v.field(
        "scanned", &IndexReconcileOutput::scanned,
        record::Doc{"Total entries examined (disk files + cache rows checked for orphan status)."});
  }
};

// "index.rebuild": throws the derived rows away and indexes every file again; the input is not
// read.
class IndexRebuildOp : public Operation {
 public:
  // The view points at a string literal, which lives as long as the program, so callers may keep
  // it.
  std::string_view name() const override { return "index.rebuild"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
};

// "index.reconcile": reindexes changed task, document, sprint and milestone files and drops the
// rows of files gone from disk; the input is not read.
class IndexReconcileOp : public Operation {
 public:
  std::string_view name() const override { return "index.reconcile"; }
  bool is_mutating() const override { return true; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
  [[nodiscard]] Result<OperationPreview> preview(const OpContext& ctx,
                                                 json::Value input) const override;
};

}  // namespace corvane
