#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.h"

namespace corvane::store {

// Replaces the file's content so that a failure or a crash leaves the old or the new bytes, never
// a cut-off file: a temporary file beside the real file (beside the link's target for a symbolic
// link, which stays a link) takes the bytes and the existing file's permissions and is renamed
// over it. An existing entry that is neither a regular file nor a folder (a device such as
// /dev/null, a pipe) is written in place instead. The parent folder must exist.
// By path: for a file the user names outside the project, and the user's settings.
namespace outside {
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& location,
                                                        std::string_view bytes);
}  // namespace outside

}  // namespace corvane::store
