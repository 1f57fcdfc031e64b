/*
 * Runs the contract generator as a command: it reads the arguments, builds the contract, then
 * checks or writes the files below the root it is given. The root is a parameter and output goes
 * to passed streams, so the command can run against another folder. Exit code 0 means success, 1
 * drift or a failed check or write, and 2 a usage error. The workspace search is separate, and the
 * caller joins the two.
 */
#include "schema/opsmith.h"

#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unicode.h"
#include "schema/export.h"

#ifndef CORVANE_OPSMITH_DIR
#error "CORVANE_OPSMITH_DIR must name the generator's source folder"
#endif

namespace corvane::opsmith {

namespace {

// Follows links, so a link to a regular file counts. A failed stat reads as no file.
bool regular_file_at(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr std::string_view kUsage = "Usage: opsmith [OPTIONS]";

constexpr std::string_view kHelp =
    "Writes the operations contract (a JSON Schema file per shared type and per operation, and\n"
    "openapi.json) under docs/spec/schemas of the workspace\n"
    "\n"
    "Usage: opsmith [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --check  Compare the files there with the contract and write nothing\n"
    "  -h, --help   Print help\n";

}  // namespace

std::filesystem::path workspace_root_from(const std::filesystem::path& start) {
  for (std::filesystem::path dir = start;;) {
    if (regular_file_at(dir / "pnpm-workspace.yaml")) return dir;
    // Stops at the file system root, or at the empty path a relative start shrinks to; both have
    // been tested by then.
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  // Counted on the path text, so the fall-back works where none of these folders exists.
  std::vector<std::filesystem::path> ancestors;
  // Nearest first, without the start itself: /w/a/b/c gives /w/a/b, /w/a, /w and /.
  for (std::filesystem::path dir = start; dir.has_relative_path() && dir.parent_path() != dir;) {
    dir = dir.parent_path();
    ancestors.push_back(dir);
  }
  // Index 2 is three levels up, /w in that example. With fewer ancestors the direct parent is
  // used, so /a/b gives /a.
  if (ancestors.size() >= 3) return ancestors[2];
  if (!ancestors.empty()) return ancestors[0];
  return start;
}

// The start folder is fixed at build time, not taken from the arguments.
std::filesystem::path workspace_root() { return workspace_root_from(CORVANE_OPSMITH_DIR); }

int run(const std::vector<std::string>& args, const std::filesystem::path& root, std::ostream& out,
        std::ostream& err) {
  // Nothing is written until every argument is known: a mistyped "--check" must not turn a
  // check into a write.
  bool check = false;
  // Skips the program path at index 0.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--check") {
      check = true;
    } else if (arg == "-h" || arg == "--help") {
      out << kHelp;
      // Returns before later arguments are read, so "--help --x" gives 0 while "--x --help" gives
      // 2.
      return 0;
    } else {
      err << fmt::format(
          "error: unexpected argument '{}' found\n\n{}\n\nFor more information, "
          "try '--help'.\n",
          unicode::lossy_utf8(arg), kUsage);
      return 2;
    }
  }
  const schema::SchemaContract contract = schema::build_contract();
  const std::filesystem::path dir = root / "docs" / "spec" / "schemas";

  if (check) {
    if (auto r = schema::check_schema_files(dir, contract); !r) {
      err << fmt::format("schema drift detected:\n  {}\n", r.error().to_string());
      err << "\nRun `cmake --build --preset dev --target schemas` to regenerate.\n";
      return 1;
    }
    out << fmt::format("schemas in sync: {} types, {} operations\n", contract.types.size(),
                       contract.operations.size());
    return 0;
  }

  std::error_code ec;
  // The error code form turns a failure into a message and exit code 1 instead of an exception; a
  // folder that already exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    err << fmt::format("failed to create {}: {}\n", path_text(dir), ec.message());
    return 1;
  }
  if (auto r = schema::write_schema_files(dir, contract); !r) {
    err << fmt::format("write failed: {}\n", r.error().to_string());
    return 1;
  }
  out << fmt::format("wrote {} type schemas + {} operation schemas + openapi.json to {}\n",
                     contract.types.size(), contract.operations.size(), path_text(dir));
  return 0;
}

}  // namespace corvane::opsmith
