#include "sync/run_control.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "cloud/status.h"
#include "platform/free_memory.h"
#include "sync/folder_state.h"
#include "sync/hash_cache.h"
#include "sync/run_flags.h"
#include "sync/sync_run.h"

namespace vesperon {

namespace {

// How often a bounded stop looks whether the run has ended.
constexpr std::chrono::milliseconds kStopPoll{10};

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

}  // namespace

RunControl::RunControl(RunControlSeams seams) : seams_(std::move(seams)) {}

RunControl::~RunControl() { stop(); }

void RunControl::request_sync() {
  if (quit_.load()) return;
  if (running_.exchange(true)) {
    again_.exchange(true);
    return;
  }
  start_worker();
}

void RunControl::stop() {
  quit_.exchange(true);
  std::thread worker;
  {
    // A starter that takes the lock after this sees quit_ and starts nothing.
    std::lock_guard lock(thread_mutex_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // stop() from inside a run: the worker ends right after it
    } else {
      worker.join();
    }
  }
}

bool RunControl::stop_within(std::chrono::milliseconds limit) {
  quit_.exchange(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Once quit_ is up nothing takes the engine anew, so a free engine stays free.
  while (running_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
  stop();  // the worker has let go and only returns: the join is immediate
  return true;
}

void RunControl::start_worker() {
  try {
    std::lock_guard lock(thread_mutex_);
    if (quit_.load()) {
      running_.exchange(false);
      return;
    }
    // The previous worker let go of the engine before this start could take it; all it has
    // left is to return, so this join is immediate.
    if (worker_.joinable()) worker_.join();
    auto body = [this] { worker(); };
    worker_ = seams_.start_thread ? seams_.start_thread(body) : std::thread(body);
  } catch (const std::exception& e) {
    // Leaving the engine taken would block every later run; drop this request instead.
    running_.exchange(false);
    try {
      write_error_line(std::string("the sync worker could not start: ") + e.what());
    } catch (...) {
    }
  }
}

// One run, its failure reported. A body that throws counts as a failed run with the
// exception's text, so the status does not stay on "syncing" for good.
void RunControl::run_once() {
  try {
    std::string failure;
    try {
      Status result = seams_.run ? seams_.run() : sync_once();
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

void RunControl::worker() {
  // Lets go of the engine on every way out, should anything below ever throw.
  struct Release {
    std::atomic<bool>& running;
    bool armed = true;
    ~Release() {
      if (armed) running.exchange(false);
    }
  } release{running_};

  for (;;) {
    // A run made only because the one before held items back asks for no further one, so a
    // hold that outlasts it (a request refused each time) waits for the next change.
    bool follow_up = false;
    for (;;) {
      again_.exchange(false);
      if (quit_.load()) break;
      run_once();
      const bool held = FOLLOW_UP_WANTED.exchange(false) && !follow_up;
      // The run's maps are gone; the process idles for hours between runs, so the pages they
      // held go back to the system rather than staying resident until the next big run. The
      // hash cache stays, in blocks of its own made compact first.
      FILE_HASH_CACHE.compact();
      return_free_memory();
      const bool asked = again_.exchange(false);
      if ((!asked && !held) || quit_.load()) break;
      follow_up = held && !asked;
    }
    if (seams_.before_release) seams_.before_release();
    release.armed = false;
    running_.exchange(false);
    // A request that came after the test above and before the release set the again mark
    // without starting anything: take the engine again and serve it, unless a new worker did.
    if (!again_.load() || quit_.load()) return;
    if (running_.exchange(true)) return;
    release.armed = true;
  }
}

}  // namespace vesperon
