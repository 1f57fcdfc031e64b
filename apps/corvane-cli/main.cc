#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return corvane::cli::run(args);
}
