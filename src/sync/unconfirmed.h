// This computer's writes that no look has confirmed yet, and what a look says of them.
//
// A write (a replacement, a new file, a move) is recorded with its answer, marked as awaiting
// confirmation in the same commit (SyncRecord::unconfirmed). Another device whose request left
// on a look taken before the write landed may still land on it: overwrite it, or send it to the
// trash with a folder deleted there. A look asked LookTiming::settle_ms or more after the
// answer shows whatever such a request did (fresh_look.h). Until one has, the write stays
// marked, across runs: a cut, a quit or a failed look leaves it so, and the next run judges it
// against its own listing before any pass acts on the file.
//
// What a look says of a marked write:
// - The cloud no longer holds the item: it was deleted, maybe blind to the write. The record
//   is forgotten, so the local file, when still there, goes up again as a new file.
// - A replacement whose content the cloud no longer holds: another device wrote over it, maybe
//   blind to it. The record is forgotten, so the run meets both versions as a first sync does
//   and keeps both; neither is downloaded over the other.
// - Otherwise the write stood: on a look late enough it is confirmed, on an earlier one it
//   stays marked. An item put in place that changed since (edited, renamed, moved) was changed
//   by a device that had listed it, as no request acts on an item it never listed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/records.h"
#include "sync/fresh_look.h"
#include "sync/state_db.h"

namespace vesperon {

// `record` as moved by a move of this computer's answered at `answered_ms` (0: a move that
// followed the cloud, which changes no mark). A replacement awaiting confirmation stays one.
SyncRecord mark_placed(const SyncRecord& record, std::int64_t answered_ms);

struct UnconfirmedVerdict {
  std::vector<std::string> confirmed;  // the mark goes
  std::vector<std::string> taken;      // the record goes: this computer's version is kept
};

// Judges every marked record against a look whose listing was asked at `asked_ms` (wall
// clock); `find` gives an id's node in that look, or null when it lists none.
UnconfirmedVerdict judge_unconfirmed(const RecordMap& records,
                                     const std::function<const RemoteNode*(const std::string&)>& find,
                                     std::int64_t asked_ms, const LookTiming& timing);

// Writes the confirmed records without their mark, in one transaction, and in `records`.
// (Taken ones are the caller's to forget: it knows its maps.)
Status store_confirmed(StateDb& db, RecordMap& records, const std::vector<std::string>& ids);

// Whether any record awaits confirmation.
bool any_unconfirmed(const RecordMap& records);

}  // namespace vesperon
