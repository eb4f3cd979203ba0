// The update commands: `check_update` asks the service's update endpoint which version is the
// newest, and `open_update` fetches an installer (on Linux the .deb package) from the service's
// site into the user's download folder and shows it in the file manager.
//
// Nothing downloaded is ever run or opened with a program: the file is only shown selected, so
// the user decides what to do with it. Addresses on the site that are not installers (ordinary
// pages, folder links) go to the browser, as does any address the page asks to browse. Redirects
// are never followed (http.h), so a download cannot be taken to another origin or to plain http.
//
// Errors are the page's sentences: "Not connected. Wait some minutes." for a failed check,
// "That download is not from VESPERON" for an address off the site, kDownloadTooSlow for an
// installer that came slower than its pace allows (the page then offers the browser),
// kDownloadFolderFull when the download folder has no room for it, the saved
// file's place when no file manager shows it, "The download could not be opened" when the
// desktop does not take an address. Any other failed download is no error: the address goes to
// the browser instead. check_update blocks the thread it is called on for its request (20 s),
// which the shell keeps apart from the commands that answer from memory (command_lane); an
// installer download blocks the thread it is given for up to 600 s, so the shell runs it apart
// from the other commands (runs_apart): opening a page never waits for a download. No shared
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "cloud/http.h"
#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

inline constexpr std::string_view kNotFromVesperon = "That download is not from VESPERON";
inline constexpr std::string_view kDownloadNotOpened = "The download could not be opened";
inline constexpr std::string_view kDownloadTooSlow =
    "The download was too slow and was stopped. You can download it in your browser instead.";
// The download folder's file system is full (or the user's quota there is used up): the browser
// would save into the same folder, so the page is told instead.
inline constexpr std::string_view kDownloadFolderFull =
    "There is no room for the installer in your download folder. Free some space there and "
    "try again.";

// An installer download slower than `floor` bytes a second on average over `window` is given up:
// a trickle would otherwise hold it for the whole 600 s and still not finish.
struct DownloadPace {
  std::uint32_t floor = 16 * 1024;
  std::chrono::seconds window{60};
};

// The longest installer kept; a longer one is abandoned and the address goes to the browser.
inline constexpr std::uint64_t kInstallerLimit = std::uint64_t{1} << 30;

struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// The first three "."-separated parts, each read from its leading ASCII digits (none, or more
// than 64 bits hold, read as 0); missing parts are 0. The text is not trimmed.
VersionTriple parse_version(std::string_view text);

// Which fields of the update reply describe the release for this system.
enum class ReleasePlatform { linux_desktop, windows_desktop };
inline constexpr ReleasePlatform kThisPlatform = ReleasePlatform::linux_desktop;

struct UpdateStatus {
  std::string current;
  std::string latest;
  std::string title;
  std::vector<std::string> notes;
  std::string url;
  bool available = false;
  std::string message;
  bool operator==(const UpdateStatus&) const = default;
};

// The reply of check_update for `release`. Linux takes version, title, notes and url. Windows
// takes windowsVersion and windowsTitle unless blank, windowsNotes unless empty (each else the
// plain field) and windowsUrl whatever it holds. Pure.
UpdateStatus update_status_of(const ReleaseBody& release, ReleasePlatform platform);
// current, latest, title, notes, url, available, message, in this order.
std::string write_update_status(const UpdateStatus& status);

// The check: GET the update endpoint with "t" (now in ms), no-cache headers, 20 s.
Result<UpdateStatus> check_update_body();

// True when `address` begins with `origin` and "/", byte for byte.
bool on_site(std::string_view address, std::string_view origin);
// The installer name of an address: its last segment, cut at the first "?", when it is 9 to 79
// bytes of ASCII letters, digits, "-", "." and "_" and names a Debian package of this program,
// under the site's name ("VESPERON-" and ".deb") or the package's own ("vesperon-desktop_" and
// ".deb", the name scripts/package gives it); none otherwise. Installers for other systems
// (".exe", ".dmg") are of no use here and go to the browser as pages do.
std::optional<std::string> installer_name(std::string_view address);

// The address open_update works on: trimmed, and a path ("/terms.html", not "//host") put on the
// site's origin; none when it is not on the site.
std::optional<std::string> site_address(std::string_view address);

// Downloads `address` (no header of its own, no token, 600 s at most, the client's stall limit
// and `client`'s low-speed floor) into an unnamed owner-only file in `folder` (O_TMPFILE), at most `limit`
// bytes, and once it is whole gives it the name `name` (or "name (2).ext" and on when that is
// taken: nothing there is replaced). Until then the file has no name, so a failure or a kill at
// any point leaves nothing in the folder. A file system without unnamed files fails the
// download (the caller then sends the address to the browser). A download that ran out of time
// (below the floor, no byte for the stall limit, or over 600 s) fails with kDownloadTooSlow; one
// that found no room in the folder (ENOSPC, EDQUOT: no free block or inode, or a quota used up,
// whether met making a missing folder, making or writing the file, or naming it) with
// kDownloadFolderFull.
Result<std::filesystem::path> download_installer(HttpClient& client, const std::string& address,
                                                 const std::filesystem::path& folder,
                                                 const std::string& name,
                                                 std::uint64_t limit = kInstallerLimit);

// The page's Download: an installer address on the site (site_address) is downloaded into the
// download folder at `pace` or faster and shown in the file manager; any other address on the
// site, every address with `browser`, and an installer whose download failed otherwise than by
// its pace or for want of room, is opened in the browser.
Status open_update_body(AppHandle& app, const std::string& address, bool browser,
                        DownloadPace pace = {});

// Whether open_update with these arguments (its JSON object) downloads, so that the shell runs
// it apart; false for pages, the browser, and arguments the dispatcher will refuse.
bool open_update_downloads(std::string_view args_json);

// The commands' rows: check_update answers an UpdateStatus, open_update takes "url" and
// "browser" (absent: false) and answers null.
Result<std::string> check_update_command(const CommandArgs& args, AppHandle& app);
Result<std::string> open_update_command(const CommandArgs& args, AppHandle& app);

}  // namespace vesperon
