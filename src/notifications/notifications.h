#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"

// The records of the desktop application's notification interface. Nothing in this library
// builds, sends or acts on them: they are here so that the published contract describes them.
namespace corvane::notifications {

// The category of a notification; one per switch of the notification settings.
enum class NotificationCategory { DueSoon, Overdue, Mentions, Assignment, Sprint, Ai, Plugin, Updates };

// The state of the permission to show notifications.
enum class NotifyPermission { Granted, Denied, Prompt, PromptWithRationale };

// What a caller hands over to have a desktop notification shown.
struct NotifySendInput {
  NotificationCategory category = NotificationCategory::DueSoon;
  std::string title;
  std::optional<std::string> body;

  template <class V>
  static void describe(V& v) {
    v.record("NotifySendInput");
    v.field("category", &NotifySendInput::category);
    v.field("title", &NotifySendInput::title);
    v.field("body", &NotifySendInput::body, record::Default{record::Null{}});
  }
};

// The answer to a notification request.
struct NotifySendResult {
  bool sent = false;
  NotifyPermission permission = NotifyPermission::Prompt;
  std::optional<std::string> reason;

  template <class V>
  static void describe(V& v) {
    v.record("NotifySendResult");
    v.field("sent", &NotifySendResult::sent);
    v.field("permission", &NotifySendResult::permission);
    v.field("reason", &NotifySendResult::reason);
  }
};

}  // namespace corvane::notifications

namespace corvane::record {

template <>
struct EnumInfo<notifications::NotificationCategory> {
  using E = notifications::NotificationCategory;
  static constexpr std::string_view name = "NotificationCategory";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<E>, 8> entries{{
      {E::DueSoon, "due_soon"},
      {E::Overdue, "overdue"},
      {E::Mentions, "mentions"},
      {E::Assignment, "assignment"},
      {E::Sprint, "sprint"},
      {E::Ai, "ai"},
      {E::Plugin, "plugin"},
      {E::Updates, "updates"},
  }};
};

template <>
struct EnumInfo<notifications::NotifyPermission> {
  using E = notifications::NotifyPermission;
  static constexpr std::string_view name = "NotifyPermission";
  static constexpr std::string_view doc = {};
  static constexpr std::array<EnumEntry<E>, 4> entries{{
      {E::Granted, "granted"},
      {E::Denied, "denied"},
      {E::Prompt, "prompt"},
      {E::PromptWithRationale, "prompt_with_rationale"},
  }};
};

}  // namespace corvane::record
