#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/json.h"

namespace corvane::testing {

// Parses JSON text written in a test; a typo fails the test instead of throwing.
inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v.value_or(json::Value());
}

}  // namespace corvane::testing
