// The application context: what the shell needs to know about the program, built once from
// constants at start on a thread with an 8 MiB stack, then only read.
//
// build_app_context never fails. build_app_context_on_startup_thread fails with
// "unable to create thread with 8MiB stack" when that thread cannot be made, and with
// "VESPERON failed to start: the application context failed during its creation: <what>" when
// the building throws (the program's fatal stop prints either and ends with 101). In builds
// with the test seams, VESPERON_TEST_STARTUP_THROWS makes the building throw its text. No GTK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "platform/product.h"
#include "platform/result.h"
#include "shell/product_info.h"
#include "tray/tray_frames.h"

namespace vesperon {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr std::size_t kStartupThreadStack = 8u * 1024u * 1024u;

struct WindowSettings {
  std::string label = kMainWindowLabel;
  std::string page = "index.html";
  std::string title = "VESPERON";
  int width = 1040;
  int height = 720;
  int min_width = 860;
  int min_height = 560;
  bool centred = true;
  std::uint32_t background_rgba = 0xf5f6fbff;  // the page's own background
};

struct AppContext {
  std::string identifier{kApplicationId};
  std::string product_name{kProductName};
  std::string version{kAppVersion};  // what app_version answers
  ProductInfo product;
  WindowSettings window;
  // The window icon and the tray's idle picture; none would stop the setup ("VESPERON icon").
  std::optional<RgbaImage> default_icon;
};

AppContext build_app_context();
// `build` (build_app_context unless a test passes another) on a thread of its own with an
// 8 MiB stack; waits for it.
Result<AppContext> build_app_context_on_startup_thread(AppContext (*build)() = build_app_context);

}  // namespace vesperon
