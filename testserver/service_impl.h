// Inside of Service, shared by the API half (service.cpp, its actions in service_actions.cpp)
// and the control half (control.cpp).
// Not a public header.
#pragma once

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "testserver/faults.h"
#include "testserver/request_log.h"
#include "testserver/service.h"
#include "testserver/store.h"
#include "testserver/wire.h"

namespace vesperon::testserver {

// One API request once its body has been read.
struct ApiRequest {
  std::string method;
  std::string name;  // the action, or "tree", "upload", "update"
  std::vector<std::pair<std::string, std::string>> query;
  nlohmann::json body;  // JSON requests: the object; otherwise null
  struct Field {
    std::string name, value, filename, content_type;
    bool is_file = false;
  };
  std::vector<Field> fields;  // multipart requests, in order
  std::optional<Staged> file;  // the received file part
  bool update_endpoint = false;  // came to "/api/desktop-update.php", which takes no token
  bool site_file = false;        // came to "/downloads/<name>", a file of the site, no token
  std::string site_name;         // that <name>

  // The first value of `key` as text: query pair, JSON string member or multipart field.
  std::optional<std::string> arg(const std::string& key) const;
  RequestTraits traits() const;
};

enum class Step { more, last, failed };

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed body: `next` appends the following bytes and says whether more follow;
  // `length` when the whole size is known up front.
  std::function<Step(std::string&)> next;
  std::optional<std::uint64_t> length;
};

struct Service::Impl {
  explicit Impl(ServiceConfig c) : config(std::move(c)) {}

  ServiceConfig config;
  std::unique_ptr<Store> store;
  std::int64_t first_account = 0;
  httplib::Server http;
  std::thread listener;
  std::atomic<int> port{0};
  bool started = false;
  FaultBook faults;
  RequestLog log;
  // Files the site offers under "/downloads/<name>" (control op "installer").
  std::mutex site_mutex;
  std::map<std::string, std::string> site_files;

  std::mutex pause_mutex;
  std::condition_variable pause_cv;
  bool stopping = false;
  // Set by the control op "let-go" until the next "clear-faults": no pause holds a reply.
  bool let_go = false;

  // Waits `ms`, or less when the service stops; false when it stopped.
  bool pause(int ms);
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  void install_routes();
  void serve_api(const httplib::Request& req, httplib::Response& res, ApiRequest& request,
                 const std::string& raw_body);
  Reply run_action(ApiRequest& request, const Caller& caller, const std::optional<Fault>& fault);
  // Runs a "land" fault's ops as control ops and notes what each answered on log entry `seq`.
  void land(const Fault& fault, std::uint64_t seq);
  // Sends the reply; a streamed one notes "sentBytes" on log entry `seq` (when given) once it
  // ended, complete or cut.
  void emit(Reply reply, httplib::Response& res, const std::optional<Fault>& fault,
            std::optional<std::uint64_t> seq = std::nullopt);

  Outcome<nlohmann::ordered_json> control(std::string_view op, const nlohmann::json& args);
  Done import_seed(const std::filesystem::path& dir);
};

// ---------------------------------------------------------------- replies of the API

// How much of a file a streamed reply hands over at a time.
inline constexpr std::size_t stream_chunk = 256 << 10;

inline std::optional<std::uint64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

inline Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = json_content_type;
  r.body = std::move(body);
  return r;
}

inline Reply json_reply(const nlohmann::ordered_json& value) { return json_reply(200, json_text(value)); }

inline Reply refused(const Refusal& refusal) { return json_reply(refusal.status, error_text(refusal.error)); }

inline Reply refused(int status, const std::string& sentence) { return refused(Refusal{status, sentence}); }

inline Reply node_reply(const Node& node) { return json_reply(200, "{\"node\":" + node_text(node) + "}"); }

inline Reply ok_reply() { return json_reply(200, "{\"ok\":true}"); }

inline std::string missing(const std::string& key) { return "The request has no text \"" + key + "\""; }

// A file's content, streamed from its blob.
Reply file_reply(Store& store, const Node& node);

}  // namespace vesperon::testserver
