#include "sync/folder_icon.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace vesperon {

namespace {

constexpr int kSide = 16;

struct Rgba {
  unsigned char r, g, b, a;
};
constexpr Rgba kLight{0xF4, 0xC7, 0xC3, 0xFF};  // the tab
constexpr Rgba kDark{0xB4, 0x23, 0x18, 0xFF};   // the body
constexpr Rgba kClear{0, 0, 0, 0};

// Row 0 is the top row. A light tab over the left half of the top four rows, a dark body
// below it that leaves a clear border on the left, right and bottom.
Rgba pixel(int row, int column) {
  const int n = row + 1;
  if (column < 8 && n >= 12) return kLight;
  if (column >= 1 && column <= 14 && n >= 2 && n <= 12) return kDark;
  return kClear;
}

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (char ch : bytes) {
    a = (a + static_cast<unsigned char>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  out.append(typed);
  put_be32(out, crc32(typed));
}

}  // namespace

std::string shared_folder_icon_png() {
  std::string raw;  // each row: filter type 0, then RGBA pixels
  for (int row = 0; row < kSide; ++row) {
    raw.push_back('\0');
    for (int column = 0; column < kSide; ++column) {
      const Rgba p = pixel(row, column);
      raw.push_back(static_cast<char>(p.r));
      raw.push_back(static_cast<char>(p.g));
      raw.push_back(static_cast<char>(p.b));
      raw.push_back(static_cast<char>(p.a));
    }
  }

  // One zlib stream holding a single stored block: the image is far below the 65535-byte
  // limit of such a block, and no compressor is needed.
  std::string zlib{'\x78', '\x01', '\x01'};
  const auto len = static_cast<std::uint16_t>(raw.size());
  const auto nlen = static_cast<std::uint16_t>(~len);
  zlib.push_back(static_cast<char>(len & 0xFF));
  zlib.push_back(static_cast<char>(len >> 8));
  zlib.push_back(static_cast<char>(nlen & 0xFF));
  zlib.push_back(static_cast<char>(nlen >> 8));
  zlib.append(raw);
  put_be32(zlib, adler32(raw));

  std::string header;
  put_be32(header, kSide);
  put_be32(header, kSide);
  header.append({'\x08', '\x06', '\0', '\0', '\0'});  // 8 bits, RGBA, deflate, filter 0, no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace vesperon
