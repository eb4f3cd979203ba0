// The current user's home folder, per-user data folder and download folder, looked up anew on
// every call.
//
// Thread-safe (getpwuid_r; the environment is only read). No folder is created or checked on
// disk. None means the system names no such folder.
#pragma once

#include <filesystem>
#include <optional>

namespace vesperon {

// $HOME when it is set and absolute, else the home directory of the password database entry of
// the real user id (when absolute).
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME when it is set and absolute (a relative value is ignored, as the base
// directory rules say), else <home>/.local/share; none when there is no home folder either.
std::optional<std::filesystem::path> user_data_folder();

// Where the user's downloads go: $XDG_DOWNLOAD_DIR when it is set and absolute, else the
// XDG_DOWNLOAD_DIR line of user-dirs.dirs in $XDG_CONFIG_HOME (absolute only) or
// <home>/.config ("$HOME/..." or an absolute path; one naming the home folder itself, which is how
// the file turns the folder off, is passed over), else <home>/Downloads; none when there is no home folder either.
std::optional<std::filesystem::path> download_folder();

}  // namespace vesperon
