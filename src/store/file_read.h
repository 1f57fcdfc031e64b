#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "common/error.h"

namespace corvane::store {

// The content of an open file from its position to its end, or its first `limit` bytes; a
// failure is Fs with the path. The descriptor stays open.
[[nodiscard]] Result<std::string> read_open_file(
    int fd, const std::filesystem::path& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace corvane::store
