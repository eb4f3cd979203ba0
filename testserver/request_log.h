// The test service's log of API requests, for tests to read what a client sent.
//
// One entry per request to the API or the update endpoint (control requests are not logged),
// in arrival order, as built by the service: method, path, request name, query pairs in their
// order, header names (never values, except the user agent and content type), the JSON body
// with password values replaced by "sha256:" and their digest, multipart fields with their
// values (the file part only by file name, content type and size), and the fault that fired.
// Kept in memory only, at most `capacity` entries (the oldest go first). Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vesperon::testserver {

class RequestLog {
 public:
  explicit RequestLog(std::size_t capacity = 20000) : capacity_(capacity) {}

  // Adds the entry with its sequence number; returns that number.
  std::uint64_t add(nlohmann::ordered_json entry);
  // Attaches a key to an entry that is still held (the fault that fired, the reply status).
  void annotate(std::uint64_t seq, const char* key, nlohmann::ordered_json value);
  nlohmann::ordered_json list() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<nlohmann::ordered_json> entries_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace vesperon::testserver
