#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ops/op_fixture.h"
#include "support/json.h"

namespace corvane::testing {

// The operation fixture with the planning entities' files and counters at hand.
class PlanningFixture : public OpFixture {
 protected:
  // Writes a file under the project root by hand, bypassing every operation.
  std::filesystem::path put(std::string_view rel, std::string_view text) {
    return dir_.write("proj/" + std::string(rel), text);
  }
  std::string text(std::string_view rel) { return read_file(root_ / rel); }
  std::string path_of(std::string_view rel) const { return path_text(root_ / rel); }

  Counters counters() { return Project::load(root_).value().file.counters; }
  void set_counters(const Counters& c) {
    Project p = Project::load(root_).value();
    p.file.counters = c;
    ASSERT_TRUE(p.save().has_value());
  }

  // A task naming an epic and a sprint, created through the operation so it is indexed.
  void add_task(std::string_view epic, std::string_view sprint, std::string_view status = "todo") {
    json::Value in = json::Value::object();
    in["title"] = "t";
    if (!epic.empty()) in["epic"] = std::string(epic);
    if (!sprint.empty()) in["sprint"] = std::string(sprint);
    in["status"] = std::string(status);
    ok("task.create", in);
  }

  void poison_index() {
    auto lock = ctx_->index.lock();
    ASSERT_TRUE(lock.has_value());
    lock->poison();
  }
};

}  // namespace corvane::testing
