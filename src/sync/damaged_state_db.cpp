/*
 * Moves a damaged state database and its SQLite side files to a time-stamped name in the app
 * folder, then prunes older copies. set_aside_damaged_state_db_in does the work: it finds a free
 * name, moves the side files, renames the database and prunes, in that order. The wrappers find
 * the app folder, and the between-runs one holds the run lock throughout.
 */
#include "sync/damaged_state_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "cloud/folders.h"
#include "platform/os_error.h"
#include "sync/run_lock.h"
#include "sync/state_db.h"

namespace vesperon {

namespace {

// SQLite's files beside a database, named after it.
constexpr std::string_view kSideSuffixes[] = {"-journal", "-wal", "-shm"};

bool is_side_file(std::string_view name) {
  return std::any_of(std::begin(kSideSuffixes), std::end(kSideSuffixes),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  // gmtime_r keeps the stamp in UTC and shares no static result between threads.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // Always fifteen characters, YYYYMMDD-HHMMSS, so names of the same form sort by time.
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
  return std::string(text, length);
}

// A name taken by a copy or by one of its side files is not used again.
bool name_taken(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status counts a link as taken even when it points nowhere; a status that cannot be
  // read is reported as none rather than not_found, so it counts as taken too.
  if (std::filesystem::symlink_status(path, error).type() !=
      std::filesystem::file_type::not_found) {
    return true;
  }
  for (const std::string_view suffix : kSideSuffixes) {
    std::filesystem::path side = path;
    side += suffix;
    if (std::filesystem::symlink_status(side, error).type() !=
        std::filesystem::file_type::not_found) {
      return true;
    }
  }
  return false;
}

Error aside_error(int errnum) {
  return make_error("The damaged sync state could not be set aside: " + os_error_text(errnum));
}

// Renames `from` to `to`; a `from` that is not there is no error.
Status move_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A side file that is not there needs no move; any other refusal stops the set-aside before the
  // database itself moves.
  if (std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return aside_error(errno);
}

// The part of a side file's name before its suffix.
std::string_view without_side_suffix(std::string_view name) {
  for (const std::string_view suffix : kSideSuffixes) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

// Removes every kept copy but the newest kKeptDamagedStateDbs (the names sort by time), with
// their side files, and side files whose copy is gone (a set-aside cut short between them).
void prune_copies(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::string> copies;
  std::vector<std::string> sides;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kDamagedStateDbPrefix)) continue;
    (is_side_file(name) ? sides : copies).push_back(std::move(name));
  }
  std::sort(copies.begin(), copies.end());
  // With five copies and three kept, the two oldest by sorted name, indices 0 and 1, go.
  const std::size_t dropped =
      copies.size() > kKeptDamagedStateDbs ? copies.size() - kKeptDamagedStateDbs : 0;
  for (std::size_t i = 0; i < dropped; ++i) std::filesystem::remove(folder / copies[i], error);
  for (const std::string& side : sides) {
    const std::string_view copy = without_side_suffix(side);
    // Searches only the kept, still-sorted range, so side files of removed copies and of absent
    // copies are both removed.
    if (!std::binary_search(copies.begin() + static_cast<std::ptrdiff_t>(dropped), copies.end(),
                            copy)) {
      std::filesystem::remove(folder / side, error);
    }
  }
}

}  // namespace

Result<std::filesystem::path> set_aside_damaged_state_db(
    std::chrono::system_clock::time_point now) {
  auto folder = app_folder();
  if (!folder) return std::move(folder).take_error();
  return set_aside_damaged_state_db_in(*folder, now);
}

Result<std::filesystem::path> set_aside_damaged_state_db_between_runs() {
  auto folder = app_folder();
  if (!folder) return std::move(folder).take_error();
  auto lock = take_run_lock(*folder);
  if (!lock) return std::move(lock).take_error();
  return set_aside_damaged_state_db_in(*folder, std::chrono::system_clock::now());
}

Result<std::filesystem::path> set_aside_damaged_state_db_in(
    const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  const std::string base = std::string(kDamagedStateDbPrefix) + utc_stamp(now);
  std::filesystem::path kept = folder / base;
  // Two set-asides within one second give the bare stamp, then the stamp with ".2"; past ".99" the
  // set-aside fails with EEXIST.
  for (int n = 2; name_taken(kept); ++n) {
    if (n > 99) return aside_error(EEXIST);
    kept = folder / (base + "." + std::to_string(n));
  }
  const std::filesystem::path db = folder / kStateDbFileName;
  // Each side file takes the kept name plus its own suffix, so it still pairs with its copy for
  // the pruning below.
  for (const std::string_view suffix : kSideSuffixes) {
    std::filesystem::path from = db;
    from += suffix;
    std::filesystem::path to = kept;
    to += suffix;
    if (Status moved = move_if_present(from, to); !moved) return std::move(moved).take_error();
  }
  // If this rename fails, side files already moved stay under the kept name without their copy; a
  // later set-aside's pruning removes them.
  if (std::rename(db.c_str(), kept.c_str()) != 0) return aside_error(errno);
  prune_copies(folder);
  return kept;
}

std::string rebuilt_state_notice(const std::filesystem::path& kept) {
  return "The sync state was damaged and has been rebuilt; the damaged copy was kept as " +
         kept.string() + ".";
}

}  // namespace vesperon
