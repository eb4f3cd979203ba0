// The identity of a local file in one state: which file it is (device and inode numbers, which
// stay the same when it is renamed or moved within its file system) and what state it is in
// (size, modification time and status-change time, both to the nanosecond), with its birth
// time where the file system keeps one.
//
// Every write, rename or change of times moves the status-change time to the present, and no
// program can set it back; so a file whose identity is unchanged has not been touched since,
// as long as that time was settled (hash_cache.h) when it was read. The modification time
// alone says nothing of the kind: copying tools put an old one back. Device and inode numbers
// are reused once a file is deleted, so they alone do not prove it is the same file: a copy
// made right after a delete often gets the freed number. The birth time tells the two apart.
#pragma once

#include <cstdint>

namespace vesperon {

// When the file was made, in nanoseconds since 1970; 0 when unknown (a file system that keeps
// none, a call that does not give it, a row kept before birth times were). Set by the file
// system alone: no program can give a new file an old birth time. An unknown time on either
// side compares equal to any, so identities read with and without it still compare by the
// rest; is_same_file says what an unknown one may prove.
struct BirthTime {
  std::int64_t ns = 0;
  bool known() const { return ns != 0; }
  bool operator==(const BirthTime& other) const {
    return !known() || !other.known() || ns == other.ns;
  }
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  BirthTime birth;
  bool operator==(const FileIdentity&) const = default;
};

// Whether `now` is the very file `recorded` was, and not a new one under its freed device and
// inode numbers. Both birth times known: they must agree. Otherwise nothing tells a reused
// number apart for certain, so the file must also still have the recorded size and
// modification time (a rename keeps both; a file made later has its own modification time
// unless a copying tool put its source's back, and that source's would have to be this one's).
// A file that was edited since is then not taken for the recorded one.
inline bool is_same_file(const FileIdentity& recorded, const FileIdentity& now) {
  if (recorded.device != now.device || recorded.inode != now.inode) return false;
  if (recorded.birth.known() && now.birth.known()) return recorded.birth.ns == now.birth.ns;
  return recorded.size == now.size && recorded.mtime_ns == now.mtime_ns;
}

}  // namespace vesperon
