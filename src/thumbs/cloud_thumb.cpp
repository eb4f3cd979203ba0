/*
 * Fetches the service's thumbnail of one cloud file and returns it as a data URL. Every refusal
 * ends in the empty text, and only a failed request becomes an error. The label comes from the
 * bytes' own signature, not from the reply's Content-Type. The URL's length is taken from the
 * shared lease before any Base64 is written.
 */
#include "thumbs/cloud_thumb.h"

#include <algorithm>
#include <optional>
#include <string>

#include "cloud/api.h"
#include "cloud/folders.h"
#include "thumbs/base64.h"
#include "thumbs/picture_bytes.h"

namespace vesperon {

namespace {

constexpr std::size_t kShortestId = 4;
constexpr std::size_t kLongestId = 40;

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_image_type(const std::optional<std::string>& content_type) {
  if (!content_type || content_type->empty()) return false;
  std::string lower;
  lower.reserve(content_type->size());
  for (const char c : *content_type) {
    const auto byte = static_cast<unsigned char>(c);
    // Allows only printable ASCII and tab. Any other byte refuses the whole type instead of being
    // lowered or skipped.
    if (!(byte >= 0x20 && byte <= 0x7E) && byte != '\t') return false;
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Checked after lowering, so "Image/PNG" passes as well as "image/png".
  return lower.starts_with("image/");
}

}  // namespace

bool is_thumbnail_id(std::string_view id) {
  return id.size() >= kShortestId && id.size() <= kLongestId &&
         std::all_of(id.begin(), id.end(), is_id_char);
}

Result<std::string> cloud_thumb_body(const std::string& id, ThumbBudget::Lease& lease) {
  if (!is_thumbnail_id(id)) return std::string();
  // No token is not "sign in" here: the page just shows its glyph.
  const std::optional<std::string> token = read_device_token();
  if (!token) return std::string();

  HttpClient client = api_client();
  auto reply = fetch_thumbnail(client, *token, id, kCloudThumbLimit);
  // Only a request that could not be sent or received gets here. Every status the service answered
  // with falls to "" below.
  if (!reply) return std::move(reply).take_error();
  if (reply->status < 200 || reply->status > 299) return std::string();
  if (!is_image_type(reply->content_type)) return std::string();
  if (reply->too_large || reply->bytes.empty()) return std::string();
  // The service's Content-Type is only a hint; the label must be what the bytes hold.
  const auto media_type = picture_type_of_bytes(reply->bytes);
  if (!media_type) return std::string();
  const std::size_t size = data_url_size(*media_type, reply->bytes.size());
  // The budget is claimed before encoding, so a refused take costs no Base64 work. The lease then
  // holds these bytes until it is let go.
  if (!lease.take(size)) return std::string();
  return data_url(*media_type, reply->bytes);
}

}  // namespace vesperon
