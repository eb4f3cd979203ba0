// Notes of requests whose answer may never come, and how a later run settles them.
//
// A note is a row of "sync.db" (sent_change for a move, a folder made or a delete; sent_content
// for an upload or a replacement) written and committed before its request leaves, and dropped
// once the answer is recorded or the service refused the request. A run cut between the two
// (killed, the connection lost) leaves the note behind; the service may have applied the
// request all the same, at once or a little later.
//
// A later run settles the notes against its tree listing, before any pass: where the cloud
// stands as the request would leave it, the request is taken as applied and the rows follow
// as its answer would have had them, so what the user did since (an edit, a rename, a delete,
// a restore) is met as a change to a known item. A note the cloud does not show yet is kept.
//
// A note may match only while its request can still land: kUnansweredNoteMs from its time. An
// older note, or one dated after the run's clock (a clock set back since), is dropped without
// looking at the cloud, by every run, whether or not it reaches the service; whatever stands at
// its place then is another device's. A folder made is matched only while nothing in it is
// unknown to this computer: an item there that no row or note explains was put there by
// another device, and so was the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/result.h"
#include "sync/run_context.h"
#include "sync/state_db.h"
#include "sync/tree_index.h"

namespace vesperon {

// How long after it was noted a request whose answer never came may still land: a service
// finishes a request it took in within seconds; this leaves room for a slow one.
inline constexpr std::int64_t kUnansweredNoteMs = 15 * 60 * 1000;

// Whether a note of `noted_ms` may still be matched at `now_ms`.
bool note_may_still_land(std::int64_t noted_ms, std::int64_t now_ms);

// Drops every note that may no longer be matched at `now_ms`.
Status drop_stale_notes(StateDb& db, std::int64_t now_ms);

// New files sent by an earlier run that the cloud does not show yet, as (cloud folder id,
// name, content hash): their uploads may still land, so the run does not send them again.
using UnsettledNewFiles = std::set<std::tuple<std::string, std::string, std::string>>;

// Sends one change under its notes (none for a change a later run need not know for its own):
// they are committed before `request` leaves. A refused request (the service applied nothing)
// drops them; any other failure keeps them, as the service may have applied it unanswered. An
// answered request has its rows written by `answered`, then its notes go. The request's own
// outcome lands in `sent`; the Status returned is the database's.
Status send_noted(StateDb& db, const std::vector<SentChange>& notes,
                  const std::function<Status()>& request, const std::function<Status()>& answered,
                  Status& sent);

// Settles the notes of moves, made folders and deletes against the run's listing.
Status settle_sent_changes(RunContext& run, const TreeIndex& tree);
// Settles the notes of contents sent; fills `unsettled` with the new files still on their way.
Status settle_sent_contents(RunContext& run, const TreeIndex& tree, UnsettledNewFiles& unsettled);

}  // namespace vesperon
