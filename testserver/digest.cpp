/*
 * Computes SHA-256 digests as lower-case hex, random alphanumeric texts and PBKDF2 password hashes
 * through OpenSSL libcrypto. Sha256 wraps one EVP digest context: it is fed by update and read
 * once by finish_hex, and sha256_hex and sha256_file_hex are one-shot uses of it. hash_password
 * draws a random salt and writes the iteration count, salt and key as one text. password_matches
 * parses that text back and recomputes the key with the stored count before comparing the two
 * keys.
 */
#include "testserver/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <fstream>
#include <vector>

namespace vesperon::testserver {

// The context is made and set to SHA-256 at construction, so update can be called at once. Copying
// is deleted so that each context is freed exactly once.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  // Zero-length updates are never passed to OpenSSL.
  if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

std::string Sha256::finish_hex() {
  // The buffer has EVP's largest digest size. `length` reports how many bytes SHA-256 actually
  // wrote (32), so the text is 64 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &length);
  return hex_lower(out.data(), length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 digest;
  std::vector<char> buffer(65536);
  // The last read is usually short: it sets failbit and ends the loop, but gcount still gives the
  // bytes it got, so those bytes are hashed too.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) digest.update(buffer.data(), static_cast<std::size_t>(got));
  }
  // Only bad() counts as a read error here; the eof and fail bits left by the final short read are
  // expected.
  if (in.bad()) return std::nullopt;
  return digest.finish_hex();
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of each byte comes first: 0x3c gives "3c".
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string random_text(std::size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned limit = 248;  // largest multiple of 62 below 256: no modulo bias
  std::string text;
  text.reserve(length);
  std::array<unsigned char, 64> pool{};
  while (text.size() < length) {
    // If the random source fails, any characters already made are discarded and the result is
    // empty.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) return {};
    for (unsigned char byte : pool) {
      // Bytes at or above the limit are skipped, so one pool may give fewer than 64 characters and
      // the loop draws another. Bytes left over once `length` is reached are skipped as well.
      if (byte >= limit || text.size() == length) continue;
      text.push_back(alphabet[byte % 62]);
    }
  }
  return text;
}

namespace {

// Salted and stretched, never stored plain; a stand-in for the cloud on loopback needs no
// more, and every test that signs in pays for each hash (many times over under a sanitizer).
constexpr int password_iterations = 1000;

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
  // Each byte takes two digits. An odd length, or any pair that from_chars cannot read wholly as
  // base 16, gives none.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return bytes;
}

std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  // The key length is fixed at 32 bytes, and password_matches requires a stored hash of that size.
  std::vector<unsigned char> key(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(key.size()), key.data());
  return key;
}

}  // namespace

std::string hash_password(std::string_view password) {
  // Each hash gets 16 random bytes of salt, so two hashes of one password differ. An empty string
  // comes back if the random source fails.
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  const auto key = derive(password, salt, password_iterations);
  return "pbkdf2-sha256$" + std::to_string(password_iterations) + "$" +
         hex_lower(salt.data(), salt.size()) + "$" + hex_lower(key.data(), key.size());
}

bool password_matches(std::string_view password, std::string_view stored) {
  constexpr std::string_view scheme = "pbkdf2-sha256$";
  if (stored.substr(0, scheme.size()) != scheme) return false;
  stored.remove_prefix(scheme.size());
  const auto first = stored.find('$');
  // The rest is split at two "$": iteration count, salt hex and key hex. The count is read from
  // the stored text, so hashes made with another count still check.
  const auto second = stored.find('$', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  int iterations = 0;
  const auto count = stored.substr(0, first);
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (ec != std::errc() || end != count.data() + count.size() || iterations <= 0) return false;
  const auto salt = from_hex(stored.substr(first + 1, second - first - 1));
  const auto expected = from_hex(stored.substr(second + 1));
  if (!salt || !expected || expected->size() != 32) return false;
  const auto key = derive(password, *salt, iterations);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(key.data(), expected->data(), key.size()) == 0;
}

}  // namespace vesperon::testserver
