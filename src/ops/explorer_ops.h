#pragma once

#include <filesystem>

#include "common/io_error.h"
#include "store/error.h"

namespace corvane::explorer_ops {

// The filesystem error of a document-explorer step: the path's display text and the I/O cause.
OpError fs_error(const std::filesystem::path& path, IoError cause);

}  // namespace corvane::explorer_ops
