#pragma once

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

}  // namespace corvane::testing
