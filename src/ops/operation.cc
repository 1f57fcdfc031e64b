/*
 * Supplies the defaults an operation inherits and the table that finds it by name. The default
 * preview runs a read-only operation against a sink that refuses entries, so the read's own error
 * comes out and its output is dropped; a mutating one is not run and gets an empty preview.
 * Lookups hand out shared ownership, so an operation stays usable after another replaces it.
 */
#include "ops/operation.h"

#include <algorithm>

namespace corvane {

std::string Actor::audit_label() const {
  switch (kind) {
    case Kind::Ui: return "ui";
    case Kind::Cli: return "cli";
    case Kind::Mcp: return "mcp:" + name;
    case Kind::Plugin: return "plugin:" + name;
  }
  return {};
}

json::Value Operation::output_schema() const { return schema::root_schema<json::Value>(); }

Status ReadOnlyAuditSink::record(AuditEntry) {
  return std::unexpected(OpError::internal("read-only operations may not record audit entries"));
}

Result<OperationPreview> Operation::preview(const OpContext& ctx, json::Value input) const {
  if (!is_mutating()) {
    ReadOnlyAuditSink sink;
    auto output = execute(ctx, std::move(input), sink);
    if (!output) return std::unexpected(std::move(output.error()));
  }
  return OperationPreview{};
}

Status Operation::undo(const OpContext&, std::string_view) const { return {}; }

OperationRegistry::OperationRegistry() : ops_(std::make_shared<Map>()) {}

std::shared_ptr<const Operation> OperationRegistry::get(std::string_view name) const {
  auto it = ops_->find(name);
  if (it == ops_->end()) return nullptr;
  return it->second;
}

std::vector<std::string_view> OperationRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(ops_->size());
  for (const auto& [name, _] : *ops_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

void OperationRegistry::add(std::shared_ptr<const Operation> op) {
  // Copy on write: other registries sharing the table keep it unchanged.
  if (ops_.use_count() > 1) ops_ = std::make_shared<Map>(*ops_);
  // This view becomes the key, and a replacement keeps the first key, so the text behind `name()`
  // must outlive the table.
  const std::string_view name = op->name();
  (*ops_)[name] = std::move(op);
}

}  // namespace corvane
