#include "thumbs/file_thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "cloud/folders.h"
#include "cloud/web_json.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "sync/safe_fs.h"
#include "thumbs/base64.h"

namespace vesperon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kThumbsFolderName = "thumbs";
constexpr std::size_t kCacheKeyBytes = 12;

// "thumbs" in the application folder; an existing folder is no error.
Status make_thumbs_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int saved = errno;
  struct stat info {};
  if (saved == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return make_error(os_error_text(saved));
}

// What one read gave: the bytes, nothing, or no read at all because the picture would not fit.
struct BoundedRead {
  std::optional<std::string> bytes;
  bool no_room = false;
};

// The bytes of the open regular file `fd`, described by `info`; none when it is unreadable or
// grows past kLocalThumbLimit while being read.
BoundedRead read_open_file(int fd, const struct stat& info) {
  // Regular files ignore O_NONBLOCK on local file systems; network ones might not.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    // One byte past the bound is enough to know the file outgrew it.
    const std::size_t want = kLocalThumbLimit + 1 - bytes.size();
    const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), want));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    if (bytes.size() > kLocalThumbLimit) return {};
  }
  return {std::move(bytes), false};
}

// The whole regular file `name` in `folder`, opened without following a link; none when it is
// anything else, larger than kLocalThumbLimit (also when it grows past it while being read) or
// unreadable, and not read (no_room) when `lease` cannot take its data URL of `media_type`.
// What is given back holds exactly that data URL's length in `lease`. Non-blocking open, so a
// FIFO put there cannot hang the thread that serves the call.
BoundedRead read_bounded(int folder, const std::string& name, std::string_view media_type,
                         ThumbBudget::Lease& lease) {
  const UniqueFd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return {};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kLocalThumbLimit) {
    return {};
  }
  // Reserved by the size now; a file that changes meanwhile is settled once read.
  const std::size_t reserved =
      info.st_size > 0 ? data_url_size(media_type, static_cast<std::uint64_t>(info.st_size)) : 0;
  if (reserved > 0 && !lease.take(reserved)) return {std::nullopt, true};
  BoundedRead read = read_open_file(file.get(), info);
  const std::size_t size =
      read.bytes && !read.bytes->empty() ? data_url_size(media_type, read.bytes->size()) : 0;
  if (size <= reserved) {
    lease.give_back(reserved - size);
  } else if (!lease.take(size - reserved)) {
    lease.give_back(reserved);
    return {std::nullopt, true};
  }
  return read;
}

// One requested item, reached from the sync folder without links.
struct ReachedItem {
  fs::path canonical;
  DirFd parent;      // the folder holding it, walked down with O_NOFOLLOW
  std::string name;  // its name in `parent`
};

std::optional<ReachedItem> reach_item(const fs::path& sync_root, const std::string& text) {
  auto canonical = resolve_in_sync_folder(text);
  if (!canonical) return std::nullopt;
  const fs::path rel = canonical->lexically_relative(sync_root);
  // The sync folder itself is no picture; a root that moved since the check gives "..".
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  auto parent = open_parent_below(sync_root, rel.native(), /*create=*/false);
  if (!parent) return std::nullopt;
  return ReachedItem{std::move(*canonical), std::move(parent->folder), std::move(parent->name)};
}

}  // namespace

void cache_key_hex(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
}

std::optional<std::string> cache_file_name(const fs::path& canonical_path,
                                           std::uint64_t modified_ms) {
  std::string key = "v4";
  key += lossy_utf8(canonical_path.native());
  key += std::to_string(modified_ms);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size < kCacheKeyBytes) {
    return std::nullopt;
  }
  std::string name;
  cache_key_hex(name, std::span<const unsigned char>(digest.data(), kCacheKeyBytes));
  name += ".png";
  return name;
}

std::optional<std::string_view> picture_media_type(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) return std::nullopt;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

