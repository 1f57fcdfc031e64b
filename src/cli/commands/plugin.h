#pragma once

#include "cli/console.h"
#include "cli/error.h"

namespace corvane::cli::cmd {

// plugin list: every installed plugin folder, valid or not, as a table or as JSON; the errors of
// invalid ones follow on standard error in human mode. Works anywhere.
[[nodiscard]] CliStatus plugin_list(OutputMode mode, Console& console);

}  // namespace corvane::cli::cmd
