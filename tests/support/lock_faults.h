#pragma once

#include <functional>

#include "project/project_lock.h"

namespace corvane::testing {

// Makes every take of a project lock in this process fail at `step` with the errno `err` while
// alive, as a folder shared with another user would where permission bits bind. One per step at
// a time.
class ScopedLockFault {
 public:
  ScopedLockFault(LockStep step, int err);
  ~ScopedLockFault();
  ScopedLockFault(const ScopedLockFault&) = delete;
  ScopedLockFault& operator=(const ScopedLockFault&) = delete;

 private:
  LockStep step_;
};

// Calls `taking` on the thread that takes a project lock, each time a thread of this process
// starts to take one while alive: before the lock file is opened, so before any wait for the
// lock. One at a time.
class ScopedLockTakeWatch {
 public:
  explicit ScopedLockTakeWatch(std::function<void()> taking);
  ~ScopedLockTakeWatch();
  ScopedLockTakeWatch(const ScopedLockTakeWatch&) = delete;
  ScopedLockTakeWatch& operator=(const ScopedLockTakeWatch&) = delete;

 private:
  std::function<void()> taking_;
};

}  // namespace corvane::testing
