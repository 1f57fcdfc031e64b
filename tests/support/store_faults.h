#pragma once

#include <filesystem>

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

}  // namespace corvane::testing
