// Faults that the test service injects into its next matching API requests.
//
// A Fault names the requests it matches (by request name: an "action" value, or "tree" for the
// listing without action, "upload" for the new-file upload without action, "update" for the
// update endpoint, or "any"; optionally only those whose "id" or "name" argument equals a value)
// and fires for the next `count` of them, one fault per request, the oldest matching fault first.
//
// Kinds and what the service then does:
//   error           answers `status` with {"error": error} or, when `body` is set, that raw body
//                   (with `contentType`), and a "Location" header when `location` is set (a
//                   redirect); the change is not applied.
//   delay           waits `ms` before handling, or with `midBody` after sending half of the body.
//                   The control op "let-go" ends delays until the next "clear-faults".
//   drop            closes the connection without a reply, before the change is applied or, with
//                   `after`, once it is applied.
//   truncate        applies the change, announces the whole body and sends only `bytes` of it
//                   (half when not given), then closes the connection.
//   sha             downloads only: the "x-content-sha256" header is `sha`: "wrong", "missing",
//                   "upper" (the right digest in capitals) or "empty".
//   forget-session  part uploads only: the upload session is forgotten before the part is read.
//   body            applies the change and answers `body` (default: a record that does not read,
//                   such as {"node":null}) with `status` (default 200).
//   trickle         sends the reply's body one byte every `ms` (default 1000), so the transfer
//                   never goes quiet for long yet hardly moves.
//   oversize        downloads only: sends `bytes` (default 1) more than the file holds, with the
//                   length and "x-content-sha256" of what is sent, as if the listed size were
//                   out of date.
//   pad             sends `bytes` (default 1 MiB) blanks before the reply's body, which then
//                   still reads (JSON allows blanks around the value) but is that much longer.
//   land            another device's change lands at this request: `ops`, a list of control ops
//                   ({"op": name, its arguments beside it}; changes only, not the fault or log
//                   ops), run in order with the control's rights. For the tree listing they run
//                   once its snapshot is taken and before any byte goes out, so the reply shows
//                   the store as it was (with `ahead`, before the snapshot, as for any other
//                   request); for any other request just before it is handled. The
//                   log entry's "landed" holds what each op answered ({"op", "reply"} or
//                   {"op", "status", "error"}).
//
// FaultBook is thread-safe; parse/describe are pure.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testserver/outcome.h"

namespace vesperon::testserver {

enum class FaultKind { error, delay, drop, truncate, sha, forget_session, body, trickle, oversize, pad, land };

// One change a "land" fault makes: a control op and its arguments.
struct LandingOp {
  std::string op;
  nlohmann::json args = nlohmann::json::object();
};

struct Fault {
  FaultKind kind = FaultKind::error;
  std::vector<std::string> match{"any"};
  std::optional<std::string> id, name;
  int count = 1;
  int status = 500;
  std::string error = "The service is not available";
  std::optional<std::string> body;
  std::string content_type = "text/html";
  std::optional<std::string> location;  // error: a "Location" header, for redirects
  int ms = 0;
  bool mid_body = false;
  bool after = false;
  bool ahead = false;  // land: a tree listing too meets the change already made
  std::optional<std::uint64_t> bytes;
  std::string sha = "wrong";
  std::vector<LandingOp> ops;
};

// What a request offers for matching.
struct RequestTraits {
  std::string name;
  std::optional<std::string> id, item_name;
};

Outcome<Fault> parse_fault(const nlohmann::json& desc);
nlohmann::json describe_fault(const Fault& fault);
const char* kind_name(FaultKind kind);

class FaultBook {
 public:
  // Returns the fault's number, by which it shows in list().
  int add(Fault fault);
  // The first fault that matches, with one firing used up; none when no fault matches.
  std::optional<Fault> take(const RequestTraits& request);
  void clear();
  // The faults that still have firings left, each with "number" and "remaining".
  nlohmann::json list() const;

 private:
  struct Entry {
    int number;
    Fault fault;
    int remaining;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  int next_number_ = 1;
};

}  // namespace vesperon::testserver
