#include "support/index_faults.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "index/held_folder_vfs.h"

namespace corvane {
namespace {

std::atomic<bool> g_read_only{false};

// The folder held names go through instead of "/proc/self/fd"; none for that one.
std::atomic<const char*> g_descriptor_links{nullptr};

// The step a fresh rebuild ends the process at; -1 for none.
std::atomic<int> g_exit_at{-1};

// What runs at each step of a fresh rebuild.
std::function<void(index::recovery::ReplaceStep)> g_at_step;
// The step a fresh rebuild waits at, and how long (in milliseconds); -1 for none.
std::atomic<int> g_pause_at{-1};
std::atomic<int> g_pause_ms{0};
// The swap step before which the process ends; -1 for none.
std::atomic<int> g_swap_exit_at{-1};
// Whether a carry's time for reading is up.
std::atomic<bool> g_carry_time_up{false};

}  // namespace

bool index::read_only_index_opens() { return g_read_only.load(); }

const char* index::sqlite::descriptor_links_for_tests() { return g_descriptor_links.load(); }

void index::recovery::replace_step(index::recovery::ReplaceStep step) {
  if (static_cast<int>(step) == g_exit_at.load()) ::_exit(0);
  if (g_at_step) g_at_step(step);
  if (static_cast<int>(step) == g_pause_at.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
  }
}

void index::recovery::before_swap_step(SwapStep step) {
  if (static_cast<int>(step) == g_swap_exit_at.load()) ::_exit(0);
}

bool index::recovery::carry_time_up() { return g_carry_time_up.load(); }

namespace testing {

ScopedReadOnlyIndexOpens::ScopedReadOnlyIndexOpens() { g_read_only.store(true); }

ScopedReadOnlyIndexOpens::~ScopedReadOnlyIndexOpens() { g_read_only.store(false); }

ScopedNoDescriptorLinks::ScopedNoDescriptorLinks() {
  g_descriptor_links.store("/nonexistent/proc/self/fd");
}

ScopedNoDescriptorLinks::~ScopedNoDescriptorLinks() { g_descriptor_links.store(nullptr); }

ScopedFreshRebuildExit::ScopedFreshRebuildExit(index::recovery::ReplaceStep at) {
  g_exit_at.store(static_cast<int>(at));
}

ScopedFreshRebuildExit::~ScopedFreshRebuildExit() { g_exit_at.store(-1); }

ScopedFreshRebuildWatch::ScopedFreshRebuildWatch(
    std::function<void(index::recovery::ReplaceStep)> at) {
  g_at_step = std::move(at);
}

ScopedFreshRebuildWatch::~ScopedFreshRebuildWatch() { g_at_step = nullptr; }
ScopedFreshRebuildPause::ScopedFreshRebuildPause(index::recovery::ReplaceStep at,
                                                 std::chrono::milliseconds pause) {
  g_pause_ms.store(static_cast<int>(pause.count()));
  g_pause_at.store(static_cast<int>(at));
}

ScopedFreshRebuildPause::~ScopedFreshRebuildPause() { g_pause_at.store(-1); }

ScopedSwapExit::ScopedSwapExit(index::recovery::SwapStep at) {
  g_swap_exit_at.store(static_cast<int>(at));
}

ScopedSwapExit::~ScopedSwapExit() { g_swap_exit_at.store(-1); }

ScopedCarryTimeUp::ScopedCarryTimeUp() { g_carry_time_up.store(true); }

ScopedCarryTimeUp::~ScopedCarryTimeUp() { g_carry_time_up.store(false); }

}  // namespace testing
}  // namespace corvane
