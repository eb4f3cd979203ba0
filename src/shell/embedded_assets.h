// The page's files as the build embedded them (generated from ui/ by vesperon-embed-assets).
// Static read-only data: safe from any thread. Read them through shell/assets.h.
#pragma once

#include <cstddef>
#include <span>

namespace vesperon::embedded {

struct StoredAsset {
  const char* key;              // "/index.html", "/assets/app.js"
  const unsigned char* stored;  // a Brotli stream
  std::size_t stored_size;
  std::size_t plain_size;
};

std::span<const StoredAsset> stored_assets();
// "'sha256-<Base64 of the SHA-256 of the plain bytes of the script the page names>'"; its
// modules load from the page's own origin.
std::span<const char* const> script_hash_sources();

}  // namespace vesperon::embedded
