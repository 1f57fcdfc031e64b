#include "support/lock_faults.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace corvane {
namespace {

std::array<std::atomic<int>, 2> g_faults{};

std::atomic<int>& fault_of(LockStep step) { return g_faults.at(static_cast<std::size_t>(step)); }

}  // namespace

int project_lock_fault(LockStep step) { return fault_of(step).load(); }

namespace testing {

ScopedLockFault::ScopedLockFault(LockStep step, int err) : step_(step) { fault_of(step).store(err); }

ScopedLockFault::~ScopedLockFault() { fault_of(step_).store(0); }

}  // namespace testing
}  // namespace corvane
