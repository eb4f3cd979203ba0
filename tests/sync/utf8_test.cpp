/*
 * Table-driven tests of the UTF-8 helpers: validity and lossy repair, decoding one sequence,
 * encoding round trips, trimming white space, and escaping outside text for one terminal line.
 * Each table row names its case, and `SCOPED_TRACE` or a streamed message carries that name into
 * failures.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesperon {
namespace {

// Each use stands for one replacement inserted by `lossy_utf8`.
#define FFFD "\xEF\xBF\xBD"

struct TextCase {
  const char* what;
  std::string input;
  bool valid;
  std::string lossy;  // lossy_utf8(input)
};

// The rows show the repair rule. A byte that cannot start a sequence, or an invalid second byte,
// gives one replacement per byte (overlong, surrogate, above U+10FFFF). A valid start cut short by
// the end, ASCII or a new lead gives a single replacement, and the byte that cut it is then read
// on its own.
TEST(Utf8, ValidityAndLossyRepair) {
  const std::vector<TextCase> cases = {
      {"empty", "", true, ""},
      {"ASCII with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true, "\xED\x9F\xBF\xEE\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"overlong two bytes", "\xC0\x80", false, FFFD FFFD},
      {"overlong C1", "\xC1\xBF", false, FFFD FFFD},
      {"overlong three bytes", "\xE0\x80\xAF", false, FFFD FFFD FFFD},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, FFFD FFFD FFFD FFFD},
      {"high surrogate", "\xED\xA0\x80", false, FFFD FFFD FFFD},
      {"low surrogate", "\xED\xBF\xBF", false, FFFD FFFD FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, FFFD FFFD FFFD FFFD},
      {"lead F5", "\xF5\x80\x80\x80", false, FFFD FFFD FFFD FFFD},
      {"cut short at the end: one replacement", "a\xF0\x9F\x98", false, "a" FFFD},
      {"cut short by ASCII", "\xE2\x82" "a", false, FFFD "a"},
      {"cut short by a new lead", "\xE2\xC3\xA9", false, FFFD "\xC3\xA9"},
      {"stray continuation bytes", "\x80\xBF", false, FFFD FFFD},
      {"FF between text", "a\xFF" "b", false, "a" FFFD "b"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
    // For each case, the repaired string is itself valid.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
  }
}

// `at` is the byte index where decoding starts. `step` holds the expected length, validity and
// value.
struct StepCase {
  const char* what;
  std::string input;
  std::size_t at;
  Utf8Step step;
};

// On failure, `length` is the number of bytes to skip: 1 for a lone continuation byte or a bad
// second byte, 2 when the third byte is bad, 3 for a four-byte start cut short. `value` is then 0.
TEST(Utf8, DecodeOneSequence) {
  const std::vector<StepCase> cases = {
      {"ASCII", "xA", 1, {1, true, U'A'}},
      {"inside the text", "a\xE2\x82\xAC" "b", 1, {3, true, U'\u20AC'}},
      {"four bytes", "\xF0\x9F\x98\x80", 0, {4, true, U'\U0001F600'}},
      {"continuation byte", "\xE2\x82\xAC", 1, {1, false, 0}},
      {"bad second byte", "\xE0\x9F\x80", 0, {1, false, 0}},
      {"bad third byte", "\xF0\x9F\x41", 0, {2, false, 0}},
      {"cut short", "\xF0\x9F\x98", 0, {3, false, 0}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Utf8Step step = decode_utf8_at(c.input, c.at);
    EXPECT_EQ(step.length, c.step.length);
    EXPECT_EQ(step.valid, c.step.valid);
    EXPECT_EQ(step.value, c.step.value);
  }
}

TEST(Utf8, AppendRoundTripsAtEachLengthBoundary) {
  // Pairs on each side of the one/two, two/three and three/four byte boundaries (7F/80, 7FF/800,
  // FFFF/10000), the edges of the surrogate gap (D7FF/E000), and the last code point, 10FFFF.
  for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000',
                           U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    std::string text;
    append_utf8(text, c);
    const Utf8Step step = decode_utf8_at(text, 0);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.length, text.size());
    EXPECT_EQ(step.value, c);
  }
}

// Trims Unicode white space from both ends. Invisible characters such as zero width space are
// kept. An ill-formed byte stops trimming on its side, so in " \xFF a \xC2 " only the outer spaces
// go.
TEST(Utf8, TrimWhiteSpaceAtBothEnds) {
  const struct Row {
    const char* what;
    std::string input;
    std::string trimmed;
  } rows[] = {
      {"nothing to trim", "a b", "a b"},
      {"ASCII blanks and line ends", " \t\r\n a b \v\f", "a b"},
      {"only white space", " \xC2\xA0\xE3\x80\x80 ", ""},
      {"NBSP, NEL, ideographic space", "\xC2\xA0\xC2\x85x\xE3\x80\x80", "x"},
      {"en quad to hair space, line separator", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"Mongolian vowel separator is not either", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"an ill-formed byte stops the trimming", " \xFF a \xC2 ", "\xFF a \xC2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_white_space(row.input), row.trimmed) << row.what;
  }
}

// Outside text for one line of a terminal: nothing in it can move the cursor, change colours,
// turn the line around or break the line's encoding, and a long one is cut.
TEST(Utf8, EscapedForLine) {
  const struct Row {
    const char* what;
    std::string input;
    std::size_t max_shown;
    std::string shown;
  } rows[] = {
      {"plain text stays", "--sync notes.txt", 64, "--sync notes.txt"},
      {"other scripts stay", "--\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", 64, "--\xC3\xA9t\xC3\xA9 \xE6\x97\xA5"},
      {"escape sequence", "--\x1B[2J\x1B]0;x\x07", 64, "--\\x1b[2J\\x1b]0;x\\x07"},
      {"line end and tab", "a\nb\r\tc", 64, "a\\x0ab\\x0d\\x09c"},
      {"DEL and a C1 control", "a\x7F" "b\xC2\x9B", 64, "a\\x7fb\\xc2\\x9b"},
      {"ill-formed bytes", "a\xFF\xC3(\xED\xA0\x80", 64, "a\\xff\\xc3(\\xed\\xa0\\x80"},
      {"a backslash cannot pass for an escape", "\\x1b", 64, "\\\\x1b"},
      {"direction override", "txt.\xE2\x80\xAE" "exe", 64, "txt.\\u202eexe"},
      // Characters that show nothing, by their class rather than a list.
      {"zero width space", "--he\xE2\x80\x8Blp", 64, "--he\\u200blp"},
      {"byte order mark", "\xEF\xBB\xBF--help", 64, "\\ufeff--help"},
      {"soft hyphen", "--he\xC2\xADlp", 64, "--he\\u00adlp"},
      {"word joiner", "a\xE2\x81\xA0" "b", 64, "a\\u2060b"},
      {"Arabic letter mark", "a\xD8\x9C" "b", 64, "a\\u061cb"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", 64,
       "a\\u2028b\\u2029c"},
      {"a tag above U+FFFF", "a\xF3\xA0\x80\x81" "b", 64, "a\\U000e0001b"},
      // Default-ignorables that Unicode files as marks or letters show nothing all the same.
      {"combining grapheme joiner", "a\xCD\x8F" "b", 64, "a\\u034fb"},
      {"Hangul choseong filler", "a\xE1\x85\x9F" "b", 64, "a\\u115fb"},
      {"Hangul filler", "--he\xE3\x85\xA4lp", 64, "--he\\u3164lp"},
      {"halfwidth Hangul filler", "a\xEF\xBE\xA0" "b", 64, "a\\uffa0b"},
      {"a variation selector above U+FFFF", "a\xF3\xA0\x84\x80" "b", 64, "a\\U000e0100b"},
      {"Hangul syllables and jamo stay", "\xEA\xB0\x80\xED\x9E\xA3\xE1\x84\x80", 64,
       "\xEA\xB0\x80\xED\x9E\xA3\xE1\x84\x80"},
      {"combining accents stay", "e\xCC\x81" "a\xCC\x88" "c\xCC\xA7", 64,
       "e\xCC\x81" "a\xCC\x88" "c\xCC\xA7"},
      {"a letter above U+FFFF stays", "a\xF0\x9F\x98\x80", 64, "a\xF0\x9F\x98\x80"},
      {"a blank stays", "a b\xC2\xA0" "c", 64, "a b\xC2\xA0" "c"},
      {"cut after the limit", "abcdef", 3, "abc\xE2\x80\xA6"},
      {"exactly the limit is not cut", "abc", 3, "abc"},
      {"an escape counts as one", "\x01\x02\x03\x04", 2, "\\x01\\x02\xE2\x80\xA6"},
      {"never cut inside a character", "\xE6\x97\xA5\xE6\x97\xA5", 1, "\xE6\x97\xA5\xE2\x80\xA6"},
  };
  // Each row is checked on its own, with its name in the failure message.
  for (const Row& row : rows) {
    EXPECT_EQ(escaped_for_line(row.input, row.max_shown), row.shown) << row.what;
  }
}

}  // namespace
}  // namespace vesperon
