// Hands local items and web addresses to the user's desktop through GIO and D-Bus: the default
// application, the file manager, the browser. The path or address travels as data (a URI in a
// launch request or a D-Bus message); no shell and no command line is ever built from it.
//
// Any thread; every call returns as soon as the desktop has the request (nobody waits for the
// launched program). Failures carry GIO's message. The program uses desktop_launcher(); command
// bodies reach it through the application handle, so tests can put a recording one in its place.
//
// opens_in_viewer is the test a caller makes before open_path on an item it did not make itself:
// whether a type's default application runs code depends on what the user has installed (Java
// Web Start, Wine's associations, a browser for HTML), so only types whose handlers are viewers
// and editors open; everything else is shown in the file manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// Stands in for the desktop once a call has waited too long for it: every request fails at once
// with the system's text of a time-out, and nothing reaches the desktop.
DesktopLauncher& timed_out_launcher();

// Whether `content_type` (a MIME database name as GIO gives it, exactly) is one whose default
// application only shows or edits: plain text, PDF, office documents, pictures, audio, video and
// the archives an archive manager lists. Pictures that carry scripts or programs (SVG, EPS),
// HTML and XML, scripts, packages, disk images and anything unknown are not. Pure.
bool viewer_content_type(std::string_view content_type);

// Whether `path` may be opened with its default application: a folder, or a regular file
// without any exec bit whose content type (GIO's guess from its name and first bytes, the one
// the desktop uses to pick the application) passes viewer_content_type. A link, anything else,
// and an item that changes or vanishes while it is examined do not. Reads at most the first
// 4 KiB; never blocks on a FIFO.
bool opens_in_viewer(const std::filesystem::path& path);

}  // namespace vesperon
