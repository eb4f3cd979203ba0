// A blocking HTTP/1.1 client on libcurl, the transport under the service's API.
//
// One HttpClient owns one libcurl easy handle and reuses it for every request, so the requests
// of one sync run share their connection. A client is not thread-safe: each thread builds its
// own (it can be moved, never shared). Requests block the calling thread.
//
// Fixed for every request: HTTP/1.1; only the http and https protocols; the connect time-out of
// the settings; server certificates and host names verified against the system's CA store;
// redirects are NOT followed (a 3xx comes back as the reply), so request headers never reach
// another origin; proxies from the environment as libcurl reads them; the settings' user agent.
// Time limits: every request fails when no byte moves for the settings' inactivity limit
// (waiting for the reply head included), and when its average rate stays below the settings'
// low-speed floor for the low-speed window: a trickle of a byte every few seconds never looks
// inactive, yet would hold its caller for as long as its other limits allow. A request with a
// time-out of its own is also limited as a whole; one without (a transfer) may take as long as
// it needs while it keeps moving.
//
// Errors: a transport failure (no connection, TLS, time-out, a local file that cannot be read,
// a sink that stopped the transfer, a cancel) is a value, never an exception. Every HTTP status
// is a reply, not a failure; telling success from an error reply is the caller's rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/product.h"

namespace vesperon {

struct HttpSettings {
  std::chrono::seconds connect_timeout{20};
  // For every request: the longest time without a byte moving.
  std::chrono::milliseconds inactivity_limit{30000};
  // For every request: the slowest average rate, in bytes a second, and how long a transfer
  // may stay below it. Zero in either turns the rule off.
  std::uint32_t low_speed_floor = 1024;
  std::chrono::seconds low_speed_window{60};
  std::string user_agent{kUserAgent};
  // When given, every request of the client looks at it while it runs (also while it waits for
  // a connection or a reply) and, once it reads true, ends within about a second with the
  // failure kind `cancelled`. The flag must outlive the client; the sync run passes the quit
  // flag, so a quit cuts its transfers.
  const std::atomic<bool>* cancel = nullptr;
};

// Reply headers in arrival order; names keep their spelling, lookups ignore ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // A folded continuation line of the last header (obsolete, still legal to receive).
  void continue_last(std::string_view more);
  void clear() { entries_.clear(); }
  // The first value of `name`; none when absent.
  std::optional<std::string> find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpResponse {
  long status = 0;  // 0 until a reply head arrived
  HttpHeaders headers;
  std::string body;  // empty when the body went to a sink
};

struct HttpFailure {
  enum class Kind {
    refused,     // the request was not sent: bad URL, header with a line break, no client
    connect,     // name resolution or connection (direct or through a proxy)
    tls,         // TLS handshake or certificate verification
    timeout,     // the request's time-out, the inactivity or low-speed limit, the connect time-out
    transfer,    // the connection broke or the reply could not be read
    stopped,     // a sink callback asked to stop
    cancelled,   // the settings' cancel flag was raised
    local_file,  // a file part could not be opened or read, or ended early
  };
  Kind kind = Kind::transfer;
  std::string detail;            // libcurl's text; never holds request headers
  std::error_code file_error;    // local_file only; empty when the file ended early
};

struct HttpResult {
  std::optional<HttpFailure> failure;
  // The reply; with a failure it holds whatever arrived before it (status 0 when nothing did).
  HttpResponse response;
  bool ok() const { return !failure; }
};

// A multipart/form-data body, built with libcurl's mime API; parts go out in the order added.
class MultipartForm {
 public:
  struct Part {
    enum class Kind { text, file, bytes };
    Kind kind = Kind::text;
    std::string name;
    std::string value;               // text
    std::filesystem::path path;      // file
    std::string_view bytes;          // bytes (borrowed)
    std::string file_name;           // file, bytes
    std::string content_type;        // file
  };

  void add_text(std::string name, std::string value);
  // Streams the file from disk. It is opened, and its length taken, when the request is sent;
  // a file that cannot be opened fails the request (local_file) before anything is sent.
  void add_file(std::string name, std::filesystem::path path, std::string file_name,
                std::string content_type);
  // Raw bytes with a file name and no content type of their own. `bytes` is borrowed: it must
  // stay alive until send() returns.
  void add_bytes(std::string name, std::string_view bytes, std::string file_name);

  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;  // without query
  // Appended as "?k=v&..." in this order, application/x-www-form-urlencoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;  // POST with content type application/json
  std::optional<MultipartForm> form;     // POST multipart/form-data
  // Limit of the whole exchange, on top of the client's inactivity and low-speed limits.
  std::optional<std::chrono::milliseconds> timeout;
};

// Receives a reply body as it arrives instead of collecting it in memory.
struct BodySink {
  // Called once with the final reply's status and headers, before its first body byte (also
  // when the body is empty). Returning false stops the transfer (failure kind stopped).
  std::function<bool(const HttpResponse& head)> on_head;
  // Each piece of the body in order. Returning false stops the transfer.
  std::function<bool(std::string_view chunk)> on_data;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and collects the reply body in memory.
  HttpResult send(const HttpRequest& request);
  // Sends the request and hands the reply body to `sink`.
  HttpResult send(const HttpRequest& request, const BodySink& sink);

  const HttpSettings& settings() const { return settings_; }

 private:
  HttpResult perform(const HttpRequest& request, const BodySink* sink);

  HttpSettings settings_;
  void* handle_ = nullptr;  // CURL*
};

// "k=v&k2=v2" in the given order, application/x-www-form-urlencoded (blank as "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vesperon
