// Hands local items and web addresses to the user's desktop through GIO and D-Bus: the default
// application, the file manager, the browser. The path or address travels as data (a URI in a
// launch request or a D-Bus message); no shell and no command line is ever built from it.
//
// Any thread; every call returns as soon as the desktop has the request (nobody waits for the
// launched program). Failures carry GIO's message. The program uses desktop_launcher(); command
// bodies reach it through the application handle, so tests can put a recording one in its place.
#pragma once

#include <filesystem>
#include <string>

#include "cloud/result.h"

namespace vesperon {

class DesktopLauncher {
 public:
  virtual ~DesktopLauncher() = default;
  // An existing local file or folder, opened with its default application.
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // The item shown selected in the file manager (org.freedesktop.FileManager1.ShowItems);
  // without such a service its parent folder is opened instead.
  virtual Status show_item(const std::filesystem::path& path) = 0;
  // Only "http" and "https" addresses; anything else is refused before GIO sees it.
  virtual Status open_address(const std::string& address) = 0;
};

// The program's launcher, on the session's desktop.
DesktopLauncher& desktop_launcher();

}  // namespace vesperon
