// The current user's home folder and per-user data folder, looked up anew on every call.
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

}  // namespace vesperon
