#include "sync/local_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/os_error.h"
#include "platform/utf8.h"
#include "sync/crash_point.h"
#include "sync/path_map.h"
#include "sync/transfers.h"

namespace vesperon {

namespace {

constexpr std::size_t kListingBufferSize = 64 * 1024;
// Descriptors the walk may hold at once, whatever the depth; the default limit of 1024 per
// process must stay available to the rest of the engine.
constexpr std::size_t kMaxOpenFolders = 64;
constexpr int kSubfolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the folder open as `fd` can be searched: a folder that may be listed but not
// searched (read without execute permission) lets no entry be opened or looked at.
int search_error(int fd) {
  struct stat info {};
  return ::fstatat(fd, ".", &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

struct Entry {
  std::uint32_t name_at;
  std::uint16_t name_size;
  bool folder;
};

// One folder on the walk's stack. Its listing is read in full when it is opened, so the
// descriptor is needed only to open subfolders and can be closed and reopened in between.
struct Frame {
  int fd = -1;
  std::string rel_path;  // "" for the scanned folder itself when the prefix is empty
  std::string name;      // name within the parent frame, for reopening
  std::string names;     // the entries' names, back to back
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t folders_left = 0;
  // Set while the descriptor is closed: which folder it was, and whether it is needed again.
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool awaited = false;

  std::string_view entry_name(const Entry& entry) const {
    return std::string_view(names).substr(entry.name_at, entry.name_size);
  }
};

// Depth first over an explicit stack. Only the deepest kMaxOpenFolders frames keep their
// descriptors; a shallower one is closed and, when the walk comes back to it, reopened as ".."
// of the frame just finished (one call per level, checked to be the same folder), or else by
// name from the nearest open ancestor. Every open of a subfolder refuses links.
class Walker {
 public:
  explicit Walker(LocalScan& scan)
      : folder_paths_(scan.folder_paths),
        file_paths_(scan.file_paths),
        unreadable_(scan.unreadable),
        too_long_(scan.too_long),
        folder_ids_(scan.folder_ids),
        clear_leftovers_(scan.clear_leftover_partials),
        buffer_(kListingBufferSize) {}

  ~Walker() {
    for (Frame& frame : stack_) close_frame(frame);
  }

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  Status run(const std::filesystem::path& folder, std::string_view prefix) {
    // Paths carry the prefix and its "/", which the full path below `folder` does not.
    max_rel_path_ = max_rel_path_bytes(folder) + (prefix.empty() ? 0 : prefix.size() + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    if (const int failed = push(fd, std::string(prefix), std::string()); failed != 0) {
      return system_error(failed);
    }

    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.entries.size()) {
        pop();
        continue;
      }
      const Entry entry = top.entries[top.next++];
      std::string name(top.entry_name(entry));
      std::string rel_path = top.rel_path.empty() ? name : top.rel_path + '/' + name;
      if (rel_path.size() > max_rel_path_) {
        if (entry.folder) --top.folders_left;
        too_long_.push_back(std::move(rel_path));
        continue;
      }
      if (!entry.folder) {
        file_paths_.push_back(std::move(rel_path));
        continue;
      }

      --top.folders_left;
      if (top.fd < 0) {
        if (const int failed = reopen_top_by_name(); failed != 0) {
          // What was listed below it so far goes too: the folder counts as unknown as a whole.
          unreadable_.push_back({top.rel_path, os_error_text(failed)});
          top.next = top.entries.size();
          pruned_ = true;
          continue;
        }
      }
      const int child = ::openat(top.fd, name.c_str(), kSubfolderFlags);
      if (child < 0) {
        const int failed = errno;
        if (failed == ENOENT) continue;  // gone since the listing
        // Its identity can still be read from the folder that lists it.
        if (struct stat info {};
            ::fstatat(top.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode)) {
          folder_ids_[rel_path] = FolderIdentity{static_cast<std::uint64_t>(info.st_dev),
                                                 static_cast<std::uint64_t>(info.st_ino)};
        }
        folder_paths_.push_back(rel_path);
        unreadable_.push_back({std::move(rel_path), os_error_text(failed)});
        continue;
      }
      folder_paths_.push_back(rel_path);
      if (struct stat info {}; ::fstat(child, &info) == 0) {
        folder_ids_[rel_path] = FolderIdentity{static_cast<std::uint64_t>(info.st_dev),
                                               static_cast<std::uint64_t>(info.st_ino)};
      }
      if (const int failed = push(child, rel_path, std::move(name)); failed != 0) {
        unreadable_.push_back({std::move(rel_path), os_error_text(failed)});
      }
    }
    if (pruned_) prune_below_unreadable();
    return {};
  }

 private:
  // Takes ownership of `fd`, puts the folder on top of the stack and lists it. On failure
  // (the errno value) the frame keeps no entries and is dropped by the walk's next step.
  int push(int fd, std::string rel_path, std::string name) {
    Frame& frame = stack_.emplace_back();
    frame.fd = fd;
    frame.rel_path = std::move(rel_path);
    frame.name = std::move(name);
    ++open_count_;
    lowest_open_ = std::min(lowest_open_, stack_.size() - 1);
    if (const int failed = list(frame); failed != 0) {
      frame.entries.clear();
      frame.names.clear();
      frame.folders_left = 0;
      return failed;
    }
    limit_open_folders();
    return 0;
  }

  // Drops the finished top frame; its descriptor leads back to its parent when that is needed.
  void pop() {
    Frame& done = stack_.back();
    if (stack_.size() >= 2 && awaited_count_ > 0) {
      Frame& parent = stack_[stack_.size() - 2];
      if (parent.fd < 0 && parent.known && done.fd >= 0) {
        const int fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_dev == parent.device &&
            info.st_ino == parent.inode) {
          give_descriptor(parent, fd);
        } else if (fd >= 0) {
          ::close(fd);  // moved meanwhile; the name walk finds what is there now
        }
      }
    }
    close_frame(done);
    if (done.awaited) --awaited_count_;
    stack_.pop_back();
  }

  // A download's partial file left by a killed process. Only a regular file goes, never a
  // folder or link that happens to carry such a name.
  static void remove_leftover(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      ::unlinkat(folder, name, 0);
    }
  }

