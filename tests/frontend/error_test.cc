/*
 * Runs a table of CliError values, plain ones and ones wrapping an OpError, through to_string and
 * exit_code, and compares both results with the pair expected in the same row.
 */
#include "frontend/error.h"

#include <gtest/gtest.h>

namespace corvane::frontend {
namespace {

// Every kind of error with the text after "error: " and the exit code it ends the process with.
TEST(CliError, TextAndExitCodeByKind) {
  struct Case {
    const char* name;
    CliError err;
    std::string text;
    int code;
  };
  const IoError broken = IoError::from_errno(EPIPE);
  // Wrapping does not settle the code by itself: a wrapped filesystem error ends with 4, like a
  // bare io error, and a wrapped parse error with 2, like invalid input, while the other wrapped
  // kinds give 1.
  const Case cases[] = {
      {"op fs", CliError::op(OpError::fs("/p/x", IoError::from_errno(ENOENT))),
       "filesystem error at /p/x: No such file or directory", 4},
      {"op parse", CliError::op(OpError::parse("/p/project.json", "bad")),
       "parse error in /p/project.json: bad", 2},
      {"op index", CliError::op(OpError::index("locked")), "index error: locked", 1},
      {"op search", CliError::op(OpError::search("q")), "search error: q", 1},
      {"op serde", CliError::op(OpError::serialization("s")), "serialization error: s", 1},
      {"op internal", CliError::op(OpError::internal("i")), "internal error: i", 1},
      {"io", CliError::io(broken), "io error: Broken pipe", 4},
      {"invalid input", CliError::invalid_input("--name must not be empty"),
       "invalid input: --name must not be empty", 2},
      {"not found", CliError::not_found("task T-9"), "not found: task T-9", 3},
      {"no project", CliError::no_project("/home/a"),
       "no project found at /home/a (and no `.corvane/project.json` in any parent)", 3},
      {"serialization", CliError::serialization("eof"), "serialization error: eof", 1},
      {"message", CliError::message("this command is not available yet"),
       "this command is not available yet", 1},
  };
  for (const Case& c : cases) {
    // The trace puts the row's name into a failure message, and EXPECT instead of ASSERT lets the
    // later rows run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.to_string(), c.text);
    EXPECT_EQ(c.err.exit_code(), c.code);
  }
}

}  // namespace
}  // namespace corvane::frontend
