// Base64 as RFC 4648 section 4 writes it: the standard alphabet (A-Z, a-z, 0-9, "+", "/"), the
// last group filled up with "=" to four characters, no line breaks. The thumbnail data URLs
// carry their pictures this way.
//
// Pure: thread-safe, never fails.
#pragma once

#include <string>
#include <string_view>

namespace vesperon {

// The Base64 text of `bytes`; empty input gives empty text.
std::string base64_encode(std::string_view bytes);

}  // namespace vesperon
