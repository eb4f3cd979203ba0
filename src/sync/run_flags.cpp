#include "sync/run_flags.h"

#include <mutex>

#include "cloud/status.h"

namespace vesperon {

void record_transfer(const std::string& name) {
  CHANGE_COUNT.fetch_add(1);
  try {
    with_run_status_lock([&](DesktopStatus& status) {
      auto& done = status.done;
      done.insert(done.begin(), name);
      if (done.size() > kDoneListLimit) done.resize(kDoneListLimit);
      ++status.changes;
    });
  } catch (...) {
    // Only an allocation failure gets here; with_status_lock has poisoned the record, so later
    // writers skip it and readers see the default. The count was raised already.
  }
}

void install_run_flags_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_change_count_source([]() -> std::uint64_t { return CHANGE_COUNT.load(); });
  });
}

}  // namespace vesperon
