#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// The contract generator program: writes the schema files under <root>/docs/spec/schemas, or with
// "--check" compares them with what it would write.
namespace corvane::opsmith {

// The folder holding the workspace: the nearest ancestor of the generator's source folder with a
// "pnpm-workspace.yaml" file, else the folder three levels above it.
std::filesystem::path workspace_root();
// The same search from another start folder.
std::filesystem::path workspace_root_from(const std::filesystem::path& start);

// Runs the program on its arguments (the program path first) against a workspace root: "--check"
// checks, "-h" or "--help" prints the usage, any other argument is a usage error (exit code 2);
// the last two write nothing. Returns the exit code.
int run(const std::vector<std::string>& args, const std::filesystem::path& root, std::ostream& out,
        std::ostream& err);

}  // namespace corvane::opsmith
