/*
 * Draws the icon into a square straight-alpha RGBA buffer in one pass over the pixels. Each pixel
 * centre gets a disc coverage, which becomes its alpha. It also gets the larger coverage of two
 * thick segments meeting at the bottom centre, which lifts the blue towards white. No state
 * outlives a call.
 */
#include "shell/app_icon.h"

#include <algorithm>
#include <cmath>

namespace vesperon {

namespace {

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax;
  const float dy = by - ay;
  const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Coverage of an edge at signed distance `d` (negative inside), one pixel of soft edge.
float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

}  // namespace

RgbaImage render_app_icon(std::uint32_t size) {
  RgbaImage image;
  image.width = size;
  image.height = size;
  image.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const float s = static_cast<float>(size);
  const float centre = s / 2.0f;
  const float radius = s / 2.0f - 0.5f;
  // For size 32: centre 16, radius 15.5 so the one-pixel soft edge ends at the border, stroke
  // max(1, 2.88) = 2.88; the floor of 1 keeps the strokes visible on tiny icons.
  const float stroke = std::max(1.0f, s * 0.09f);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      const float py = static_cast<float>(y) + 0.5f;
      const float disc = coverage(std::hypot(px - centre, py - centre) - radius);
      // Pixels outside the disc keep the zeroes from assign, so they stay fully transparent black.
      if (disc <= 0.0f) continue;
      const float v = std::max(
          coverage(segment_distance(px, py, s * 0.30f, s * 0.30f, s * 0.50f, s * 0.72f) - stroke),
          coverage(segment_distance(px, py, s * 0.70f, s * 0.30f, s * 0.50f, s * 0.72f) - stroke));
      // #5967ff under the white letter.
      const auto mix = [v](float base) {
        return static_cast<std::uint8_t>(std::lround(base + (255.0f - base) * v));
      };
      auto* p = &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = mix(0x59);
      p[1] = mix(0x67);
      p[2] = mix(0xff);
      p[3] = static_cast<std::uint8_t>(std::lround(255.0f * disc));
    }
  }
  return image;
}

}  // namespace vesperon
