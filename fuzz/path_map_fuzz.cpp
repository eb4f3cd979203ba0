// Fuzzes map_remote_paths with small hostile node lists decoded from the input.
//
// Ids come from a small pool so that parent links meet, loop and collide; names come from a
// list of awkward spellings or straight from the input. Checked on every list: no two ids
// share a path; every path is relative, within the length limits and made of names that are
// valid UTF-8, free of separators and control characters, trimmed, and never "." or ".."; a
// path and its join under the sync folder agree; only listed, usable ids get paths; a refused
// id is listed once and gets no path; a path sits one level below its parent's.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/utf8.h"
#include "sync/path_map.h"

namespace {

using vesperon::RemoteNode;

void require(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s [%.*s]\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
  }
}

constexpr std::string_view kIds[] = {
    "a", "b", "c", "d", "e", "f", "g", "h", "", "hold:a", "x/y", "x\\y", "\x01", "\xC0\x80",
};

constexpr std::string_view kNames[] = {
    "docs", "report.pdf", "report (b).pdf", "report (c).pdf", "docs (b)", ".", "..", " .. ", "",
    "   ", "a/b", "a\\b", "tab\there", "\x7F", "\xFF", "\xE2\x80\x83", "\xE2\x80\x83x\xC2\xA0",
    " docs", "docs ", "\xC2\x85", "..x", "x..", "\xF0\x9F\x93\x81",
};

std::string pick_id(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(300);
  return std::string(in.PickValueInArray(kIds));
}

std::string pick_name(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return in.ConsumeRandomLengthString(300);
    case 1: {  // long names, to reach the name and path limits
      const auto length = in.ConsumeIntegralInRange<std::size_t>(250, 260);
      return std::string(length, static_cast<char>(in.ConsumeIntegralInRange<int>('a', 'c')));
    }
    default:
      return std::string(in.PickValueInArray(kNames));
  }
}

std::vector<RemoteNode> decode(FuzzedDataProvider& in) {
  std::vector<RemoteNode> nodes(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  for (RemoteNode& node : nodes) {
    node.id = pick_id(in);
    if (in.ConsumeBool()) node.parentId = pick_id(in);
    node.name = pick_name(in);
    node.kind = in.ConsumeBool() ? "folder" : "file";
  }
  return nodes;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void check_component(std::string_view part, std::string_view path) {
  require(!part.empty(), "empty path component", path);
  require(part != "." && part != "..", "dot component", path);
  require(part.size() <= vesperon::kMaxNameBytes, "component over 255 bytes", path);
  require(vesperon::is_valid_utf8(part), "component not UTF-8", path);
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    require(b >= 0x20 && b != 0x7F && c != '\\', "control character or backslash", path);
  }
  const vesperon::Utf8Step head = vesperon::decode_utf8_at(part, 0);
  require(!is_white_space(head.value), "component starts with white space", path);
  std::size_t last = 0;
  for (std::size_t i = 0; i < part.size(); i += vesperon::decode_utf8_at(part, i).length) last = i;
  require(!is_white_space(vesperon::decode_utf8_at(part, last).value),
          "component ends with white space", path);
}

void check_path(std::string_view path) {
  require(!path.empty() && path.size() <= vesperon::kMaxRelPathBytes, "path length", path);
  require(path.front() != '/', "absolute path", path);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    check_component(path.substr(start, slash == std::string_view::npos ? slash : slash - start),
                    path);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::filesystem::path folder = "/home/u/Vesperon";
  const std::filesystem::path joined = vesperon::join_rel_path(folder, path);
  require(joined == folder / std::filesystem::path(path), "join changed the path", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<RemoteNode> nodes = decode(in);
  const vesperon::MappedTree tree = vesperon::map_remote_paths(nodes);

  std::unordered_set<std::string_view> listed;
  for (const RemoteNode& node : nodes) listed.insert(node.id);

  std::unordered_map<std::string_view, std::string_view> owner_of_path;
  for (const auto& [id, path] : tree.paths) {
    require(listed.contains(id), "a path for an id not in the list", id);
    require(vesperon::check_remote_id(id).ok(), "a path for an unusable id", id);
    check_path(path);
    require(owner_of_path.emplace(path, id).second, "two ids share a path", path);
  }
  require(vesperon::reverse_path_map(tree.paths).size() == tree.paths.size(),
          "the reverse map lost an entry");

  std::unordered_set<std::string_view> refused;
  for (const vesperon::PathRefusal& r : tree.refused) {
    require(listed.contains(r.id), "a refusal for an id not in the list", r.id);
    require(refused.insert(r.id).second, "an id refused twice", r.id);
    require(!tree.paths.contains(r.id), "an id both refused and mapped", r.id);
    require(!r.message.empty(), "a refusal without a message", r.id);
    require(vesperon::is_valid_utf8(r.name), "a refusal name that is not UTF-8", r.id);
    for (const char c : r.name) {
      const auto b = static_cast<unsigned char>(c);
      require(b >= 0x20 && b != 0x7F, "a refusal name with a control character", r.id);
    }
  }

  // The last node of an id is the one used; a mapped node's parent got a path one level up,
  // or was refused only after its own path was settled (a second item of the same name).
  std::unordered_map<std::string_view, const RemoteNode*> last;
  for (const RemoteNode& node : nodes) last[node.id] = &node;
  const auto depth = [](std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  };
  for (const auto& [id, path] : tree.paths) {
    const RemoteNode& node = *last.at(id);
    if (!node.parentId) {
      require(depth(path) == 0, "a top-level node below a folder", path);
      continue;
    }
    const auto parent = tree.paths.find(*node.parentId);
    if (parent == tree.paths.end()) {
      require(refused.contains(*node.parentId), "a path below a parent with no path", path);
      continue;
    }
    require(depth(path) == depth(parent->second) + 1, "a path at the wrong depth", path);
  }
  return 0;
}
