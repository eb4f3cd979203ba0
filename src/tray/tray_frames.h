// The tray's busy animation: eight 22x22 RGBA frames of a ring of dots, and the PNG files that
// the indicator switches between by name.
//
// render_spinner_frames is pure and thread-safe. The file calls write into one private folder
// that they create (owner-only) and fail with a sentence ("<system message> (os error N)" or
// one of their own); nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vesperon {

// Straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

inline constexpr std::uint32_t kSpinnerSize = 22;
inline constexpr std::size_t kSpinnerFrameCount = 8;

using SpinnerFrames = std::array<RgbaImage, kSpinnerFrameCount>;

// Frame i: black dots on a transparent ground; dot i opaque, each earlier dot (going back
// anticlockwise) 28 alpha steps fainter.
SpinnerFrames render_spinner_frames();

// A PNG (colour type RGBA, 8 bits, no interlace) of `image`. Fails when the image is empty or
// its pixel count does not match its size.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// Writes `image` as PNG to `path`: a temporary file beside it, then a rename over it.
Status write_png_file(const std::filesystem::path& path, const RgbaImage& image);

// The icon names (file names without ".png") inside the folder of write_tray_icons.
std::string spinner_icon_name(std::size_t frame);  // "vesperon-busy-<frame>"
inline constexpr const char* kIdleIconName = "vesperon-idle";

struct TrayIconFiles {
  std::filesystem::path folder;  // give this to the indicator as its icon theme path
  std::array<std::string, kSpinnerFrameCount> frame_names;
  std::optional<std::string> idle_name;  // set when an idle picture was given
};

// The folder that holds the tray's picture folders: $XDG_RUNTIME_DIR when that is an absolute
// path to a folder, else the system's temporary folder.
Result<std::filesystem::path> tray_icon_base();

// A new private folder for the tray's pictures in tray_icon_base():
// "vesperon-tray-<pid>-<start>-XXXXXX" (mode 0700), with this process's id, its start time in
// clock ticks since boot (which tells it apart from a later process given the same id) and a
// random part of six ASCII letters and digits (mkdtemp's). A fresh name every time, so nobody can plant a file or link there first.
Result<std::filesystem::path> make_tray_icon_folder();

// Removes, from tray_icon_base(), the picture folders left by processes that no longer run (a
// crash, a kill, a lost display): only entries named as make_tray_icon_folder names them that
// are folders (a link is never followed) owned by this user, and whose process is gone or is
// now another one (its start time differs). A folder of a process that still runs stays.
// Failures are ignored: a leftover costs a few kilobytes.
void remove_stale_tray_icon_folders();

// Writes the eight frames (and the idle picture when given) once into `folder`.
Result<TrayIconFiles> write_tray_icons(const std::filesystem::path& folder,
                                       const SpinnerFrames& frames,
                                       const std::optional<RgbaImage>& idle);

// Removes the folder of make_tray_icon_folder and its files; failures are ignored. For the
// shell's exit paths (Quit, the end of the session); what a killed process leaves is removed
// at a later start by remove_stale_tray_icon_folders.
void remove_tray_icon_folder(const std::filesystem::path& folder);

}  // namespace vesperon
