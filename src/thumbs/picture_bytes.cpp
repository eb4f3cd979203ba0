/*
 * Names PNG, JPEG, GIF or WebP from the leading signature bytes, tested in that order. A buffer
 * shorter than a signature matches nothing. The WebP test checks for 12 bytes first, so substr(8,
 * 4) cannot throw.
 */
#include "thumbs/picture_bytes.h"

namespace vesperon {

std::optional<std::string_view> picture_type_of_bytes(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
  // RIFF, the chunk's length, then the form type.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  return std::nullopt;
}

}  // namespace vesperon
