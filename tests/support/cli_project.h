#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json_fwd.h"
#include "ops/audit.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// The error line of a command run outside any project, from `dir`.
inline std::string no_project_line(const std::filesystem::path& dir) {
  return "error: no project found at " + dir.string() +
         " (and no `.corvane/project.json` in any parent)\n";
}

// A fresh project made by the built program's `init`, and ways to run commands inside it.
class CliProjectTest : public ::testing::Test {
 protected:
  void SetUp() override;

  CliOutcome run(const std::vector<std::string>& args, Stdout out = Stdout::Pipe) {
    return cli_.run(args, root_, out);
  }

  // The parsed standard output of a command that must succeed.
  json::Value ok(const std::vector<std::string>& args);

  // The project's audit entries, newest first.
  std::vector<AuditEntry> audit_entries();

  TempDir work_;
  CliRunner cli_;
  std::filesystem::path root_;
};

}  // namespace corvane::testing
