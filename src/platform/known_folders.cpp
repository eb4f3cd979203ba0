/*
 * Looks up the user's home, data and download folders from the environment, the password database
 * and the user-dirs file, reading each source anew on every call. absolute_env admits only set,
 * absolute variables; home_folder tries $HOME, then the password entry of the real user id, and
 * both other lookups build on its result. download_folder falls from its variable to the
 * user-dirs.dirs line to <home>/Downloads.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon {

namespace {

// An empty value fails too, since its first byte is not '/'.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> password_database_home() {
  // sysconf can return -1 for no fixed size; the buffer then starts at 1024 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // On ERANGE the buffer doubles (1024, 2048, … 1 MiB); once it reaches 1 MiB a further ERANGE
    // ends the loop with none.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }
}

// The value of `key` in a user-dirs.dirs file: KEY="$HOME/rest" or KEY="/absolute", with
// backslash escapes. None when the line is absent or names neither form.
std::optional<std::filesystem::path> user_dirs_entry(const std::filesystem::path& file,
                                                     std::string_view key,
                                                     const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.substr(0, key.size()) != key) continue;
    rest.remove_prefix(key.size());
    // Requiring '="' right after the key keeps a longer key such as XDG_DOWNLOAD_DIRX from
    // matching.
    if (rest.substr(0, 2) != "=\"") continue;
    rest.remove_prefix(2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    // The last line for the key counts, as a shell reading the file would have it.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      std::string below = value.substr(5);
      while (!below.empty() && below.front() == '/') below.erase(0, 1);
      // Leading slashes go, so "$HOME//Music" gives <home>/Music; "$HOME" or "$HOME/" leaves an
      // empty path that a later line can still replace.
      found = below.empty() ? std::filesystem::path() : home / below;
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
  }
  if (found && found->empty()) return std::nullopt;  // "$HOME/": turned off
  return found;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  return password_database_home();
}

std::optional<std::filesystem::path> user_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return data;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> download_folder() {
  if (auto set = absolute_env("XDG_DOWNLOAD_DIR")) return set;
  auto home = home_folder();
  if (!home) return std::nullopt;
  std::filesystem::path config = *home / ".config";
  if (auto set = absolute_env("XDG_CONFIG_HOME")) config = *set;
  if (auto entry = user_dirs_entry(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) {
    // Normalizing first makes "/home/u/" and "/home/u" compare equal, so such an entry falls
    // through to <home>/Downloads.
    if (entry->lexically_normal() != home->lexically_normal()) return entry;
  }
  return *home / "Downloads";
}

}  // namespace vesperon
