// The bodies of `sign_in` and `sign_out`: trade the user's e-mail address and password for a
// device token once, and give the token back.
//
// Sign-in runs with the other requests to the service and blocks for its login (45 s);
// sign-out runs with the commands that answer from memory and the disk, and hands its logout
// (20 s) to a thread of its own. The tray's Sign out runs the same command and drops its
// answer. Each takes the status lock once, for field updates only, never across a request or a
// disk write. The password is sent once and otherwise never
// logged, stored or put into an error text.
#pragma once

#include <cstdint>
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
// ASCII bytes, since the program could never count such a token as signed in, and an
// uninstall begun meanwhile (kUninstalling): nothing is written then. Then the profile
// row is stored, and only after it the token file (owner-only, written whole through a
// temporary file): a failed profile write leaves no token behind. A failed token write leaves
// the new profile, the account the service has just vouched for. On success the status record
// shows the account as syncing, `request_sync` is called once and the status is returned.
// `asked` is the call's place in the order of asking (next_call_order, dispatcher.h): a
// sign-out or another sign-in asked after this one that has already run stands, whenever it
// ran. Nothing is written then, the new token is logged out again and the status is returned
// as it is. An uninstall begun meanwhile logs the new token out as well.
Result<DesktopStatus> sign_in_body(const std::string& email, const std::string& password,
                                   const std::function<void()>& request_sync,
                                   std::uint64_t asked);

// Signs out: removes the token file, resets the account part of the status record (e-mail,
// name, plan, folder, share notice and progress stay), sets the sync folder state to "plain"
// and returns the status, without waiting for the service. When a token was stored, the logout
// with it (20 s; the outcome is ignored) goes to `in_background`. A run already going is not
// stopped. A sign-in asked after this sign-out (`asked`) that has already signed in stands:
// the sign-out then changes nothing and returns the status. Never fails.
DesktopStatus sign_out_body(const std::function<void(std::function<void()>)>& in_background,
                            std::uint64_t asked);

// Sends the logout of `token` with a client of its own (20 s; the outcome is ignored): the
// body of the logouts that sign-out and uninstall hand to a thread of its own.
void log_out(const std::string& token);

}  // namespace vesperon
