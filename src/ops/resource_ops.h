#pragma once

#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/record.h"
#include "ops/operation.h"
#include "templates/types.h"

namespace corvane {

// The input of "theme.list": none; whatever is given is ignored.
struct ThemeListInput {
  template <class V>
  static void describe(V& v) {
    v.record("ThemeListInput");
  }
};

// The input of "theme.read".
struct ThemeReadInput {
  std::string id;

  template <class V>
  static void describe(V& v) {
    v.record("ThemeReadInput");
    v.field("id", &ThemeReadInput::id);
  }
};

// The input of "plugin.list": none; whatever is given is ignored.
struct PluginListInput {
  template <class V>
  static void describe(V& v) {
    v.record("PluginListInput");
  }
};

// The input of "template.list".
struct TemplateListInput {
  templates::TemplateKind kind = templates::TemplateKind::Task;

  template <class V>
  static void describe(V& v) {
    v.record("TemplateListInput");
    v.field("kind", &TemplateListInput::kind);
  }
};

// "theme.list": the built-in themes and the project's theme files, sorted by name.
class ThemeListOp : public Operation {
 public:
  std::string_view name() const override { return "theme.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "theme.read": one theme's whole manifest, a project file before a built-in theme.
class ThemeReadOp : public Operation {
 public:
  std::string_view name() const override { return "theme.read"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "plugin.list": the plugins of the user's plugins folder with their validation state.
class PluginListOp : public Operation {
 public:
  std::string_view name() const override { return "plugin.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "template.list": the project's templates of one kind, sorted by label.
class TemplateListOp : public Operation {
 public:
  std::string_view name() const override { return "template.list"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

// "project.export": the whole project as JSON or NDJSON text in `body`.
class ProjectExportOp : public Operation {
 public:
  std::string_view name() const override { return "project.export"; }
  bool is_mutating() const override { return false; }
  json::Value input_schema() const override;
  json::Value output_schema() const override;
  [[nodiscard]] Result<json::Value> execute(const OpContext& ctx, json::Value input,
                                            AuditSink& sink) const override;
};

}  // namespace corvane
