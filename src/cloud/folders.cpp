#include "cloud/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/utf8.h"

namespace vesperon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolderName = "VESPERON";
constexpr const char* kSyncFolderName = "Vesperon";
constexpr const char* kOldSyncFolderName = "My VESPERON Files";
constexpr const char* kTokenFileName = "device.token";
constexpr std::size_t kTokenBytes = 64;
// A token file is a line of text; anything this large is not one, and reading it whole on
// every request would cost for nothing.
constexpr off_t kTokenFileLimit = 1 << 20;

constexpr const char* kNoHome = "The home folder was not found";
constexpr const char* kNotOnThisComputer = "This file is not on this computer yet.";
constexpr const char* kOutsideSyncFolder = "That file is outside the Vesperon folder.";

// ---- folders ----

// Makes `path` with its missing parents; the last folder gets `mode` (before the umask). An
// existing folder is success; anything else standing there is "File exists".
Status make_folder(const fs::path& path, mode_t mode) {
  std::error_code error;
  if (path.has_parent_path() && path.parent_path() != path) {
    fs::create_directories(path.parent_path(), error);
    if (error) return make_error(io_error_text(error));
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int saved = errno;
  struct stat info {};
  if (saved == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return make_error(os_error_text(saved));
}

// Renames without replacing anything that appeared at `to` meanwhile (a plain rename would
// replace an empty folder).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool path_has_prefix(const fs::path& path, const fs::path& prefix) {
  return std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end()).first ==
         prefix.end();
}

// This process's writes and removals of the token file (DeviceTokenStamp).
std::atomic<std::uint64_t> OWN_TOKEN_WRITES{0};

DeviceTokenStamp stamp_of(const struct stat& info, std::uint64_t own_writes) {
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return DeviceTokenStamp{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim),
                          ns(info.st_ctim), own_writes};
}

// `info_out`, when given, gets the stat of the very file read.
std::optional<std::string> read_small_file(const fs::path& path, struct stat* info_out = nullptr) {
  // O_NONBLOCK so a FIFO put there cannot hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kTokenFileLimit) {
    if (info_out != nullptr) *info_out = info;
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.clear();
        break;
      }
      if (n == 0) {
        content = std::move(text);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > static_cast<std::size_t>(kTokenFileLimit)) break;
    }
  }
  ::close(fd);
  return content;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(os_error_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<fs::path> app_folder_location() {
  auto data = user_data_folder();
  if (!data) return make_error(kNoHome);
  return *data / kAppFolderName;
}

Result<fs::path> app_folder() {
  auto location = app_folder_location();
  if (!location) return location;
  const fs::path& folder = *location;
  if (Status made = make_folder(folder, 0700); !made) return std::move(made).take_error();
  // It holds the device token: an existing folder with looser rights is tightened.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return make_error(os_error_text(errno));
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return make_error(os_error_text(errno));
  }
  return folder;
}

Result<fs::path> sync_folder_path() {
  auto home = home_folder();
  if (!home) return make_error(kNoHome);
  fs::path target = *home / kSyncFolderName;
  fs::path older = *home / kOldSyncFolderName;
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 && ::stat(older.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    if (int error = rename_no_replace(older, target); error != 0) {
      return make_error(os_error_text(error));
    }
  }
  return target;
}

Result<fs::path> ensure_sync_folder() {
  auto path = sync_folder_path();
  if (!path) return path;
  if (Status made = make_folder(*path, 0777); !made) return std::move(made).take_error();
  return path;
}

Result<std::string> sync_folder_string() {
  auto path = ensure_sync_folder();
  if (!path) return std::move(path).take_error();
  return lossy_utf8(path->native());
}

Result<fs::path> resolve_in_sync_folder(const std::string& path) {
  auto folder = ensure_sync_folder();
  if (!folder) return folder;
  std::error_code error;
  fs::path canonical_folder = fs::canonical(*folder, error);
  if (error) return make_error(io_error_text(error));

  fs::path given(path);
  struct stat info {};
  // A text with a NUL names no file; the system would see only what comes before it.
  if (path.empty() || path.find('\0') != std::string::npos ||
      ::stat(given.c_str(), &info) != 0) {
    return make_error(kNotOnThisComputer);
  }
  fs::path canonical_path = fs::canonical(given, error);
  if (error) return make_error(io_error_text(error));

  // Whole components, so a sibling "Vesperon2" does not pass as inside "Vesperon".
  if (!path_has_prefix(canonical_path, canonical_folder)) return make_error(kOutsideSyncFolder);
  return canonical_path;
}

std::optional<std::string> read_device_token() {
  auto stamped = read_stamped_device_token();
  if (!stamped) return std::nullopt;
  return std::move(stamped->token);
}

std::optional<StampedDeviceToken> read_stamped_device_token() {
  // Read before the file: a write of this process in between makes the stamp an older one.
  const std::uint64_t own_writes = OWN_TOKEN_WRITES.load();
  // A look, not a write: after an uninstall it must not bring the folder back.
  auto folder = app_folder_location();
  if (!folder) return std::nullopt;
  struct stat info {};
  auto content = read_small_file(*folder / kTokenFileName, &info);
  if (!content) return std::nullopt;
  // Bytes that are not UTF-8 stay after trimming and fail the visible-ASCII check.
  const std::string_view token = trim_white_space(*content);
  if (!is_device_token(token)) return std::nullopt;
  return StampedDeviceToken{std::string(token), stamp_of(info, own_writes)};
}

std::optional<DeviceTokenStamp> device_token_stamp() {
  const std::uint64_t own_writes = OWN_TOKEN_WRITES.load();
  auto folder = app_folder_location();
  if (!folder) return std::nullopt;
  const fs::path token = *folder / kTokenFileName;
  struct stat info {};
  if (::stat(token.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info, own_writes);
}

bool is_device_token(std::string_view text) {
  // The token travels in a request header; anything but visible ASCII could split or bend it.
  return text.size() == kTokenBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return c >= 0x21 && c <= 0x7E;
         });
}

Status write_device_token(const std::string& token) {
  auto folder = app_folder();
  if (!folder) return std::move(folder).take_error();
  fs::path target = *folder / kTokenFileName;
  // A temporary file beside the target, then one rename: a reader sees the old token or the new
  // one, never a half-written file. mkstemp makes it owner-only.
  std::string temp = (*folder / (std::string(kTokenFileName) + ".XXXXXX")).native();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  Status written = write_all(fd, token);
  if (written && ::fchmod(fd, 0600) != 0) written = make_error(os_error_text(errno));
  if (written && ::fsync(fd) != 0) written = make_error(os_error_text(errno));
  if (::close(fd) != 0 && written) written = make_error(os_error_text(errno));
  if (written) OWN_TOKEN_WRITES.fetch_add(1);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = make_error(os_error_text(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable.
  int dir = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void remove_device_token() {
  auto folder = app_folder_location();
  if (!folder) return;
  fs::path token = *folder / kTokenFileName;
  OWN_TOKEN_WRITES.fetch_add(1);
  ::unlink(token.c_str());
}

}  // namespace vesperon
