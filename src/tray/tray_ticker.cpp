/*
 * Turns status snapshots into the smallest set of tray changes and runs that decision on a
 * background thread. changed compares each line with the copy TrayTicker kept and hands it out
 * only when it differs. tick adds the tooltip with a changed activity line, the Sign out state
 * when it flips, a spinner frame for every busy tick, and a single switch to idle after busy
 * ticks. TrayRefreshThread guards stopping_ with mutex_ and wakes its loop through wake_, so
 * stop() cuts a pause short. Each loop run owns a fresh TrayTicker, so every start() begins with
 * empty copies.
 */
#include "tray/tray_ticker.h"

#include <system_error>
#include <utility>

#include "cloud/status.h"
#include "tray/tray_frames.h"
#include "tray/tray_menu.h"

namespace vesperon {

namespace {

// Hands out `now` when it differs from what was last shown, and remembers it.
std::optional<std::string> changed(std::string& shown, const std::string& now) {
  // Equal texts give none. Because the kept copies start empty, a first tick with an empty line
  // also gives none for that line.
  if (shown == now) return std::nullopt;
  shown = now;
  return now;
}

}  // namespace

// frame is not checked: it only means something when picture is kSpinnerFrame.
bool TrayUpdate::empty() const {
  return !account_text && !plan_text && !space_text && !activity_text && !tooltip &&
         !sign_out_enabled && picture == TrayPicture::kUnchanged;
}

TrayUpdate TrayTicker::tick(const TrayLines& lines, std::string_view phase) {
  TrayUpdate update;
  update.account_text = changed(account_, lines.account_line);
  update.plan_text = changed(plan_, lines.plan_line);
  update.space_text = changed(space_, lines.space_line);
  update.activity_text = changed(activity_, lines.activity_line);
  if (update.activity_text) update.tooltip = tray_tooltip(*update.activity_text);
  // Handed out only on a flip. Since signed_in_ starts false, a first tick that is signed out
  // sends nothing for Sign out.
  if (lines.signed_in != signed_in_) {
    signed_in_ = lines.signed_in;
    update.sign_out_enabled = signed_in_;
  }
  if (phase == "syncing" || phase == "deleting") {
    update.picture = TrayPicture::kSpinnerFrame;
    // The counter wraps through the eight frames; for example, a counter of 9 shows frame 1.
    update.frame = static_cast<std::size_t>(frame_counter_ % kSpinnerFrameCount);
    ++frame_counter_;
    busy_ = true;
  } else if (busy_) {
    update.picture = TrayPicture::kIdle;
    busy_ = false;
  }
  return update;
}

TrayUpdate TrayTicker::tick(const DesktopStatus& status) {
  return tick(tray_lines_for(status), status.phase);
}

std::vector<TrayUpdate> tray_updates_for(std::span<const DesktopStatus> statuses) {
  TrayTicker ticker;
  std::vector<TrayUpdate> updates;
  updates.reserve(statuses.size());
  for (const DesktopStatus& status : statuses) updates.push_back(ticker.tick(status));
  return updates;
}

TrayRefreshThread::~TrayRefreshThread() { stop(); }

Status TrayRefreshThread::start(Apply apply, std::chrono::milliseconds period,
                                StatusSource source) {
  std::lock_guard lock(mutex_);
  // After stop() has joined the thread, thread_ is no longer joinable, so start can run again;
  // stopping_ is reset for that run.
  if (thread_.joinable()) return make_error("The tray refresh thread is already running");
  if (!source) source = [] { return status_snapshot(); };
  stopping_ = false;
  try {
    // Creating a std::thread throws std::system_error when no thread can be made; that error is
    // turned into the returned sentence.
    thread_ = std::thread(&TrayRefreshThread::loop, this, std::move(apply), period,
                          std::move(source));
  } catch (const std::system_error& error) {
    return make_error(std::string("unable to start the tray refresh thread: ") + error.what());
  }
  return {};
}

void TrayRefreshThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // When stop() is called on the loop thread itself, for example from apply, the join is skipped,
  // since joining itself cannot succeed.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TrayRefreshThread::loop(Apply apply, std::chrono::milliseconds period,
                             StatusSource source) {
  TrayTicker ticker;
  for (;;) {
    {
      // The pause comes first, so the period counts from the end of the last tick's work.
      std::unique_lock lock(mutex_);
      // With a predicate, wait_for returns true when stopping_ is set, even if it was set before
      // the wait began, so a stop between ticks is never missed.
      if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
    }
    TrayUpdate update = ticker.tick(source());
    // Empty updates are not handed on, so an unchanged idle status never reaches apply or the main
    // loop.
    if (!update.empty()) apply(update);
  }
}

}  // namespace vesperon
