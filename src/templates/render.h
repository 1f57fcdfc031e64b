#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::render {

// Values of template variables by name.
using Vars = std::map<std::string, std::string, std::less<>>;

// The distinct names of the "{{name}}" placeholders of a text, in ascending byte order. A name is
// an ASCII letter or '_' followed by ASCII letters, digits and '_'; no blanks inside the braces.
std::vector<std::string> list_variables(std::string_view text);

// The text with every placeholder replaced by its value in `vars`, or removed when the name has
// none. Matches are found left to right without overlap; inserted values are not scanned again.
std::string render_variables(std::string_view text, const Vars& vars);

}  // namespace corvane::render
