#include "sync/run_control.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cloud/status.h"
#include "sync/folder_state.h"
#include "sync/run_flags.h"
#include "sync/sync_run.h"

namespace vesperon {

namespace {

struct RunSeams {
  std::mutex mutex;
  std::function<Status()> body;
  bool fail_next_start = false;
  std::function<void()> before_release;
};

RunSeams& run_seams() {
  static RunSeams seams;
  return seams;
}

Status run_body() {
  std::function<Status()> body;
  {
    std::lock_guard lock(run_seams().mutex);
    body = run_seams().body;
  }
  return body ? body() : sync_once();
}

// One write, so lines of threads that fail at once do not interleave.
void write_error_line(const std::string& text) {
  const std::string line = "VESPERON sync: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_failed_run(const std::string& text) {
  write_error_line(text);
  set_status_error_signed(text);
  set_folder_status("plain");
}

// One run, its failure reported. A body that throws counts as a failed run with the
// exception's text, so the status does not stay on "syncing" for good.
void run_once() {
  try {
    std::string failure;
    try {
      Status result = run_body();
      if (result.ok()) return;
      failure = result.error();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "The sync run stopped unexpectedly";
    }
    report_failed_run(failure);
  } catch (...) {
    // Reporting itself failed (out of memory); the next run reports afresh.
  }
}

void run_before_release_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(run_seams().mutex);
    hook = run_seams().before_release;
  }
  if (hook) hook();
}

void sync_worker() {
  // Clears SYNC_RUNNING on every way out, should anything below ever throw.
  struct ReleaseRunning {
    bool armed = true;
    ~ReleaseRunning() {
      if (armed) SYNC_RUNNING.exchange(false);
    }
  } release;

  for (;;) {
    for (;;) {
      SYNC_AGAIN.exchange(false);
      run_once();
      if (!SYNC_AGAIN.exchange(false) || QUIT_REQUESTED.load()) break;
    }
    run_before_release_hook();
    release.armed = false;
    SYNC_RUNNING.exchange(false);
    // A request that came after the test above and before the clear set SYNC_AGAIN without
    // starting anything: take the engine again and serve it, unless a new worker already did.
    if (!SYNC_AGAIN.load() || QUIT_REQUESTED.load()) return;
    if (SYNC_RUNNING.exchange(true)) return;
    release.armed = true;
  }
}

bool take_start_failure() {
  std::lock_guard lock(run_seams().mutex);
  return std::exchange(run_seams().fail_next_start, false);
}

void start_worker() {
  try {
    if (take_start_failure()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(sync_worker).detach();
  } catch (const std::exception& e) {
    // Leaving SYNC_RUNNING set would block every later run; drop this request instead.
    SYNC_RUNNING.exchange(false);
    try {
      write_error_line(std::string("the sync worker could not start: ") + e.what());
    } catch (...) {
    }
  }
}

}  // namespace

void request_sync() {
  if (QUIT_REQUESTED.load()) return;
  if (SYNC_RUNNING.exchange(true)) {
    SYNC_AGAIN.exchange(true);
    return;
  }
  start_worker();
}

void reset_folder_status() { set_folder_status("plain"); }

void install_sync_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_run_flags_hooks();
    set_working_hook([] { set_folder_status("working"); });
  });
}

void TEST_set_run_body(std::function<Status()> body) {
  std::lock_guard lock(run_seams().mutex);
  run_seams().body = std::move(body);
}

void TEST_set_before_release_hook(std::function<void()> hook) {
  std::lock_guard lock(run_seams().mutex);
  run_seams().before_release = std::move(hook);
}

void TEST_fail_next_worker_start() {
  std::lock_guard lock(run_seams().mutex);
  run_seams().fail_next_start = true;
}

}  // namespace vesperon
