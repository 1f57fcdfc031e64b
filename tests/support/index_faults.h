#pragma once

#include <chrono>
#include <functional>

#include "index/index_db.h"
#include "index/recovery/carry.h"
#include "index/recovery/replace.h"
#include "index/recovery/swap.h"

namespace corvane::testing {

// Makes every connection to an index that this process opens while alive read-only, as a file
// or folder that cannot be written makes it where permission bits bind. One at a time.
class ScopedReadOnlyIndexOpens {
 public:
  ScopedReadOnlyIndexOpens();
  ~ScopedReadOnlyIndexOpens();
  ScopedReadOnlyIndexOpens(const ScopedReadOnlyIndexOpens&) = delete;
  ScopedReadOnlyIndexOpens& operator=(const ScopedReadOnlyIndexOpens&) = delete;
};

// Makes the names through which the index's files are opened beneath their held folder lead
// nowhere while alive, as on a system without /proc mounted. One at a time.
class ScopedNoDescriptorLinks {
 public:
  ScopedNoDescriptorLinks();
  ~ScopedNoDescriptorLinks();
  ScopedNoDescriptorLinks(const ScopedNoDescriptorLinks&) = delete;
  ScopedNoDescriptorLinks& operator=(const ScopedNoDescriptorLinks&) = delete;
};

// Ends the process with `_exit(0)` when a fresh rebuild of the index reaches `at`, as a kill
// there would. For a forked child.
class ScopedFreshRebuildExit {
 public:
  explicit ScopedFreshRebuildExit(index::recovery::ReplaceStep at);
  ~ScopedFreshRebuildExit();
  ScopedFreshRebuildExit(const ScopedFreshRebuildExit&) = delete;
  ScopedFreshRebuildExit& operator=(const ScopedFreshRebuildExit&) = delete;
};

// Calls `at` at each step a fresh rebuild of the index reaches, on the rebuilding thread. One at
// a time.
class ScopedFreshRebuildWatch {
 public:
  explicit ScopedFreshRebuildWatch(std::function<void(index::recovery::ReplaceStep)> at);
  ~ScopedFreshRebuildWatch();
  ScopedFreshRebuildWatch(const ScopedFreshRebuildWatch&) = delete;
  ScopedFreshRebuildWatch& operator=(const ScopedFreshRebuildWatch&) = delete;
};

// Makes a fresh rebuild of the index wait `pause` when it reaches `at`, as a slow one would.
class ScopedFreshRebuildPause {
 public:
  ScopedFreshRebuildPause(index::recovery::ReplaceStep at, std::chrono::milliseconds pause);
  ~ScopedFreshRebuildPause();
  ScopedFreshRebuildPause(const ScopedFreshRebuildPause&) = delete;
  ScopedFreshRebuildPause& operator=(const ScopedFreshRebuildPause&) = delete;
};

// Ends the process with `_exit(0)` just before a swap of a fresh index file into the live one
// takes step `at`, as a kill there would. For a forked child.
class ScopedSwapExit {
 public:
  explicit ScopedSwapExit(index::recovery::SwapStep at);
  ~ScopedSwapExit();
  ScopedSwapExit(const ScopedSwapExit&) = delete;
  ScopedSwapExit& operator=(const ScopedSwapExit&) = delete;
};

// Ends the time a carry of the history has for reading the damaged file while alive, as a file
// that takes too long to read would: what it did not read by then is left behind.
class ScopedCarryTimeUp {
 public:
  ScopedCarryTimeUp();
  ~ScopedCarryTimeUp();
  ScopedCarryTimeUp(const ScopedCarryTimeUp&) = delete;
  ScopedCarryTimeUp& operator=(const ScopedCarryTimeUp&) = delete;
};

}  // namespace corvane::testing