  // Reads the whole listing into the frame; 0 or the errno value of the failure.
  int list(Frame& frame) {
    if (const int failed = search_error(frame.fd); failed != 0) return failed;
    // Entries of unknown type are named only once the whole listing has been read.
    std::vector<UnreadableItem> unknown;
    for (;;) {
      const ssize_t got = ::getdents64(frame.fd, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) {
        for (auto& item : unknown) unreadable_.push_back(std::move(item));
        return 0;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.data() + at);
        at += record->d_reclen;
        const std::string_view name(record->d_name);
        if (is_skipped_local_name(name)) {
          if (clear_leftovers_ && is_download_partial_name(name)) {
            remove_leftover(frame.fd, record->d_name);
          }
          continue;
        }
        bool folder = false;
        switch (record->d_type) {
          case DT_DIR:
            folder = true;
            break;
          case DT_REG:
            break;
          case DT_UNKNOWN: {
            // Some file systems leave the type out of the listing; ask once, never following.
            struct stat info {};
            if (::fstatat(frame.fd, record->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
              const int failed = errno;
              if (failed != ENOENT) {
                std::string rel(name);
                if (!frame.rel_path.empty()) rel = frame.rel_path + '/' + rel;
                unknown.push_back({std::move(rel), os_error_text(failed)});
              }
              continue;
            }
            if (S_ISDIR(info.st_mode)) {
              folder = true;
            } else if (!S_ISREG(info.st_mode)) {
              continue;
            }
            break;
          }
          default:
            // Links are never followed; FIFOs, sockets and devices would block or never end
            // when read.
            continue;
        }
        frame.entries.push_back(Entry{static_cast<std::uint32_t>(frame.names.size()),
                                      static_cast<std::uint16_t>(name.size()), folder});
        frame.names.append(name);
        if (folder) ++frame.folders_left;
      }
    }
  }

  // Opens the top frame again by name, down from its nearest open ancestor; 0 or the errno.
  int reopen_top_by_name() {
    const std::size_t top = stack_.size() - 1;
    std::size_t base = top;
    while (stack_[base].fd < 0) --base;  // the scanned folder itself stays open
    int parent_fd = stack_[base].fd;
    for (std::size_t i = base + 1; i <= top; ++i) {
      const int fd = ::openat(parent_fd, stack_[i].name.c_str(), kSubfolderFlags);
      const int saved = errno;
      if (parent_fd != stack_[base].fd) ::close(parent_fd);
      if (fd < 0) return saved;
      parent_fd = fd;
    }
    give_descriptor(stack_[top], parent_fd);
    return 0;
  }

