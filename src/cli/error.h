#pragma once

#include "frontend/error.h"

namespace corvane::cli {

// The command line's error and handler result are the front ends' shared ones.
using frontend::CliError;
using frontend::CliStatus;

// How a command prints its result: tables and styled lines for a person, or JSON for programs.
enum class OutputMode { Human, Json };

}  // namespace corvane::cli
