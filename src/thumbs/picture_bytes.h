// What kind of picture some bytes are, from their first bytes: the label a data URL carries
// must be what the bytes hold, not what a server or a file name claims.
//
// Pure: thread-safe, never fails.
#pragma once

#include <optional>
#include <string_view>

namespace vesperon {

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the format's signature; none for
// anything else (an unknown format, text, a cut-off signature).
std::optional<std::string_view> picture_type_of_bytes(std::string_view bytes);

}  // namespace vesperon
