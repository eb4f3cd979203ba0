/*
 * Marks moved records, sorts marked records into confirmed and taken against one cloud listing,
 * and stores confirmations. judge_unconfirmed only reports. store_confirmed writes to the database
 * first and changes `records` only after that write succeeds.
 */
#include "sync/unconfirmed.h"

#include <algorithm>

namespace vesperon {

SyncRecord mark_placed(const SyncRecord& record, std::int64_t answered_ms) {
  if (answered_ms == 0) return record;
  if (record.unconfirmed == Unconfirmed::replaced) {
    // The later time stands, so settling counts from the newer answer: a mark at 5000 with a move
    // answered at 3000 keeps 5000.
    return record.awaiting(Unconfirmed::replaced, std::max(record.unconfirmed_ms, answered_ms));
  }
  return record.awaiting(Unconfirmed::placed, answered_ms);
}

UnconfirmedVerdict judge_unconfirmed(const RecordMap& records,
                                     const std::function<const RemoteNode*(const std::string&)>& find,
                                     std::int64_t asked_ms, const LookTiming& timing) {
  UnconfirmedVerdict verdict;
  for (const auto& [id, record] : records) {
    if (record.unconfirmed == Unconfirmed::no) continue;
    const RemoteNode* node = find(id);
    // A node with no hash compares as an empty string.
    const bool stood =
        node != nullptr && node->kind == "file" &&
        (record.unconfirmed != Unconfirmed::replaced ||
         node->sha256.value_or(std::string()) == record.remote_sha);
    if (!stood) {
      verdict.taken.push_back(id);
    } else if (asked_ms - record.unconfirmed_ms >= timing.settle_ms()) {
      verdict.confirmed.push_back(id);
    }
  }
  std::sort(verdict.confirmed.begin(), verdict.confirmed.end());
  std::sort(verdict.taken.begin(), verdict.taken.end());
  return verdict;
}

Status store_confirmed(StateDb& db, RecordMap& records, const std::vector<std::string>& ids) {
  RecordRows rows;
  rows.reserve(ids.size());
  for (const auto& id : ids) {
    const auto held = records.find(id);
    // Ids not in `records` are skipped.
    if (held == records.end()) continue;
    rows.emplace_back(id, held->second.awaiting(Unconfirmed::no, 0));
  }
  // On failure `records` is left unchanged.
  if (Status ok = upsert_records(db, rows); !ok) return ok;
  for (auto& [id, record] : rows) records[id] = std::move(record);
  return {};
}

bool any_unconfirmed(const RecordMap& records) {
  return std::any_of(records.begin(), records.end(), [](const auto& entry) {
    return entry.second.unconfirmed != Unconfirmed::no;
  });
}

}  // namespace vesperon
