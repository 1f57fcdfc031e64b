/*
 * Answers the project lock's question at each step with a planted errno, kept in process-wide
 * atomics that scoped objects set and reset.
 */
#include "support/lock_faults.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

namespace corvane {
namespace {

// One errno per LockStep, indexed by its value; 0 means no fault, and `at` throws for an index
// above 1.
std::array<std::atomic<int>, 2> g_faults{};

std::atomic<int>& fault_of(LockStep step) { return g_faults.at(static_cast<std::size_t>(step)); }

std::atomic<const std::function<void()>*> g_take_watch{nullptr};

}  // namespace

int project_lock_fault(LockStep step) {
  // Every take opens the lock file first; the step is asked once per take.
  if (step == LockStep::OpenForWriting) {
    if (const auto* taking = g_take_watch.load()) (*taking)();
  }
  return fault_of(step).load();
}

namespace testing {

ScopedLockFault::ScopedLockFault(LockStep step, int err) : step_(step) {
  fault_of(step).store(err);
}

ScopedLockFault::~ScopedLockFault() { fault_of(step_).store(0); }

ScopedLockTakeWatch::ScopedLockTakeWatch(std::function<void()> taking)
    : taking_(std::move(taking)) {
  // Points at this object's own member, which must therefore stay where it is.
  g_take_watch.store(&taking_);
}

ScopedLockTakeWatch::~ScopedLockTakeWatch() { g_take_watch.store(nullptr); }

}  // namespace testing
}  // namespace corvane
