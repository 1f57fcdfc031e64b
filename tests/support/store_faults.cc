/*
 * Answers the store's questions about faults and hooks from state that tests switch on and off,
 * and records folder trees for comparison. The scoped objects set this file's shared state when
 * made and put it back when destroyed, while the functions in `store` only read it or call the
 * hook held there. Nested hooks must be destroyed in the reverse order of their making, since each
 * one restores what it found.
 */
#include "support/store_faults.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/fs.h"
#include "store/open_beneath.h"
#include "store/root_dir.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// Guards g_prefix and g_err together, so a close on another thread never pairs a new prefix with
// an old error.
std::mutex g_mu;
// Read without the mutex, hence atomic.
std::atomic<bool> g_walk_only{false};
std::string g_prefix;
int g_err = 0;

// Only the test's own thread sets it, while no reader runs.
std::function<int(const std::filesystem::path&)>& read_hook() {
  // Built at the first call, so it can be used whatever the order in which files initialize their
  // globals.
  static std::function<int(const std::filesystem::path&)> hook;
  return hook;
}

std::function<void(const std::filesystem::path&)>& parent_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

}  // namespace

void store::before_open_parent(const std::filesystem::path& path) {
  if (const auto& hook = parent_hook()) hook(path);
}

int store::read_open_fault(const std::filesystem::path& path) {
  const auto& hook = read_hook();
  return hook ? hook(path) : 0;
}

bool store::kernel_resolution_refused() { return g_walk_only.load(std::memory_order_relaxed); }

int store::temporary_close_fault(const std::filesystem::path& path) {
  std::lock_guard lock(g_mu);
  // The match is on text, not on whole path names: the prefix "/t/a" also covers "/t/ab/x". The
  // test of g_err comes first because an empty prefix matches every path.
  return g_err != 0 && path.native().starts_with(g_prefix) ? g_err : 0;
}

namespace testing {

ScopedTemporaryCloseFault::ScopedTemporaryCloseFault(std::filesystem::path prefix, int err) {
  std::lock_guard lock(g_mu);
  g_prefix = std::move(prefix).native();
  g_err = err;
}

ScopedTemporaryCloseFault::~ScopedTemporaryCloseFault() {
  std::lock_guard lock(g_mu);
  g_prefix.clear();
  g_err = 0;
}

ScopedWalkOnly::ScopedWalkOnly() { g_walk_only.store(true); }

ScopedWalkOnly::~ScopedWalkOnly() { g_walk_only.store(false); }

const char* resolution_name(Resolution r) { return r == Resolution::Kernel ? "kernel" : "walk"; }

ScopedReadOpenHook::ScopedReadOpenHook(std::function<int(const std::filesystem::path&)> hook)
    : prev_(std::exchange(read_hook(), std::move(hook))) {}

ScopedReadOpenHook::~ScopedReadOpenHook() { read_hook() = std::move(prev_); }

ScopedParentOpenHook::ScopedParentOpenHook(std::function<void(const std::filesystem::path&)> hook)
    : prev_(std::exchange(parent_hook(), std::move(hook))) {}

ScopedParentOpenHook::~ScopedParentOpenHook() { parent_hook() = std::move(prev_); }

ScopedReadOpenHook swap_before_read(const Swaps& swaps) {
  namespace fs = std::filesystem;
  return ScopedReadOpenHook([&swaps](const fs::path& p) {
    auto it = swaps.find(p);
    // The status is that of the entry itself, not of a link's target. Once a link or a FIFO is in
    // place the test is false, so a later open of the same path leaves it alone.
    if (it != swaps.end() && fs::is_regular_file(fs::symlink_status(p))) {
      fs::remove(p);
      it->second(p);
    }
    // No fault is reported: the open goes on and meets whatever was put there.
    return 0;
  });
}

std::string listing(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    // An entry that vanished after the iterator saw it is left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // The mode is in octal and holds both kind and permissions: 100644 is a regular file with
    // rw-r--r--, 40755 a folder with rwxr-xr-x.
    std::string line =
        fmt::format("{} {:o} {} {} {}.{}", e.path().lexically_relative(dir).native(), st.st_mode,
                    st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Only regular files are read: a link would give its target's content, and opening a FIFO
    // would wait for a writer.
    if (S_ISREG(st.st_mode)) line += " " + read_file(e.path());
    lines.push_back(std::move(line));
  }
  // Folders are iterated in no fixed order, so unsorted listings of an unchanged tree could
  // differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace testing
}  // namespace corvane
