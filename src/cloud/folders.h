// Where the program keeps things on disk: the application folder, the sync folder and the
// device-token file.
//
// Nothing is cached: every call asks the environment anew, so a folder the user deleted is made
// again by the next call that creates it. All calls are thread-safe. Failures are user-facing
// sentences; file-system failures read "<system message> (os error N)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vesperon {

// $XDG_DATA_HOME/VESPERON (absolute XDG_DATA_HOME only), else <home>/.local/share/VESPERON;
// created with missing parents, mode 0700. Only what writes the program's data calls it
// (sign-in, a run, the window's storage); reading state never brings the folder back.
Result<std::filesystem::path> app_folder();
// The same place, not created.
Result<std::filesystem::path> app_folder_location();

// <home>/Vesperon, not created; an older "<home>/My VESPERON Files" folder is renamed to it
// first when nothing exists at the new name.
Result<std::filesystem::path> sync_folder_path();
// sync_folder_path(), created.
Result<std::filesystem::path> ensure_sync_folder();
// ensure_sync_folder() as UTF-8 text, invalid sequences replaced by U+FFFD.
Result<std::string> sync_folder_string();
// The canonical form of `path` when it exists inside the sync folder (links resolved).
Result<std::filesystem::path> resolve_in_sync_folder(const std::string& path);

// The stored device token: the file's text, trimmed of white space, exactly 64 bytes, every
// byte visible ASCII; none otherwise. Never logged. Creates nothing.
std::optional<std::string> read_device_token();
// Which token file stands at its place, and when it was last written or replaced, as stat shows
// it, with this process's count of its own writes and removals of the file. Two equal stamps
// say the file was not replaced, removed or written between the two looks: the file system's
// times alone could miss a change made within one tick of its clock, never one of this process.
struct DeviceTokenStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t own_writes = 0;
  bool operator==(const DeviceTokenStamp&) const = default;
};
// The stamp of the token file now, one stat and no read; none when nothing is there.
std::optional<DeviceTokenStamp> device_token_stamp();
struct StampedDeviceToken {
  std::string token;
  DeviceTokenStamp stamp;  // of the very file the token was read from
};
// read_device_token with the stamp of the file it read.
std::optional<StampedDeviceToken> read_stamped_device_token();
// True for what read_device_token can give back: exactly 64 bytes, every one visible ASCII.
// Sign-in stores nothing else, so a token it writes is one the program counts as signed in.
bool is_device_token(std::string_view text);
// Writes the token file (owner-only); used by sign-in.
Status write_device_token(const std::string& token);
// Removes the token file; failures are ignored. Creates nothing.
void remove_device_token();

}  // namespace vesperon
