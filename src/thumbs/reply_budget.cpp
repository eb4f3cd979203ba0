/*
 * Keeps one byte count that all leases share, under a single mutex. take adds to both the lease
 * and the total, and give_back subtracts and wakes waiters. A lease's destructor returns all it
 * holds. Only a lease's first take can wait; later ones just test the fit.
 */
#include "thumbs/reply_budget.h"

#include <algorithm>
#include <cstdint>

namespace vesperon {

ThumbBudget::ThumbBudget(std::size_t total, std::chrono::milliseconds patience)
    : total_(total), patience_(patience) {}

std::shared_ptr<ThumbBudget::Lease> ThumbBudget::lease() { return std::make_shared<Lease>(*this); }

std::size_t ThumbBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t ThumbBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

int ThumbBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool ThumbBudget::take(Lease& lease, std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // Written as a subtraction so in_use_ + bytes cannot overflow. With total 24 MiB and in_use_ 20
  // MiB, a 5 MiB take needs 20 <= 19 and fails.
  const auto fits = [&] { return bytes <= total_ && in_use_ <= total_ - bytes; };
  if (lease.held_ == 0 && !lease.waited_in_vain_) {
    // Only other leases hold anything here; once they are all gone the first picture goes
    // whatever its size.
    ++waiting_;
    const bool room = freed_.wait_for(lock, patience_, [&] { return fits() || in_use_ == 0; });
    --waiting_;
    if (!room) {
      lease.waited_in_vain_ = true;
      return false;
    }
  } else if (!fits()) {
    return false;
  }
  lease.held_ += bytes;
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void ThumbBudget::give_back(Lease& lease, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamped to the lease's own share, so the destructor's SIZE_MAX returns exactly that share
    // and in_use_ never drops below zero.
    bytes = std::min(bytes, lease.held_);
    lease.held_ -= bytes;
    in_use_ -= bytes;
  }
  // Woken waiters recheck their fit, or an empty budget, under the lock.
  freed_.notify_all();
}

ThumbBudget::Lease::~Lease() { budget_.give_back(*this, SIZE_MAX); }

std::size_t ThumbBudget::Lease::held() const {
  std::lock_guard lock(budget_.mutex_);
  return held_;
}

ThumbBudget& thumb_budget() {
  static ThumbBudget budget(kThumbReplyBudget);
  return budget;
}

}  // namespace vesperon
