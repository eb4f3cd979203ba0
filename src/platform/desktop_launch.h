// Hands local items and web addresses to the user's desktop through GIO and D-Bus: the default
// application, the file manager, the browser. The path or address travels as data (a URI in a
// launch request or a D-Bus message); no shell and no command line is ever built from it.
//
// Any thread; every call returns as soon as the desktop has the request (nobody waits for the
// launched program). Failures carry GIO's message. The program uses desktop_launcher(); command
// bodies reach it through the application handle, so tests can put a recording one in its place.
//
// could_run_as_program is the test a caller makes before open_path on an item it did not make
// itself: the desktop's default application for a script or a launcher may be the program that
// runs it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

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

// Whether opening `path` with its default application could start a program: a regular file
// with any exec bit, or whose content type (GIO's guess from its name and first bytes) is a
// program, a script or a launcher (.desktop files, Windows programs, Java archives). Folders
// and text documents are not. Anything else, and an item that changes or vanishes while it is
// examined, counts as a program. Reads at most the first 4 KiB; never blocks on a FIFO.
bool could_run_as_program(const std::filesystem::path& path);

}  // namespace vesperon
