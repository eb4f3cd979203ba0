// Hands a web address or a local folder to the user's default application through GIO. The
// address or path travels as data to the desktop's launcher; no shell and no command line is
// ever built from it.
//
// Main thread or any thread; returns at once (nobody waits for the launched program). Fails
// with GIO's message.
#pragma once

#include <filesystem>
#include <string>

#include "cloud/result.h"

namespace vesperon {

// Only "http" and "https" addresses; anything else is refused before GIO sees it.
Status open_web_address(const std::string& address);
// An existing local folder or file, opened as a file URI.
Status open_local_path(const std::filesystem::path& path);

}  // namespace vesperon
