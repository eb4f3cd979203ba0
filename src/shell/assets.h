// The embedded web interface: lookup, decompression and the response the shell serves for a
// request path (body, content type and Content-Security-Policy).
//
// Everything here reads static data, so it is safe from any thread. get_asset decompresses on
// each call; a stream that fails to decode counts as a missing asset (the build makes valid
// ones). No GTK.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon {

// The policy the application carries; the shell extends it per response (asset_response).
// base-uri and form-action do not fall back to default-src: without them an injected <base>
// could point the page's relative addresses elsewhere, and a form could post off the page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'none'; form-action 'none'";
// Written as the nonce attribute of the page's inline style element; each HTML response
// replaces it with a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "%VESPERON_STYLE_NONCE%";

struct AssetEntry {
  std::string key;
  std::string stored;  // the Brotli stream as embedded
};

// The plain bytes of the asset with exactly this key ("/index.html"), or none.
std::optional<std::string> get_asset(std::string_view key);
// Every asset in table order, with its stored (compressed) bytes.
std::vector<AssetEntry> list_assets();
// The script hash sources for a page: the same one for every key.
std::vector<std::string> csp_hash_sources(std::string_view page_key);

struct AssetResponse {
  int status = 200;               // 200, or 404 for a path that names no asset
  std::string content_type;       // a bare MIME type: WebKit takes the whole text as the type
  std::string body;
  std::optional<std::string> csp;  // set on HTML responses
};

// The answer for a request path of our scheme: "/" means "/index.html". For HTML the style
// nonce placeholder is replaced by `style_nonce` and the policy becomes the configured one with
// the nonce in style-src, "img-src 'self' data:" (thumbnails are data URLs) and a script-src of
// 'self' and the script hash sources. `style_nonce` must be Base64 text (the caller makes it
// from random bytes).
AssetResponse asset_response(std::string_view path, std::string_view style_nonce);

// The policy text of an HTML response, as asset_response builds it.
std::string page_policy(std::string_view page_key, std::string_view style_nonce);

}  // namespace vesperon
