#include "support/index_faults.h"

#include <atomic>

namespace corvane {
namespace {

std::atomic<bool> g_read_only{false};

}  // namespace

bool index::read_only_index_opens() { return g_read_only.load(); }

namespace testing {

ScopedReadOnlyIndexOpens::ScopedReadOnlyIndexOpens() { g_read_only.store(true); }

ScopedReadOnlyIndexOpens::~ScopedReadOnlyIndexOpens() { g_read_only.store(false); }

}  // namespace testing
}  // namespace corvane
