// Data URLs built with OpenSSL's Base64, an encoder apart from the program's, for the expected
// values of the thumbnail tests.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesperon::testing {

inline std::string reference_data_url(std::string_view media_type, std::string_view bytes) {
  std::vector<unsigned char> text((bytes.size() + 2) / 3 * 4 + 1);
  const int length = EVP_EncodeBlock(text.data(),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  return "data:" + std::string(media_type) + ";base64," +
         std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

}  // namespace vesperon::testing
