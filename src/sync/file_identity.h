// The identity of a local file in one state: which file it is (device and inode numbers, which
// stay the same when it is renamed or moved within its file system) and what state it is in
// (size, modification time and status-change time, both to the nanosecond).
//
// Every write, rename or change of times moves the status-change time to the present, and no
// program can set it back; so a file whose identity is unchanged has not been touched since,
// as long as that time was settled (hash_cache.h) when it was read. The modification time
// alone says nothing of the kind: copying tools put an old one back. Device and inode numbers
// are reused once a file is deleted, so they alone do not prove it is the same file.
#pragma once

#include <cstdint>

namespace vesperon {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace vesperon
