/*
 * Builds a tiny PNG by hand, with no image library. thumbnail_png hashes the seed, fills 32 rows
 * of 32 pixels with one colour taken from the digest, wraps the rows in a zlib stream holding one
 * uncompressed deflate block, and frames the result as IHDR, IDAT and IEND chunks. The helpers in
 * the unnamed namespace supply the checks the formats require: crc32 over each chunk's type and
 * data, adler32 over the raw rows, and put_u32 for big-endian 32-bit integers.
 */
#include "testserver/thumbnail.h"

#include <array>
#include <cstdint>

#include "testserver/digest.h"

namespace vesperon::testserver {

namespace {

constexpr std::uint32_t side = 32;

// Table-driven CRC-32 as PNG chunks require; the table is built once on first use, and the running
// value starts and ends inverted.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Adler-32 of the uncompressed rows, which a zlib stream ends with; both sums are reduced on every
// byte so they stay small.
std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// The length field counts only the data, while the CRC covers type plus data; IEND's empty data
// gives length 0.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, crc32(body));
}

}  // namespace

std::string thumbnail_png(std::string_view seed) {
  const std::string hash = sha256_hex(seed);
  // Turns two hex digits of the digest into one byte, reading letters as a to f; channels 0, 1 and
  // 2 give red, green and blue.
  auto channel = [&](std::size_t i) {
    const auto high = hash[2 * i] <= '9' ? hash[2 * i] - '0' : hash[2 * i] - 'a' + 10;
    const auto low = hash[2 * i + 1] <= '9' ? hash[2 * i + 1] - '0' : hash[2 * i + 1] - 'a' + 10;
    return static_cast<char>(high * 16 + low);
  };

  std::string raw;
  for (std::uint32_t y = 0; y < side; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < side; ++x) {
      raw.push_back(channel(0));
      raw.push_back(channel(1));
      raw.push_back(channel(2));
    }
  }

  // zlib stream with a single stored block (the raw data is below 65,535 bytes).
  std::string zlib{"\x78\x01", 2};
  zlib.push_back('\x01');
  // Each row is one filter byte plus 32 × 3 colour bytes, so raw holds 32 × 97 = 3104 bytes, which
  // fits the 16-bit length of a stored block. After the block header byte come that length and its
  // complement, each low byte first, then the data and its Adler-32 in big-endian order.
  const auto length = static_cast<std::uint16_t>(raw.size());
  zlib.push_back(static_cast<char>(length & 0xFF));
  zlib.push_back(static_cast<char>(length >> 8));
  zlib.push_back(static_cast<char>(~length & 0xFF));
  zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
  zlib += raw;
  put_u32(zlib, adler32(raw));

  std::string header;
  put_u32(header, side);
  put_u32(header, side);
  header += std::string{"\x08\x02\x00\x00\x00", 5};  // 8-bit RGB, no interlace

  std::string png{"\x89PNG\r\n\x1a\n", 8};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace vesperon::testserver
