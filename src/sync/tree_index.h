// An index of the listed tree for walks up from a node, as one run leaves it: the node list
// never changes during a run, and the run's own moves in the cloud hang a node below its new
// parent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/records.h"

namespace vesperon {

// Whether relative path `path` is `folder` or lies below it.
inline bool is_at_or_below(std::string_view path, std::string_view folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

using MovedParents = std::unordered_map<std::string, std::optional<std::string>>;

// The tree's parent links, for walks up from a node (first node of an id wins).
// A node this run moved in the cloud hangs below its new parent.
class TreeIndex {
 public:
  // Keys are views of the nodes' own ids: the node list never changes during a run. `moved` is
  // the run's own map, filled by the move passes.
  TreeIndex(const std::vector<RemoteNode>& nodes, const MovedParents& moved) : moved_(moved) {
    by_id_.reserve(nodes.size());
    for (const auto& node : nodes) by_id_.emplace(node.id, &node);
  }
  const RemoteNode* find(std::string_view id) const {
    auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
  }
  bool has(std::string_view id) const { return by_id_.count(id) != 0; }
  // The id of the node's parent as the run leaves it; none at the top.
  const std::string* parent_id(const RemoteNode& node) const {
    if (!moved_.empty()) {
      if (auto moved = moved_.find(node.id); moved != moved_.end()) {
        return moved->second ? &*moved->second : nullptr;
      }
    }
    return node.parentId ? &*node.parentId : nullptr;
  }
  // True when `id` or one of its ancestors is in `ids`. A loop ends the walk.
  bool at_or_below_any(const std::string& id, const std::unordered_set<std::string>& ids) const {
    // Asked several times for every node, and the sets are nearly always empty.
    if (ids.empty()) return false;
    const std::string* current = &id;
    for (std::size_t steps = 0; steps <= by_id_.size(); ++steps) {
      if (ids.count(*current) != 0) return true;
      const RemoteNode* node = find(*current);
      if (node == nullptr) return false;
      current = parent_id(*node);
      if (current == nullptr) return false;
    }
    return false;
  }
  // The ids of `nodes` at or below one of `ids`, in node order, as at_or_below_any tells them.
  // Each node's answer is worked out once and serves the nodes below it, so a deep chain costs
  // its length, not its length times its depth.
  std::vector<std::string> ids_at_or_below_any(const std::vector<RemoteNode>& nodes,
                                               const std::unordered_set<std::string>& ids) const {
    std::vector<std::string> out;
    if (ids.empty()) return out;
    std::unordered_map<std::string_view, bool> decided;
    std::vector<std::string_view> walked;
    for (const auto& node : nodes) {
      walked.clear();
      bool below = false;
      const std::string* current = &node.id;
      for (std::size_t steps = 0; steps <= by_id_.size(); ++steps) {
        if (auto known = decided.find(*current); known != decided.end()) {
          below = known->second;
          break;
        }
        walked.push_back(*current);
        if (ids.count(*current) != 0) {
          below = true;
          break;
        }
        const RemoteNode* at = find(*current);
        if (at == nullptr) break;
        current = parent_id(*at);
        if (current == nullptr) break;
      }
      for (const std::string_view id : walked) decided.emplace(id, below);
      if (below) out.push_back(node.id);
    }
    return out;
  }

 private:
  std::unordered_map<std::string_view, const RemoteNode*> by_id_;
  const MovedParents& moved_;
};

}  // namespace vesperon
