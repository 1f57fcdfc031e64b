#pragma once

#include "frontend/console.h"

namespace corvane::cli {

// The command line writes through the front ends' shared console.
using frontend::Console;
using frontend::FdWriter;
using frontend::is_terminal;
using frontend::no_color_requested;
using frontend::terminal_text;
using frontend::terminal_width;
using frontend::Writer;

}  // namespace corvane::cli
