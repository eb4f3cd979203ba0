// Hashes, random texts and password checks of the test service (OpenSSL libcrypto).
//
// Sha256 digests a stream of bytes; the free functions make tokens, ids and salted password
// hashes. Every function is safe to call from any thread; a Sha256 object belongs to one thread.
// Failures of the random source are fatal in spirit (no secure token can be made), so
// random_text falls back to nothing and reports false instead of producing a weak token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vesperon::testserver {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // 64 lower-case hexadecimal digits; the object must not be updated afterwards.
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256_hex(std::string_view bytes);
// Digest of a whole file read in 64 KiB steps; none when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

std::string hex_lower(const unsigned char* bytes, std::size_t size);

// `length` characters drawn uniformly from A-Z, a-z and 0-9; empty when the system's random
// source fails.
std::string random_text(std::size_t length);

// Salted PBKDF2-HMAC-SHA256; the stored form is "pbkdf2-sha256$ITER$SALTHEX$HASHHEX".
std::string hash_password(std::string_view password);
bool password_matches(std::string_view password, std::string_view stored);

}  // namespace vesperon::testserver
