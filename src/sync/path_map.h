// Relative paths of the remote tree, and small operations on relative paths.
//
// A relative path is a path inside the sync folder, components separated by "/", no leading or
// trailing "/". map_remote_paths turns the service's flat node list (children point to their
// parent by id) into the path of every node.
//
// Remote names and ids are outside input, so a node gets a path only when every name and id on
// its parent chain is safe to use on disk and in sync.db:
//  - a name is refused when it is not valid UTF-8, holds "/", "\", NUL or another control
//    character (0x00-0x1F, 0x7F), or, once white space is trimmed from both ends, is empty, "."
//    or "..", or longer than 255 bytes;
//  - an id is refused when check_remote_id refuses it (empty, beginning with "hold:" like the
//    local hold records, holding "/", "\" or a control character, not UTF-8, over 255 bytes);
//    an id may then go into a copy name "name (id)" and be a key of sync.db without adding a
//    path component or standing for a hold record;
//  - a path is refused when it would be longer than the limit the caller gives: by default
//    4095 bytes, and for a sync run what keeps the sync folder's path joined to it within the
//    system's limit (max_rel_path_bytes). Such a refusal names the path it would have had,
//    shortened in the middle, so that a chain too deep is one readable line.
// A refused node is listed once in MappedTree::refused; nothing beneath it gets a path and its
// descendants are not listed. A node whose parent chain loops or names a node missing from the
// list gets no path either, silently. Two nodes that resolve to the same path: the first in
// reply order keeps it, the later one gets the copy name labelled with its id
// ("docs/report (N).pdf"); when that copy path is taken as well, the later node is refused, so
// no two ids ever share a path. Nodes below a renamed folder keep the paths built from their
// ancestors' names. When several nodes share an id, the last in reply order is used, and the id
// is mapped once.
//
// Everything here is a pure function of its arguments: no I/O, no shared state, thread-safe.
// Work is iterative and memoised, so any depth of nesting is safe for the stack.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// Remote id -> relative path for the current tree.
using RemotePathMap = std::unordered_map<std::string, std::string>;
// Relative path -> remote id; the reverse of a RemotePathMap, extended by the run.
using ReversePathMap = std::unordered_map<std::string, std::string>;

inline constexpr std::size_t kMaxNameBytes = 255;      // NAME_MAX
inline constexpr std::size_t kMaxRelPathBytes = 4095;  // PATH_MAX less its NUL

// The message of an item whose path would pass the system's limit.
inline constexpr std::string_view kPathTooLong =
    "The path would be longer than this computer allows (4096 bytes)";

// The longest relative path whose full path below `folder` ("folder/rel") stays within
// PATH_MAX; 0 when not even a one-byte name fits.
std::size_t max_rel_path_bytes(const std::filesystem::path& folder);

// `rel_path` for an error line: a path longer than a line should be keeps its beginning and its
// end, with "…" between, cut at whole characters.
std::string shortened_path(std::string_view rel_path);

// A node that got no path because of its own name, id or path length.
struct PathRefusal {
  std::string id;  // as the service sent it
  // Safe to show: invalid UTF-8 and control characters become U+FFFD. For a path too long, the
  // path it would have had, shortened (shortened_path).
  std::string name;
  std::string message;  // a user-facing sentence, for "name: message" error lines
  bool operator==(const PathRefusal&) const = default;
};

struct MappedTree {
  RemotePathMap paths;
  std::vector<PathRefusal> refused;  // in the order found
};

// Never fails; see the rules above. Paths longer than `max_path_bytes` are refused.
MappedTree map_remote_paths(const std::vector<RemoteNode>& nodes,
                            std::size_t max_path_bytes = kMaxRelPathBytes);

// Whether a remote id may be used as a key of sync.db and as a copy-name label. The run checks
// the ids of nodes that the service returns from uploads and folder creation with this too.
Status check_remote_id(std::string_view id);

// Path -> id for every entry of `paths`. Paths from map_remote_paths are distinct.
ReversePathMap reverse_path_map(const RemotePathMap& paths);

// The text before the last "/"; none when there is none.
std::optional<std::string> parent_rel_path(std::string_view rel_path);

// The text after the last "/"; the whole text when there is none. The item name of status
// lines and the done list.
std::string file_name_of(std::string_view rel_path);

// `folder` followed by the components of `rel_path`; empty, "." and ".." components are
// skipped, so the result never leaves `folder`. Nothing left gives `folder` itself.
std::filesystem::path join_rel_path(const std::filesystem::path& folder, std::string_view rel_path);

// The id stored for `rel_path`, or none.
std::optional<std::string> remote_id_for_path(const ReversePathMap& ids_by_path,
                                              const std::string& rel_path);

}  // namespace vesperon
