/*
 * Serves the embedded web pages. A key is found by a linear scan of the build's asset table, and
 * its Brotli stream is decoded into a buffer of the recorded plain size. For HTML, the style nonce
 * is spliced into the body and into a Content-Security-Policy built from the configured directives
 * plus image and script sources. Only static data is read.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include "shell/embedded_assets.h"

namespace vesperon {

namespace {

const embedded::StoredAsset* find_asset(std::string_view key) {
  for (const auto& asset : embedded::stored_assets())
    if (key == asset.key) return &asset;
  return nullptr;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> get_asset(std::string_view key) {
  const auto* asset = find_asset(key);
  if (asset == nullptr) return std::nullopt;
  std::string plain(asset->plain_size, '\0');
  std::size_t size = plain.size();
  // The plain size is known from the build, so one call decodes the whole stream; any
  // other outcome (truncated stream, trailing bytes, a different size) is a broken asset.
  const auto result = BrotliDecoderDecompress(
      asset->stored_size, asset->stored, &size, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset->plain_size) return std::nullopt;
  return plain;
}

std::vector<AssetEntry> list_assets() {
  std::vector<AssetEntry> out;
  for (const auto& asset : embedded::stored_assets())
    out.push_back({asset.key, std::string(reinterpret_cast<const char*>(asset.stored),
                                          asset.stored_size)});
  return out;
}

std::vector<std::string> csp_hash_sources(std::string_view /*page_key*/) {
  std::vector<std::string> out;
  for (const char* source : embedded::script_hash_sources()) out.emplace_back(source);
  return out;
}

std::string page_policy(std::string_view page_key, std::string_view style_nonce) {
  std::string policy;
  std::string_view rest = kContentSecurityPolicy;
  // Walk the configured directives; the nonce joins style-src.
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view directive = rest.substr(0, end);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!policy.empty()) policy += "; ";
      policy += directive;
      // A directive's name is its text up to the first space. With the configured policy only
      // "style-src 'self' 'unsafe-inline'" matches, becoming "style-src 'self' 'unsafe-inline'
      // 'nonce-abc'" for nonce abc.
      if (directive.substr(0, directive.find(' ')) == "style-src") {
        policy += " 'nonce-";
        policy += style_nonce;
        policy += "'";
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Appended after the walk, so an img-src or script-src in the configured text would appear twice
  // in the result.
  policy += "; img-src 'self' data:; script-src 'self'";
  for (const auto& source : csp_hash_sources(page_key)) {
    policy += ' ';
    policy += source;
  }
  return policy;
}

AssetResponse asset_response(std::string_view path, std::string_view style_nonce) {
  // Only the exact path "/" is mapped; any other path is used as the key as it stands, so a path
  // with a query names no asset.
  const std::string_view key = path == "/" ? std::string_view("/index.html") : path;
  AssetResponse response;
  auto body = get_asset(key);
  if (!body) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "Not found";
    return response;
  }
  response.content_type = content_type_for(key);
  if (ends_with(key, ".html")) {
    for (auto at = body->find(kStyleNoncePlaceholder); at != std::string::npos;
         at = body->find(kStyleNoncePlaceholder, at + style_nonce.size()))
      body->replace(at, kStyleNoncePlaceholder.size(), style_nonce);
    // Only HTML responses get a policy; other types leave csp empty.
    response.csp = page_policy(key, style_nonce);
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace vesperon
