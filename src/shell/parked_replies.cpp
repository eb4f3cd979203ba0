/*
 * Keeps large answers in a map keyed by random tickets until the page takes them once or they age
 * past kParkLimit.
 */
#include "shell/parked_replies.h"

#include <cstdint>
#include <random>
#include <utility>

namespace vesperon {

namespace {

std::string fresh_ticket() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device source;  // the kernel's randomness
  std::string ticket;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    // Each 32-bit word gives eight digits, lowest nibble first: 0x1F gives "f1000000"; four words
    // make the 32 digits.
    for (int shift = 0; shift < 32; shift += 4) ticket += kDigits[(word >> shift) & 0xF];
  }
  return ticket;
}

}  // namespace

std::string ParkedReplies::park(std::string text, std::vector<std::shared_ptr<void>> kept,
                                Clock::time_point now) {
  std::string ticket = fresh_ticket();
  while (parked_.contains(ticket)) ticket = fresh_ticket();
  parked_.emplace(ticket, Entry{Reply{std::move(text), std::move(kept)}, now});
  return ticket;
}

std::optional<ParkedReplies::Reply> ParkedReplies::take(std::string_view ticket,
                                                         Clock::time_point now) {
  const auto found = parked_.find(std::string(ticket));
  if (found == parked_.end()) return std::nullopt;
  Entry entry = std::move(found->second);
  parked_.erase(found);
  // The entry is erased before the age check, so an expired ticket is dropped on its first fetch;
  // a reply exactly kParkLimit old is still served.
  if (now - entry.parked_at > kParkLimit) return std::nullopt;
  return std::move(entry.reply);
}

void ParkedReplies::drop_expired(Clock::time_point now) {
  std::erase_if(parked_, [now](const auto& item) { return now - item.second.parked_at > kParkLimit; });
}

void ParkedReplies::drop_all() { parked_.clear(); }

}  // namespace vesperon
