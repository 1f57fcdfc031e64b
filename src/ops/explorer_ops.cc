#include "ops/explorer_ops.h"

#include <utility>

namespace corvane::explorer_ops {

OpError fs_error(const std::filesystem::path& path, IoError cause) { return OpError::fs(path, std::move(cause)); }

}  // namespace corvane::explorer_ops
