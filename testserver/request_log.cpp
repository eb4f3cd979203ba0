/*
 * Keeps log entries in a capped deque under one mutex and stamps each with a rising "seq" that
 * clear does not reset. annotate looks for an entry by seq starting from the newest end, and does
 * nothing once that entry has been evicted or cleared.
 */
#include "testserver/request_log.h"

namespace vesperon::testserver {

std::uint64_t RequestLog::add(nlohmann::ordered_json entry) {
  std::lock_guard lock(mutex_);
  const auto seq = next_seq_++;
  // Building a fresh object keeps "seq" as the first key of the ordered JSON.
  nlohmann::ordered_json stamped{{"seq", seq}};
  for (auto& [key, value] : entry.items()) stamped[key] = std::move(value);
  entries_.push_back(std::move(stamped));
  while (entries_.size() > capacity_) entries_.pop_front();
  return seq;
}

void RequestLog::annotate(std::uint64_t seq, const char* key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)["seq"] == seq) {
      (*it)[key] = std::move(value);
      return;
    }
  }
}

nlohmann::ordered_json RequestLog::list() const {
  std::lock_guard lock(mutex_);
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries_) out.push_back(e);
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace vesperon::testserver
