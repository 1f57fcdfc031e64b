#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::unicode {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed
// subpart (the usual lossy conversion).
std::string lossy_utf8(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t scalar_count(std::string_view s);

// Full Unicode lower-case mapping in the root locale (final sigma included).
std::string to_lower(std::string_view s);

// The White_Space property: exactly its 25 code points.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// Decodes the code point starting at s[i] and advances i past it; ill-formed bytes give U+FFFD
// and advance by one maximal subpart.
char32_t next_code_point(std::string_view s, std::size_t& i);

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is ill-formed.
std::size_t valid_sequence_length(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// Text from files, plugins or clients made harmless for a terminal: control characters other than
// tab, line feed and the carriage return of a CRLF become their control pictures (U+2400 plus the
// code, DEL U+2421), C1 controls and ill-formed UTF-8 become U+FFFD. Without this, an escape
// sequence inside a shared file could rewrite the screen of whoever lists it.
std::string terminal_text(std::string_view text);

}  // namespace corvane::unicode
