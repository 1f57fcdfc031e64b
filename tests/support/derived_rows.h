#pragma once

#include <string>
#include <string_view>

namespace corvane::testing {

// A refusal's `message` as a reader of the rows the index derives from the project files gives it
// for the row `where` ("row T-001 of table tasks"): with the way out after it.
inline std::string with_way_out(std::string_view message, std::string_view where) {
  std::string out(message);
  out += " (";
  out += where;
  out +=
      "; the MCP tool index.rebuild, through `corvane-cli serve`, builds these rows again from "
      "the project files)";
  return out;
}

}  // namespace corvane::testing
