#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "store/root_dir.h"
#include "templates/embedded.h"

namespace corvane::templates {

// Whether install_starter accepts `name`: "empty", or a plain name (no slash or backslash, not "."
// or "..") of a folder under "project/" of the embedded tree. Otherwise the Internal error
// "unknown project starter: {}". Touches nothing.
[[nodiscard]] Status check_starter(std::string_view name);

// Seeds a project folder, opened as `root`, with the example content of a built-in starter, before
// the project is created. "empty" writes nothing; a name that check_starter refuses fails with
// its error before anything is written. Existing files are never overwritten; the first failure
// ends the copy and leaves what was written before it.
[[nodiscard]] Status install_starter(const store::RootDir& root, std::string_view name);

// Copies an embedded folder beneath `dest_root`: each entry goes to the folder's path joined with
// its path less `prefix`. Folders are created as needed, existing files (and links leading out of
// the folder) are kept, and Markdown files that are UTF-8 get their seed dates filled in relative
// to `now`.
[[nodiscard]] Status copy_embedded_dir(const templates::Entry& folder, std::string_view prefix,
                                       const store::RootDir& dest_root, Instant now);

// Replaces "{{date}}", "{{date+N}}", "{{date-N}}" by the UTC date N days from `now` ("%Y-%m-%d")
// and "{{ts}}", "{{ts+N}}", "{{ts-N}}" by `now` plus N days in whole seconds with "Z". Every other
// text is copied unchanged, as is a placeholder whose offset leaves the years 0000 to 9999.
std::string apply_seed_dates(std::string_view text, Instant now);

// Writes the built-in task and document templates into <root>/.corvane/templates/task and /doc
// beneath the project's root, creating the folders; a template file that already exists there is
// kept.
[[nodiscard]] Status install_default_templates(const store::RootDir& root);

}  // namespace corvane::templates
