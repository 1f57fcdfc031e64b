/*
 * Checks UTF-8 validation, repair, decoding and encoding, and the lower-casing, white space and
 * trimming built on code points. Two shared tables, one of well-formed and one of ill-formed text,
 * feed both the plain tests and the test that slides each entry through ASCII padding, so a row
 * added there is exercised in both ways. Validation, lossy conversion and scalar counting must
 * agree on where an ill-formed piece ends.
 */
#include "common/unicode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::unicode {
namespace {

using namespace std::string_view_literals;

// Ill-formed inputs and their lossy form: one U+FFFD per maximal subpart.
struct LossyCase {
  // Used as the trace label, because the input itself may hold bytes that do not print.
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

// A maximal subpart is the longest start of a sequence that could still become valid. E2 82 could,
// so it gives one U+FFFD; 80 can never follow E0, so E0 80 AF gives three. The letters b, c and d
// in the mixed row are written as escapes because a hex escape swallows every hex digit after it.
const LossyCase kIllFormed[] = {
    {"lone continuation", "a\x80z", "a\uFFFDz"},
    {"two continuations", "\x80\xBF", "\uFFFD\uFFFD"},
    {"overlong two-byte lead", "\xC0\xAF", "\uFFFD\uFFFD"},
    {"overlong C1 lead", "\xC1\xBF", "\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte", "\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"surrogate D800", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"surrogate DFFF", "\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
    {"surrogate pair as CESU", "\xED\xA0\xBD\xED\xB8\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead F5", "\xF5\x80", "\uFFFD\uFFFD"},
    {"byte FF", "a\xFFz", "a\uFFFDz"},
    // A truncated sequence is one maximal subpart, however many of its bytes are there.
    {"truncated two-byte at end", "a\xC3", "a\uFFFD"},
    {"truncated three-byte at end", "\xE2\x82", "\uFFFD"},
    {"truncated four-byte at end", "\xF0\x9F\x98", "\uFFFD"},
    {"truncated three-byte then ASCII", "\xE2\x82z", "\uFFFDz"},
    {"truncated four-byte then valid", "\xF0\x9F\x98\xC3\xA9", "\uFFFD\u00E9"},
    {"lead then lead", "\xC3\xC3\xA9", "\uFFFD\u00E9"},
    {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
};

// The long row holds both sides of each change in encoded length, such as U+07FF and U+0800, and
// of the surrogate gap. The NUL row needs the sv suffix: built from a plain pointer, the view
// would end at the NUL and be empty.
const std::string_view kWellFormed[] = {
    "",
    "plain ascii",
    "\0inner nul"sv,
    "caf\u00E9 \u20AC \U0001F600",
    "\u007F\u0080\u07FF\u0800\uD7FF\uE000\uFFFD\uFFFF\U00010000\U0010FFFF",
};

TEST(Unicode, WellFormedTextPassesUnchanged) {
  for (std::string_view s : kWellFormed) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(lossy_utf8(s), s);
  }
}

TEST(Unicode, IllFormedTextIsReplacedPerMaximalSubpart) {
  for (const auto& c : kIllFormed) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_utf8(c.in));
    EXPECT_EQ(lossy_utf8(c.in), c.want);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
    // Counting treats each ill-formed subpart as one scalar, so a count taken before repair
    // matches the repaired text: E2 82 z counts as 2 either way.
    EXPECT_EQ(scalar_count(c.in), scalar_count(c.want));
  }
}

// Long ASCII runs are checked a word at a time: every case gives the same answer wherever it
// sits among them.
TEST(Unicode, CasesInsideLongAsciiRunsAtEveryOffset) {
  // The padding totals 17 bytes in each round, and with eight-byte words the offsets 0 to 16 place
  // a case at each position within a word. At least one z follows, and as z is no continuation
  // byte, it cannot complete a truncated sequence.
  for (std::size_t before = 0; before < 17; ++before) {
    const std::string pad_before(before, 'a');
    const std::string pad_after(17 - before, 'z');
    for (std::string_view s : kWellFormed) {
      const std::string text = pad_before + std::string(s) + pad_after;
      SCOPED_TRACE(text);
      EXPECT_TRUE(is_valid_utf8(text));
      EXPECT_EQ(lossy_utf8(text), text);
    }
    for (const auto& c : kIllFormed) {
      SCOPED_TRACE(c.name);
      const std::string text = pad_before + std::string(c.in) + pad_after;
      EXPECT_FALSE(is_valid_utf8(text));
      EXPECT_EQ(lossy_utf8(text), pad_before + std::string(c.want) + pad_after);
    }
  }
}

TEST(Unicode, NextCodePointDecodesAndAdvances) {
  const std::string_view s = "a\u00E9\u20AC\U0001F600\xE2\x82z";
  const char32_t want[] = {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', 0xFFFD, U'z'};
  // Offsets after each call: the characters take 1, 2, 3 and 4 bytes, then the truncated E2 82 is
  // consumed as one step of 2, which leaves the z at 12 to be read normally.
  const std::size_t ends[] = {1, 3, 6, 10, 12, 13};
  std::size_t i = 0;
  for (std::size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(next_code_point(s, i), want[k]);
    EXPECT_EQ(i, ends[k]);
  }
}

TEST(Unicode, AppendUtf8WritesEveryLength) {
  struct Case {
    char32_t c;
    std::string_view want;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Not scalar values: written as U+FFFD so the output stays well-formed.
      {0xD800, "\uFFFD"},
      {0x110000, "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    // Starting from a non-empty string shows that the bytes are appended and the existing content
    // is kept.
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, fmt::format("x{}", c.want));
  }
}

TEST(Unicode, ScalarCountCountsCodePointsNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("caf\u00E9"), 4u);
  EXPECT_EQ(scalar_count("\u20AC\U0001F600"), 2u);
  EXPECT_EQ(scalar_count("i\u0307"), 2u);  // combining mark counts on its own
}

TEST(Unicode, ToLowerIsTheFullRootMapping) {
  // Lower-casing depends on context and can change the byte length. Capital sigma becomes U+03C2
  // at the end of a word and U+03C3 elsewhere, U+0130 grows from two bytes to three, and the
  // Kelvin sign shrinks from three to one, so the output cannot be assumed to fit the input's
  // size.
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"ascii", "Hello, WORLD 42", "hello, world 42"},
      {"empty", "", ""},
      {"latin-1", "\u00C9T\u00C9 \u00C0 \u00DC", "\u00E9t\u00E9 \u00E0 \u00FC"},
      {"final sigma", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"sigma inside and at word ends", "\u03A3\u039F\u03A3 \u039F\u03A3A",
       "\u03C3\u03BF\u03C2 \u03BF\u03C3a"},
      {"dotted capital I grows to two code points", "\u0130", "i\u0307"},
      {"dotless i untouched, capital I plain", "I\u0131", "i\u0131"},
      {"kelvin sign", "\u212A", "k"},
      {"angstrom sign", "\u212B", "\u00E5"},
      {"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", "\u043F\u0440\u0438\u0432\u0435\u0442"},
      {"deseret outside the BMP", "\U00010400", "\U00010428"},
      {"already lower and symbols", "\u00DF #tag \U0001F600", "\u00DF #tag \U0001F600"},
      {"ill-formed input comes out lossy", "A\xFF\u00C9", "a\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.in), c.want);
  }
}

