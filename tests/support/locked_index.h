#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "index/index_db.h"
#include "support/temp_dir.h"

namespace corvane::testing {

// An index in a temp folder whose lock the test holds throughout, as the search and the graph
// builder expect of their callers.
class LockedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = index::IndexHandle::open(dir_ / "index.db");
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    handle_.emplace(std::move(*h));
    auto lock = handle_->lock();
    ASSERT_TRUE(lock.has_value());
    lock_.emplace(std::move(*lock));
  }

  index::sqlite::Connection& conn() { return lock_->conn(); }

  void exec(std::string_view sql) {
    auto s = conn().execute_batch(sql);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
  }

  TempDir dir_;
  std::optional<index::IndexHandle> handle_;
  std::optional<index::IndexLock> lock_;
};

}  // namespace corvane::testing
