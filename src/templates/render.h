#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::templates {

// Values of template variables by name.
using Vars = std::map<std::string, std::string, std::less<>>;

// The distinct names of the "{{name}}" placeholders of a text, in ascending byte order. A name is
// an ASCII letter or '_' followed by ASCII letters, digits and '_'; no blanks inside the braces.
std::vector<std::string> list_variables(std::string_view text);

// The text with every placeholder replaced by its value in `vars`, or removed when the name has
// none. Matches are found left to right without overlap; inserted values are not scanned again.
std::string render_variables(std::string_view text, const Vars& vars);

// As render_variables, except that a value landing in the text's YAML front matter is written so
// that it reads back as exactly its own text and cannot change the structure around it: inside a
// double-quoted scalar it is escaped for double quotes; inside a single-quoted one its quotes are
// doubled, or the scalar is rewritten double-quoted when the value holds a line break or another
// character single quotes cannot carry; inside a plain scalar the scalar stays plain while it
// still reads as one scalar of the same text, and is rewritten double-quoted otherwise (also when
// it is the value of one of `text_keys` and would read as a number, boolean or null); inside a
// block scalar its line breaks are indented to the block; inside a comment its line breaks become
// spaces. The body after the front matter is rendered as render_variables does.
std::string render_template(std::string_view text, const Vars& vars,
                            std::span<const std::string_view> text_keys);

}  // namespace corvane::templates
