// UTF-8 text: checking it, decoding one code point, encoding one, the lossy repair used
// wherever outside bytes (file names, paths) become text that is shown or sent, and trimming
// Unicode white space.
//
// "Valid" is the Unicode rule for well-formed sequences: shortest form only (no overlongs such
// as C0 80), no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short.
// An ill-formed stretch is measured by the usual "maximal subpart" rule: the longest start of
// a sequence that could still have become valid, at least one byte.
//
// Pure functions: thread-safe, no allocation beyond the returned text, never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesperon {

struct Utf8Step {
  std::size_t length;  // bytes of the sequence when valid, else of its maximal subpart (>= 1)
  bool valid;
  char32_t value;  // the code point when valid, 0 otherwise
};

// The sequence that begins at byte `at`, which must be inside `text`.
Utf8Step decode_utf8_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by one U+FFFD; valid text comes back
// unchanged.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 form of `c`, which must be a code point (<= U+10FFFF) that is not a
// surrogate; other values are encoded by the same bit pattern and are not valid text.
void append_utf8(std::string& out, char32_t c);

// `text` made safe to show on one line of a terminal or a log: printable text stays as it is; a
// backslash becomes "\\", a control character (C0, DEL, C1) and each byte of an ill-formed
// stretch become "\xHH", and a character that shows nothing or breaks the line (Unicode's
// format characters, Cf, such as U+200B, U+FEFF and the direction marks and overrides that
// would turn the rest of the line around; the rest of the Default_Ignorable_Code_Point
// property, such as U+034F and the Hangul fillers; the separators U+2028 and U+2029, Zl and
// Zp) becomes "\uHHHH" ("\UHHHHHHHH" above U+FFFF). Once `max_shown` characters are out,
// the rest is left out and "…" ends the text.
std::string escaped_for_line(std::string_view text, std::size_t max_shown);
// How much of a refused command-line argument the programs show: enough to recognise an option
// or a file name; an argument can be as long as the system allows (128 KiB).
inline constexpr std::size_t kShownArgumentChars = 80;

// The Unicode White_Space property (the 25 code points of PropList.txt).
bool is_white_space(char32_t c);

// `text` without White_Space code points at either end: the one trimming of the program, for
// tokens, remote names and the work group's ids alike. An ill-formed sequence is not white
// space, so it stops the trimming and stays in the result. A view into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace vesperon
