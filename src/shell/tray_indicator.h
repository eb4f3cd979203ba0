// The notification-area icon through AppIndicator: the menu built from the tray menu model,
// the pictures switched by file name, and the refresh thread's updates carried out on the main
// loop.
//
// build() and apply() run on the main thread; the refresh thread only decides (TrayTicker) and
// hands each update over with run_on_main_and_wait. AppIndicator delivers no clicks on the
// icon: the menu opens on a click, "Open App" shows the window, and a middle click (the
// indicator's secondary activation) does the same. Its title stands in for a tooltip.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

#include "platform/result.h"
#include "tray/tray_frames.h"
#include "tray/tray_menu.h"
#include "tray/tray_ticker.h"

typedef struct _AppIndicator AppIndicator;

namespace vesperon {

class TrayIndicator {
 public:
  using ActionHandler = std::function<void(TrayAction)>;

  // Removes the picture folders of earlier processes that are gone, writes the pictures into a
  // private folder, builds the menu with its first texts and shows the indicator with the idle
  // picture and the first title. Fails with a sentence.
  Status build(const RgbaImage& idle_icon, ActionHandler on_action);
  // Starts the 90 ms refresh thread; fails when no thread can be made.
  Status start_refresh();
  // Carries out one update (main thread).
  void apply(const TrayUpdate& update);
  // Takes the icon out of the notification area and removes its pictures' folder (main
  // thread), when quitting; a refresh tick after it names a picture no longer there, which the
  // indicator ignores.
  void hide();

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  TrayIconFiles files_;
  ActionHandler on_action_;
  TrayRefreshThread refresh_;
};

}  // namespace vesperon
