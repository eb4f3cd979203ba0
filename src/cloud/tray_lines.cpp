/*
 * Builds the notification-area menu texts and byte-size labels from the status record.
 * tray_lines_for works only on the record it is given, while tray_status_lines and current_phase
 * each take their own status_snapshot, so two separate calls may see different records. The
 * activity line picks one text by priority, and format_size scales by 1000 and trims the decimal.
 */
#include "cloud/tray_lines.h"

#include <array>
#include <charconv>

#include "cloud/status.h"

namespace vesperon {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kNotSignedIn = "Not signed in";

// Priority order: not signed in, then an error, then a sync or delete in progress, then a share
// notice, and otherwise "100% Sync". Any error message containing "Not connected" is shortened to
// exactly that text.
std::string activity_line(const DesktopStatus& status) {
  if (!status.signedIn) return kNotSignedIn;
  if (status.phase == "error") {
    if (status.message.find("Not connected") != std::string::npos) return "Not connected";
    return status.message;
  }
  if (status.phase == "syncing" || status.phase == "deleting") {
    // The percent shows only for 1 to 99, so 0 or 100 reads a plain "Synchronizing" rather than
    // "0%" or "100%".
    if (status.progress >= 1 && status.progress <= 99) {
      return "Synchronizing " + std::to_string(status.progress) + "%";
    }
    return "Synchronizing";
  }
  if (!status.shareNotice.empty()) return status.shareNotice;
  return "100% Sync";
}

}  // namespace

TrayLines tray_lines_for(const DesktopStatus& status) {
  TrayLines lines;
  lines.account_line = status.email.empty() ? kNotSignedIn : status.email;
  lines.plan_line = status.plan.empty() ? kEmDash : status.plan;
  // A quota of 0 means none is known, and then the used bytes are not shown on their own either.
  lines.space_line = status.quotaBytes == 0
                         ? std::string(kEmDash)
                         : format_size(status.usedBytes) + " of " + format_size(status.quotaBytes);
  lines.activity_line = activity_line(status);
  lines.signed_in = status.signedIn;
  return lines;
}

TrayLines tray_status_lines() { return tray_lines_for(status_snapshot()); }

std::string current_phase() { return status_snapshot().phase; }

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  // Example: 1500 gives 1.5 with unit KB; 2500000 gives 2500.0, one more division gives 2.5, and
  // the unit becomes MB.
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
  }
  // to_chars rounds from the exact binary value like printf("%.1f") in the C locale, but
  // ignores the process locale (the tray runs after the toolkit set LC_NUMERIC).
  std::array<char, 64> buffer{};
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
  (void)error;  // 64 bytes hold any value below 2^64 / 10^12 with one decimal
  std::string text(buffer.data(), end);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text + " " + kUnits[unit];
}

}  // namespace vesperon
