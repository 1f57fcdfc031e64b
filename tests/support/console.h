#pragma once

#include <optional>
#include <string>

#include "cli/console.h"

namespace corvane::testing {

// Collects what is written; fails every write once `fail` is set.
class StringWriter : public cli::Writer {
 public:
  std::expected<void, IoError> write(std::string_view s) override {
    if (fail) return std::unexpected(*fail);
    text.append(s);
    return {};
  }

  std::string text;
  std::optional<IoError> fail;
};

// A console whose two streams are collected, with the terminal properties a test sets.
struct TestConsole {
  StringWriter out;
  StringWriter err;
  cli::Console console{.out = out, .err = err};
};

}  // namespace corvane::testing
