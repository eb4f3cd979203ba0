// The identity of a local folder: the device and inode numbers of the file system, which stay
// the same when the folder is renamed or moved within its file system, whatever happens to its
// contents. The numbers are reused once a folder is deleted, so a match by identity alone does
// not prove it is the same folder; callers check its contents as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace vesperon {

struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct FolderIdentityHash {
  std::size_t operator()(const FolderIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// Relative path -> identity (the local scan's), or remote id -> identity (the seen rows').
using FolderIdentities = std::unordered_map<std::string, FolderIdentity>;

}  // namespace vesperon
