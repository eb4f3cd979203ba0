#include "platform/utf8.h"

#include <unicode/uchar.h>

namespace vesperon {

Utf8Step decode_utf8_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range carries every rule beyond the lead: E0 and F0 would start
  // overlongs below A0 and 90, ED surrogates above 9F, F4 code points above U+10FFFF past 8F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};  // a continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return {i, false, 0};
    const unsigned char next = byte(at + i);
    if (next < low || next > high) return {i, false, 0};
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  return {length, true, value};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    if (step.valid) {
      out.append(text.substr(at, step.length));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    at += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    if (!step.valid || !is_white_space(step.value)) {
      if (begin == text.size()) begin = at;
      end = at + step.length;
    }
    at += step.length;
  }
  return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::string escaped_for_line(std::string_view text, std::size_t max_shown) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::string& out, std::string_view prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  // Format characters (Cf: zero-width ones, the byte order mark, the direction marks and
  // overrides that turn the rest of the line around, tags) and the line and paragraph
  // separators (Zl, Zp) show nothing or break the line: "--he<U+200B>lp" would read "--help".
  // Default-ignorables show nothing either though ICU files many of them as letters or marks
  // (the Hangul fillers, the combining grapheme joiner, variation selectors), so the property
  // counts too.
  const auto invisible = [](char32_t c) {
    const auto code = static_cast<UChar32>(c);
    const auto kind = u_charType(code);
    return kind == U_FORMAT_CHAR || kind == U_LINE_SEPARATOR || kind == U_PARAGRAPH_SEPARATOR ||
           u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
  };
  std::string out;
  std::size_t shown = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (shown == max_shown) {
      out += "\xE2\x80\xA6";  // "…"
      break;
    }
    const Utf8Step step = decode_utf8_at(text, at);
    const bool control = step.value < 0x20 || (step.value >= 0x7F && step.value <= 0x9F);
    if (!step.valid || control) {
      // Byte by byte: a C1 control is two bytes in UTF-8, and both are shown.
      for (std::size_t i = 0; i < step.length; ++i) {
        hex(out, "\\x", static_cast<unsigned char>(text[at + i]), 2);
      }
    } else if (step.value == '\\') {
      out += "\\\\";
    } else if (invisible(step.value)) {
      if (step.value > 0xFFFF) {
        hex(out, "\\U", static_cast<unsigned>(step.value), 8);
      } else {
        hex(out, "\\u", static_cast<unsigned>(step.value), 4);
      }
    } else {
      out.append(text.substr(at, step.length));
    }
    at += step.length;
    ++shown;
  }
  return out;
}

}  // namespace vesperon
