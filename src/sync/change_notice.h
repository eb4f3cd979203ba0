// The notice of files that other people changed in shared folders.
//
// show_change_notice turns the service's list of ShareNotice items into one short text, sets
// it as the status shareNotice (also when empty) and, when the text differs from the one the
// previous call built (LAST_NOTICE) and is not empty, shows it once as a desktop notification
// titled "VESPERON" for about four seconds. The text reaches the notification as data through
// libnotify, never through a shell or a script; the notification body is escaped for the
// markup that notification servers may render, and is valid UTF-8. The notification is shown
// from a short detached thread, so the caller never waits for the notification server; every
// failure there (no session bus in particular) is ignored.
//
// Thread-safety: any thread. LAST_NOTICE has its own lock, taken for one compare-and-replace
// and never together with the status lock. Nothing here throws or reports anything.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/records.h"

namespace vesperon {

void show_change_notice(const std::vector<ShareNotice>& notices);

// Notices without a name are left out. None: "". One: "{actor} changed {name}", or
// "{name} has changes" without an actor. Several: the first three as "{name} · {actor}" (or the
// name alone without an actor), joined by ", ".
std::string change_notice_text(const std::vector<ShareNotice>& notices);

// At most `limit` characters (Unicode scalar values) of `text`, in order, without line feeds,
// carriage returns, double and single quotes; removed characters do not count. A byte that
// does not begin valid UTF-8 becomes U+FFFD.
std::string notice_text_for_balloon(std::string_view text, std::size_t limit);
inline constexpr std::size_t kBalloonTextLimit = 180;

// `text` with &, <, >, " and ' written as character references.
std::string escape_notice_markup(std::string_view text);

inline constexpr std::string_view kNoticeTitle = "VESPERON";

// Empties LAST_NOTICE and clears its poisoned mark; the sync engine calls it when it is made.
void reset_last_notice();

#ifdef VESPERON_TEST_SEAMS
// Test seams. The display replaces the libnotify notification (arguments: title, body as
// sent, already escaped); an empty function restores it. The poison makes LAST_NOTICE
// unusable, as a failure while its lock was held would.
void TEST_set_notice_display(std::function<void(const std::string&, const std::string&)> display);
void TEST_poison_last_notice();
#endif

}  // namespace vesperon
