#include "sync/path_map.h"

#include <cstdint>
#include <unordered_set>

#include "platform/utf8.h"
#include "sync/conflict_names.h"

namespace vesperon {

namespace {

constexpr std::string_view kHoldPrefix = "hold:";

constexpr const char* kNameNotUtf8 = "The name is not valid UTF-8 text";
constexpr const char* kNameControl = "The name contains a control character";
constexpr const char* kNameSlash = "The name contains \"/\" or \"\\\"";
constexpr const char* kNameEmpty = "The name is empty";
constexpr const char* kNameDots = "The names \".\" and \"..\" cannot be used";
constexpr const char* kNameTooLong = "The name is longer than 255 bytes";
constexpr const char* kBadId = "The service gave this item an id that cannot be used";
constexpr const char* kSameName = "Another item in this folder has the same name";

bool has_control(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool has_separator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// A name fit for an error line: control characters and each byte that does not begin a valid
// sequence become U+FFFD (one per byte, unlike lossy_utf8's one per ill-formed stretch).
std::string shown_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    if (!step.valid) {
      ++i;
      append_utf8(out, 0xFFFD);
      continue;
    }
    i += step.length;
    append_utf8(out, step.value < 0x20 || step.value == 0x7F ? char32_t{0xFFFD} : step.value);
  }
  return out;
}

// The name used on disk, or the reason there is none.
struct NameCheck {
  std::string_view name;
  const char* refusal = nullptr;
};

NameCheck check_name(std::string_view raw) {
  if (!is_valid_utf8(raw)) return {{}, kNameNotUtf8};
  if (has_control(raw)) return {{}, kNameControl};
  if (has_separator(raw)) return {{}, kNameSlash};
  const std::string_view name = trim_white_space(raw);
  if (name.empty()) return {{}, kNameEmpty};
  if (name == "." || name == "..") return {{}, kNameDots};
  if (name.size() > kMaxNameBytes) return {{}, kNameTooLong};
  return {name, nullptr};
}

bool usable_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxNameBytes && !id.starts_with(kHoldPrefix) &&
         is_valid_utf8(id) && !has_control(id) && !has_separator(id);
}

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

enum class Visit : std::uint8_t { kUnknown, kOnChain, kDone };

struct NodeState {
  Visit visit = Visit::kUnknown;
  std::optional<std::string> path;  // set only when kDone and the node has a path
};

}  // namespace

Status check_remote_id(std::string_view id) {
  if (usable_id(id)) return {};
  return make_error(kBadId);
}

std::size_t max_rel_path_bytes(const std::filesystem::path& folder) {
  // The folder, "/" and the relative path.
  const std::size_t taken = folder.native().size() + 1;
  return taken < kMaxRelPathBytes ? kMaxRelPathBytes - taken : 0;
}

std::string shortened_path(std::string_view rel_path) {
  // Enough for the first folders and the last names of a line on one screen.
  constexpr std::size_t kShownBytes = 120;
  constexpr std::size_t kHeadBytes = 48;
  constexpr std::size_t kTailBytes = 68;
  if (rel_path.size() <= kShownBytes) return std::string(rel_path);
  std::size_t head = kHeadBytes;
  while (head > 0 && continues_character(rel_path[head])) --head;
  std::size_t tail = rel_path.size() - kTailBytes;
  while (tail < rel_path.size() && continues_character(rel_path[tail])) ++tail;
  std::string out(rel_path.substr(0, head));
  out += "\u2026";
  out += rel_path.substr(tail);
  return out;
}

