/*
 * Orders lists of sync items by how deeply their relative path nests, using the slash count from
 * path_depth as the only key. Each sort is a stable_sort on a strict comparison, so the variants
 * differ only in which pair member holds the path and in direction. The id sort precomputes one
 * depth per id in a keyed vector, then moves the strings back.
 */
#include "sync/depth_order.h"

#include <algorithm>

namespace vesperon {

std::size_t path_depth(std::string_view rel_path) {
  // Example: "a/b" gives 1 and "top" gives 0.
  return static_cast<std::size_t>(std::count(rel_path.begin(), rel_path.end(), '/'));
}

void sort_paths_by_depth(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return path_depth(a) < path_depth(b);
  });
}

void sort_ids_by_mapped_depth(std::vector<std::string>& ids,
                              const std::unordered_map<std::string, std::string>& paths_by_id) {
  // Zero or one id is already ordered, so no keyed vector is built.
  if (ids.size() < 2) return;
  // One lookup per id rather than per comparison.
  std::vector<std::pair<std::size_t, std::string>> keyed;
  keyed.reserve(ids.size());
  for (auto& id : ids) {
    const auto it = paths_by_id.find(id);
    // The id is moved out and its slot is refilled below. Example: an id mapped to "a/b/c" keys as
    // 2, and an unmapped id keys as 0, like a top-level path.
    keyed.emplace_back(it == paths_by_id.end() ? 0 : path_depth(it->second), std::move(id));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // keyed holds exactly ids.size() entries, so every moved-from slot gets a sorted id back.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = std::move(keyed[i].second);
}

void sort_seen_by_depth_desc(std::vector<std::pair<std::string, std::string>>& seen) {
  std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    // The strict ">" puts the deepest first while still keeping equal depths in input order.
    return path_depth(a.second) > path_depth(b.second);
  });
}

void sort_seen_by_depth(std::vector<std::pair<std::string, std::string>>& seen) {
  std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    return path_depth(a.second) < path_depth(b.second);
  });
}

void sort_folder_paths_by_depth(std::vector<std::pair<std::string, std::string>>& folders) {
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    // Here the path is the first member, unlike the seen pairs above.
    return path_depth(a.first) < path_depth(b.first);
  });
}

}  // namespace vesperon
