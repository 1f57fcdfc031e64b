#pragma once

// Character classes shared by the front-matter reader and writer.
namespace corvane::frontmatter {

// An ASCII decimal digit, whatever the locale.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace corvane::frontmatter
