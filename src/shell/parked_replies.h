// Answers too large to hand to the page through the script message reply wait here until the
// page fetches them over our scheme (kParkedReplyPath followed by the ticket).
//
// Why: a value handed to WebKit's reply becomes a JavaScript string in this process that lives
// until that engine's collector runs, plus a serialized copy for the web process; a burst of
// thumbnail replies piled up many times their budget that way. Served as a stream, a text is
// held once, read out in small pieces, and let go with what it stands for (a budget lease) as
// soon as the page has read it.
//
// Main thread only (the answers and the scheme's requests both come there). A ticket is 32
// hexadecimal digits of fresh randomness and serves once; a reply nobody fetched within
// kParkLimit is dropped with what it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesperon {

// Answers above this size are parked; smaller ones go with the reply itself.
inline constexpr std::size_t kInlineReplyLimit = 256 * 1024;
// The page fetches at once; this only bounds what a page that went away leaves behind.
inline constexpr std::chrono::seconds kParkLimit{60};
// Where the page fetches a parked answer: this, then the ticket.
inline constexpr std::string_view kParkedReplyPath = "/.reply/";

class ParkedReplies {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reply {
    std::string text;                          // the answer's JSON value
    std::vector<std::shared_ptr<void>> kept;   // let go together with the text
  };

  // Parks `text` with what it stands for; returns its ticket.
  std::string park(std::string text, std::vector<std::shared_ptr<void>> kept,
                   Clock::time_point now);
  // Takes the reply of `ticket` out; none for a ticket that was never given, was taken
  // already, or is older than kParkLimit (then it is dropped).
  std::optional<Reply> take(std::string_view ticket, Clock::time_point now);
  // Drops the replies parked longer than kParkLimit before `now`.
  void drop_expired(Clock::time_point now);
  // Drops every reply (the page that could fetch them is gone).
  void drop_all();
  std::size_t size() const { return parked_.size(); }

 private:
  struct Entry {
    Reply reply;
    Clock::time_point parked_at;
  };
  std::unordered_map<std::string, Entry> parked_;
};

}  // namespace vesperon
