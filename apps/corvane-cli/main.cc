/*
 * Reserves the standard streams, then returns the CLI's result as exit status.
 */
#include <string>
#include <vector>

#include "cli/run.h"
#include "common/platform.h"

int main(int argc, char** argv) {
  corvane::platform::reserve_standard_streams();
  const std::vector<std::string> args(argv, argv + argc);
  return corvane::cli::run(args);
}
