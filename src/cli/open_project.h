#pragma once

#include "cli/error.h"
#include "frontend/open_project.h"

namespace corvane::cli {

// Commands open their project as the front ends share it.
using frontend::find_project_root;
using frontend::is_project_root;
using frontend::kMaxSearchDepth;
using frontend::open_project;
using frontend::OpenedProject;

}  // namespace corvane::cli
