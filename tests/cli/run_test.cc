#include "cli/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/console.h"
#include "support/temp_dir.h"

namespace corvane::cli {
namespace {

// Standard output that throws instead of writing: a stray exception from deep inside a command.
class ThrowingWriter : public Writer {
 public:
  explicit ThrowingWriter(std::function<void()> raise) : raise_(std::move(raise)) {}
  std::expected<void, IoError> write(std::string_view) override {
    raise_();
    return {};
  }

 private:
  std::function<void()> raise_;
};

// What a JSON value read as the wrong type throws.
std::string json_type_error_text() {
  try {
    (void)json::Value(1).get<std::string>();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Whatever a command throws, the runner ends it with an internal error on standard error and the
// exit code of internal errors, both while the arguments are answered and inside a command.
TEST(Run, AStrayExceptionEndsTheCommandWithAnInternalError) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"JSON type error", [] { (void)json::Value(1).get<std::string>(); },
       json_type_error_text()},
      {"any std::exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"not an exception class", [] { throw 7; }, "unknown failure"},
  };
  for (const Case& c : cases) {
    for (const bool in_command : {true, false}) {
      SCOPED_TRACE(c.name + (in_command ? " in a command" : " in --version"));
      testing::TempDir dir;
      const std::vector<std::string> args =
          in_command ? std::vector<std::string>{"corvane-cli", "init", path_text(dir / "demo"),
                                                "--name", "Demo", "--json"}
                     : std::vector<std::string>{"corvane-cli", "--version"};
      ThrowingWriter out(c.raise);
      testing::StringWriter err;
      Console console{.out = out, .err = err};
      EXPECT_EQ(run(args, console), 1);
      EXPECT_EQ(err.text, "error: internal error: " + c.want + "\n");
    }
  }
}

}  // namespace
}  // namespace corvane::cli
