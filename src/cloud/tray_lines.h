// The texts of the notification-area menu: account, plan, storage and activity lines, and
// byte counts as short decimal texts.
//
// Read-only over the status record (one status_snapshot per call); thread-safe; never fails.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/records.h"

namespace vesperon {

struct TrayLines {
  std::string account_line;   // e-mail, or "Not signed in"
  std::string plan_line;      // plan, or an em dash
  std::string space_line;     // "<used> of <quota>", or an em dash when there is no quota
  std::string activity_line;  // what the engine is doing; also the tooltip
  bool signed_in = false;
  bool operator==(const TrayLines&) const = default;
};

// The lines for one status_snapshot().
TrayLines tray_status_lines();
// The lines for a given status; tray_status_lines() is this over the snapshot.
TrayLines tray_lines_for(const DesktopStatus& status);
// The status record's phase.
std::string current_phase();

// Decimal units of 1000 ("B", "KB", "MB", "GB", "TB"), one decimal at most, trailing zeros
// dropped: 1500 -> "1.5 KB", 2000000 -> "2 MB". The unit is fixed before rounding, so 999999
// reads "1000 KB"; counts beyond the terabytes stay in "TB". Independent of the C locale.
std::string format_size(std::uint64_t bytes);

}  // namespace vesperon
