// What the tray refresh thread sets on each tick: the four information lines, the tooltip,
// the enabled state of Sign out and the picture (a spinner frame while files move, the idle
// icon once afterwards).
//
// TrayTicker is the decision: plain state, no I/O, no clock, not thread-safe (one owner).
// TrayRefreshThread runs it every 90 ms over status_snapshot() on a thread of its own and hands
// each non-empty update to the shell, which carries it out on its main loop (the toolkit is
// not thread-safe). Starting fails with a sentence when no thread can be made.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/records.h"
#include "platform/result.h"
#include "cloud/tray_lines.h"

namespace vesperon {

enum class TrayPicture {
  kUnchanged,
  kSpinnerFrame,  // show spinner frame `frame` (0 to 7)
  kIdle,          // back to the idle icon
};

// One tick's changes; a field that is none is left as it is.
struct TrayUpdate {
  std::optional<std::string> account_text;   // item "account-email"
  std::optional<std::string> plan_text;      // item "account-plan"
  std::optional<std::string> space_text;     // item "account-space"
  std::optional<std::string> activity_text;  // item "sync-status"
  std::optional<std::string> tooltip;        // set exactly when activity_text is
  std::optional<bool> sign_out_enabled;      // item "sign-out"
  TrayPicture picture = TrayPicture::kUnchanged;
  std::size_t frame = 0;

  bool empty() const;
  bool operator==(const TrayUpdate&) const = default;
};

// Remembers what it last told the shell to show, so an unchanged status costs nothing but the
// next spinner frame. Everything starts empty, so the first tick sets all four lines and the
// tooltip. A text counts as shown once handed out, even if the shell failed to set it.
class TrayTicker {
 public:
  // `phase` must be exactly "syncing" or "deleting" for the spinner; no case folding.
  TrayUpdate tick(const TrayLines& lines, std::string_view phase);
  // Lines and phase from one status, so the text and the picture never disagree.
  TrayUpdate tick(const DesktopStatus& status);

 private:
  std::string account_;
  std::string plan_;
  std::string space_;
  std::string activity_;
  bool signed_in_ = false;
  bool busy_ = false;
  // Never reset: a new busy period carries on from the frame after the last one shown.
  std::uint64_t frame_counter_ = 0;
};

// The updates of a fresh ticker over `statuses`, one per status, in order.
std::vector<TrayUpdate> tray_updates_for(std::span<const DesktopStatus> statuses);

inline constexpr std::chrono::milliseconds kTrayRefreshPeriod{90};

class TrayRefreshThread {
 public:
  // Called on the refresh thread with every non-empty update; it hands the update to the main
  // loop and may wait until it is carried out (the next tick then counts from there).
  using Apply = std::function<void(const TrayUpdate&)>;
  using StatusSource = std::function<DesktopStatus()>;

  TrayRefreshThread() = default;
  ~TrayRefreshThread();  // stop()
  TrayRefreshThread(const TrayRefreshThread&) = delete;
  TrayRefreshThread& operator=(const TrayRefreshThread&) = delete;

  // Starts the loop: sleep `period`, read the status, tick, apply; again until stop(). Fails
  // when already started or when the thread cannot be made (the caller's fatal stop).
  Status start(Apply apply, std::chrono::milliseconds period = kTrayRefreshPeriod,
               StatusSource source = {});  // empty source: status_snapshot()
  // Ends the loop after the current tick and joins it. Never call it from the thread that
  // `apply` waits for while it waits.
  void stop();

 private:
  void loop(Apply apply, std::chrono::milliseconds period, StatusSource source);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vesperon
