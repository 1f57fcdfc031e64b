#include "common/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace corvane::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed sequence at s[i], or finds the length of its maximal ill-formed
// subpart: the longest prefix that could start a well-formed sequence (at least one byte).
struct Decoded {
  char32_t c;
  std::size_t len;
  bool ok;
};

Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  // The allowed range of the second byte depends on the lead byte; this is what rules out
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }

  std::size_t len = 1;
  for (; len < need; ++len) {
    if (i + len >= s.size()) return {kReplacement, len, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (len == 1 ? (b < lo || b > hi) : !is_continuation(b)) return {kReplacement, len, false};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len, true};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, most of any text here, are passed eight bytes at a time.
    std::uint64_t word = 0;
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.ok) {
      out.append(s.substr(i, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.len;
  }
  return out;
}

std::size_t scalar_count(std::string_view s) {
  // Ill-formed input counts one per U+FFFD its lossy form would have.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

std::string to_lower(std::string_view s) {
  // Most keys and tags are ASCII; they skip ICU altogether.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }

  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = lossy_utf8(s);
    s = valid;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes 32-bit lengths; larger texts go in pieces cut at code point boundaries.
  constexpr std::size_t kMaxPiece = std::numeric_limits<std::int32_t>::max();
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), kMaxPiece);
    while (n < s.size() && is_continuation(static_cast<unsigned char>(s[n]))) --n;
    UErrorCode err = U_ZERO_ERROR;
    // "" is the root locale: no Turkish or Lithuanian rules, whatever the process default is.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<std::int32_t>(n)), sink,
                              nullptr, err);
    // Only memory exhaustion can fail on well-formed input; keep the text rather than lose it.
    if (U_FAILURE(err)) out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    // clang-format off
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      // clang-format on
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const Decoded d = decode(s, i);
  return d.ok ? d.len : 0;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return kReplacement;
  const Decoded d = decode(s, i);
  i += d.len;
  return d.c;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(text[i++]);
      continue;
    }
    const bool crlf = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const char32_t c = next_code_point(text, i);
    if (c == U'\t' || c == U'\n' || crlf) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      append_utf8(out, 0x2400 + c);
    } else if (c == 0x7f) {
      append_utf8(out, 0x2421);
    } else if (c >= 0x80 && c <= 0x9f) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace corvane::unicode