TEST(Unicode, ToLowerIgnoresTheDefaultLocale) {
  // Under Turkish rules "I" would become dotless and "İ" a plain "i".
  const std::string saved = uloc_getDefault();
  // ICU calls return without acting if the code passed in already holds a failure, so it has to
  // start as U_ZERO_ERROR.
  UErrorCode err = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &err);
  ASSERT_TRUE(U_SUCCESS(err));
  const std::string got = to_lower("I\u0130\u00C9");
  // The default locale is shared by the whole process, so it is put back before the check and
  // later tests do not run under Turkish rules.
  uloc_setDefault(saved.c_str(), &err);
  EXPECT_EQ(got, "ii\u0307\u00E9");
}

TEST(Unicode, WhiteSpaceIsExactlyTheProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  // The sweep covers every value up to U+10FFFF, surrogates included. An equal count together with
  // a hit for each listed value proves that the two sets are the same, with no extra member.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, std::size(white));
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t{c};
  // Neighbours that other definitions of space include or that look like spaces.
  for (char32_t c :
       {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x180Eu, 0x200Bu, 0x200Du, 0x2060u, 0xFEFFu}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t{c};
  }
}

TEST(Unicode, TrimWhiteSpace) {
  // Trimming works on whole code points, since U+2028 takes three bytes and U+0085 two. Inner
  // spaces stay, and an ill-formed byte such as FF is kept as it is instead of being replaced.
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\u00A0\u3000x\u2028\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\x1Fx", "\x1Fx"},
      {" \xFF ", "\xFF"},
      {"\u2003\u00E9\u2003", "\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::unicode
