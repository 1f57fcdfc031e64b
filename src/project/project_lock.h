#pragma once

#include <filesystem>
#include <utility>

#include "project/project.h"
#include "store/error.h"

namespace corvane {

// The cross-process lock of one project's project.json writers: an advisory lock on
// `.corvane/project.lock`. Every process that changes project.json, or hands out a number from
// its counters, holds it from loading the file to the last write that depends on what it read,
// so no writer saves over another's raised counter.
class ProjectLock {
 public:
  // Waits for the lock; creates `.corvane` and the lock file when missing.
  [[nodiscard]] static Result<ProjectLock> acquire(const std::filesystem::path& root);

  ProjectLock(ProjectLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProjectLock& operator=(ProjectLock&&) = delete;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

 private:
  explicit ProjectLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A load-modify-save of project.json under the project lock: the only way project.json is
// changed. `begin` takes the lock and loads the file afresh; the caller changes `project()` and
// calls `save()`. The lock is held until the object goes away, so work that depends on the saved
// state (writing the file of a new number) can happen before anyone else loads it.
class ProjectUpdate {
 public:
  [[nodiscard]] static Result<ProjectUpdate> begin(const std::filesystem::path& root);

  Project& project() { return project_; }
  ProjectFile& file() { return project_.file; }
  // Writes project.json from `project()`; the lock stays held.
  [[nodiscard]] Status save() const { return project_.save(); }

 private:
  ProjectUpdate(ProjectLock lock, Project project)
      : lock_(std::move(lock)), project_(std::move(project)) {}

  ProjectLock lock_;
  Project project_;
};

}  // namespace corvane
