#include "cloud/support/recording_server.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>

namespace vesperon::testing {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

RecordingServer::RecordingServer() : server_(std::make_unique<httplib::Server>()) { start(); }

RecordingServer::RecordingServer(const std::filesystem::path& cert,
                                 const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), secure_(true) {
  start();
}

void RecordingServer::start() {
  // The default handler is in place before any route can run.
  reply(200, "{}");
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    record_and_answer(request, response, nullptr);
  });
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& reader) {
    record_and_answer(request, response, &reader);
  });
  // The system picks a free port, which port and origin then report.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

RecordingServer::~RecordingServer() {
  // Releases stalled handlers first, so those waiting in stall_for return before the server is
  // stopped and its thread joined.
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordingServer::origin() const {
  return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void RecordingServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingServer::reply(int status, std::string body, std::string content_type) {
  set_handler([status, body = std::move(body), content_type = std::move(content_type)](
                  const RecordedRequest&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, content_type.c_str());
  });
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingServer::stall_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once after release; released_ is never reset, so every later stall
  // also returns immediately.
  released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void RecordingServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void RecordingServer::record_and_answer(const httplib::Request& request,
                                        httplib::Response& response,
                                        const httplib::ContentReader* reader) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.target = request.target;
  recorded.headers = request.headers;
  recorded.remote_port = request.remote_port;
  if (reader != nullptr) {
    // Multipart bodies arrive as a header callback for each part followed by its content chunks,
    // so each header starts a new part with empty content and each chunk is appended to the latest
    // part.
    if (request.is_multipart_form_data()) {
      (*reader)(
          [&](const httplib::MultipartFormData& part) {
            recorded.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t length) {
            recorded.parts.back().content.append(data, length);
            return true;
          });
    } else {
      (*reader)([&](const char* data, size_t length) {
        recorded.body.append(data, length);
        return true;
      });
    }
  }
  // The request is recorded first, so requests shows it even while its handler stalls; the handler
  // is copied under the lock and called after it, so it can call stall_for, requests or
  // set_handler without deadlocking on the same mutex.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    handler = handler_;
  }
  handler(recorded, response);
}

NoProxyEnv::NoProxyEnv() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

bool make_self_signed_certificate(const std::filesystem::path& folder,
                                  std::filesystem::path& cert, std::filesystem::path& key) {
  cert = folder / "cert.pem";
  key = folder / "key.pem";
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  // Success needs both a zero exit status and the certificate file on disk; all openssl output is
  // discarded, so the return value is the only signal.
  return std::system(command.c_str()) == 0 && std::filesystem::exists(cert);
}

}  // namespace vesperon::testing
