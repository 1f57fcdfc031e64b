#pragma once

#include "cli/console.h"
#include "cli/error.h"
#include "cli/workspace_args.h"

namespace corvane::cli::cmd {

// me show, me set, me clear: the per-machine identity in the user's settings file. Works anywhere,
// inside a project or not.
[[nodiscard]] CliStatus me(const MeCommand& command, OutputMode mode, Console& console);

}  // namespace corvane::cli::cmd
