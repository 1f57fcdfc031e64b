#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "parser/planning_file.h"
#include "parser/task_records.h"

namespace corvane::testing {

template <class M>
constexpr bool kNoSampleFor = false;

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// A value for a field of type M that differs from the type's initial value and survives every
// writer (whole seconds, ids of the right shape). A field of a type not listed here fails to
// compile, so a new kind of field cannot go untested.
template <class M>
M sample_value(std::string_view key) {
  if constexpr (std::is_same_v<M, std::string>) {
    return "v-" + std::string(key);
  } else if constexpr (IsOptional<M>::value) {
    return sample_value<typename M::value_type>(key);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return {"v-" + std::string(key), "w"};
  } else if constexpr (std::is_same_v<M, Date>) {
    return Date{2025, 3, 4};
  } else if constexpr (std::is_same_v<M, Instant>) {
    return Instant::from_parts(Date{2025, 3, 4}, 5, 6, 7);
  } else if constexpr (std::is_same_v<M, EntityId>) {
    return EntityId("T-042");
  } else if constexpr (std::is_same_v<M, TaskStatus>) {
    return TaskStatus("in-progress");
  } else if constexpr (std::is_same_v<M, TaskPriority>) {
    return TaskPriority::High;
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return 5;
  } else if constexpr (std::is_same_v<M, std::vector<ChecklistItem>>) {
    return {ChecklistItem{*Uuid::parse("0190a0b0-0000-7000-8000-000000000001"), "step", true,
                          Instant::from_parts(Date{2025, 3, 4}, 1, 2, 3)}};
  } else if constexpr (std::is_same_v<M, std::vector<Attachment>>) {
    return {Attachment{*Uuid::parse("0190a0b0-0000-7000-8000-000000000002"), "a.txt",
                       "attachments/a.txt", 3, "text/plain", "me",
                       Instant::from_parts(Date{2025, 3, 4}, 1, 2, 3)}};
  } else if constexpr (std::is_same_v<M, ExtraMap>) {
    return ExtraMap{{"custom", json::Value(1)}};
  } else {
    static_assert(kNoSampleFor<M>, "give sample_value a value for this field type");
  }
}

template <class T>
struct SampleFiller {
  T& obj;
  template <class... A>
  void record(const A&...) {}
  template <class M, class... Mods>
  void field(std::string_view key, M T::*ptr, const Mods&...) {
    obj.*ptr = sample_value<M>(key);
  }
};

// A record with every field set from its description.
template <class T>
T sample_record() {
  T out{};
  SampleFiller<T> v{out};
  T::describe(v);
  return out;
}

template <class T>
struct FieldCopier {
  T& to;
  const T& from;
  std::string_view key;
  template <class... A>
  void record(const A&...) {}
  template <class M, class... Mods>
  void field(std::string_view k, M T::*ptr, const Mods&...) {
    if (k == key) to.*ptr = from.*ptr;
  }
};

// Copies the one field named `key` from `from` into `to`.
template <class T>
void copy_field(T& to, const T& from, std::string_view key) {
  FieldCopier<T> v{to, from, key};
  T::describe(v);
}

}  // namespace corvane::testing