namespace {

// Writes the reply's JSON array as the entries come, each picture encoded straight into it.
class EntryText {
 public:
  EntryText(const std::vector<std::string>& paths, std::size_t picture_text) {
    // Data URLs need no escapes; a path needs at most six bytes for one.
    constexpr std::size_t kEntryFrame = sizeof(R"({"path":"","image":""},)") - 1;
    size_ = 2 + picture_text;
    for (std::size_t i = 0; i < std::min(paths.size(), kMaxThumbPaths); ++i) {
      size_ += kEntryFrame + 6 * paths[i].size();
    }
    text.push_back('[');
  }
  // An entry whose image is the data URL of `media_type` and `bytes`.
  void add(const std::string& path, std::string_view media_type, std::string_view bytes) {
    open(path);
    text += "data:";
    text += media_type;
    text += ";base64,";
    append_base64(text, bytes);
    text += "\"}";
  }
  // An entry with an empty image: put off for want of room in the budget.
  void put_off(const std::string& path) {
    open(path);
    text += "\"}";
  }
  std::string finish() && {
    text += ']';
    return std::move(text);
  }

 private:
  // The entry up to the image's opening quote.
  void open(const std::string& path) {
    // Sized once for what the budget lets in, so the text is never copied as it grows, and
    // only once the first entry is there: before that the budget may still be held by the
    // reply before, whose memory this one can then take over.
    if (text.size() == 1) text.reserve(size_);
    if (text.size() > 1) text += ',';
    text += "{\"path\":";
    write_json_string(text, path);
    text += ",\"image\":\"";
  }
  std::size_t size_ = 0;
  std::string text;
};

// The passes of the reply: what they find goes to `reply` as it comes.
Status file_thumbs_into(const std::vector<std::string>& paths, ThumbBudget::Lease& lease,
                        EntryText& reply) {
  auto app = app_folder();
  if (!app) return std::move(app).take_error();
  const fs::path thumbs = *app / kThumbsFolderName;
  if (Status made = make_thumbs_folder(thumbs); !made) return made;

  // resolve_in_sync_folder fails for every path when the sync folder cannot be had.
  auto folder = ensure_sync_folder();
  if (!folder) return {};
  std::error_code error;
  const fs::path sync_root = fs::canonical(*folder, error);
  if (error) return {};

  // A link in place of "thumbs" is not followed: no cache file is used then.
  const UniqueFd cache(::open(thumbs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

  const std::size_t count = std::min(paths.size(), kMaxThumbPaths);
  std::vector<const std::string*> waiting;
  std::vector<const std::string*> later;  // no room left in the budget
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& text = paths[i];
    auto item = reach_item(sync_root, text);
    if (!item) continue;
    // The item's own metadata, through the folder just walked: a link swapped in since the
    // check is seen as a link and ends the path's turn.
    struct stat info {};
    if (::fstatat(item->parent.get(), item->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(info.st_mode)) {
      continue;
    }
    const std::uint64_t modified = modified_ms_of(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    BoundedRead cached;
    if (cache.get() >= 0) {
      if (auto name = cache_file_name(item->canonical, modified)) {
        cached = read_bounded(cache.get(), *name, "image/png", lease);
      }
    }
    if (cached.no_room) {
      later.push_back(&text);
    } else if (cached.bytes && !cached.bytes->empty()) {
      reply.add(text, "image/png", *cached.bytes);
    } else {
      waiting.push_back(&text);
    }
  }

  for (const std::string* text : waiting) {
    auto item = reach_item(sync_root, *text);
    if (!item) continue;
    const auto media_type = picture_media_type(item->canonical);
    if (!media_type) continue;
    // Size and kind come from the descriptor that is read, so what is checked is what is sent.
    BoundedRead read = read_bounded(item->parent.get(), item->name, *media_type, lease);
    if (read.no_room) {
      later.push_back(text);
    } else if (read.bytes && !read.bytes->empty()) {
      reply.add(*text, *media_type, *read.bytes);
    }
  }

  // In input order: a path of the first pass comes before one of the second only when it
  // came first in the list.
  std::sort(later.begin(), later.end());
  for (const std::string* text : later) reply.put_off(*text);
  return {};
}

}  // namespace

Result<std::string> file_thumbs_json(const std::vector<std::string>& paths,
                                     ThumbBudget::Lease& lease) {
  EntryText text(paths, lease.budget_total());
  if (Status done = file_thumbs_into(paths, lease, text); !done) {
    return std::move(done).take_error();
  }
  return std::move(text).finish();
}

}  // namespace vesperon
