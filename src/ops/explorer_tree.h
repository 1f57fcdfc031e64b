#pragma once

// The tree operations: the docs folder tree and the workspace tree of every entity kind.

#include "ops/explorer_ops.h"

namespace corvane {

// "docs.tree": the folders and documents of docs/, or of one folder below it.
class DocsTreeOp : public Operation {
 public:
  std::string_view name() const override { return "docs.tree"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "explorer.tree": tasks, epics, sprints, milestones and docs as one tree.
class ExplorerTreeOp : public Operation {
 public:
  std::string_view name() const override { return "explorer.tree"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

}  // namespace corvane
