#include "platform/desktop_launch.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/os_error.h"

namespace vesperon {

namespace {

constexpr const char* kCouldNotOpen = "The item could not be opened";
// D-Bus activation of a file manager that is not running yet can take a few seconds.
constexpr int kShowItemsTimeoutMs = 10000;

Status gio_failure(GError* error, const char* fallback) {
  Status failed = make_error(error != nullptr ? error->message : fallback);
  g_clear_error(&error);
  return failed;
}

struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

GText file_uri(const std::filesystem::path& path, GError** error) {
  return GText(g_filename_to_uri(path.c_str(), nullptr, error));
}

Status launch_uri(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    return gio_failure(error, kCouldNotOpen);
  }
  return {};
}

Status open_local(const std::filesystem::path& path) {
  GError* error = nullptr;
  GText uri = file_uri(path, &error);
  if (!uri) return gio_failure(error, kCouldNotOpen);
  return launch_uri(uri.get());
}

// Asks the session's file manager to show `uri` selected; false when none answers.
bool show_items(const char* uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// As much of a file's start as GIO's MIME database looks at.
constexpr std::size_t kSniffBytes = 4096;

// Exact names: a prefix or a parent type would let in what derives from them (a Java archive and
// a browser extension are zip files, HTML and a registry file are plain text to the database).
constexpr std::string_view kViewerTypes[] = {
    "text/plain",
    "text/markdown",
    "text/csv",
    "text/tab-separated-values",
    "text/x-log",
    "application/pdf",
    "application/rtf",
    "application/epub+zip",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/zip",
    "application/x-tar",
    "application/x-compressed-tar",
    "application/x-bzip-compressed-tar",
    "application/x-xz-compressed-tar",
    "application/x-zstd-compressed-tar",
    "application/x-7z-compressed",
    "application/vnd.rar",
    "application/gzip",
    "application/x-bzip",
    "application/x-xz",
    "application/zstd",
};

// Whole families whose handlers are viewers and players...
constexpr std::string_view kViewerFamilies[] = {"image/", "audio/", "video/"};
// ...but for these pictures, which hold scripts (SVG) or are programs (EPS is PostScript).
constexpr std::string_view kFamilyExceptions[] = {
    "image/svg+xml",
    "image/svg+xml-compressed",
    "image/x-eps",
};

bool has_exec_bit(const struct stat& info) { return (info.st_mode & 0111) != 0; }

// Up to kSniffBytes of the file's start; empty when it cannot be read, so that only the name
// decides (the default application could not read it either). False when what is open is not
// the file `info` describes any more.
bool read_head(const std::filesystem::path& path, const struct stat& info, std::string& head) {
  // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO put there meanwhile is neither followed nor
  // waited for.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES;
  struct stat opened {};
  bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
              opened.st_dev == info.st_dev && opened.st_ino == info.st_ino &&
              !has_exec_bit(opened);
  head.resize(kSniffBytes);
  std::size_t filled = 0;
  while (same && filled < head.size()) {
    ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  ::close(fd);
  return same;
}

class GioLauncher final : public DesktopLauncher {
 public:
  Status open_path(const std::filesystem::path& path) override { return open_local(path); }

  Status show_item(const std::filesystem::path& path) override {
    GError* error = nullptr;
    GText uri = file_uri(path, &error);
    if (!uri) return gio_failure(error, kCouldNotOpen);
    if (show_items(uri.get())) return {};
    std::filesystem::path parent = path.parent_path();
    return open_local(parent.empty() ? path : parent);
  }

  Status open_address(const std::string& address) override {
    GText scheme(g_uri_parse_scheme(address.c_str()));
    const bool web = scheme && (g_ascii_strcasecmp(scheme.get(), "https") == 0 ||
                                g_ascii_strcasecmp(scheme.get(), "http") == 0);
    if (!web) return make_error("Only web addresses can be opened");
    return launch_uri(address.c_str());
  }
};

class TimedOutLauncher final : public DesktopLauncher {
 public:
  Status open_path(const std::filesystem::path&) override { return timed_out(); }
  Status show_item(const std::filesystem::path&) override { return timed_out(); }
  Status open_address(const std::string&) override { return timed_out(); }

 private:
  static Status timed_out() { return make_error(os_error_text(ETIMEDOUT)); }
};

}  // namespace

DesktopLauncher& desktop_launcher() {
  static GioLauncher launcher;
  return launcher;
}

DesktopLauncher& timed_out_launcher() {
  static TimedOutLauncher launcher;
  return launcher;
}

bool viewer_content_type(std::string_view content_type) {
  for (const std::string_view type : kViewerTypes) {
    if (content_type == type) return true;
  }
  for (const std::string_view type : kFamilyExceptions) {
    if (content_type == type) return false;
  }
  for (const std::string_view family : kViewerFamilies) {
    if (content_type.size() > family.size() && content_type.starts_with(family)) return true;
  }
  return false;
}

bool opens_in_viewer(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISDIR(info.st_mode)) return true;
  if (!S_ISREG(info.st_mode) || has_exec_bit(info)) return false;
  std::string head;
  if (!read_head(path, info, head)) return false;
  // The same guess GIO makes when it picks the default application.
  GText type(g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head.data()),
                                  head.size(), nullptr));
  return type && viewer_content_type(type.get());
}

}  // namespace vesperon
