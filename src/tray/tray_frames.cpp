#include "tray/tray_frames.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <zlib.h>

#include "platform/os_error.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"

namespace vesperon {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRowBytes = kSpinnerSize * 4;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Length, type, data, then the CRC over type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size != 0) out.insert(out.end(), data, data + size);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, out.data() + type_at, static_cast<uInt>(4 + size));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// Writes all of `bytes` to `fd`, retrying on short writes and signals.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::string_view kTrayFolderPrefix = "vesperon-tray-";

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot; none when
// no such process runs (or /proc is not there).
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks and ")"; the fields after
  // the last ")" start with field 3.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, failed] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (failed != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

struct FolderOwner {
  pid_t pid;
  std::uint64_t start_ticks;
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// The six characters mkdtemp puts in place of "XXXXXX": ASCII letters and digits.
bool made_by_mkdtemp(std::string_view tail) {
  return tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// "vesperon-tray-<pid>-<start>-XXXXXX" read back; none for any other name (an older program's
// "vesperon-tray-XXXXXX" included: it tells no process, so it is left alone).
std::optional<FolderOwner> tray_folder_owner(std::string_view name) {
  if (!name.starts_with(kTrayFolderPrefix)) return std::nullopt;
  name.remove_prefix(kTrayFolderPrefix.size());
  const std::size_t first = name.find('-');
  const std::size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
  if (second == std::string_view::npos || !made_by_mkdtemp(name.substr(second + 1))) {
    return std::nullopt;
  }
  const std::string_view pid_text = name.substr(0, first);
  const std::string_view start_text = name.substr(first + 1, second - first - 1);
  if (!all_digits(pid_text) || !all_digits(start_text)) return std::nullopt;
  FolderOwner owner{};
  if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), owner.pid).ec !=
          std::errc() ||
      owner.pid <= 0 ||
      std::from_chars(start_text.data(), start_text.data() + start_text.size(),
                      owner.start_ticks).ec != std::errc()) {
    return std::nullopt;
  }
  return owner;
}

// The process that made the folder still runs: its id is taken, by a process that started when
// it did. Another process under a reused id started later.
bool owner_still_runs(const FolderOwner& owner) {
  const auto ticks = process_start_ticks(owner.pid);
  return ticks && *ticks == owner.start_ticks;
}

}  // namespace

SpinnerFrames render_spinner_frames() {
  SpinnerFrames frames;
  for (std::size_t i = 0; i < kSpinnerFrameCount; ++i) {
    RgbaImage& frame = frames[i];
    frame.width = kSpinnerSize;
    frame.height = kSpinnerSize;
    frame.pixels.assign(kRowBytes * kSpinnerSize, 0);
    for (std::size_t j = 0; j < kSpinnerFrameCount; ++j) {
      // Single precision throughout, so the dots land on exactly the same pixels every time.
      const float angle = static_cast<float>(j) * 6.2831855f * 0.125f + (-1.5707964f);
      const float cx = std::cos(angle) * 7.0f + 11.0f;
      const float cy = std::sin(angle) * 7.0f + 11.0f;
      const std::size_t steps_back = (i + kSpinnerFrameCount - j) % kSpinnerFrameCount;
      const auto alpha = static_cast<std::uint8_t>(255 - 28 * steps_back);
      for (std::uint32_t y = 0; y < kSpinnerSize; ++y) {
        for (std::uint32_t x = 0; x < kSpinnerSize; ++x) {
          const float dy = static_cast<float>(y) - cy;
          const float dx = static_cast<float>(x) - cx;
          if (dy * dy + dx * dx <= 2.3f) frame.pixels[kRowBytes * y + 4 * x + 3] = alpha;
        }
      }
    }
  }
  return frames;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return make_error("The picture has no pixels or the wrong number of them");
  }
  // Every row starts with its filter type; 0 (none) keeps the writer trivial.
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  std::vector<std::uint8_t> raw;
  raw.reserve((row_bytes + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);
    const auto* row = image.pixels.data() + row_bytes * y;
    raw.insert(raw.end(), row, row + row_bytes);
  }
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (::compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
    return make_error("The picture could not be compressed");
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, image.width);
  put_u32(header, image.height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter 0, no interlace
  put_chunk(png, "IHDR", header.data(), header.size());
  put_chunk(png, "IDAT", packed.data(), packed.size());
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

Status write_png_file(const fs::path& path, const RgbaImage& image) {
  auto png = encode_png(image);
  if (!png) return std::move(png).take_error();
  fs::path temporary = path;
  temporary += ".part";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  if (fd < 0) return make_error(os_error_text(errno));
  const bool written = write_all(fd, png->data(), png->size());
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    const int failure = written ? errno : write_errno;
    ::unlink(temporary.c_str());
    return make_error(os_error_text(failure));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    ::unlink(temporary.c_str());
    return make_error(os_error_text(failure));
  }
  return {};
}

std::string spinner_icon_name(std::size_t frame) {
  return "vesperon-busy-" + std::to_string(frame);
}

Result<fs::path> tray_icon_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, error)) {
    return fs::path(runtime);
  }
  fs::path base = fs::temp_directory_path(error);
  if (error) return make_error(io_error_text(error));
  return base;
}

Result<fs::path> make_tray_icon_folder() {
  auto base = tray_icon_base();
  if (!base) return std::move(base).take_error();
  const pid_t pid = ::getpid();
  const std::string owner = std::to_string(pid) + "-" +
                            std::to_string(process_start_ticks(pid).value_or(0));
  std::string pattern = (*base / (std::string(kTrayFolderPrefix) + owner + "-XXXXXX")).native();
  // mkdtemp makes the folder with mode 0700 under a name nobody could have taken before.
  if (::mkdtemp(pattern.data()) == nullptr) return make_error(os_error_text(errno));
  return fs::path(pattern);
}

void remove_stale_tray_icon_folders() {
  // Without /proc no process can be told alive, and every folder would look stale.
  if (!process_start_ticks(::getpid())) return;
  auto base = tray_icon_base();
  if (!base) return;
  UniqueFd dir(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  std::vector<std::string> stale;
  {
    std::error_code error;
    for (fs::directory_iterator entry(*base, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      const auto owner = tray_folder_owner(name);
      if (!owner || owner_still_runs(*owner)) continue;
      // Ours only: a folder, not a link to one, made by this user. In a shared temporary
      // folder (sticky) nobody else can rename it between this look and the removal.
      struct stat info {};
      if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
      stale.push_back(name);
    }
  }
  for (const std::string& name : stale) (void)remove_folder_tree(*base / name, {});
}

Result<TrayIconFiles> write_tray_icons(const fs::path& folder, const SpinnerFrames& frames,
                                       const std::optional<RgbaImage>& idle) {
  TrayIconFiles files;
  files.folder = folder;
  for (std::size_t i = 0; i < kSpinnerFrameCount; ++i) {
    files.frame_names[i] = spinner_icon_name(i);
    Status written = write_png_file(folder / (files.frame_names[i] + ".png"), frames[i]);
    if (!written) return std::move(written).take_error();
  }
  if (idle) {
    Status written = write_png_file(folder / (std::string(kIdleIconName) + ".png"), *idle);
    if (!written) return std::move(written).take_error();
    files.idle_name = kIdleIconName;
  }
  return files;
}

void remove_tray_icon_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace vesperon
