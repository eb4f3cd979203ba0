#include "app/update_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "cloud/api.h"
#include "cloud/origin.h"
#include "cloud/reply_reader.h"
#include "cloud/web_json.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace vesperon {

namespace {

// The update reply is a handful of texts; a longer one is not the service's.
constexpr std::size_t kReleaseReplyLimit = std::size_t{1} << 20;

bool is_success(long status) { return status >= 200 && status <= 299; }

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::uint64_t version_part(std::string_view part) {
  std::size_t digits = 0;
  while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + digits, value);
  (void)end;
  return error == std::errc() ? value : 0;
}

std::string with_version(std::string_view pattern, std::string_view version) {
  std::string text(pattern);
  const std::size_t at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, version);
  return text;
}

std::string milliseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms > 0 ? ms : 0);
}

// The sentence of a failed step that puts the download on the disk (the folder made, the
// unnamed file made, written and synced, its name given): a file system out of blocks or of
// inodes, or a quota used up, is the user's to mend, whichever step met it.
std::string disk_error_text(int error) {
  if (error == ENOSPC || error == EDQUOT) return std::string(kDownloadFolderFull);
  return os_error_text(error);
}

Result<int> open_download_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // ~/Downloads may not exist yet on a fresh account; its parent must.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return make_error(disk_error_text(errno));
    }
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return make_error(os_error_text(errno));
  return fd;
}

// "name (n).ext" for the n-th choice of a taken name.
std::string numbered(const std::string& name, int n) {
  if (n == 1) return name;
  const std::filesystem::path path(name);
  return path.stem().string() + " (" + std::to_string(n) + ")" + path.extension().string();
}

// Gives the unnamed file `file` the name `target` in `dir`; never replaces what is there.
int link_unnamed(int file, int dir, const std::string& target) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, self.c_str(), dir, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  // No /proc: the descriptor itself, which the kernel allows only with CAP_DAC_READ_SEARCH.
  return ::linkat(file, "", dir, target.c_str(), AT_EMPTY_PATH);
}

