// The bodies of `sign_in` and `sign_out`: trade the user's e-mail address and password for a
// device token once, and give the token back.
//
// Both run on the command worker thread, one at a time with the other bodies; the tray's Sign
// out posts `sign_out` to the same worker and drops its answer. They block for their one
// request (login 45 s, logout 20 s) and take the status lock once, for field updates only,
// never across the request or a disk write. The password is sent once and otherwise never
// logged, stored or put into an error text.
#pragma once

#include <functional>
#include <string>

#include "cloud/records.h"
#include "platform/result.h"

namespace vesperon {

// Signs in: prepares the e-mail (prepared_email.h), refuses an empty one or an empty password
// ("Email and password are required"), refuses an address other than the stored profile's
// ("This folder already belongs to another VESPERON account") before anything is sent, then
// logs in with this computer's name (device_name.h).
//
// Only a complete success changes anything. A login failure gives the service's sentence or
// "Not connected. Wait some minutes."; so does a reply whose token is not exactly 64 visible
// ASCII bytes, since the program could never count such a token as signed in. Then the profile
// row is stored, and only after it the token file (owner-only, written whole through a
// temporary file): a failed profile write leaves no token behind. A failed token write leaves
// the new profile, the account the service has just vouched for. On success the status record
// shows the account as syncing, `request_sync` is called once and the status is returned.
Result<DesktopStatus> sign_in_body(const std::string& email, const std::string& password,
                                   const std::function<void()>& request_sync);

// Signs out: when a token is stored, sends the logout with it (20 s; the outcome is ignored),
// removes the token file either way, resets the account part of the status record (e-mail,
// name, plan, folder, share notice and progress stay), sets the sync folder state to "plain"
// and returns the status. A run already going is not stopped. Never fails.
DesktopStatus sign_out_body();

}  // namespace vesperon