  // Drops from all three lists what lies strictly below an unreadable item.
  void prune_below_unreadable() {
    std::vector<std::string> tops;
    for (const auto& item : unreadable_) tops.push_back(item.rel_path);
    std::sort(tops.begin(), tops.end());
    const auto below_another = [&tops](const std::string& path) {
      for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
           slash = path.rfind('/', slash - 1)) {
        if (std::binary_search(tops.begin(), tops.end(), path.substr(0, slash))) return true;
      }
      return false;
    };
    std::erase_if(folder_paths_, below_another);
    std::erase_if(file_paths_, below_another);
    std::erase_if(too_long_, below_another);
    std::erase_if(unreadable_,
                  [&](const UnreadableItem& item) { return below_another(item.rel_path); });
    std::erase_if(folder_ids_, [&](const auto& entry) { return below_another(entry.first); });
  }

  void give_descriptor(Frame& frame, int fd) {
    frame.fd = fd;
    ++open_count_;
    if (frame.awaited) {
      frame.awaited = false;
      --awaited_count_;
    }
    lowest_open_ = std::min(lowest_open_, static_cast<std::size_t>(&frame - stack_.data()));
  }

  // Closes the shallowest descriptors over the limit, never the scanned folder's or the top's.
  void limit_open_folders() {
    if (open_count_ <= kMaxOpenFolders) return;
    const std::size_t top = stack_.size() - 1;
    std::size_t i = std::max<std::size_t>(lowest_open_, 1);
    for (; open_count_ > kMaxOpenFolders && i < top; ++i) {
      Frame& frame = stack_[i];
      if (frame.fd < 0) continue;
      struct stat info {};
      frame.known = ::fstat(frame.fd, &info) == 0;
      frame.device = info.st_dev;
      frame.inode = info.st_ino;
      if (frame.folders_left > 0) {
        frame.awaited = true;
        ++awaited_count_;
      }
      close_frame(frame);
    }
    lowest_open_ = i;
  }

  void close_frame(Frame& frame) {
    if (frame.fd < 0) return;
    ::close(frame.fd);
    frame.fd = -1;
    --open_count_;
  }

  std::vector<std::string>& folder_paths_;
  std::vector<std::string>& file_paths_;
  std::vector<UnreadableItem>& unreadable_;
  std::vector<std::string>& too_long_;
  FolderIdentities& folder_ids_;
  const bool clear_leftovers_;
  std::size_t max_rel_path_ = 0;
  // A folder became unreadable after part of it was listed.
  bool pruned_ = false;
  std::vector<char> buffer_;
  std::vector<Frame> stack_;
  std::size_t open_count_ = 0;
  // Frames closed while they still have subfolders to enter.
  std::size_t awaited_count_ = 0;
  // No frame between the scanned folder and this index holds a descriptor.
  std::size_t lowest_open_ = 1;
};

}  // namespace

bool is_download_partial_name(std::string_view name) {
  // ".<name>.<16 hex digits>.vesprpart"
  constexpr std::size_t kRandomDigits = 16;
  if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  if (name.size() < 2 + 1 + kRandomDigits) return false;
  const std::string_view random = name.substr(name.size() - kRandomDigits);
  if (name[name.size() - kRandomDigits - 1] != '.') return false;
  return std::all_of(random.begin(), random.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

bool is_skipped_local_name(std::string_view name) {
  return !is_valid_utf8(name) || name.starts_with('.') || name == "Thumbs.db" ||
         name == "desktop.ini" || equals_ascii_ignoring_case(name, "vesperon.ico") ||
         name.ends_with(kPartialSuffix);
}

Status scan_local_folder(const std::filesystem::path& folder, std::string_view prefix,
                         LocalScan& scan) {
  hold_point("local scan");
  Walker walker(scan);
  return walker.run(folder, prefix);
}

Status scan_local_folder(const std::filesystem::path& folder, LocalScan& scan) {
  return scan_local_folder(folder, "", scan);
}

}  // namespace vesperon
