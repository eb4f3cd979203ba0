// Base64 as RFC 4648 section 4 writes it: the standard alphabet (A-Z, a-z, 0-9, "+", "/"), the
// last group filled up with "=" to four characters, no line breaks. The thumbnail data URLs
// carry their pictures this way.
//
// Pure: thread-safe, never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesperon {

// Appends the Base64 text of `bytes` to `out` (nothing for empty input), growing it once.
void append_base64(std::string& out, std::string_view bytes);

// "data:", `media_type`, ";base64," and the Base64 text of `bytes`.
std::string data_url(std::string_view media_type, std::string_view bytes);
// The length of that data URL for `size` bytes.
std::size_t data_url_size(std::string_view media_type, std::uint64_t size);

}  // namespace vesperon
