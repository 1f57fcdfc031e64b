/*
 * Makes a project with the built program's `init`, then gives tests a command's JSON output or the
 * audit entries from the project's index.
 */
#include "support/cli_project.h"

#include "index/index_db.h"

namespace corvane::testing {

void CliProjectTest::SetUp() {
  const CliOutcome o = cli_.run({"init", "proj", "--name", "Demo"}, work_.path());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // Resolving symlinks needs an existing folder, so this follows the exit code check.
  root_ = std::filesystem::canonical(work_ / "proj");
}

json::Value CliProjectTest::ok(const std::vector<std::string>& args) {
  const CliOutcome o = run(args);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  auto v = json::parse(o.out);
  EXPECT_TRUE(v.has_value()) << "not JSON: " << o.out;
  // EXPECT lets the test go on, so bad JSON gives a default value.
  return v.value_or(json::Value());
}

std::vector<AuditEntry> CliProjectTest::audit_entries() {
  auto index = index::IndexHandle::open_for_project(root_);
  EXPECT_TRUE(index.has_value());
  auto lock = index->lock();
  return audit::list_entries(lock->conn(), {}, 1000, std::nullopt)
      .value_or(std::vector<AuditEntry>{});
}

}  // namespace corvane::testing
