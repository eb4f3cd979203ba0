// The bodies of the status commands that need no network: `desktop_status` and `sync_now`.
//
// Both read the token file, the profile row and the sync folder's location before they take
// the status lock, and take it once, for field updates only. Thread-safe; called on the command
// worker thread and, for desktop_status_body, by the shell's setup step.
#pragma once

#include <functional>

#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// Brings the status record in line with the disk: the sync folder's path (empty when it cannot
// be located; not created), the stored profile's email, name and plan, and the signed-in state
// from the token file. With a token: signedIn true, and "signedout" becomes "ready" / "Signed
// in". Without one: signedIn false, "signedout" / "Not connected", unless a run is going
// (phase exactly "syncing"). Never fails.
void desktop_status_body();
// desktop_status_body without a look at the disk, once an uninstall has begun: the token is
// gone by then, so the record shows the account signed out ("signedout", "Not connected"), a
// run that has not ended yet included; the folder and the profile stay as the record holds them.
void leaving_status_body();

// The user's "Sync now": without a stored token fails with "Sign in to VESPERON Desktop" and
// changes nothing; otherwise clears the notice, calls `request_user_sync` (the engine marks the
// run as asked for by the user and asks for it, or for one more after the current one) and
// returns the status at once.
Result<DesktopStatus> sync_now_body(const std::function<void()>& request_user_sync);

}  // namespace vesperon
