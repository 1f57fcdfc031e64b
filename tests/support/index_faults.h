#pragma once

#include "index/index_db.h"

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

}  // namespace corvane::testing
