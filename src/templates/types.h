#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"

namespace corvane::templates {

// What a template makes: a task or a document. Its wire text is also the name of its folder.
enum class TemplateKind { Task, Doc };

// One template file as listed.
struct Template {
  std::string id;  // the file name without ".md"
  TemplateKind kind = TemplateKind::Task;
  std::string label;
  std::optional<std::string> description;
  std::vector<std::string> variables;

  template <class V>
  static void describe(V& v) {
    v.record("Template");
    v.field("id", &Template::id);
    v.field("kind", &Template::kind);
    v.field("label", &Template::label);
    v.field("description", &Template::description, record::SkipIfNone{});
    v.field("variables", &Template::variables);
  }

  friend bool operator==(const Template&, const Template&) = default;
};

}  // namespace corvane::templates

namespace corvane::record {

template <>
struct EnumInfo<templates::TemplateKind> {
  static constexpr std::string_view name = "TemplateKind";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<templates::TemplateKind>, 2> entries{{
      {templates::TemplateKind::Task, "task"},
      {templates::TemplateKind::Doc, "doc"},
  }};
};

}  // namespace corvane::record
