#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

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

// Calls `hook` with the path before each file is opened for reading by the store's readers, while
// alive: a non-zero errno value it returns is the open's failure (a transient EMFILE or EIO, say),
// and it may change the file meanwhile. Hooks nest: the one before comes back at the end.
class ScopedReadOpenHook {
 public:
  explicit ScopedReadOpenHook(std::function<int(const std::filesystem::path&)> hook);
  ~ScopedReadOpenHook();
  ScopedReadOpenHook(const ScopedReadOpenHook&) = delete;
  ScopedReadOpenHook& operator=(const ScopedReadOpenHook&) = delete;

 private:
  std::function<int(const std::filesystem::path&)> prev_;
};

// Calls `hook` with the path just before the store opens a path's folder for a call on the entry
// itself (a rename, a removal, a folder's creation, a write, an lstat), while alive; it may change
// the project meanwhile. Hooks nest: the one before comes back at the end.
class ScopedParentOpenHook {
 public:
  explicit ScopedParentOpenHook(std::function<void(const std::filesystem::path&)> hook);
  ~ScopedParentOpenHook();
  ScopedParentOpenHook(const ScopedParentOpenHook&) = delete;
  ScopedParentOpenHook& operator=(const ScopedParentOpenHook&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> prev_;
};

// Refuses openat2(2) to the store while alive, as an old kernel or a container's filter would, so
// that every open beneath a folder walks its path name by name.
class ScopedWalkOnly {
 public:
  ScopedWalkOnly();
  ~ScopedWalkOnly();
  ScopedWalkOnly(const ScopedWalkOnly&) = delete;
  ScopedWalkOnly& operator=(const ScopedWalkOnly&) = delete;
};

// The two ways the store resolves a path beneath a folder, for tests that run through both.
enum class Resolution { Kernel, Walk };
const char* resolution_name(Resolution r);

// What each listed file is replaced with: a function that puts something in its place.
using Swaps = std::map<std::filesystem::path, std::function<void(const std::filesystem::path&)>>;

// Replaces each listed regular file, once, as it is about to be opened for reading: it is removed
// and its function puts something else (a link, a FIFO) in its place, as another process could
// between a reader's checks and its open. `swaps` must outlive the hook.
ScopedReadOpenHook swap_before_read(const Swaps& swaps);

// Every entry below `dir`, links not followed, one line each, sorted: its kind, inode, size,
// modification time and, for a regular file, its content. Two listings differ when anything
// there was created, changed, renamed or removed.
std::string listing(const std::filesystem::path& dir);

}  // namespace corvane::testing
