// The application's icon, drawn in code (the program carries no icon files): a blue disc with a
// white "V". The window icon and the tray's idle picture. Pure, thread-safe, never fails.
#pragma once

#include <cstdint>

#include "tray/tray_frames.h"

namespace vesperon {

// A `size` x `size` straight-alpha RGBA image; size 0 gives an empty image.
RgbaImage render_app_icon(std::uint32_t size);

}  // namespace vesperon
