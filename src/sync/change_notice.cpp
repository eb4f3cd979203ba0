#include "sync/change_notice.h"

#include <libnotify/notify.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "cloud/status.h"
#include "platform/utf8.h"

namespace vesperon {

namespace {

constexpr std::size_t kNamedNotices = 3;
constexpr int kDisplayMilliseconds = 4000;

// C++ mutexes do not poison; the mark sits beside the value.
struct LastNotice {
  std::mutex mutex;
  bool poisoned = false;
  std::string text;
  std::function<void(const std::string&, const std::string&)> display;
};

LastNotice& last_notice() {
  static LastNotice cell;
  return cell;
}

// Replaces LAST_NOTICE with `text`; true when it differed. A poisoned value counts nothing
// as new and keeps what it holds.
bool take_if_new(const std::string& text) {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  if (cell.poisoned) return false;
  try {
    const bool is_new = cell.text != text;
    cell.text = text;
    return is_new;
  } catch (...) {
    cell.poisoned = true;
    return false;
  }
}

// Blocks on the session bus, so it runs on a thread of its own. libnotify keeps its bus
// connection in unguarded globals, so two notices never talk to it at once.
void show_through_libnotify(const std::string& title, const std::string& body) {
  static std::mutex libnotify_mutex;
  std::lock_guard lock(libnotify_mutex);
  if (!notify_is_initted() && !notify_init(std::string(kNoticeTitle).c_str())) return;
  NotifyNotification* notification =
      notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
  if (notification == nullptr) return;
  notify_notification_set_timeout(notification, kDisplayMilliseconds);
  GError* error = nullptr;
  (void)notify_notification_show(notification, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(notification);
}

void display_notice(const std::string& body) {
  std::function<void(const std::string&, const std::string&)> display;
  {
    LastNotice& cell = last_notice();
    std::lock_guard lock(cell.mutex);
    display = cell.display;
  }
  const std::string title(kNoticeTitle);
  if (display) {
    display(title, body);
    return;
  }
  try {
    std::thread([title, body] { show_through_libnotify(title, body); }).detach();
  } catch (...) {
    // No thread, no notification; the status still carries the text.
  }
}

}  // namespace

std::string change_notice_text(const std::vector<ShareNotice>& notices) {
  std::vector<const ShareNotice*> named;
  for (const ShareNotice& notice : notices) {
    if (!notice.name.empty()) named.push_back(&notice);
  }
  if (named.empty()) return {};
  if (named.size() == 1) {
    const ShareNotice& only = *named.front();
    if (only.actor.empty()) return only.name + " has changes";
    return only.actor + " changed " + only.name;
  }
  std::string text;
  for (std::size_t i = 0; i < named.size() && i < kNamedNotices; ++i) {
    if (i > 0) text += ", ";
    text += named[i]->name;
    if (!named[i]->actor.empty()) text += " \xC2\xB7 " + named[i]->actor;
  }
  return text;
}

std::string notice_text_for_balloon(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < limit;) {
    // A byte that does not begin a valid sequence becomes U+FFFD on its own.
    const Utf8Step step = decode_utf8_at(text, i);
    const char32_t c = step.valid ? step.value : U'\uFFFD';
    i += step.valid ? step.length : 1;
    if (c == U'\n' || c == U'\r' || c == U'"' || c == U'\'') continue;
    append_utf8(out, c);
    ++count;
  }
  return out;
}

std::string escape_notice_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void show_change_notice(const std::vector<ShareNotice>& notices) {
  try {
    const std::string text = change_notice_text(notices);
    const bool is_new = take_if_new(text);
    try {
      with_status_lock([&](DesktopStatus& status) { status.shareNotice = text; });
    } catch (...) {
      // The record is poisoned now; the notification still follows the text's newness.
    }
    if (!is_new || text.empty()) return;
    const std::string body = notice_text_for_balloon(text, kBalloonTextLimit);
    if (body.empty()) return;
    display_notice(escape_notice_markup(body));
  } catch (...) {
    // Only an allocation failure gets here; a notice is not worth a crash.
  }
}

void reset_last_notice() {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = false;
  cell.text.clear();
}

#ifdef VESPERON_TEST_SEAMS
void TEST_set_notice_display(
    std::function<void(const std::string&, const std::string&)> display) {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  cell.display = std::move(display);
}

void TEST_poison_last_notice() {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = true;
}
#endif

}  // namespace vesperon
