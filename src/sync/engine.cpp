#include "sync/engine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "cloud/status.h"
#include "sync/change_notice.h"
#include "sync/folder_state.h"
#include "sync/hash_cache.h"
#include "sync/revision_marker.h"
#include "sync/run_flags.h"

namespace vesperon {

namespace {

// How often a bounded stop looks whether the folder-watch loop has ended.
constexpr std::chrono::milliseconds kWatchStopPoll{10};

// The engine alive now; the run state is shared process-wide, so two would tread on it.
std::atomic<const SyncEngine*> g_live_engine{nullptr};

void claim_engine(const SyncEngine* engine) {
  const SyncEngine* none = nullptr;
  if (!g_live_engine.compare_exchange_strong(none, engine)) {
    std::fputs("VESPERON: a second sync engine was made while one lives\n", stderr);
    std::abort();
  }
}

}  // namespace

void reset_sync_state() {
  QUIT_REQUESTED.exchange(false);
  USER_SYNC_REQUESTED.exchange(false);
  CHANGE_COUNT.exchange(0);
  FOLLOW_UP_WANTED.exchange(false);
  reset_remote_marker();
  FILE_HASH_CACHE.clear();
  reset_folder_state();
  reset_last_notice();
  reset_status();
}

void install_sync_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_run_flags_hooks();
    set_working_hook([] { set_folder_status("working"); });
  });
}

SyncEngine::SyncEngine(RunControlSeams seams)
    : start_thread_(seams.start_thread), runs_((claim_engine(this), std::move(seams))) {
  install_sync_hooks();
  reset_sync_state();
}

SyncEngine::~SyncEngine() {
  stop();
  g_live_engine.store(nullptr);
}

Status SyncEngine::start_watch_loop(WatchLoopSettings settings) {
  std::lock_guard lock(watch_mutex_);
  if (watch_started_ || stopped()) return {};
  settings.stop = &stop_signal_;
  if (!settings.request) settings.request = [this] { request_sync(); };
  auto body = [this, settings = std::move(settings)] {
    run_watch_loop(settings);
    watch_ended_.store(true);
  };
  try {
    watch_ = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception& e) {
    return make_error(std::string("the folder-watch thread could not start: ") + e.what());
  }
  watch_started_ = true;
  return {};
}

void SyncEngine::request_user_sync() {
  if (stopped()) return;
  // Before the request, so the run it starts or repeats sees the mark.
  USER_SYNC_REQUESTED.exchange(true);
  runs_.request_sync();
}

bool SyncEngine::stop_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QUIT_REQUESTED.exchange(true);
  stop_signal_.raise();
  if (!runs_.stop_within(limit)) return false;
  bool loop_running = false;
  {
    std::lock_guard lock(watch_mutex_);
    loop_running = watch_started_;
  }
  while (loop_running && !watch_ended_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWatchStopPoll);
  }
  stop();  // both threads are at their end: the joins are immediate
  return true;
}

void SyncEngine::stop() {
  // The process-wide mark first: a run that begins from now on returns at once.
  QUIT_REQUESTED.exchange(true);
  stop_signal_.raise();
  runs_.stop();
  std::thread watch;
  {
    std::lock_guard lock(watch_mutex_);
    watch = std::move(watch_);
  }
  if (watch.joinable()) watch.join();
}

}  // namespace vesperon