MappedTree map_remote_paths(const std::vector<RemoteNode>& nodes, std::size_t max_path_bytes) {
  MappedTree out;

  // Id -> position of the last node with that id.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) index[nodes[i].id] = i;

  std::vector<NodeState> state(nodes.size());
  std::vector<std::size_t> chain;

  const auto refuse = [&](std::size_t k, const char* message) {
    out.refused.push_back({nodes[k].id, shown_name(nodes[k].name), message});
  };

  // Settles node k once it is known whether its parent has a path.
  const auto finish = [&](std::size_t k, const std::optional<std::string>& parent_path) {
    NodeState& st = state[k];
    st.visit = Visit::kDone;
    const std::string_view name = check_name(nodes[k].name).name;
    if (nodes[k].parentId && !parent_path) return;
    std::string path;
    if (nodes[k].parentId) {
      path.reserve(parent_path->size() + 1 + name.size());
      path.append(*parent_path).push_back('/');
    }
    path.append(name);
    if (path.size() > max_path_bytes) {
      // Its names passed the checks above: valid UTF-8 without control characters.
      out.refused.push_back({nodes[k].id, shortened_path(path), std::string(kPathTooLong)});
      return;
    }
    st.path = std::move(path);
  };

  // Walks up from node `start` with an explicit chain instead of recursion, so a deep folder
  // chain costs heap, not stack. Every node is settled once; later walks stop at settled nodes.
  const auto resolve = [&](std::size_t start) {
    chain.push_back(start);
    while (!chain.empty()) {
      const std::size_t k = chain.back();
      NodeState& st = state[k];
      if (st.visit == Visit::kDone) {
        chain.pop_back();
        continue;
      }
      if (st.visit == Visit::kOnChain) {
        // Back from the parent, which is settled now.
        const std::size_t parent = index.at(*nodes[k].parentId);
        finish(k, state[parent].path);
        chain.pop_back();
        continue;
      }
      const RemoteNode& node = nodes[k];
      if (!usable_id(node.id)) {
        st.visit = Visit::kDone;
        refuse(k, kBadId);
        chain.pop_back();
        continue;
      }
      if (const NameCheck name = check_name(node.name); name.refusal) {
        st.visit = Visit::kDone;
        refuse(k, name.refusal);
        chain.pop_back();
        continue;
      }
      if (!node.parentId) {
        finish(k, std::nullopt);
        chain.pop_back();
        continue;
      }
      const auto parent = index.find(*node.parentId);
      if (parent == index.end()) {  // parent missing from the tree
        st.visit = Visit::kDone;
        chain.pop_back();
        continue;
      }
      st.visit = Visit::kOnChain;
      const NodeState& parent_state = state[parent->second];
      if (parent_state.visit == Visit::kOnChain) {  // the parent links loop back to here
        st.visit = Visit::kDone;
        chain.pop_back();
      } else if (parent_state.visit == Visit::kDone) {
        finish(k, parent_state.path);
        chain.pop_back();
      } else {
        chain.push_back(parent->second);
      }
    }
  };

  // Views of the final paths, which stay in `final_path` until the end: one copy per path.
  std::unordered_set<std::string_view> taken;
  taken.reserve(nodes.size());
  std::unordered_set<std::string_view> mapped_ids;
  mapped_ids.reserve(nodes.size());
  std::vector<std::pair<std::size_t, std::string>> final_path;
  final_path.reserve(nodes.size());
  for (const RemoteNode& listed : nodes) {
    if (!mapped_ids.insert(listed.id).second) continue;
    const std::size_t k = index.at(listed.id);
    resolve(k);
    if (!state[k].path) continue;
    const std::string& path = *state[k].path;
    if (taken.contains(path)) {
      std::string copy = conflict_copy_rel_path(path, nodes[k].id);
      if (copy.size() > max_path_bytes || file_name_of(copy).size() > kMaxNameBytes ||
          taken.contains(copy)) {
        refuse(k, kSameName);
        continue;
      }
      final_path.emplace_back(k, std::move(copy));
      taken.insert(final_path.back().second);
      continue;
    }
    // A parent's path is still read by its children's walks, so it stays where it is.
    taken.insert(path);
    final_path.emplace_back(k, std::string());
  }
  taken.clear();
  out.paths.reserve(final_path.size());
  for (auto& [k, copy] : final_path) {
    out.paths.emplace(nodes[k].id, copy.empty() ? *state[k].path : std::move(copy));
  }
  return out;
}

ReversePathMap reverse_path_map(const RemotePathMap& paths) {
  ReversePathMap out;
  out.reserve(paths.size());
  for (const auto& [id, path] : paths) out.emplace(path, id);
  return out;
}

std::optional<std::string> parent_rel_path(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rel_path.substr(0, slash));
}

std::string file_name_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

std::filesystem::path join_rel_path(const std::filesystem::path& folder,
                                    std::string_view rel_path) {
  std::filesystem::path out = folder;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    auto end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view part = rel_path.substr(start, end - start);
    // An empty component would make `out /= part` add a trailing separator, and "." or ".."
    // would step outside the folder.
    if (!part.empty() && part != "." && part != "..") out /= std::filesystem::path(part);
    start = end + 1;
  }
  return out;
}

std::optional<std::string> remote_id_for_path(const ReversePathMap& ids_by_path,
                                              const std::string& rel_path) {
  const auto it = ids_by_path.find(rel_path);
  if (it == ids_by_path.end()) return std::nullopt;
  return it->second;
}

}  // namespace vesperon
