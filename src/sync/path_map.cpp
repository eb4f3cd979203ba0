#include "sync/path_map.h"

#include <cstdint>
#include <unordered_set>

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
constexpr const char* kPathTooLong = "The path is longer than 4095 bytes";
constexpr const char* kBadId = "The service gave this item an id that cannot be used";
constexpr const char* kSameName = "Another item in this folder has the same name";

// Decodes one UTF-8 sequence at `i` (strict: no overlong forms, no surrogates, at most
// U+10FFFF). Advances `i` past it and gives the code point, or gives none and leaves `i`.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!decode_utf8(s, i)) return false;
  }
  return true;
}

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

// Unicode White_Space, as the service's own trimming of names understands blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = *decode_utf8(s, i);
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A name fit for an error line: bad bytes and control characters become U+FFFD.
std::string shown_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8(s, i);
    if (!c) {
      ++i;
      append_utf8(out, 0xFFFD);
    } else if (*c < 0x20 || *c == 0x7F) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, *c);
    }
  }
  return out;
}

// The name used on disk, or the reason there is none.
struct NameCheck {
  std::string_view name;
  const char* refusal = nullptr;
};

NameCheck check_name(std::string_view raw) {
  if (!is_utf8(raw)) return {{}, kNameNotUtf8};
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
         is_utf8(id) && !has_control(id) && !has_separator(id);
}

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

MappedTree map_remote_paths(const std::vector<RemoteNode>& nodes) {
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
    if (!nodes[k].parentId) {
      st.path.emplace(name);
      return;
    }
    if (!parent_path) return;
    if (parent_path->size() + 1 + name.size() > kMaxRelPathBytes) {
      refuse(k, kPathTooLong);
      return;
    }
    std::string path;
    path.reserve(parent_path->size() + 1 + name.size());
    path.append(*parent_path).push_back('/');
    path.append(name);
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

  std::unordered_set<std::string> taken;
  std::unordered_set<std::string_view> mapped_ids;
  for (const RemoteNode& listed : nodes) {
    if (!mapped_ids.insert(listed.id).second) continue;
    const std::size_t k = index.at(listed.id);
    resolve(k);
    if (!state[k].path) continue;
    std::string path = *state[k].path;
    if (taken.contains(path)) {
      std::string copy = conflict_copy_rel_path(path, nodes[k].id);
      if (copy.size() > kMaxRelPathBytes || file_name_of(copy).size() > kMaxNameBytes ||
          taken.contains(copy)) {
        refuse(k, kSameName);
        continue;
      }
      path = std::move(copy);
    }
    taken.insert(path);
    out.paths.emplace(nodes[k].id, std::move(path));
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
