// Build step: draws the application icon, the same picture as the window icon, into a hicolor
// icon theme folder, one PNG per size.
//
//   vesperon-app-icons OUT_DIR NAME SIZE...
//
// writes OUT_DIR/<SIZE>x<SIZE>/apps/NAME.png for each SIZE. Exit code 1 with a message on any
// failure, so the build stops instead of installing a partial theme.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "shell/app_icon.h"
#include "tray/tray_frames.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: vesperon-app-icons OUT_DIR NAME SIZE...\n";
    return 1;
  }
  const std::filesystem::path out = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string size_text = argv[i];
    std::uint32_t size = 0;
    const char* end = size_text.data() + size_text.size();
    if (std::from_chars(size_text.data(), end, size).ptr != end || size == 0 || size > 1024) {
      std::cerr << "vesperon-app-icons: not a size: " << size_text << "\n";
      return 1;
    }
    const auto folder = out / (size_text + "x" + size_text) / "apps";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      std::cerr << "vesperon-app-icons: " << folder.string() << ": " << error.message() << "\n";
      return 1;
    }
    const auto written = vesperon::write_png_file(folder / (name + ".png"),
                                                  vesperon::render_app_icon(size));
    if (!written) {
      std::cerr << "vesperon-app-icons: " << written.error() << "\n";
      return 1;
    }
  }
  return 0;
}
