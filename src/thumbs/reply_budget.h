// One budget of picture text shared by every thumbnail reply in flight: a reply holds its share
// from the moment its body takes a picture until the page has the answer (the command hands
// its lease to AppHandle::keep_until_answered, and the shell lets it go with the answer's text,
// once the page has read it). A reply holds its picture text once on the way: the Base64 goes
// straight into the reply's JSON text, which goes to the page as it is. A budget per call was
// not enough: a burst of calls queued behind a busy main loop held one full budget each at the
// same time.
//
// Thread-safe. A lease must not outlive its budget; the program's budget lives as long as the
// process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vesperon {

// The most picture text (data URLs) all thumbnail replies in flight hold together; 80 whole
// pictures would be over 260 MB before the bridge copies them.
inline constexpr std::size_t kThumbReplyBudget = 24 * 1024 * 1024;

class ThumbBudget {
 public:
  class Lease;

  // `patience`: how long a reply's first picture waits for room before the reply goes without.
  explicit ThumbBudget(std::size_t total,
                       std::chrono::milliseconds patience = std::chrono::seconds(30));
  ThumbBudget(const ThumbBudget&) = delete;
  ThumbBudget& operator=(const ThumbBudget&) = delete;

  // A lease of one reply, holding nothing yet; it gives back what it holds when it goes.
  std::shared_ptr<Lease> lease();

  std::size_t total() const { return total_; }
  // What all leases hold now.
  std::size_t in_use() const;
  // The most they held at once since the budget was made.
  std::size_t peak() const;
  // How many leases wait for room for their first picture now.
  int waiting() const;

 private:
  friend class Lease;
  bool take(Lease& lease, std::size_t bytes);
  void give_back(Lease& lease, std::size_t bytes);

  const std::size_t total_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  int waiting_ = 0;
};

class ThumbBudget::Lease {
 public:
  explicit Lease(ThumbBudget& budget) : budget_(budget) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes `bytes` when they fit beside what every lease holds. A lease that holds nothing yet
  // waits (up to the budget's patience) until they fit or no other lease holds anything, so
  // every reply carries at least one picture however large; a lease that holds some, or that
  // waited in vain once, never waits. False when the bytes were not taken.
  bool take(std::size_t bytes) { return budget_.take(*this, bytes); }
  // Gives back part of what it holds (a picture that came out shorter than reserved).
  void give_back(std::size_t bytes) { budget_.give_back(*this, bytes); }
  std::size_t held() const;
  // The total of its budget.
  std::size_t budget_total() const { return budget_.total(); }

 private:
  friend class ThumbBudget;
  ThumbBudget& budget_;
  std::size_t held_ = 0;       // guarded by the budget's mutex
  bool waited_in_vain_ = false;  // likewise
};

// The program's budget of kThumbReplyBudget.
ThumbBudget& thumb_budget();

}  // namespace vesperon
