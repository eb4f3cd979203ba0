// A loopback HTTP (or HTTPS) server for client tests: it records every request it receives
// (method, raw target, headers, body or multipart parts in order, the client's port) and answers
// with a replaceable handler. Also: environment guards for the service origin and proxies, and a
// self-signed certificate maker.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/scoped_env.h"

namespace vesperon::testing {

struct RecordedPart {
  std::string name;
  std::string file_name;
  std::string content_type;  // empty when the part has none
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and raw query, as sent
  httplib::Headers headers;
  std::string body;  // non-multipart bodies
  std::vector<RecordedPart> parts;
  int remote_port = -1;

  std::optional<std::string> header(const std::string& name) const;
};

class RecordingServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  // Plain HTTP on 127.0.0.1.
  RecordingServer();
  // HTTPS on 127.0.0.1 with the given certificate and key files.
  RecordingServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string origin() const;

  // Replaces the answer; the default answers 200 with "{}" as application/json.
  void set_handler(Handler handler);
  // Convenience: every request gets this status, body and content type.
  void reply(int status, std::string body, std::string content_type = "application/json");

  std::vector<RecordedRequest> requests() const;

  // Handlers that stall wait here until release() (called by the destructor) or the timeout.
  void stall_for(std::chrono::milliseconds limit);
  void release();

 private:
  void start();
  void record_and_answer(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader* reader);

  std::unique_ptr<httplib::Server> server_;
  bool secure_ = false;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

// Unsets every proxy variable libcurl reads, for the life of the object.
class NoProxyEnv {
 public:
  NoProxyEnv();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Writes a self-signed certificate for 127.0.0.1 and its key into `folder` with the openssl
// command; false when that fails.
bool make_self_signed_certificate(const std::filesystem::path& folder,
                                  std::filesystem::path& cert, std::filesystem::path& key);

}  // namespace vesperon::testing
