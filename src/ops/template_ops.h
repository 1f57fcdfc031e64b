#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record.h"
#include "ops/mutation.h"
#include "ops/operation.h"
#include "templates/render.h"

namespace corvane {

namespace template_ops_detail {

// Template variables: an object whose values are all strings; null is refused.
struct VarsCodec {
  using Map = std::map<std::string, std::string>;
  static constexpr bool is_optional = false;
  template <class J>
  static J encode(const Map& v) {
    J out = J::object();
    for (const auto& [k, val] : v) out[k] = val;
    return out;
  }
  static record::Decoded<Map> decode(const json::Node& n, const record::DecodeCtx&) {
    if (n.type != json::Node::Type::Object) return std::unexpected(record::invalid_type(n, "a map"));
    Map out;
    for (const auto& [k, v] : n.members) {
      if (v.type != json::Node::Type::String) {
        return std::unexpected(record::invalid_type(v, "a string"));
      }
      out[k] = v.str;
    }
    return out;
  }
  static json::Value schema(schema::Generator&) {
    json::Value s = json::Value::object();
    s["type"] = "object";
    s["additionalProperties"] = json::Value{{"type", "string"}};
    return s;
  }
};

}  // namespace template_ops_detail

// The input of "template.instantiate_task".
struct TemplateInstantiateTaskInput {
  std::string template_id;
  std::string title;
  std::map<std::string, std::string> vars;

  template <class V>
  static void describe(V& v) {
    using I = TemplateInstantiateTaskInput;
    v.record("TemplateInstantiateTaskInput");
    v.field("template_id", &I::template_id);
    v.field("title", &I::title);
    v.field("vars", &I::vars, record::As<template_ops_detail::VarsCodec>{},
            record::Default{record::EmptyObject{}});
  }
};

// The input of "template.instantiate_doc".
struct TemplateInstantiateDocInput {
  std::string template_id;
  std::string rel_path;
  std::string title;
  std::map<std::string, std::string> vars;

  template <class V>
  static void describe(V& v) {
    using I = TemplateInstantiateDocInput;
    v.record("TemplateInstantiateDocInput");
    v.field("template_id", &I::template_id);
    v.field("rel_path", &I::rel_path);
    v.field("title", &I::title);
    v.field("vars", &I::vars, record::As<template_ops_detail::VarsCodec>{},
            record::Default{record::EmptyObject{}});
  }
};

// Undo record of a document written from a template: the text it replaced, when there was one,
// is written back; otherwise the document is removed.
struct UndoTemplateDoc {
  std::string path;
  std::optional<std::string> before;

  template <class V>
  static void describe(V& v) {
    v.record("UndoTemplateDoc");
    v.field("path", &UndoTemplateDoc::path);
    v.field("before", &UndoTemplateDoc::before, record::SkipIfNone{});
  }
  friend bool operator==(const UndoTemplateDoc&, const UndoTemplateDoc&) = default;
};

// The built-in template variables: `id`, `title`, and `date` and `now` from one reading of the
// UTC clock ("%Y-%m-%d" and whole seconds with "Z").
templates::Vars template_builtin_vars(std::string_view title, std::string_view id);

// "template.instantiate_task": a new task from a task template, numbered like "task.create". Its
// preview shows the file with the number the next task would take, without taking it.
class TemplateInstantiateTaskOp : public MutatingOp {
 public:
  std::string_view name() const override { return "template.instantiate_task"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

// "template.instantiate_doc": a document under docs/ from a document template; a document
// already at that path is replaced, and the preview shows it as an update with its earlier text.
class TemplateInstantiateDocOp : public MutatingOp {
 public:
  std::string_view name() const override { return "template.instantiate_doc"; }
  json::Value input_schema() const override;
  [[nodiscard]] Status undo(const OpContext& ctx, std::string_view undo_data) const override;

 protected:
  [[nodiscard]] Result<mutation::Plan> plan(const OpContext& ctx, const json::Value& input,
                                            mutation::Mode mode) const override;
};

}  // namespace corvane
