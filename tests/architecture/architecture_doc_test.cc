/*
 * Holds the operation table of docs/architecture.md to the code in both directions. The document
 * is cut into rows, and each row has to name a registered operation, an existing source file that
 * mentions the class's members, and a header beside it whose class body carries the quoted name.
 * Afterwards each registered name must have turned up in some row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ops/registry.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = CORVANE_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One row of the operation table: `name` | `Class` | `file`.
struct Row {
  std::string name;
  std::string op_class;
  std::string file;
};

// The rows whose first cell is code, in the order of the document.
std::vector<Row> operation_rows(std::string_view text) {
  std::vector<Row> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar puts the name into cell 0: "| `a` | `B` | `f` |" gives a, B and f.
    // A cell with fewer than two backticks becomes empty, since first is then not less than last.
    std::istringstream parts(line.substr(1));
    std::string cell;
    while (std::getline(parts, cell, '|')) {
      const auto first = cell.find('`');
      const auto last = cell.rfind('`');
      cells.push_back(first < last ? cell.substr(first + 1, last - first - 1) : "");
    }
    rows.push_back({cells.size() > 0 ? cells[0] : "", cells.size() > 1 ? cells[1] : "",
                    cells.size() > 2 ? cells[2] : ""});
  }
  return rows;
}

TEST(ArchitectureDoc, TableNamesEveryOperation) {
  const std::vector<Row> rows = operation_rows(read_file(kSourceDir / "docs" / "architecture.md"));
  std::set<std::string> registered;
  for (std::string_view name : registry::build_registry().names()) registered.emplace(name);

  std::set<std::string> listed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(listed.insert(row.name).second) << "listed twice";
    EXPECT_TRUE(registered.contains(row.name)) << "no registered operation has this name";
    // The file defines the class's members, and the header beside it declares the class under
    // this operation's name.
    const fs::path file = kSourceDir / row.file;
    ASSERT_TRUE(fs::is_regular_file(file)) << row.file;
    EXPECT_NE(read_file(file).find(row.op_class + "::"), std::string::npos)
        << row.file << " defines nothing of " << row.op_class;
    const std::string header = read_file(fs::path(file).replace_extension(".h"));
    // The trailing space keeps a longer class name, or a forward declaration ending in a
    // semicolon, from matching.
    const auto start = header.find(fmt::format("class {} ", row.op_class));
    ASSERT_NE(start, std::string::npos) << row.op_class << " is not declared beside " << row.file;
    // Stopping at the first "};" that starts a line keeps a name quoted further down the header
    // from counting.
    const auto end = header.find("\n};", start);
    EXPECT_NE(header.substr(start, end - start).find(fmt::format("\"{}\"", row.name)),
              std::string::npos)
        << row.op_class << " does not carry the name " << row.name;
  }
  for (const std::string& name : registered) {
    EXPECT_TRUE(listed.contains(name)) << name << " is missing from docs/architecture.md";
  }
}

}  // namespace
}  // namespace corvane
