/*
 * Runs opsmith on the arguments and workspace root, returning its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "schema/opsmith.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return corvane::opsmith::run(args, corvane::opsmith::workspace_root(), std::cout, std::cerr);
}