// Names the finished file with the first free name of `name`'s numbered choices.
Result<std::string> publish(int dir, int file, const std::string& name) {
  for (int n = 1; n <= 100; ++n) {
    const std::string target = numbered(name, n);
    if (link_unnamed(file, dir, target) == 0) return target;
    if (errno != EEXIST) return make_error(disk_error_text(errno));
  }
  return make_error(os_error_text(EEXIST));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return make_error(disk_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::optional<std::uint64_t> announced_length(const HttpResponse& head) {
  const auto text = head.headers.find("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

Status browse(AppHandle& app, const std::string& address) {
  if (!app.launcher().open_address(address)) return make_error(std::string(kDownloadNotOpened));
  return {};
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.', start);
    parts[index] = version_part(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

UpdateStatus update_status_of(const ReleaseBody& release, ReleasePlatform platform) {
  UpdateStatus status;
  status.current = std::string(kAppVersion);
  if (platform == ReleasePlatform::windows_desktop) {
    status.latest = blank(release.windowsVersion) ? release.version : release.windowsVersion;
    status.title = blank(release.windowsTitle) ? release.title : release.windowsTitle;
    status.notes = release.windowsNotes.empty() ? release.notes : release.windowsNotes;
    status.url = release.windowsUrl;
  } else {
    status.latest = release.version;
    status.title = release.title;
    status.notes = release.notes;
    status.url = release.url;
  }
  status.available = parse_version(status.latest) > parse_version(kAppVersion);
  if (!status.available) {
    status.message = with_version("No updates available. Version {} is the newest.", kAppVersion);
  } else if (!blank(status.url)) {
    status.message = with_version("A newer version is ready. The new version is {}.", status.latest);
  } else {
    status.message = with_version(
        "A newer version is listed. The new version is {}. The download is not published yet.",
        status.latest);
  }
  return status;
}

std::string write_update_status(const UpdateStatus& status) {
  std::string out = "{\"current\":";
  write_json_string(out, status.current);
  out += ",\"latest\":";
  write_json_string(out, status.latest);
  out += ",\"title\":";
  write_json_string(out, status.title);
  out += ",\"notes\":[";
  for (std::size_t i = 0; i < status.notes.size(); ++i) {
    if (i > 0) out += ',';
    write_json_string(out, status.notes[i]);
  }
  out += "],\"url\":";
  write_json_string(out, status.url);
  out += ",\"available\":";
  out += status.available ? "true" : "false";
  out += ",\"message\":";
  write_json_string(out, status.message);
  out += '}';
  return out;
}

Result<UpdateStatus> check_update_body() {
  auto endpoint = update_endpoint();
  if (!endpoint) return not_connected_error();
  HttpRequest request;
  request.url = std::move(*endpoint);
  request.query = {{"t", milliseconds_now()}};
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  request.timeout = std::chrono::seconds(20);

  std::string body;
  BodySink sink;
  sink.on_data = [&](std::string_view chunk) {
    if (chunk.size() > kReleaseReplyLimit - body.size()) return false;
    body.append(chunk);
    return true;
  };
  HttpClient client = api_client();
  const HttpResult reply = client.send(request, sink);
  if (!reply.ok() || !is_success(reply.response.status)) return not_connected_error();
  auto release = read_release_body(body);
  if (!release) return not_connected_error();
  return update_status_of(*release, kThisPlatform);
}

bool on_site(std::string_view address, std::string_view origin) {
  return address.size() > origin.size() && address.substr(0, origin.size()) == origin &&
         address[origin.size()] == '/';
}

std::optional<std::string> installer_name(std::string_view address) {
  const std::size_t slash = address.rfind('/');
  std::string_view name = slash == std::string_view::npos ? address : address.substr(slash + 1);
  name = name.substr(0, name.find('?'));
  if (name.size() < 9 || name.size() > 79) return std::nullopt;
  // On Linux the installer is the Debian package, under the site's name or the package's own.
  const std::string package_prefix = std::string(kPackageName) + "_";
  const bool installer = (name.starts_with("VESPERON-") || name.starts_with(package_prefix)) &&
                         name.ends_with(".deb");
  if (!installer) return std::nullopt;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return std::nullopt;
  }
  return std::string(name);
}

Result<std::filesystem::path> download_installer(HttpClient& client, const std::string& address,
                                                 const std::filesystem::path& folder,
                                                 const std::string& name, std::uint64_t limit) {
  auto opened = open_download_folder(folder);
  if (!opened) return std::move(opened).take_error();
  UniqueFd dir(*opened);

  // Owner-only, never executable, and without a name until the whole body is in: nobody opens
  // half an installer, and a download cut short by anything, a kill included, leaves nothing.
  UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) return make_error(disk_error_text(errno));

  std::uint64_t written = 0;
  std::optional<std::uint64_t> announced;
  Status write_failure;
  BodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    if (!is_success(head.status)) return false;
    announced = announced_length(head);
    return !announced || *announced <= limit;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (chunk.size() > limit - written) return false;
    if (Status ok = write_all(file.get(), chunk); !ok) {
      write_failure = std::move(ok);
      return false;
    }
    written += chunk.size();
    return true;
  };
  HttpRequest request;
  request.url = address;
  request.timeout = std::chrono::seconds(600);
  const HttpResult reply = client.send(request, sink);
  if (!write_failure) return std::move(write_failure).take_error();
  if (reply.failure && reply.failure->kind == HttpFailure::Kind::timeout) {
    return make_error(std::string(kDownloadTooSlow));
  }
  if (!reply.ok() || !is_success(reply.response.status)) return not_connected_error();
  if (announced && *announced != written) return not_connected_error();
  if (::fsync(file.get()) != 0) return make_error(disk_error_text(errno));

  auto published = publish(dir.get(), file.get(), name);
  if (!published) return std::move(published).take_error();
  // The file is whole and named; a lost directory entry after a crash costs a new download.
  (void)::fsync(dir.get());
  return folder / *published;
}

std::optional<std::string> site_address(std::string_view address) {
  std::string trimmed(trim_white_space(address));
  const auto origin = service_origin();
  if (!origin) return std::nullopt;
  // The page cannot know the origin (a build setting, overridable at run time): it names the
  // site's own pages by path.
  if (trimmed.starts_with('/') && !trimmed.starts_with("//")) trimmed = *origin + trimmed;
  if (!on_site(trimmed, *origin)) return std::nullopt;
  return trimmed;
}

Status open_update_body(AppHandle& app, const std::string& address, bool browser,
                        DownloadPace pace) {
  const auto on_site_address = site_address(address);
  if (!on_site_address) return make_error(std::string(kNotFromVesperon));
  const std::string& trimmed = *on_site_address;

  // Pages of the site and folder links of the web application are for the browser.
  const auto name = installer_name(trimmed);
  if (browser || !name) return browse(app, trimmed);

  if (const auto folder = download_folder()) {
    HttpSettings settings;
    settings.low_speed_floor = pace.floor;
    settings.low_speed_window = pace.window;
    HttpClient client = api_client(std::move(settings));
    auto saved = download_installer(client, trimmed, *folder, *name);
    if (saved) {
      if (!app.launcher().show_item(*saved)) {
        return make_error("The installer was saved as " + lossy_utf8(saved->native()) +
                          ", but no file manager could show it.");
      }
      return {};
    }
    // The page offers the browser; opening it unasked after a minute's wait would surprise.
    // A full folder would fill the browser's download just the same.
    if (saved.error() == kDownloadTooSlow || saved.error() == kDownloadFolderFull) {
      return std::move(saved).take_error();
    }
  }
  return browse(app, trimmed);
}

bool open_update_downloads(std::string_view args_json) {
  const auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return false;
  const auto url = args.find("url");
  const auto browser = args.find("browser");
  // An absent "browser" reads as false, as the dispatcher reads it.
  if (url == args.end() || !url->is_string() ||
      (browser != args.end() && (!browser->is_boolean() || browser->get<bool>()))) {
    return false;
  }
  const auto address = site_address(url->get_ref<const std::string&>());
  return address && installer_name(*address).has_value();
}

Result<std::string> check_update_command(const CommandArgs&, AppHandle&) {
  auto status = check_update_body();
  if (!status) return std::move(status).take_error();
  return write_update_status(*status);
}

Result<std::string> open_update_command(const CommandArgs& args, AppHandle& app) {
  if (Status done = open_update_body(app, args.text("url"), args.flag("browser")); !done) {
    return std::move(done).take_error();
  }
  return std::string("null");
}

}  // namespace vesperon
