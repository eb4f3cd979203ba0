// The picture of a shared folder: a 16 x 16 folder drawn in two colours, as PNG file bytes.
//
// Pure and thread-safe; the bytes are the same on every call.
#pragma once

#include <string>

namespace vesperon {

// A complete PNG file (8-bit RGBA, not interlaced, stored without compression).
std::string shared_folder_icon_png();

}  // namespace vesperon
