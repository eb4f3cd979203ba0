// The body of `file_thumbs`: pictures of files in the sync folder for the page's file board,
// from a ready thumbnail in the program's "thumbs" folder or else from the picture itself.
//
// Files are reached by descriptor, never through a symbolic link: the item's canonical path
// (resolve_in_sync_folder) is walked down from the canonical sync folder with O_NOFOLLOW on
// every component, so a link swapped in after the check ends the path's turn instead of being
// followed out of the folder. Only regular files are read, and never more than the size bound
// plus one byte, so a file that grows meanwhile is dropped rather than sent huge.
//
// The cache file of an item is "<24 hex digits>.png" in "thumbs" of the application folder:
// the first 12 bytes of SHA-256("v4" + canonical path as UTF-8 (lossy) + modification time in
// milliseconds, decimal). The program reads such files but never writes one.
//
// Any thread (in the program, the thread the shell gives the local pictures, apart from the
// other commands); keeps nothing between calls. It may wait for room in the thumbnail budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/records.h"
#include "platform/result.h"
#include "thumbs/reply_budget.h"

namespace vesperon {

// Paths after the first kMaxThumbPaths of a call are ignored.
inline constexpr std::size_t kMaxThumbPaths = 80;
// The largest picture or cache file read, in bytes.
inline constexpr std::uint64_t kLocalThumbLimit = 2'500'000;

// Appends two lower-case hexadecimal digits per byte, high half first.
void cache_key_hex(std::string& out, std::span<const unsigned char> bytes);

// The cache file name of the item at `canonical_path` last written at `modified_ms`; none when
// the digest cannot be computed (out of memory).
std::optional<std::string> cache_file_name(const std::filesystem::path& canonical_path,
                                           std::uint64_t modified_ms);

// The media type of a picture kind, from the extension of the path's file name (after its
// last ".", not a leading one only; ASCII case ignored): jpg/jpeg, png, gif, webp. None for
// anything else.
std::optional<std::string_view> picture_media_type(const std::filesystem::path& path);

// Makes "thumbs" in the application folder, then answers, for the first kMaxThumbPaths paths:
// first, in input order, those with a non-empty cache file ("data:image/png;base64,..." of the
// file, whatever the item's kind), then, in input order, the rest that are regular picture
// files of 1 to kLocalThumbLimit bytes ("data:<media type>;base64,..." of the file). Each
// entry carries the path text as given. Any failure about one path drops it silently; only the
// application folder and the making of "thumbs" fail the call, with their sentences.
//
// Every image of the reply is taken from `lease` before its file is read, so the replies in
// flight keep to their shared budget together (reply_budget.h; the first picture of a reply
// waits for room, and goes when nothing else is in flight however large). A path whose picture
// does not fit gets an entry with an empty image: it was not read, and the page asks for it
// again in its next call. Those entries come last, in input order.
//
// The reply is the JSON array of `file_thumbs` (objects with "path" and "image"), each
// picture's Base64 written straight into the one text, sized once by the budget: a reply is
// held whole once, never as a list of data URLs and a text side by side.
Result<std::string> file_thumbs_json(const std::vector<std::string>& paths,
                                     ThumbBudget::Lease& lease);

}  // namespace vesperon
