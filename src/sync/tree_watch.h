// A recursive watch of one folder tree on inotify: tells whether anything in the tree changed.
//
// Every folder of the tree is watched; folders that appear (made, moved in, or found inside
// such a folder) are added, folders removed or moved away are dropped. Events name what
// changed, but the caller learns only whether a change came. Not changes: events about names
// the local scan skips (dot names, partial downloads ".vesprpart", "desktop.ini",
// "Thumbs.db", "vesperon.ico"), the last-access time, and the end of a watch. Changes: every
// other creation, removal, rename, write or attribute change, a read error of the watch, and
// an overflow of the kernel's event queue (after which every folder is walked again, so no new
// folder stays unwatched). Links are never followed below the top folder, and skipped folders
// are not entered. When the top folder is removed, it is watched again as soon as it exists
// again (checked at the start of every wait). A folder that cannot be watched (no permission, the user's watch limit
// reached) is passed over: changes inside it go unseen until the next sync run's scan.
//
// Thread-safety: one thread uses a TreeWatch. Errors: none reported; open() gives none when
// inotify is not available.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace vesperon {

class TreeWatch {
 public:
  // Starts watching `root` (a link there is followed) and every folder below it.
  static std::unique_ptr<TreeWatch> open(const std::filesystem::path& root);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Waits at most `timeout` for a change and takes the events that came meanwhile; true when
  // one of them was a change. Events that are no change do not end the wait. When `wake_fd`
  // (not -1) becomes readable the wait ends at once with false; the caller owns that fd.
  bool wait_for_change(std::chrono::milliseconds timeout, int wake_fd = -1);
  // Takes every event already queued without waiting; true when one of them was a change.
  bool drain();

  // How many folders are watched now.
  std::size_t watched_folders() const { return paths_.size(); }

 private:
  TreeWatch(int fd, std::filesystem::path root);
  // Watches `folder` and every folder below it; `is_root` allows the top folder to be a link.
  void watch_tree(const std::filesystem::path& folder, bool is_root);
  void unwatch_tree(const std::filesystem::path& folder);
  // Reads what is queued, at most a bounded number of buffers; true when a change came.
  bool read_events();

  int fd_;
  std::filesystem::path root_;
  int root_wd_ = -1;                            // -1 while the top folder is not watched
  std::map<int, std::filesystem::path> paths_;  // watch descriptor -> folder
};

}  // namespace vesperon
