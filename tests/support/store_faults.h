#pragma once

#include <filesystem>
#include <functional>
#include <map>

#include "store/fs.h"
#include "store/temporary_file.h"

namespace corvane::testing {

// Makes closing every temporary file whose name begins with `prefix` fail with the errno `err`
// while alive, as a file system that reports a failed write only at close would. One at a time.
class ScopedTemporaryCloseFault {
 public:
  ScopedTemporaryCloseFault(std::filesystem::path prefix, int err);
  ~ScopedTemporaryCloseFault();
  ScopedTemporaryCloseFault(const ScopedTemporaryCloseFault&) = delete;
  ScopedTemporaryCloseFault& operator=(const ScopedTemporaryCloseFault&) = delete;
};

// What each listed file is replaced with: a function that puts something in its place.
using Swaps = std::map<std::filesystem::path, std::function<void(const std::filesystem::path&)>>;

// Replaces each listed regular file, once, as it is about to be opened for reading: it is removed
// and its function puts something else (a link, a FIFO) in its place, as another process could
// between a reader's checks and its open. `swaps` must outlive the hook.
store::ScopedReadOpenHook swap_before_read(const Swaps& swaps);

}  // namespace corvane::testing
