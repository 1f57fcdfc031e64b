#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/db_rows.h"
#include "ops/audit.h"
#include "ops/operation.h"
#include "ops/registry.h"
#include "ops/runner.h"
#include "project/project.h"
#include "store/atomic_write.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// Whether `text` holds `part`, showing both when it does not.
inline ::testing::AssertionResult has_text(std::string_view text, std::string_view part) {
  if (text.find(part) != std::string_view::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not hold \"" << part << "\"";
}

// Whether `text` begins with `prefix`, showing both when it does not.
inline ::testing::AssertionResult starts_with(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\" does not begin with \"" << prefix << "\"";
}

// A new project (project.json, its folders and an index) under a canonical root, the full
// operation table, the actor Cli, and per-user settings pointed at a file of the test's own.
class OpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.path()) / "proj";
    auto p = Project::init(root_, "Proj");
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    auto index = index::IndexHandle::open_for_project(root_);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    ctx_.emplace(OpContext{Actor::cli(), std::move(*p), std::move(*index)});
    registry_ = registry::build_registry();
  }

  Result<OperationResult> run(std::string_view name, json::Value input, RunOptions opts = {}) {
    return runner::run_operation(*ctx_, registry_, name, std::move(input), std::move(opts));
  }

  // The output of a successful call, read or mutating.
  json::Value ok(std::string_view name, json::Value input) {
    auto r = run(name, std::move(input));
    if (!r) {
      ADD_FAILURE() << name << ": " << r.error().to_string();
      return {};
    }
    if (r->mutating()) return r->mutating()->output;
    if (r->read()) return r->read()->output;
    ADD_FAILURE() << name << ": not a read or mutating result";
    return {};
  }

  // Runs the operation in a child process that dies where a kill between writing a temporary file
  // and renaming it over its target would: with the new content in the temporary, its list of
  // unfinished changes written, nothing renamed.
  void run_killed_before_rename(std::string_view name, json::Value input) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store::ScopedAtomicWriteHooks die({[](const std::filesystem::path&,
                                            const std::filesystem::path&) {
                                           ::_exit(0);
                                           return 0;
                                         },
                                         {}});
      (void)run(name, std::move(input));
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  OperationPreview preview(std::string_view name, json::Value input) {
    auto r = run(name, std::move(input), RunOptions{std::nullopt, true});
    if (!r || !r->preview()) {
      ADD_FAILURE() << name << ": " << (r ? "not a preview" : r.error().to_string());
      return {};
    }
    return *r->preview();
  }

  // The display text of a failed call, executed or previewed.
  std::string error(std::string_view name, json::Value input, bool as_preview = false) {
    auto r = run(name, std::move(input), RunOptions{std::nullopt, as_preview});
    if (r) {
      ADD_FAILURE() << name << " succeeded";
      return {};
    }
    return r.error().to_string();
  }

  std::vector<AuditEntry> entries() {
    auto lock = ctx_->index.lock();
    if (!lock) {
      ADD_FAILURE() << lock.error().to_string();
      return {};
    }
    return audit::list_entries(lock->conn(), {}, 1000, std::nullopt)
        .value_or(std::vector<AuditEntry>{});
  }

  // The single value of a query on the index, rendered as db_rows renders it.
  std::string db(std::string_view sql) {
    auto lock = ctx_->index.lock();
    if (!lock) {
      ADD_FAILURE() << lock.error().to_string();
      return {};
    }
    return db_value(lock->conn(), sql);
  }

  // Runs statements on the index, as another program could.
  void index_exec(std::string_view sql) {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    db_exec(lock->conn(), sql);
  }

  std::uint64_t task_counter() { return Project::load(root_).value().file.counters.task; }
  void set_task_counter(std::uint64_t n) {
    Project p = Project::load(root_).value();
    p.file.counters.task = n;
    ASSERT_TRUE(p.save().has_value());
  }

  std::filesystem::path task_path(std::string_view id) const {
    return root_ / "tasks" / (std::string(id) + ".md");
  }
  std::string task_path_text(std::string_view id) const { return path_text(task_path(id)); }

  TempDir dir_;
  ScopedEnv settings_{"CORVANE_SETTINGS_PATH", path_text(dir_ / "settings.json")};
  std::filesystem::path root_;
  std::optional<OpContext> ctx_;
  OperationRegistry registry_;
};

}  // namespace corvane::testing
