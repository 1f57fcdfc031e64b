#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/time.h"
#include "db_rows.h"
#include "index/index_db.h"
#include "project/data_dir.h"
#include "project/project.h"
#include "store/root_dir.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// A project folder with an open index and a clock that only moves when told to.
class IndexFixture : public ::testing::Test {
 protected:
  IndexFixture() : clock_([this] { return now_; }), root_(dir_.path()) {
    project_.root = root_;
    project_.dir = store::RootDir::open(root_).value();
    project_.data_dir = open_data_dir(project_.dir).value();
    project_.file.name = "Proj";
  }

  void SetUp() override {
    auto h = index::IndexHandle::open_for_project(project_.data_dir);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    handle_.emplace(std::move(*h));
  }

  // Writes a file below the project root.
  std::filesystem::path write(std::string_view rel, std::string_view content) {
    return dir_.write(rel, content);
  }

  // The path text the index keys a file under.
  std::string key(std::string_view rel) const { return path_text(root_ / rel); }

  // Rows of a query on the index connection.
  std::vector<DbRow> rows(std::string_view sql) {
    auto lock = handle_->lock();
    if (!lock) {
      ADD_FAILURE() << lock.error().to_string();
      return {};
    }
    return db_rows(lock->conn(), sql);
  }
  std::string value(std::string_view sql) {
    auto lock = handle_->lock();
    if (!lock) {
      ADD_FAILURE() << lock.error().to_string();
      return {};
    }
    return db_value(lock->conn(), sql);
  }
  void exec(std::string_view sql) {
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    db_exec(lock->conn(), sql);
  }

  void advance(std::chrono::nanoseconds d) { now_ += d; }

  // The index's text of the fixture clock's current time.
  std::string now_text() const { return Instant::from_sys(now_).to_offset(); }

  platform::SysTime now_ = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} +
                           std::chrono::hours{9} + std::chrono::minutes{30};
  platform::ScopedClock clock_;
  TempDir dir_;
  std::filesystem::path root_;
  Project project_;
  std::optional<index::IndexHandle> handle_;
};

}  // namespace corvane::testing
