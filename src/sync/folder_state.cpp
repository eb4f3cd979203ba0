#include "sync/folder_state.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "cloud/folders.h"
#include "sync/folder_icon.h"

namespace vesperon {

namespace fs = std::filesystem;

namespace {

struct FolderStateCell {
  std::mutex mutex;
  std::string last_mark;
};

FolderStateCell& folder_state() {
  static FolderStateCell cell;
  return cell;
}

// C++ mutexes do not poison; the mark sits beside the set.
struct MarkedFolders {
  std::mutex mutex;
  bool poisoned = false;
  std::set<std::string> paths;
  bool icon_written = false;
  std::function<bool(const fs::path&, const fs::path&)> icon_setter;
};

MarkedFolders& marked_folders() {
  static MarkedFolders cell;
  return cell;
}

std::string_view normalised_mark(std::string_view mark) {
  if (mark == "working" || mark == "synced") return mark;
  return "plain";
}

bool same_content(const fs::path& file, const std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have == bytes;
}

// Writes the icon beside a temporary name and renames it into place, so a file manager never
// reads half a picture. Leaves an identical file alone.
bool write_icon_file(const fs::path& icon) {
  const std::string bytes = shared_folder_icon_png();
  if (same_content(icon, bytes)) return true;
  fs::path temp = icon;
  temp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, icon, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// The icon file in the application folder, written on the first need of this process.
std::optional<fs::path> icon_file() {
  auto folder = app_folder();
  if (!folder) return std::nullopt;
  fs::path icon = *folder / kSharedFolderIconName;
  MarkedFolders& cell = marked_folders();
  {
    std::lock_guard lock(cell.mutex);
    if (cell.icon_written) return icon;
  }
  // Only the sync worker marks folders, so two writers at once do not happen; were they to,
  // both would rename the same bytes into place.
  if (!write_icon_file(icon)) return std::nullopt;
  std::lock_guard lock(cell.mutex);
  cell.icon_written = true;
  return icon;
}

bool set_custom_icon_through_gio(const fs::path& folder, const fs::path& icon) {
  gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  GFile* file = g_file_new_for_path(folder.c_str());
  GError* error = nullptr;
  const gboolean ok =
      g_file_set_attribute_string(file, "metadata::custom-icon", uri,
                                  G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(file);
  g_free(uri);
  return ok != FALSE;
}

// Enters `key` unless it is there already; true when the caller is to mark the folder. With
// the set unusable every call marks.
bool enter_marked(const std::string& key) {
  MarkedFolders& cell = marked_folders();
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return true;
  try {
    return cell.paths.insert(key).second;
  } catch (...) {
    cell.poisoned = true;
    return true;
  }
}

}  // namespace

void set_folder_status(std::string_view mark) {
  FolderStateCell& cell = folder_state();
  std::lock_guard lock(cell.mutex);
  try {
    const std::string_view state = normalised_mark(mark);
    (void)ensure_sync_folder();
    (void)app_folder();
    cell.last_mark = state;
  } catch (...) {
    // Only an allocation failure gets here; the state is not worth a crash.
  }
}

std::string current_folder_mark() {
  FolderStateCell& cell = folder_state();
  std::lock_guard lock(cell.mutex);
  try {
    return cell.last_mark;
  } catch (...) {
    return {};
  }
}

void mark_shared_folder(const fs::path& folder) {
  try {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    if (!enter_marked(folder.string())) return;
    const auto icon = icon_file();
    if (!icon) return;
    std::function<bool(const fs::path&, const fs::path&)> setter;
    {
      MarkedFolders& cell = marked_folders();
      std::lock_guard lock(cell.mutex);
      setter = cell.icon_setter;
    }
    if (setter) {
      (void)setter(folder, *icon);
    } else {
      (void)set_custom_icon_through_gio(folder, *icon);
    }
  } catch (...) {
    // A mark is decoration; nothing about it may end a sync run.
  }
}

void reset_folder_state() {
  {
    FolderStateCell& state = folder_state();
    std::lock_guard lock(state.mutex);
    state.last_mark.clear();
  }
  MarkedFolders& cell = marked_folders();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = false;
  cell.paths.clear();
  cell.icon_written = false;
}

#ifdef VESPERON_TEST_SEAMS
void TEST_set_custom_icon_setter(std::function<bool(const fs::path&, const fs::path&)> setter) {
  MarkedFolders& cell = marked_folders();
  std::lock_guard lock(cell.mutex);
  cell.icon_setter = std::move(setter);
}

void TEST_poison_marked_folders() {
  MarkedFolders& cell = marked_folders();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = true;
}
#endif

}  // namespace vesperon
