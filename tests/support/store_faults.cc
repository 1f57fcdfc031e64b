#include "support/store_faults.h"

#include <mutex>
#include <string>
#include <utility>

namespace corvane {
namespace {

std::mutex g_mu;
std::string g_prefix;
int g_err = 0;

}  // namespace

int store::temporary_close_fault(const std::filesystem::path& path) {
  std::lock_guard lock(g_mu);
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

store::ScopedReadOpenHook swap_before_read(const Swaps& swaps) {
  namespace fs = std::filesystem;
  return store::ScopedReadOpenHook([&swaps](const fs::path& p) {
    auto it = swaps.find(p);
    if (it != swaps.end() && fs::is_regular_file(fs::symlink_status(p))) {
      fs::remove(p);
      it->second(p);
    }
    return 0;
  });
}

}  // namespace testing
}  // namespace corvane
