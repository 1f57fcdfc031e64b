#pragma once

#include <filesystem>
#include <string>

#include "store/error.h"

namespace corvane::store {

// The whole content of a file; a failure is Fs with the path.
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path);

// The whole content of a file as UTF-8 text; content that is not valid UTF-8 is an Fs error of
// kind InvalidData.
[[nodiscard]] Result<std::string> read_text(const std::filesystem::path& path);

// Whether the path's metadata can be read, following links (a dangling link does not exist).
bool exists(const std::filesystem::path& path);

// Creates the directory and all missing parents; a failure is Fs with the directory's path.
[[nodiscard]] Status create_dirs(const std::filesystem::path& dir);

}  // namespace corvane::store
