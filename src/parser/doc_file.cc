/*
 * Turns the text of a document into a title, a body and, where the front matter reads as a task's,
 * typed metadata. A title in the front matter wins over the first heading of the body. Front
 * matter that is unterminated or cannot be parsed fails the document, while having none is fine.
 */
#include "parser/doc_file.h"

#include <utility>

#include "common/unicode.h"
#include "parser/frontmatter.h"
#include "parser/task_file.h"
#include "store/fs.h"

namespace corvane::parser {

namespace {

std::string_view trim_leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // `next` moves past one whole character, and `i` follows only if that was white space, so the
    // cut never falls inside a multi-byte character.
    if (!unicode::is_white_space(unicode::next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

}  // namespace

std::optional<std::string> title_from_body(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    // A last line without a newline ends at the text's end. In "intro\n# Plan" the second line
    // runs from 6 to 12 and gives "Plan".
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_leading_white_space(line);
    // "## Part" does not match, and a heading with no text is passed over.
    if (line.starts_with("# ")) {
      std::string_view title = unicode::trim_white_space(line.substr(2));
      if (!title.empty()) return std::string(title);
    }
    pos = nl + 1;
  }
  return std::nullopt;
}

Result<DocFile> parse_docfile(std::string_view text, const std::filesystem::path& path) {
  auto split = frontmatter::split_front_matter(text);
  if (!split) {
    return std::unexpected(
        frontmatter::parse_error(path, "frontmatter block is not terminated by ---"));
  }
  DocFile doc;
  if (!split->front_matter) {
    doc.body = std::string(text);
    doc.title = title_from_body(doc.body);
    return doc;
  }
  doc.body = std::string(split->body);
  auto mapping = frontmatter::parse_yaml_mapping(*split->front_matter, 1);
  if (!mapping) return std::unexpected(frontmatter::parse_error(path, std::move(mapping.error())));
  if (const auto* title = mapping->find("title")) {
    // A title that is not a string, such as a number, is ignored, so the heading can still supply
    // one.
    const auto& value = title->untagged();
    if (value.is_string()) doc.title = value.text;
  }
  // A front matter that is not a task's simply gives no metadata.
  if (auto meta = parser::task_metadata_from_yaml(*mapping, path)) doc.metadata = std::move(*meta);
  if (!doc.title) doc.title = title_from_body(doc.body);
  return doc;
}

Result<DocFile> read_docfile(const store::RootDir& root, const std::filesystem::path& path) {
  auto text = store::read_text(root, path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_docfile(*text, path);
}

}  // namespace corvane::parser
