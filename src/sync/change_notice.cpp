#include "sync/change_notice.h"

#include <libnotify/notify.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "cloud/status.h"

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

// Decodes one UTF-8 sequence at `i`: the scalar value and its length, or U+FFFD and 1 for a
// byte that does not begin a valid, shortest-form sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> kBad{U'\uFFFD', 1};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + len > s.size()) return kBad;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return kBad;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kBad;
  return {value, len};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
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
    const auto [c, len] = decode_utf8(text, i);
    i += len;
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

void TEST_set_notice_display(
    std::function<void(const std::string&, const std::string&)> display) {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  cell.display = std::move(display);
}

void TEST_reset_last_notice() {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = false;
  cell.text.clear();
}

void TEST_poison_last_notice() {
  LastNotice& cell = last_notice();
  std::lock_guard lock(cell.mutex);
  cell.poisoned = true;
}

}  // namespace vesperon
