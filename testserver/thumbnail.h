// Thumbnail pictures of the test service: a small solid-colour PNG per file.
//
// The colour comes from the file's content hash, so two files with different contents get
// different pictures and a test can tell them apart. Pure function; thread-safe; cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace vesperon::testserver {

// A valid 32 x 32 RGB PNG (uncompressed deflate blocks), coloured by the first bytes of `seed`.
std::string thumbnail_png(std::string_view seed);

}  // namespace vesperon::testserver
