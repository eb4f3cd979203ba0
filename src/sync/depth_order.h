// Depth orders of relative paths.
//
// `path_depth` counts the "/" characters of a relative path (every one: leading, trailing and
// doubled ones too; a backslash is not a separator). The sorts below reorder a list in place
// by that depth, stably: elements of equal depth keep the caller's order, in the descending
// sort as well. Pure functions on the caller's data; nothing fails; safe from any thread as
// long as the caller does not share the list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesperon {

std::size_t path_depth(std::string_view rel_path);

// Relative paths, shallowest first (new local folders to be made on the service).
void sort_paths_by_depth(std::vector<std::string>& paths);

// Remote ids by the depth of their path in `paths_by_id`, shallowest first; an id missing from
// the map counts as depth 0 (local deletion requests; the move pass's folder ids over seen paths).
void sort_ids_by_mapped_depth(std::vector<std::string>& ids,
                              const std::unordered_map<std::string, std::string>& paths_by_id);

// (remote id, relative path) pairs, deepest first (items deleted in the cloud, removed locally).
void sort_seen_by_depth_desc(std::vector<std::pair<std::string, std::string>>& seen);

// (remote id, relative path) pairs, shallowest first (the move pass's vanished local folders).
void sort_seen_by_depth(std::vector<std::pair<std::string, std::string>>& seen);

// (relative path, remote id) pairs, shallowest first (remote folders to be made locally).
void sort_folder_paths_by_depth(std::vector<std::pair<std::string, std::string>>& folders);

}  // namespace vesperon
