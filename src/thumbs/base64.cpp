/*
 * Turns bytes into standard Base64, four characters for each group of three, and pads a one- or
 * two-byte tail with "=". It also builds a data URL around that text. data_url reserves the exact
 * length first, so the reserve in append_base64 then finds the room already there.
 */
#include "thumbs/base64.h"

#include <cstddef>

namespace vesperon {

void append_base64(std::string& text, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three gives four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  text.reserve(text.size() + (bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
    text += kAlphabet[(group >> 18) & 0x3F];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += kAlphabet[(group >> 6) & 0x3F];
    text += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Missing bytes count as zero. A one-byte tail yields two characters and "==", a two-byte tail
  // three characters and "=".
  unsigned group = unsigned{p[i]} << 16;
  if (rest == 2) group |= unsigned{p[i + 1]} << 8;
  text += kAlphabet[(group >> 18) & 0x3F];
  text += kAlphabet[(group >> 12) & 0x3F];
  text += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  text += '=';
}

std::size_t data_url_size(std::string_view media_type, std::uint64_t size) {
  // 5 counts "data:" and 8 counts ";base64,".
  return 5 + media_type.size() + 8 + static_cast<std::size_t>((size + 2) / 3 * 4);
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
  std::string url;
  url.reserve(data_url_size(media_type, bytes.size()));
  url += "data:";
  url += media_type;
  url += ";base64,";
  append_base64(url, bytes);
  return url;
}

}  // namespace vesperon
