#include "sync/revision_marker.h"

#include <mutex>

namespace vesperon {

namespace {

// C++ mutexes do not poison; the mark sits beside the value.
struct RevisionCell {
  std::mutex mutex;
  bool poisoned = false;
  std::string revision;
};

RevisionCell& remote_revision() {
  static RevisionCell cell;
  return cell;
}

}  // namespace

std::string last_remote_marker() {
  RevisionCell& cell = remote_revision();
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return {};
  try {
    return cell.revision;
  } catch (...) {
    cell.poisoned = true;
    return {};
  }
}

void set_remote_marker(const std::string& revision) {
  if (revision.empty()) return;
  RevisionCell& cell = remote_revision();
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return;
  try {
    cell.revision = revision;
  } catch (...) {
    // Only an allocation failure gets here; the old value may be gone, so the value is off.
    cell.poisoned = true;
  }
}

void reset_remote_marker() {
  RevisionCell& cell = remote_revision();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = false;
  cell.revision.clear();
}

#ifdef VESPERON_TEST_SEAMS
void TEST_poison_remote_marker() {
  RevisionCell& cell = remote_revision();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = true;
}

#endif

}  // namespace vesperon
